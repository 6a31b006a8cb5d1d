/*
 * Reads JSON straight from the text as a cursor: p_ moves forward towards end_, and no tree is
 * built. Peek skips whitespace and names the kind of the next value from its first byte; the
 * matching Read or Begin call must follow with p_ still on that byte, since those calls skip no
 * whitespace themselves. Containers are walked by NextMember or NextElement until they report
 * done, and depth_ counts the ones still open, for the decoding calls and SkipValue alike.
 * Failures come back as false and are not recovered from, so the caller has to abandon the whole
 * read.
 */
#include "Platform/Json/Reader.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "Platform/Json/Utf8.hpp"

namespace Platform::Json {

namespace {

// Bytes that stand for themselves inside a string being decoded.
constexpr auto kPlainDecoded = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();
// Bytes that need no attention inside a string being skipped.
constexpr auto kPlainSkipped = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x100; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Returns the first byte from p on that is not plain, or end. The word test looks at eight bytes
// at once and has to agree with kPlainDecoded. Non-ASCII bytes stop the scan because decodeString
// must check their UTF-8 form.
const char* scanDecoded(const char* p, const char* end) {
  return Detail::ScanPlain(p, end, kPlainDecoded.data(), [](std::uint64_t x) {
    return ((x & Detail::kHighBits) | Detail::HasLess(x, 0x20) | Detail::HasByte(x, '"') |
            Detail::HasByte(x, '\\')) == 0;
  });
}

const char* scanSkipped(const char* p, const char* end) {
  return Detail::ScanPlain(p, end, kPlainSkipped.data(), [](std::uint64_t x) {
    // Bytes with the high bit set are plain here; HasLess alone would also
    // flag them, so mask them out of that test.
    const std::uint64_t low = x & ~Detail::kHighBits;
    // Masking turns a byte such as 0x85 into 0x05, which looks like a control character; `& ~x`
    // takes the flag away again wherever the original byte had its high bit set.
    const std::uint64_t control = Detail::HasLess(low, 0x20) & ~x;
    return (control | Detail::HasByte(x, '"') | Detail::HasByte(x, '\\')) == 0;
  });
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p (the caller checked that they are there), or -1.
long hex4(const char* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexDigit(p[i]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

void Reader::skipWhitespace() {
  while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

// Only the first byte is judged: 't' gives Bool even for "txyz", and it is ReadBool that then
// fails on the spelling.
Kind Reader::Peek() {
  skipWhitespace();
  if (p_ == end_) return Kind::End;
  switch (*p_) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    case '-': return Kind::Number;
    default: return isDigit(*p_) ? Kind::Number : Kind::Invalid;
  }
}

bool Reader::skipLiteral(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0)
    return false;
  p_ += word.size();
  return true;
}

bool Reader::ReadNull() {
  return skipLiteral("null");
}

bool Reader::ReadBool(bool& value) {
  if (p_ != end_ && *p_ == 't' && skipLiteral("true")) {
    value = true;
    return true;
  }
  if (p_ != end_ && *p_ == 'f' && skipLiteral("false")) {
    value = false;
    return true;
  }
  return false;
}

bool Reader::ReadString(std::string& out) {
  out.clear();
  return decodeString(out);
}

// The view points into the input when the string has only plain bytes, otherwise into scratch_,
// which the next string needing decoding overwrites. Callers must therefore use or copy it before
// reading on.
bool Reader::ReadStringView(std::string_view& out) {
  if (p_ == end_ || *p_ != '"') return false;
  const char* start = p_ + 1;
  const char* q = scanDecoded(start, end_);
  if (q != end_ && *q == '"') {
    out = std::string_view(start, static_cast<std::size_t>(q - start));
    p_ = q + 1;
    return true;
  }
  scratch_.clear();
  if (!decodeString(scratch_)) return false;
  out = scratch_;
  return true;
}

// Appends to `out` without clearing it, and moves p_ only on success. After a failure `out` may
// hold the part decoded so far.
bool Reader::decodeString(std::string& out) {
  if (p_ == end_ || *p_ != '"') return false;
  const char* p = p_ + 1;
  const char* q = scanDecoded(p, end_);
  if (q != end_ && *q == '"') {
    out.append(p, q);
    p_ = q + 1;
    return true;
  }
  // Escapes or non-ASCII text ahead: reserve the raw extent up to the closing
  // quote once, so that a long string is not regrown step by step.
  for (const char* r = q; r != end_;) {
    const void* found = std::memchr(r, '"', static_cast<std::size_t>(end_ - r));
    if (found == nullptr) break;
    const char* quote = static_cast<const char*>(found);
    // A quote closes the string when an even number of backslashes precedes it: in \" the one
    // backslash escapes the quote, in \\" the two form an escaped backslash and the quote is real.
    // The count stops at p, the start of the content.
    std::size_t backslashes = 0;
    while (quote - backslashes > p && quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\')
      ++backslashes;
    if (backslashes % 2 == 0) {
      // Only a hint: an escape shrinks when decoded, but an invalid byte grows to the three bytes
      // of the replacement character, and append then regrows as needed.
      out.reserve(out.size() + static_cast<std::size_t>(quote - p));
      break;
    }
    r = quote + 1;
  }
  for (;;) {
    out.append(p, q);
    p = q;
    if (p == end_) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      p_ = p + 1;
      return true;
    }
    if (c == '\\') {
      if (!decodeEscape(p, out)) return false;
    } else if (c < 0x20) {
      return false;
    } else {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      std::size_t n = Detail::Utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end_));
      if (n != 0) {
        out.append(p, n);
        p += n;
      } else {
        out.append(Detail::kReplacement, 3);
        ++p;
      }
    }
    q = scanDecoded(p, end_);
  }
}

bool Reader::decodeEscape(const char*& p, std::string& out) {
  if (end_ - p < 2) return false;
  char simple = 0;
  switch (p[1]) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return false;
  }
  if (simple != 0) {
    out.push_back(simple);
    p += 2;
    return true;
  }
  if (end_ - p < 6) return false;
  long cp = hex4(p + 2);
  if (cp < 0) return false;
  p += 6;
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    long low = -1;
    if (cp <= 0xDBFF && end_ - p >= 6 && p[0] == '\\' && p[1] == 'u') low = hex4(p + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      p += 6;
    } else {
      // The following escape, if any, is read on its own.
      cp = 0xFFFD;
    }
  }
  char buf[4];
  std::size_t n = 0;
  Detail::AppendUtf8(buf, n, static_cast<std::uint32_t>(cp));
  out.append(buf, n);
  return true;
}

