/*
 * Turns raw request targets, query strings and Host or Origin text into checked, decoded parts,
 * and writes escaped paths and canonical origins. One decoding loop serves both paths and queries,
 * and a flag tells it whether "+" means a space. ParseTarget cuts off the query before it decodes
 * the path, while ParseOrigin lower-cases the scheme and hands over to OriginOf, so both ways to
 * an origin end in the same checks. No state is kept between calls. The parsers answer malformed
 * input with nullopt, except that Values::Parse drops the bad pair and goes on.
 */
#include "Platform/Url.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "Platform/Text.hpp"

namespace Platform::Url {

namespace {

// Compares against ASCII ranges, so the process's locale has no influence and bytes of a UTF-8
// sequence never count as letters.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isControl(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
  // without this cast.
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs three characters counting the "%", so "%4" at the end of the text fails
      // here, before the reads at i + 1 and i + 2.
      if (text.size() - i < 3) return std::nullopt;
      int hi = HexDigitValue(text[i + 1]), lo = HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives hi = 4 and lo = 1, hence 0x41, "A". The byte is not scanned again, so "%2541"
      // decodes to "%41" and no further.
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// RFC 3986 authority characters; %XX escapes are checked separately.
bool isAuthorityChar(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '[':
    case ']': return true;
    default: return false;
  }
}

// Checks characters and the shape of escapes only; the order of user, host and port is not looked
// at.
bool validAuthority(std::string_view a) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == '%') {
      if (a.size() - i < 3 || HexDigitValue(a[i + 1]) < 0 || HexDigitValue(a[i + 2]) < 0)
        return false;
      i += 2;
    } else if (!isAuthorityChar(a[i])) {
      return false;
    }
  }
  return true;
}

