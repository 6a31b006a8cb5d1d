#include "Platform/Json/Json.hpp"

namespace Platform::Json::Detail {

namespace {

// The next character of `s` at `i` with case folded: ASCII letters to lower
// case, and the two non-ASCII characters whose simple case folding reaches
// an ASCII letter (U+017F LATIN SMALL LETTER LONG S, U+212A KELVIN SIGN).
// Any other byte stands for itself.
char foldNext(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
    i += 2;
    return 's';
  }
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
      static_cast<unsigned char>(s[i + 2]) == 0xAA) {
    i += 3;
    return 'k';
  }
  ++i;
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size())
    if (foldNext(a, i) != foldNext(b, j)) return false;
  return i == a.size() && j == b.size();
}

}  // namespace

int FindField(const std::string_view* keys, std::size_t count, std::string_view key) {
  for (std::size_t i = 0; i < count; ++i)
    if (keys[i] == key && keys[i] != "-") return static_cast<int>(i);
  for (std::size_t i = 0; i < count; ++i)
    if (keys[i] != "-" && equalFold(keys[i], key)) return static_cast<int>(i);
  return -1;
}

}  // namespace Platform::Json::Detail
