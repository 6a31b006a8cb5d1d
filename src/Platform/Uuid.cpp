#include "Platform/Uuid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Platform/Text.hpp"

namespace Platform {

namespace {

// Bytes of the OS random source read a block at a time, so that an id costs
// one system call in 32 rather than one each. Each thread has its own, a
// byte handed out is wiped, and a forked child starts with an empty block,
// so that no byte is handed out twice.
struct RandomBlock {
  std::array<unsigned char, 512> Bytes;
  std::size_t Used = Bytes.size();
};
thread_local RandomBlock randomBlock;

Error takeRandom(unsigned char* out, std::size_t size) {
  static std::once_flag atFork;
  std::call_once(atFork, [] {
    ::pthread_atfork(nullptr, nullptr, [] { randomBlock.Used = randomBlock.Bytes.size(); });
  });
  RandomBlock& b = randomBlock;
  if (b.Bytes.size() - b.Used < size) {
    if (auto err = RandomBytes(b.Bytes.data(), b.Bytes.size())) return err;
    b.Used = 0;
  }
  std::memcpy(out, b.Bytes.data() + b.Used, size);
  ::explicit_bzero(b.Bytes.data() + b.Used, size);
  b.Used += size;
  return {};
}

// Reads 32 hex digits, with hyphens at the four fixed places when `hyphens`.
std::optional<Uuid> parseDigits(std::string_view text, bool hyphens) {
  // The caller must pass exactly 36 characters with hyphens or 32 without, since the reads below
  // are not bounds-checked. Hyphens come before bytes 4, 6, 8 and 10, which is text positions 8,
  // 13, 18 and 23.
  Uuid id;
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = HexDigitValue(text[pos]);
    int lo = HexDigitValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.Bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return id;
}

}  // namespace

bool Uuid::IsNil() const {
  for (auto b : Bytes)
    if (b != 0) return false;
  return true;
}

std::string Uuid::String() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[Bytes[i] >> 4]);
    out.push_back(digits[Bytes[i] & 0xf]);
  }
  return out;
}

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  // The prefix has 9 characters: 9 + 36 is 45 and 9 + 32 is 41. Braces add 2, giving 38 and 34.
  // The prefix has to be in lower case.
  if (text.size() == 45 || text.size() == 41) {
    if (text.substr(0, urn.size()) != urn) return std::nullopt;
    text.remove_prefix(urn.size());
  } else if (text.size() == 38 || text.size() == 34) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  if (text.size() == 36) return parseDigits(text, true);
  if (text.size() == 32) return parseDigits(text, false);
  return std::nullopt;
}

std::pair<Uuid, Error> Uuid::NewRandom() {
  Uuid id;
  if (auto err = takeRandom(id.Bytes.data(), id.Bytes.size())) return {Uuid{}, err};
  id.Bytes[6] = static_cast<std::uint8_t>((id.Bytes[6] & 0x0F) | 0x40);  // version 4
  id.Bytes[8] = static_cast<std::uint8_t>((id.Bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return {id, {}};
}

std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, id.Bytes.data(), 8);
  std::memcpy(&b, id.Bytes.data() + 8, 8);
  // Without the multiplication, every id with two equal halves would hash to 0.
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

Error RandomBytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked, so the loop goes on behind those already
    // written. After an error the buffer may be partly filled.
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("crypto/rand: ") + std::strerror(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace Platform
