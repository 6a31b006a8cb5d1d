// Percent-decoding of request targets and the query rules of the API.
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

// Splits a request target into its path and raw query (the text after the
// first "?"). Absolute-form targets ("http://host/p?q") give their path;
// "*" gives "*". nullopt when the path holds a bad escape.
struct Target {
  std::string Path;      // decoded
  std::string RawPath;   // as sent
  std::string RawQuery;  // not decoded, without "?"
};
std::optional<Target> ParseTarget(std::string_view target);

// Query parameters: pairs separated by "&", name and value split at the first
// "=", both decoded with QueryUnescape. A pair that contains ";" or a bad
// escape is dropped; the other pairs stay. Values keep their order.
class Values {
 public:
  static Values Parse(std::string_view rawQuery);
  bool Has(std::string_view name) const;
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* All(std::string_view name) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

}  // namespace Platform::Url
