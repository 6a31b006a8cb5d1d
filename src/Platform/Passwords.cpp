#include "Platform/Passwords.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "Platform/Loop.hpp"
#include "Platform/ThreadPool.hpp"
#include "Platform/Uuid.hpp"

namespace Platform {

namespace {

constexpr std::size_t kMaxPasswordBytes = 72;
constexpr std::size_t kHashLength = 60;
constexpr std::size_t kSaltBytes = 16;
constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;

// Allocated on a thread's first hash only, so threads that never hash do not
// carry 32 KiB each.
crypt_data& workArea() {
  thread_local std::unique_ptr<crypt_data> area;
  if (!area) area = std::make_unique<crypt_data>();
  return *area;
}

// bcrypt runs on threads of its own, one per core, so a burst of logins
// occupies at most the cores and never an event loop: the request's
// coroutine suspends until its hash is done. Created on first use and never
// destroyed: requests may still hash while the process exits.
Platform::ThreadPool& hashingPool() {
  static Platform::ThreadPool* pool =
      new Platform::ThreadPool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

// Clears password-derived bytes on every return path.
struct Wipe {
  void* Data;
  std::size_t Size;
  ~Wipe() { explicit_bzero(Data, Size); }
};

std::string errnoText() {
  int code = errno;
  return code != 0 ? std::strerror(code) : "unknown failure";
}

// The crypt text of `password` under `setting`, or nullopt when libxcrypt
// refuses the setting. The caller has ruled out NUL bytes among the bytes
// that take part. The failure's errno text is taken on the hashing thread,
// where errno was set.
Platform::Metrics::Histogram& durations() {
  static auto* h = new Platform::Metrics::Histogram;  // read until the process ends
  return *h;
}

Platform::Metrics::Counter& refusals() {
  static auto* c = new Platform::Metrics::Counter;
  return *c;
}

std::optional<std::string> bcrypt(std::string_view password, const char* setting,
                                  std::string* failure = nullptr) {
  std::optional<std::string> result;
  const auto queued = std::chrono::steady_clock::now();
  Platform::Loop::Offload(hashingPool(), [&] {
    // bcrypt stops at byte 72 anyway; cutting here also keeps long passwords
    // under libxcrypt's own length limit.
    std::string phrase(password.substr(0, kMaxPasswordBytes));
    crypt_data& data = workArea();
    Wipe wipePhrase{phrase.data(), phrase.size()};
    Wipe wipeData{&data, sizeof data};
    errno = 0;
    const char* out = crypt_rn(phrase.c_str(), setting, &data, sizeof data);
    if (out == nullptr || out[0] == '*') {
      if (failure != nullptr) *failure = errnoText();
      return;
    }
    result = std::string(out);
  });
  durations().Observe(std::chrono::steady_clock::now() - queued);
  return result;
}

bool hasNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool isBcryptText(std::string_view hash) {
  return hash.size() == kHashLength && (hash.starts_with("$2a$") || hash.starts_with("$2b$")) &&
         !hasNul(hash);
}

std::atomic<std::size_t> waitingPerCoreLimit{64};

}  // namespace

void SetHashQueueLimit(std::size_t waitingPerCore) {
  waitingPerCoreLimit.store(std::max<std::size_t>(1, waitingPerCore), std::memory_order_relaxed);
}

namespace {
std::size_t queueLimit() {
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return waitingPerCoreLimit.load(std::memory_order_relaxed) * cores;
}
}  // namespace

bool HashingBusy() {
  if (hashingPool().Pending() < queueLimit()) return false;
  refusals().Add();
  return true;
}

HashingStats ReadHashingStats() {
  return {hashingPool().Pending(), queueLimit(), refusals().Value(), &durations()};
}

bool CanHashPassword(std::string_view password) {
  return !hasNul(password.substr(0, kMaxPasswordBytes));
}

std::pair<std::string, Error> HashPassword(std::string_view password, int cost) {
  if (cost < kMinCost || cost > kMaxCost)
    return {std::string(),
            Platform::Error("bcrypt: cost " + std::to_string(cost) + " is outside 4 to 31")};
  if (!CanHashPassword(password))
    return {std::string(), Platform::Error("bcrypt: a password cannot contain a NUL byte")};

  std::array<char, kSaltBytes> random{};
  if (auto err = Platform::RandomBytes(random.data(), random.size())) return {std::string(), err};
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  errno = 0;
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), random.data(),
                       static_cast<int>(random.size()), setting.data(),
                       static_cast<int>(setting.size())) == nullptr)
    return {std::string(), Platform::Error("bcrypt: cannot make a salt: " + errnoText())};

  std::string failure;
  auto hash = bcrypt(password, setting.data(), &failure);
  if (!hash) return {std::string(), Platform::Error("bcrypt: hashing failed: " + failure)};
  if (!isBcryptText(*hash) || !hash->starts_with("$2a$"))
    return {std::string(), Platform::Error("bcrypt: unexpected hash form")};
  return {std::move(*hash), {}};
}

bool CheckPasswordHash(std::string_view password, std::string_view hash) {
  // libxcrypt would pick any scheme it knows (DES included) from the text.
  if (!isBcryptText(hash) || !CanHashPassword(password)) return false;
  std::string setting(hash);
  auto computed = bcrypt(password, setting.c_str());
  if (!computed || computed->size() != kHashLength) return false;
  return CRYPTO_memcmp(computed->data(), hash.data(), kHashLength) == 0;
}

}  // namespace Platform
