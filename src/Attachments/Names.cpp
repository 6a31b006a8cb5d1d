#include "Attachments/Names.hpp"

#include "Platform/Uuid.hpp"

namespace Attachments {

std::pair<std::string, Platform::Error> RandomString(std::size_t n) {
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    if (auto err = Platform::RandomBytes(buf, sizeof buf)) return {std::string(), err};
    for (unsigned char b : buf) {
      // 208 = 4 x 52: rejecting larger bytes keeps every letter equally likely.
      if (b >= 208) continue;
      out.push_back(letterRunes[b % 52]);
      if (out.size() == n) break;
    }
  }
  return {out, {}};
}

}  // namespace Attachments
