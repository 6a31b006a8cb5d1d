// The frames a client of the events stream sends, read as commands.
//
// Input: one frame. Whatever it holds, reading ends in a command or an
// error text, never both. A command's keys are not empty, within the
// length bound, and valid UTF-8 (the reader replaces what is not); written back as the frame a
// client would send, they read as the same command again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Api/Events/Commands.hpp"
#include "Platform/Json/Writer.hpp"

namespace {

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}

// Small, so that inputs meet it often.
constexpr std::size_t kMaxKeyBytes = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const Events::Command command = Events::ReadCommand(frame, kMaxKeyBytes);
  if (!command.Error.empty()) {
    check(command.Keys.empty());
    return 0;
  }
  std::string again = command.What == Events::Command::Action::Subscribe ? R"({"subscribe": [)"
                                                                         : R"({"unsubscribe": [)";
  for (std::size_t i = 0; i < command.Keys.size(); ++i) {
    const std::string& key = command.Keys[i];
    check(!key.empty() && key.size() <= kMaxKeyBytes);
    check(validUtf8(key));
    if (i > 0) again += ", ";
    Platform::Json::AppendString(again, key);
  }
  again += "]}";
  const Events::Command reread = Events::ReadCommand(again, kMaxKeyBytes);
  check(reread.Error.empty());
  check(reread.What == command.What);
  check(reread.Keys == command.Keys);
  return 0;
}
