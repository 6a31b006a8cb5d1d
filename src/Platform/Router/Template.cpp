#include "Platform/Router/Template.hpp"

#include <algorithm>

namespace Platform {

RouteTemplate::RouteTemplate(std::string_view text, bool prefix) : text_(text), prefix_(prefix) {
  if (std::string why = compile(text); !why.empty()) {
    err_ = Error("route template \"" + text_ + "\": " + why);
    names_.clear();
    segments_.clear();
  }
}

std::string RouteTemplate::compile(std::string_view text) {
  if (!text.empty() && text[0] != '/') return "must be empty or start with \"/\"";

  segments_.emplace_back();
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) segments_.back().push_back(Part{std::move(literal), -1});
    literal.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '/') {
      flush();
      segments_.emplace_back();
    } else if (c == '{') {
      std::size_t close = text.find_first_of("{}", i + 1);
      if (close == std::string_view::npos || text[close] == '{') return "unbalanced braces";
      std::string_view name = text.substr(i + 1, close - i - 1);
      if (name.empty()) return "empty variable name";
      if (name.find_first_of("/:") != std::string_view::npos)
        return "variable names may not hold \"/\" or \":\"";
      if (std::find(names_.begin(), names_.end(), name) != names_.end())
        return "variable \"" + std::string(name) + "\" used twice";
      flush();
      segments_.back().push_back(Part{{}, static_cast<int>(names_.size())});
      names_.emplace_back(name);
      i = close;
    } else if (c == '}') {
      return "unbalanced braces";
    } else {
      literal.push_back(c);
    }
  }
  flush();
  return {};
}

bool RouteTemplate::Match(std::string_view path, std::vector<std::string_view>& captures,
                          std::vector<std::size_t>& scratch) const {
  if (segments_.empty()) return false;
  captures.assign(names_.size(), {});
  std::size_t pos = 0;
  for (std::size_t si = 0; si < segments_.size(); ++si) {
    bool lastSegment = si + 1 == segments_.size();
    std::size_t slash = path.find('/', pos);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view text = path.substr(pos, end - pos);
    if (lastSegment && prefix_) return matchSegment(segments_[si], text, false, captures, scratch);
    if (!matchSegment(segments_[si], text, true, captures, scratch)) return false;
    if (lastSegment) return slash == std::string_view::npos;
    if (slash == std::string_view::npos) return false;
    pos = slash + 1;
  }
  return false;
}

// Matches one segment's parts against `text` (all of it when `wholeText`,
// else a beginning of it). Variables are greedy: a backward pass finds, for
// each variable, the furthest end from which the remaining parts can still
// match; the forward pass then takes exactly those ends. This gives the same
// split as a backtracking matcher in time linear in the text per literal.
bool RouteTemplate::matchSegment(const Segment& seg, std::string_view text, bool wholeText,
                                 std::vector<std::string_view>& captures,
                                 std::vector<std::size_t>& scratch) const {
  const std::size_t n = text.size();
  if (seg.empty()) return !wholeText || n == 0;
  if (seg.size() == 1) {
    const Part& p = seg[0];
    if (p.var >= 0) {
      if (n == 0) return false;
      captures[static_cast<std::size_t>(p.var)] = text;
      return true;
    }
    return wholeText ? text == p.literal : text.substr(0, p.literal.size()) == p.literal;
  }

  // The start positions from which parts i.. can match, in one of three
  // shapes: exactly `value`; any position below `value`; any start of
  // `lit` whose end is at most `value`.
  enum class Shape { Exact, Below, Occurs };
  Shape shape = wholeText ? Shape::Exact : Shape::Below;
  std::size_t value = wholeText ? n : n + 1;
  std::string_view lit;
  scratch.assign(seg.size(), 0);

  for (std::size_t i = seg.size(); i-- > 0;) {
    const Part& part = seg[i];
    if (part.var >= 0) {
      std::size_t furthest = 0;
      switch (shape) {
        case Shape::Exact: furthest = value; break;
        case Shape::Below:
          if (value == 0) return false;
          furthest = value - 1;
          break;
        case Shape::Occurs: {
          if (value < lit.size()) return false;
          std::size_t at = text.rfind(lit, value - lit.size());
          if (at == std::string_view::npos) return false;
          furthest = at;
          break;
        }
      }
      scratch[i] = furthest;
      shape = Shape::Below;  // the variable needs one character at least
      value = furthest;
    } else {
      const std::string& l = part.literal;
      switch (shape) {
        case Shape::Exact:
          if (value < l.size() || text.compare(value - l.size(), l.size(), l) != 0) return false;
          value -= l.size();
          break;
        case Shape::Below:
          if (value == 0) return false;
          shape = Shape::Occurs;
          lit = l;
          value -= 1;
          break;
        case Shape::Occurs: return false;  // literals are merged, so two never follow each other
      }
    }
  }
  switch (shape) {
    case Shape::Exact:
      if (value != 0) return false;
      break;
    case Shape::Below:
      if (value == 0) return false;
      break;
    case Shape::Occurs:
      if (value < lit.size() || text.substr(0, lit.size()) != lit) return false;
      break;
  }

  std::size_t p = 0;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i].var < 0) {
      p += seg[i].literal.size();
    } else {
      captures[static_cast<std::size_t>(seg[i].var)] = text.substr(p, scratch[i] - p);
      p = scratch[i];
    }
  }
  return true;
}

}  // namespace Platform
