// Byte-level helpers shared by the reader and the writer: UTF-8 sequence
// checks and word-at-a-time scanning over long runs of plain text (base64
// attachments make strings of many megabytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Platform::Json::Detail {

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Length (2 to 4) of the well-formed UTF-8 sequence that starts at `p`, or 0
// when the byte there does not start one. Overlong forms, encoded surrogates
// and code points above U+10FFFF are not well-formed.
inline std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const auto avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

inline void AppendUtf8(char* buf, std::size_t& n, std::uint32_t cp) {
  if (cp < 0x80) {
    buf[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// --- Word-at-a-time tests (each exact about whether any byte matches) ------

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t Load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint64_t HasZeroByte(std::uint64_t x) {
  return (x - kOnes) & ~x & kHighBits;
}
inline std::uint64_t HasByte(std::uint64_t x, unsigned char b) {
  return HasZeroByte(x ^ (kOnes * b));
}
// Some byte below n (n <= 128).
inline std::uint64_t HasLess(std::uint64_t x, unsigned char n) {
  return (x - kOnes * n) & ~x & kHighBits;
}

// Advances over bytes for which `plain[byte]` is true, eight at a time while
// `wordClean` says a whole word is plain. Returns the first other byte (or
// `end`).
template <class WordClean>
inline const char* ScanPlain(const char* p, const char* end, const bool* plain,
                             WordClean wordClean) {
  for (;;) {
    while (end - p >= 8 && wordClean(Load8(p))) p += 8;
    const char* limit = end - p >= 8 ? p + 8 : end;
    while (p < limit && plain[static_cast<unsigned char>(*p)]) ++p;
    if (p < limit || p == end) return p;
  }
}

}  // namespace Platform::Json::Detail