// The length of a leading "scheme:" (letters, then letters, digits, "+-."),
// 0 when there is none.
std::size_t schemeLength(std::string_view t) {
  if (t.empty() || !((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) return 0;
  for (std::size_t i = 1; i < t.size(); ++i) {
    char c = t[i];
    // The colon is counted in, so "http:" gives 5 and the caller can look for "//" at that very
    // index.
    if (c == ':') return i + 1;
    if (!isAlnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Calls `segment(text, isLast)` for each "/"-separated piece of `path`
// after its leading "/"; stops early when it returns false.
template <typename F>
bool forEachSegment(std::string_view path, F&& segment) {
  // Needs a non-empty path, since substr throws when its start lies past the end. "/a/" yields "a"
  // and then an empty last segment; "/" yields just the empty last one.
  std::size_t pos = 1;
  while (true) {
    std::size_t slash = path.find('/', pos);
    bool last = slash == std::string_view::npos;
    std::string_view seg = path.substr(pos, last ? std::string_view::npos : slash - pos);
    if (!segment(seg, last)) return false;
    if (last) return true;
    pos = slash + 1;
  }
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view text) {
  return unescape(text, false);
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  return unescape(text, true);
}

std::string Escape(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // "%" must stay out of `keep` if the result is to be decoded again: a literal "%" has to
    // become "%25".
    if (isAlnum(c) || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // The unsigned value keeps the shift below within 0 to 15; a negative char would index
      // outside kHex.
      auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  // "+" is kept as it is, so the result belongs with PathUnescape; QueryUnescape would turn each
  // "+" into a space.
  return Escape(path, "-._~/$&+,:;=@");
}

std::optional<Target> ParseTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  for (char c : target)
    if (isControl(c)) return std::nullopt;
  if (target == "*") return Target{"*", "*", "", ""};

  Target out;
  std::string_view rest = target;
  if (rest[0] != '/') {
    std::size_t scheme = schemeLength(rest);
    if (scheme == 0 || rest.substr(scheme, 2) != "//") return std::nullopt;
    // The query starts at the first "?", wherever it stands, so the
    // authority ends at a "/" or at the query.
    std::size_t authEnd = rest.find_first_of("/?", scheme + 2);
    if (authEnd == std::string_view::npos) authEnd = rest.size();
    if (!validAuthority(rest.substr(scheme + 2, authEnd - scheme - 2))) return std::nullopt;
    out.Origin = std::string(rest.substr(0, authEnd));
    rest.remove_prefix(authEnd);
  }
  // Splitting comes before decoding, so an escaped "?" stays in the path: "/a%3Fb?c" gives Path
  // "/a?b" and RawQuery "c".
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto path = PathUnescape(rest);
  if (!path) return std::nullopt;
  out.Path = std::move(*path);
  // RawPath still tells "%2F" from a real separator, which the decoded Path no longer does.
  out.RawPath = std::string(rest);
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out = "/";
  out.reserve(path.size() + 1);
  // Segments are read from the path with its leading "/" (if any) skipped,
  // so "a/b" and "/a/b" clean alike.
  std::string_view body = path[0] == '/' ? path.substr(1) : path;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t slash = body.find('/', pos);
    if (slash == std::string_view::npos) slash = body.size();
    std::string_view seg = body.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // `out` has no trailing slash here unless it is the root, so the last "/" is the one before
      // the segment to remove: "/a/b" shrinks to "/a". A cut at 0 means "/a" or "/", and one
      // character is kept so that the root remains.
      std::size_t cut = out.rfind('/');
      out.resize(cut == 0 ? 1 : cut);
      continue;
    }
    if (out.back() != '/') out.push_back('/');
    out.append(seg);
  }
  // The loop skips the empty segment after a final "/", so the slash is put back here. It depends
  // on the input's last character: "/a/b/." gives "/a/b".
  if (path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  return forEachSegment(path, [](std::string_view seg, bool last) {
    if (seg.empty()) return last;  // only a trailing "/" leaves an empty segment
    return seg != "." && seg != "..";
  });
}

Values Values::Parse(std::string_view rawQuery) {
  Values v;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    // The ";" is sought before decoding, so a value that carries it as "%3B" is kept.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto name = QueryUnescape(rawName);
    auto value = QueryUnescape(rawValue);
    if (!name || !value) continue;
    // Names are compared decoded, so "a=1&%61=2" collects both values under "a".
    auto it = v.values_.find(*name);
    if (it == v.values_.end())
      it = v.values_.emplace(std::move(*name), std::vector<std::string>{}).first;
    it->second.push_back(std::move(*value));
  }
  return v;
}

bool Values::Has(std::string_view name) const {
  return values_.find(name) != values_.end();
}

std::string Values::Get(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? std::string{} : it->second.front();
}

// The pointer refers into this object's own map, so it must not outlive the Values it came from.
const std::vector<std::string>* Values::All(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// "host" or "[v6]" in lower case, or nullopt.
std::optional<std::string> originHost(std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::string out;
  out.reserve(host.size());
  if (host.front() == '[') {
    // The shortest address in brackets is "[::]", four characters.
    if (host.size() < 4 || host.back() != ']') return std::nullopt;
    std::string inner(host.substr(1, host.size() - 2));
    // inet_pton would stop at a NUL byte and take what follows as read.
    for (char c : inner)
      if (HexDigitValue(c) < 0 && c != ':' && c != '.') return std::nullopt;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return std::nullopt;
  } else {
    for (char c : host)
      if (!isAlnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return std::nullopt;
  }
  for (char c : host) out.push_back(lower(c));
  return out;
}

}  // namespace

// `scheme` must already be in lower case, as the comparison is exact; ParseOrigin sees to that for
// its own input.
std::optional<std::string> OriginOf(std::string_view scheme, std::string_view authority) {
  unsigned defaultPort = 0;
  if (scheme == "http")
    defaultPort = 80;
  else if (scheme == "https")
    defaultPort = 443;
  else
    return std::nullopt;
  // The port follows the last ":" outside an IPv6 address's brackets.
  std::size_t colon = authority.rfind(':');
  // In "[::1]" a "]" follows the last colon, so that colon belongs to the address and there is no
  // port. In "[::1]:8080" none follows, and the host ends before the colon.
  if (colon != std::string_view::npos && authority.find(']', colon) != std::string_view::npos)
    colon = std::string_view::npos;
  auto host = originHost(authority.substr(0, colon));
  if (!host) return std::nullopt;
  std::string out = std::string(scheme) + "://" + *host;
  if (colon == std::string_view::npos) return out;
  std::string_view digits = authority.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops at the first non-digit, so the end check is what refuses "80x". A colon with
  // nothing after it is refused too. Leading zeros pass within five digits: "00080" reads as 80.
  if (digits.empty() || digits.size() > 5 || ec != std::errc() ||
      end != digits.data() + digits.size() || port == 0 || port > 65535)
    return std::nullopt;
  // The number is printed afresh, which drops leading zeros, so equal ports give equal text.
  if (port != defaultPort) out += ":" + std::to_string(port);
  return out;
}

std::optional<std::string> ParseOrigin(std::string_view text) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, sep)) scheme.push_back(lower(c));
  return OriginOf(scheme, text.substr(sep + 3));
}

}  // namespace Platform::Url
