/*
 * Cuts each Cookie header at its semicolons and returns a view of the token, not a copy, so the
 * header text must outlive the result.
 */
#include "Api/Auth/CookieHeader.hpp"

#include "Platform/Text.hpp"

namespace Auth {

namespace {

// Bytes a cookie value may hold.
bool validValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace

std::optional<std::string_view> SessionCookie(const Platform::Http::Request& r) {
  for (std::string_view header : r.Header.Values("Cookie")) {
    while (!header.empty()) {
      auto semi = header.find(';');
      std::string_view pair = Platform::TrimBlanks(header.substr(0, semi));
      header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != kSessionCookie) continue;
      std::string_view value = pair.substr(eq + 1);
      // The length test keeps a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      bool valid = true;
      for (unsigned char c : value) valid = valid && validValueByte(c);
      // A malformed value doesn't end the search: "session_token=a\b; session_token=c" gives "c".
      if (valid) return value;
    }
  }
  return std::nullopt;
}

}  // namespace Auth
