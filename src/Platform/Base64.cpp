/*
 * Converts between bytes and text by regrouping bits: three bytes make 24 bits, cut into four
 * 6-bit indexes into one alphabet. Decode reverses this through a table built from that same
 * alphabet at compile time, so the two directions cannot drift apart. Neither function keeps state
 * between calls.
 */
#include "Platform/Base64.hpp"

#include <array>
#include <cstdint>

namespace Platform::Base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entries of -1 mark bytes outside the alphabet, '=' included, so Decode must handle padding
// before its lookup.
constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();
}  // namespace

std::string Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The unsigned char step keeps a byte of 0x80 or more from sign-extending over its neighbours in
  // the group.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // A lone 'M' (77) gives indexes 19 and 16, hence TQ==.
    std::uint32_t v = at(i) << 16;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quad[4];
  int n = 0;       // characters in the current quantum
  int padding = 0; // "=" seen in the current quantum
  bool finished = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (finished) return std::nullopt;  // nothing may follow the padding
    if (c == '=') {
      // One character carries 6 bits, less than a byte, so padding starts at the third place at
      // the earliest.
      if (n < 2) return std::nullopt;
      ++padding;
      quad[n++] = 0;
    } else {
      if (padding > 0) return std::nullopt;
      std::int8_t v = kTable[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;
      quad[n++] = static_cast<std::uint32_t>(v);
    }
    if (n == 4) {
      std::uint32_t v = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
      out.push_back(static_cast<char>(v >> 16 & 0xff));
      // Each '=' drops one byte: TQ== yields only 77.
      if (padding < 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
      if (padding < 1) out.push_back(static_cast<char>(v & 0xff));
      finished = padding > 0;
      n = 0;
      padding = 0;
    }
  }
  if (n != 0) return std::nullopt;
  return out;
}

}  // namespace Platform::Base64
