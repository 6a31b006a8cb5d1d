// Percent-decoding of request targets, path cleaning and the query rules of
// the API.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Url {

// Decodes %XX escapes of a path ("+" stays "+"); nullopt on a bad escape.
std::optional<std::string> PathUnescape(std::string_view text);
// Decodes %XX escapes and reads "+" as a space; nullopt on a bad escape.
std::optional<std::string> QueryUnescape(std::string_view text);

// Every byte of `text` but letters, digits and those in `keep` as %XX
// (upper-case hex).
std::string Escape(std::string_view text, std::string_view keep = {});

// Escapes what may not stand in a URL path: everything except letters,
// digits, "-._~", "/" and "$&+,:;=@" becomes %XX (upper-case hex), so
// PathUnescape(EscapePath(p)) == p for every p.
std::string EscapePath(std::string_view path);

// Splits a request target into its path and raw query (the text after the
// first "?"). Origin-form targets ("/p?q"), absolute-form targets
// ("http://host/p?q", path "/p"; "http://host" gives the empty path) and "*"
// (path "*") are accepted. nullopt when the target has none of these forms,
// holds a control character (bytes below 0x20 and 0x7F), has a malformed
// authority, or its path holds a bad escape.
struct Target {
  std::string Path;      // decoded
  std::string RawPath;   // as sent
  std::string RawQuery;  // not decoded, without "?"
  // What stands before the path in an absolute-form target ("http://host"),
  // "" for the other forms.
  std::string Origin;
};
std::optional<Target> ParseTarget(std::string_view target);

// The canonical form of a request path: "" becomes "/", a "/" is put in
// front when missing, repeated slashes collapse, "." segments go, each ".."
// removes the segment before it (never above the root), and a trailing "/"
// stays unless the result is "/". So "a//b/../c/" gives "/a/c/".
std::string CleanPath(std::string_view path);
// Whether CleanPath(path) == path, without building the clean form.
bool IsCleanPath(std::string_view path);

// Origins (RFC 6454), as browsers write them in an Origin field:
// "scheme://host" or "scheme://host:port", scheme and host in lower case,
// an IPv6 address in brackets, and no port when it is the scheme's default
// (80 for http, 443 for https). Only http and https are taken; a host is
// letters, digits and "-._~", or an IPv6 address in brackets.
//
// The origin of a request for `scheme` whose Host field is `authority`
// ("Example.org:443", "[::1]:8080"); nullopt when the field is no host with
// an optional port.
std::optional<std::string> OriginOf(std::string_view scheme, std::string_view authority);
// `text` ("https://Chat.Example.org:443") as that form
// ("https://chat.example.org"); nullopt when it is no http or https origin
// (a path, even "/", a user, a query or another scheme).
std::optional<std::string> ParseOrigin(std::string_view text);

// Query parameters: pairs separated by "&", name and value split at the first
// "=", both decoded with QueryUnescape. A pair that contains ";" or a bad
// escape is dropped; the other pairs stay. Empty pairs are skipped; a pair
// without "=" has the empty value. Values keep their order.
class Values {
 public:
  static Values Parse(std::string_view rawQuery);
  bool Has(std::string_view name) const;
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of `name` in query order, nullptr when absent.
  const std::vector<std::string>* All(std::string_view name) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

}  // namespace Platform::Url
