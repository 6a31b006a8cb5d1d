// Path templates of routes, compiled once into segments so that matching a
// request path needs no pattern engine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.hpp"

namespace Platform {

// A template such as "/conversations/{detailID}/image". Literal text matches
// itself exactly and case-sensitively; a variable "{name}" matches one or
// more characters other than "/". A route template must match the whole
// path; a prefix template only its beginning ("/files/" matches
// "/files/abc", "/fi" matches "/files").
//
// CallSite several variables share one segment ("{name}.{ext}"), each takes
// the longest text that still lets the rest of the segment match, so
// "a.b.c" gives name "a.b" and ext "c".
class RouteTemplate {
 public:
  RouteTemplate() = default;
  // A malformed template (text not empty and not starting with "/", stray
  // or nested braces, an empty variable name, a name with "/" or ":", a
  // name used twice) records an error and never matches.
  RouteTemplate(std::string_view text, bool prefix);

  const std::string& Text() const { return text_; }
  bool IsPrefix() const { return prefix_; }
  const Error& Err() const { return err_; }
  // Variable names in order of appearance; Match fills `captures` with one
  // view into `path` per name.
  const std::vector<std::string>& Names() const { return names_; }

  // `scratch` is working space the caller may reuse between calls.
  bool Match(std::string_view path, std::vector<std::string_view>& captures,
             std::vector<std::size_t>& scratch) const;

 private:
  struct Part {
    std::string literal;  // used when var < 0
    int var = -1;         // index into names_
  };
  using Segment = std::vector<Part>;  // adjacent literals merged, none empty

  // Fills names_ and segments_; the reason on a malformed template, else "".
  std::string compile(std::string_view text);

  bool matchSegment(const Segment& seg, std::string_view text, bool wholeText,
                    std::vector<std::string_view>& captures,
                    std::vector<std::size_t>& scratch) const;

  std::string text_;
  bool prefix_ = false;
  Error err_;
  std::vector<std::string> names_;
  std::vector<Segment> segments_;  // split at "/"; the text before the first "/" is segment 0
};

}  // namespace Platform