// Accepts the same strings as decodeString, so whether a key is known does not change which
// strings are valid. Surrogates and UTF-8 go unchecked because decoding replaces bad ones instead
// of failing.
bool Reader::skipString() {
  if (p_ == end_ || *p_ != '"') return false;
  const char* p = p_ + 1;
  for (;;) {
    p = scanSkipped(p, end_);
    if (p == end_) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      p_ = p + 1;
      return true;
    }
    if (c < 0x20) return false;
    // A backslash: check the escape's form only.
    if (end_ - p < 2) return false;
    const char e = p[1];
    if (e == 'u') {
      if (end_ - p < 6 || hex4(p + 2) < 0) return false;
      p += 6;
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
               e == 't') {
      p += 2;
    } else {
      return false;
    }
  }
}

bool Reader::ReadInteger(std::int64_t& value) {
  const char* start = p_;
  if (!skipNumber()) return false;
  // skipNumber has checked the JSON grammar and set p_ to the number's end. from_chars stops at a
  // '.' or an exponent, so 1.0 and 1e2 fail on end != p_, and a value beyond 64 bits fails on ec.
  // `value` may already be written when 1.5 is refused.
  auto [end, ec] = std::from_chars(start, p_, value);
  return ec == std::errc() && end == p_;
}

bool Reader::skipNumber() {
  const char* p = p_;
  if (p != end_ && *p == '-') ++p;
  if (p == end_) return false;
  // A leading zero ends the integer part: of 012 only the 0 is taken, and inside a container
  // nextItem then refuses the 1 where a comma or the closing bracket must stand.
  if (*p == '0') {
    ++p;
  } else if (isDigit(*p)) {
    while (p != end_ && isDigit(*p)) ++p;
  } else {
    return false;
  }
  if (p != end_ && *p == '.') {
    ++p;
    if (p == end_ || !isDigit(*p)) return false;
    while (p != end_ && isDigit(*p)) ++p;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !isDigit(*p)) return false;
    while (p != end_ && isDigit(*p)) ++p;
  }
  p_ = p;
  return true;
}

