// Password hashing for accounts: bcrypt, version 2a, through libxcrypt.
//
// bcrypt reads at most 72 bytes of a password; longer passwords are accepted
// and hash as their first 72 bytes. The C interface ends a password at a NUL
// byte, so a password containing one cannot be hashed faithfully and is
// refused (callers report it as their validation failure).
//
// One cost-14 hash takes about a second of CPU. Each thread that hashes keeps
// one 32 KiB libxcrypt work area of its own for the life of the thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "Platform/Error.hpp"

namespace Auth {

// The cost of every hash the service creates.
inline constexpr int kPasswordCost = 14;

// "$2a$14$" followed by the 22-character salt and the 31-character hash (60
// characters in all), with a fresh 16-byte salt from the OS random source.
// Errors: a NUL byte in the password, a failing random source, or libxcrypt
// failing to hash.
std::pair<std::string, Platform::Error> HashPassword(std::string_view password);

// HashPassword with another cost (4 to 31); tests use cost 4 to create
// accounts cheaply. A cost outside that range is an error.
std::pair<std::string, Platform::Error> HashPasswordWithCost(std::string_view password, int cost);

// Whether `password` matches the stored `hash`, whatever cost the hash was
// made with. Only 60-character texts starting "$2a$" or "$2b$" can match;
// anything else (empty, other crypt schemes, truncated or padded hashes, an
// unreadable cost or salt) never matches. A password containing a NUL byte
// never matches. The comparison takes the same time wherever the texts
// differ.
bool CheckPasswordHash(std::string_view password, std::string_view hash);

}  // namespace Auth
