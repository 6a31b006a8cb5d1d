/*
 * Turns command-line arguments into writes through the bool pointers that Bool registered, and
 * builds the texts for errors and help. Parse takes the arguments in order, matches each name
 * against options_ and reads a value after "=" with ParseBool; its errors end with the Usage text.
 * Options must be defined before Parse runs. Targets change as their arguments are met, so those
 * set before a failing argument stay set.
 */
#include "Platform/Flags.hpp"

#include <cstdio>

namespace Platform {

int ParseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return 1;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return 0;
  return -1;
}

namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0.
std::size_t utf8Length(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  std::size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 0;
  auto c1 = static_cast<unsigned char>(s[1]);
  // A second byte below 0xa0 after 0xe0 would be an overlong form, and one from 0xa0 after 0xed a
  // UTF-16 surrogate.
  if (n == 3 && ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0))) return 0;
  if (n == 4 && ((c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90))) return 0;
  return n;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  char buf[8];
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x80) {
      std::size_t n = utf8Length(text);
      if (n > 0) {
        out.append(text.substr(0, n));
        text.remove_prefix(n);
        continue;
      }
      // Just this byte is escaped and the next is tried afresh: the bytes e2 28 give \xe2 and then
      // a plain "(".
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
      }
    }
    text.remove_prefix(1);
  }
  out.push_back('"');
  return out;
}

void FlagSet::Bool(bool* target, std::string name, std::string usage) {
  options_.push_back({target, std::move(name), std::move(usage)});
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& o : options_) {
    std::string line = "  -" + o.name;
    // A one-letter name makes "  -v", 4 characters, and its usage text stays on that line; longer
    // names push it to the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    out += line + o.usage + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& diagnostics) {
  auto fail = [&](const std::string& message) {
    diagnostics += message + "\n" + Usage();
    return Outcome::Error;
  };
  for (const std::string& s : args) {
    // An empty argument or a lone "-" ends the options too, and the result is still Parsed.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Option* option = nullptr;
    // The loop runs to the end, so the last definition of a duplicate name wins.
    for (const auto& o : options_)
      if (o.name == name) option = &o;
    if (option == nullptr) {
      // Reached when no option has this name, so a program's own "h" takes precedence.
      if (name == "help" || name == "h") {
        diagnostics += Usage();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (hasValue) {
      // "-v=" has an empty value and fails here, while "-v false" sets true, as "false" then ends
      // the options.
      int b = ParseBool(value);
      if (b < 0)
        return fail("invalid boolean value " + QuoteText(value) + " for -" + std::string(name) +
                    ": parse error");
      *option->target = b == 1;
    } else {
      *option->target = true;
    }
  }
  return Outcome::Parsed;
}

}  // namespace Platform