// Steps over the opening bracket and counts it; nextItem, or close() in SkipValue, gives the level
// back.
bool Reader::enter(std::size_t limit) {
  if (depth_ >= limit) return false;
  ++depth_;
  ++p_;
  return true;
}

bool Reader::BeginObject() {
  return p_ != end_ && *p_ == '{' && enter(kMaxDecodeDepth);
}
bool Reader::BeginArray() {
  return p_ != end_ && *p_ == '[' && enter(kMaxDecodeDepth);
}

// Moves to the next item or past the closing bracket. `first` must start out true for each
// container, as it waives the comma. The trailing comma in [1,] passes here, but the value read
// next finds ']' and fails.
bool Reader::nextItem(char close, bool& first, bool& done) {
  skipWhitespace();
  if (p_ == end_) return false;
  done = *p_ == close;
  if (done) {
    ++p_;
    --depth_;
    return true;
  }
  if (!first) {
    if (*p_ != ',') return false;
    ++p_;
  }
  first = false;
  return true;
}

bool Reader::NextMember(bool& first, std::string_view& key, bool& done) {
  if (!nextItem('}', first, done)) return false;
  if (done) return true;
  skipWhitespace();
  if (!ReadStringView(key)) return false;
  skipWhitespace();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  return true;
}

bool Reader::NextElement(bool& first, bool& done) { return nextItem(']', first, done); }

// Checks and passes over one value of any kind in a loop, so deep nesting costs a byte of `stack`
// per level rather than call depth. Levels already open around the value count towards kMaxDepth
// too.
bool Reader::SkipValue() {
  // One byte per open container: '{' or '['.
  std::string stack;
  const std::size_t outer = depth_;
  auto close = [&] {
    stack.pop_back();
    --depth_;
    ++p_;
  };
  bool ok = false;
  for (;;) {
    // A value is expected here.
    skipWhitespace();
    if (p_ == end_) break;
    const char c = *p_;
    bool containerOpened = false;
    if (c == '{' || c == '[') {
      if (!enter(kMaxDepth)) break;
      stack.push_back(c);
      skipWhitespace();
      // An empty container is closed here and counts as an ended value. That leaves ']' or '}'
      // invalid where a value or key is expected, which is what refuses [1,].
      if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
        close();
      } else {
        containerOpened = true;
      }
    } else if (c == '"') {
      if (!skipString()) break;
    } else if (c == 't') {
      if (!skipLiteral("true")) break;
    } else if (c == 'f') {
      if (!skipLiteral("false")) break;
    } else if (c == 'n') {
      if (!skipLiteral("null")) break;
    } else if (c == '-' || isDigit(c)) {
      if (!skipNumber()) break;
    } else {
      break;
    }
    // The first key of an object is read here, later ones after their comma below; both leave p_
    // behind the colon, ready for the value.
    if (containerOpened && stack.back() == '{') {
      if (!skipString()) break;
      skipWhitespace();
      if (p_ == end_ || *p_ != ':') break;
      ++p_;
      continue;
    }
    if (containerOpened) continue;
    // A value ended: close containers or move to the next member/element.
    bool more = false;
    bool bad = false;
    // One value may end several containers: after the 1 in {"a":[1]} this closes the array, then
    // the object. A comma stops the loop with `more` set; an empty stack means the outermost value
    // is complete.
    while (!stack.empty()) {
      skipWhitespace();
      if (p_ == end_) {
        bad = true;
        break;
      }
      const char top = stack.back();
      if (*p_ == (top == '{' ? '}' : ']')) {
        close();
        continue;
      }
      if (*p_ != ',') {
        bad = true;
        break;
      }
      ++p_;
      if (top == '{') {
        skipWhitespace();
        if (!skipString()) {
          bad = true;
          break;
        }
        skipWhitespace();
        if (p_ == end_ || *p_ != ':') {
          bad = true;
          break;
        }
        ++p_;
      }
      more = true;
      break;
    }
    if (bad) break;
    if (!more) {
      ok = true;
      break;
    }
  }
  // A failed read leaves the reader unusable; only the depth is restored.
  depth_ = outer;
  return ok;
}

bool Reader::AtEnd() {
  skipWhitespace();
  return p_ == end_;
}

}  // namespace Platform::Json
