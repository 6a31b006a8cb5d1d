// The command line: arguments separated by NUL bytes, parsed with the
// server's own option and two more. Checks the outcome against the
// arguments, what the diagnostics hold, and that QuoteText writes text that
// reads back as the original bytes.
#include "Platform/Flags.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Reports the line of a failed check, for the crash report.
void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads QuoteText's output back; nullopt when it is not such text. Only
// printable ASCII may stand unescaped, apart from UTF-8 sequences.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    char c = q.front();
    q.remove_prefix(1);
    if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (q.empty()) return std::nullopt;
    char e = q.front();
    q.remove_prefix(1);
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\':
      case '"': out += e; break;
      case 'x': {
        if (q.size() < 2 || hexValue(q[0]) < 0 || hexValue(q[1]) < 0) return std::nullopt;
        out += static_cast<char>(hexValue(q[0]) * 16 + hexValue(q[1]));
        q.remove_prefix(2);
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto unquoted = unquote(Platform::QuoteText(input));
  check(unquoted.has_value() && *unquoted == input);

  std::vector<std::string> args;
  std::string_view rest = input;
  while (args.size() < 64) {
    std::size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  bool seed = false, verbose = true, x = false;
  Platform::FlagSet flags("quorvel");
  flags.Bool(&seed, "seed", "Seed database for development");
  flags.Bool(&verbose, "verbose", "Say more");
  flags.Bool(&x, "x", "A short one");
  std::string diagnostics;
  auto outcome = flags.Parse(args, diagnostics);
  const std::string usage = flags.Usage();
  check(usage.starts_with("Usage of quorvel:\n"));

  // An option changes only when an argument names it.
  auto named = [&](std::string_view name) {
    for (const auto& a : args)
      if (a.find(name) != std::string::npos) return true;
    return false;
  };
  switch (outcome) {
    case Platform::FlagSet::Outcome::Parsed: check(diagnostics.empty()); break;
    case Platform::FlagSet::Outcome::Help: check(diagnostics == usage); break;
    case Platform::FlagSet::Outcome::Error:
      check(diagnostics.size() > usage.size() && diagnostics.ends_with("\n" + usage));
      break;
  }
  if (!named("seed")) check(!seed);
  if (!named("verbose")) check(verbose);
  if (!named("x")) check(!x);
  // Arguments from the first that is no option on stay unread: appending
  // one more after "--" changes nothing.
  if (outcome == Platform::FlagSet::Outcome::Parsed) {
    bool seed2 = false, verbose2 = true, x2 = false;
    Platform::FlagSet again("quorvel");
    again.Bool(&seed2, "seed", "");
    again.Bool(&verbose2, "verbose", "");
    again.Bool(&x2, "x", "");
    auto longer = args;
    longer.insert(longer.end(), {"--", "-bogus"});
    std::string more;
    check(again.Parse(longer, more) == Platform::FlagSet::Outcome::Parsed);
    check(seed2 == seed && verbose2 == verbose && x2 == x);
  }
  return 0;
}
