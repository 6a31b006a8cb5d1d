// Password hashing: bcrypt, version 2a, through libxcrypt.
//
// bcrypt reads at most 72 bytes of a password; longer passwords are accepted
// and hash as their first 72 bytes. The C interface ends a password at a NUL
// byte, so a password with one among its first 72 bytes cannot be hashed
// faithfully and is refused (callers report it as their validation failure);
// a NUL after byte 72 does not take part, like any other byte there.
//
// One cost-14 hash takes about a second of CPU. Each thread that hashes keeps
// one 32 KiB libxcrypt work area of its own for the life of the thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Error.hpp"
#include "Platform/Metrics.hpp"

namespace Platform {

// "$2a$", the two-digit cost (4 to 31), "$", then the 22-character salt and
// the 31-character hash (60 characters in all), with a fresh 16-byte salt
// from the OS random source. Hashing runs on a pool of one thread per core;
// a coroutine suspends meanwhile, so its event loop goes on serving.
// Errors: a cost outside 4 to 31, a NUL byte among the password's first 72
// bytes, a failing random source, or libxcrypt failing to hash.
[[nodiscard]] std::pair<std::string, Error> HashPassword(std::string_view password, int cost);

// Sets how many hashes may wait at once, per core (at least one).
void SetHashQueueLimit(std::size_t waitingPerCore);

// Whether as many hashes wait as the queue holds: callers then refuse at
// once rather than queue behind a flood, and each true answer counts as one
// refusal in HashingStats.
bool HashingBusy();

// The hashing pool as the metrics page shows it.
struct HashingStats {
  std::size_t Waiting = 0;  // hashes and checks queued or running
  std::size_t Limit = 0;    // what HashingBusy compares Waiting with
  std::uint64_t Refused = 0;
  const Metrics::Histogram* Durations = nullptr;  // queue wait included, per hash or check
};
HashingStats ReadHashingStats();

// Whether the bytes of `password` that take part (its first 72) hold no NUL.
bool CanHashPassword(std::string_view password);

// Whether `password` matches the stored `hash`, whatever cost the hash was
// made with. Only 60-character texts starting "$2a$" or "$2b$" can match;
// anything else (empty, other crypt schemes, truncated or padded hashes, an
// unreadable cost or salt) never matches. A password with a NUL byte among
// its first 72 never matches. The comparison takes the same time wherever
// the texts differ.
bool CheckPasswordHash(std::string_view password, std::string_view hash);

}  // namespace Platform
