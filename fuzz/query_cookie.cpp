// Query strings and Cookie headers, the two name=value lists clients send.
//
// Input: lines. The whole input is parsed as a raw query and checked against
// the documented pair rules; each line is also one Cookie header of a
// request, whose session cookie must be the first well-formed
// "session_token" pair in header order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Api/Auth/CookieHeader.hpp"
#include "Platform/Http/Request.hpp"
#include "Platform/Url.hpp"

namespace Url = Platform::Url;

namespace {

// Reports the line of a failed check, for the crash report.
void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

using Pairs = std::map<std::string, std::vector<std::string>>;

// The pairs the query rules give: "&"-separated, empty ones skipped, ones
// with ";" or a bad escape dropped, split at the first "=".
Pairs expectedPairs(std::string_view raw) {
  Pairs out;
  for (std::string_view pair : split(raw, '&')) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto name = Url::QueryUnescape(pair.substr(0, eq));
    auto value = Url::QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!name || !value) continue;
    out[*name].push_back(*value);
  }
  return out;
}

void checkValues(const Url::Values& values, const Pairs& want) {
  for (const auto& [name, list] : want) {
    check(values.Has(name));
    const auto* all = values.All(name);
    check(all != nullptr && *all == list);
    check(values.Get(name) == list.front());
  }
}

void query(std::string_view raw) {
  Pairs want = expectedPairs(raw);
  auto values = Url::Values::Parse(raw);
  checkValues(values, want);
  // Nothing else is there: the same pairs written back, fully escaped,
  // give the same values.
  std::string rewritten;
  for (const auto& [name, list] : want)
    for (const auto& value : list) {
      if (!rewritten.empty()) rewritten += '&';
      rewritten += Platform::Url::Escape(name) + "=" + Platform::Url::Escape(value);
    }
  auto again = Url::Values::Parse(rewritten);
  check(expectedPairs(rewritten) == want);
  checkValues(again, want);
  // A name that no pair has is absent.
  const std::string absent = want.empty() ? "a" : want.rbegin()->first + "~";
  check(!values.Has(absent) && values.All(absent) == nullptr && values.Get(absent).empty());
}

bool cookieByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::optional<std::string_view> expectedCookie(const std::vector<std::string_view>& headers) {
  for (std::string_view header : headers)
    for (std::string_view pair : split(header, ';')) {
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
      constexpr std::string_view kPrefix = "session_token=";
      if (!pair.starts_with(kPrefix)) continue;
      std::string_view value = pair.substr(kPrefix.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      bool valid = true;
      for (char c : value) valid = valid && cookieByte(static_cast<unsigned char>(c));
      if (valid) return value;
    }
  return std::nullopt;
}

void cookies(std::string_view input) {
  Platform::Http::Request r;
  std::vector<std::string_view> lines = split(input, '\n');
  if (lines.size() > 64) lines.resize(64);
  for (std::size_t i = 0; i < lines.size(); ++i)
    r.Header.Add(i % 3 == 2 ? "cookie" : "Cookie", std::string(lines[i]));
  r.Header.Add("X-Cookie", "session_token=ignored");
  std::vector<std::string_view> stored = r.Header.Values("Cookie");
  auto got = Auth::SessionCookie(r);
  auto want = expectedCookie(stored);
  check(got.has_value() == want.has_value());
  if (!got) return;
  check(*got == *want);
  // The value lies within the request's own header text.
  bool inside = false;
  for (std::string_view header : stored)
    inside = inside || (got->data() >= header.data() &&
                        got->data() + got->size() <= header.data() + header.size());
  check(inside);
  for (char c : *got) check(cookieByte(static_cast<unsigned char>(c)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  query(input);
  cookies(input);
  return 0;
}
