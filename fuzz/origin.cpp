// Origins from Host fields and from the allowed-origins setting: whatever
// the input, a result is the serialization browsers write (lower case, no
// default port, nothing after the port), and reading it again gives itself.
//
// Input: one byte choosing the scheme (even: http, odd: https), then the
// Host field; the whole input is also read as a written origin.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/Url.hpp"

namespace Url = Platform::Url;

namespace {

// Reports the line of a failed check, for the crash report.
void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

void checkSerialized(const std::string& origin) {
  check(origin.starts_with("http://") || origin.starts_with("https://"));
  for (char c : origin) check(c < 'A' || c > 'Z');
  const std::string_view rest = std::string_view(origin).substr(origin.find("://") + 3);
  check(!rest.empty() && rest.find('/') == std::string_view::npos);
  check(!origin.starts_with("http://") || !origin.ends_with(":80"));
  check(!origin.starts_with("https://") || !origin.ends_with(":443"));
  check(Url::ParseOrigin(origin) == origin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty()) {
    const char* scheme = (data[0] & 1) != 0 ? "https" : "http";
    if (auto origin = Url::OriginOf(scheme, input.substr(1))) {
      checkSerialized(*origin);
      check(origin->starts_with(std::string(scheme) + "://"));
    }
  }
  if (auto origin = Url::ParseOrigin(input)) checkSerialized(*origin);
  return 0;
}
