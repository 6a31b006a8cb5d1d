/*
 * Builds the braced placeholders that route templates hold, reads the matched text back out of a
 * request, and turns page text into a number.
 */
#include "Api/Params.hpp"

#include <charconv>
#include <string>

namespace Api {

std::string Var(std::string_view name) {
  std::string var;  // plain appends: GCC 12 misreads "{" + name + "}" at -O3
  var.reserve(name.size() + 2);
  var += '{';
  var += name;
  var += '}';
  return var;
}

// The view points into r.Vars, so it must not outlive the request or a change to that entry.
std::optional<std::string_view> PathValue(const Platform::Http::Request& r, std::string_view name) {
  auto it = r.Vars.find(name);
  if (it == r.Vars.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::int64_t ParsePage(std::string_view text) {
  // from_chars takes "-" but not "+"; "+-1" must still fail.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return 0;
  }
  std::int64_t page = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, page, 10);
  // Trailing text also counts as failure: "12x" stops at the "x", so the result is 0, not 12.
  if (ec != std::errc() || ptr != end) return 0;
  return page;
}

}  // namespace Api
