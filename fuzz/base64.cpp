// Base64 both ways: any bytes encode to text that decodes back to them, and
// any text the decoder accepts has the length, alphabet and padding of an
// encoding, decodes the same with line breaks anywhere, and re-encodes to
// text that decodes to the same bytes.
#include "Platform/Base64.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace Base64 = Platform::Base64;

namespace {

// Reports the line of a failed check, for the crash report.
void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string encoded = Base64::Encode(input);
  check(encoded.size() == (input.size() + 2) / 3 * 4);
  auto decoded = Base64::Decode(encoded);
  check(decoded.has_value() && *decoded == input);
  // Line breaks are skipped wherever they stand.
  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (i % 5 == 0) wrapped += (i / 5) % 2 ? "\r\n" : "\n";
    wrapped += encoded[i];
  }
  wrapped += "\r";
  check(Base64::Decode(wrapped) == decoded);

  auto bytes = Base64::Decode(input);
  if (!bytes) return 0;
  std::string text;
  for (char c : input)
    if (c != '\r' && c != '\n') text += c;
  check(text.size() % 4 == 0);
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  check(padding <= 2);
  for (std::size_t i = 0; i + padding < text.size(); ++i) check(inAlphabet(text[i]));
  check(bytes->size() == text.size() / 4 * 3 - padding);
  // Only the unused bits of the last character may differ from the
  // canonical encoding.
  std::string again = Base64::Encode(*bytes);
  check(again.size() == text.size());
  check(Base64::Decode(again) == bytes);
  std::size_t same = padding == 0 ? text.size() : text.size() - padding - 1;
  check(again.compare(0, same, text, 0, same) == 0);
  return 0;
}
