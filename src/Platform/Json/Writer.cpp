/*
 * Appends escaped strings and ids to a caller's buffer, and re-indents finished JSON text.
 * Escaping alternates between a fast scan to the end of a plain run and a slower branch for the
 * one byte or UTF-8 sequence that stopped it. Re-indentation runs the same walk twice, first into
 * a sink that only counts, then into one that appends to a string reserved at that size. The walk
 * tracks nesting depth but checks no syntax.
 */
#include "Platform/Json/Writer.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>

#include "Platform/Json/Utf8.hpp"

namespace Platform::Json {

namespace {

// Bytes written as themselves without a closer look.
constexpr auto kPlain = [] {
  // Bytes from 0x80 stay false, so that each one stops the scan and has its UTF-8 sequence
  // checked.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Returns the first byte that AppendString must look at, or `end`. The vector test, the word test
// and kPlain must agree on which bytes are plain.
const char* scanPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: the texts of a page are long and mostly plain.
  // As signed bytes, those below 0x20 and those from 0x80 are less than 0x20.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                amp = _mm_set1_epi8('&');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i other = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, lt))),
        _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp)));
    // Bit i of the mask stands for byte i, so the count of trailing zeros is the offset of the
    // first byte that is not plain.
    if (const int mask = _mm_movemask_epi8(other); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  // Takes the last bytes, fewer than 16 after the vector loop, or the whole text without SSE2.
  return Detail::ScanPlain(p, end, kPlain.data(), [](std::uint64_t x) {
    // HasLess ignores bytes with the high bit set, hence the separate test for them.
    return ((x & Detail::kHighBits) | Detail::HasLess(x, 0x20) | Detail::HasByte(x, '"') |
            Detail::HasByte(x, '\\') | Detail::HasByte(x, '<') | Detail::HasByte(x, '>') |
            Detail::HasByte(x, '&')) == 0;
  });
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  out.push_back('"');
  for (;;) {
    const char* q = scanPlain(p, end);
    out.append(p, q);
    p = q;
    // Must come before `*p` is read; empty text leaves here at once and yields just the two
    // quotes.
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      char esc[6] = {'\\', 0, 0, 0, 0, 0};
      std::size_t n = 2;
      switch (c) {
        case '"': esc[1] = '"'; break;
        case '\\': esc[1] = '\\'; break;
        case '\n': esc[1] = 'n'; break;
        case '\r': esc[1] = 'r'; break;
        case '\t': esc[1] = 't'; break;
        default:
          esc[1] = 'u';
          esc[2] = '0';
          esc[3] = '0';
          esc[4] = kHex[c >> 4];
          esc[5] = kHex[c & 0xF];
          n = 6;
      }
      out.append(esc, n);
      ++p;
      continue;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const std::size_t n =
        Detail::Utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end));
    if (n == 0) {
      out += "\\ufffd";
      ++p;
    } else if (n == 3 && u[0] == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9)) {
      out += u[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
    } else {
      out.append(p, n);
      p += n;
    }
  }
  out.push_back('"');
}

void Writer::Id(const Platform::Uuid& id) {
  // 32 hex digits, 4 hyphens and 2 quotes make exactly 38.
  char buf[38];
  std::size_t n = 0;
  buf[n++] = '"';
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) buf[n++] = '-';
    buf[n++] = kHex[id.Bytes[i] >> 4];
    buf[n++] = kHex[id.Bytes[i] & 0xF];
  }
  buf[n++] = '"';
  out_.append(buf, n);
}

namespace {

// One walk over the text for both passes of Indent: first counting the
// output's size, then writing it.
template <class Sink>
void layOut(std::string_view in, Sink& sink) {
  const char* p = in.data();
  const char* end = p + in.size();
  std::size_t depth = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  auto isStructural = [](char c) {
    return c == '"' || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
  };
  // Indents by the current depth, so an opener must raise it before the call and a closer lower
  // it.
  auto newline = [&] {
    sink.Char('\n');
    sink.Spaces(2 * depth);
  };
  while (p != end) {
    const char c = *p;
    if (isSpace(c)) {
      ++p;
    } else if (c == '"') {
      // Copy the string through its closing quote.
      const char* s = p + 1;
      for (;;) {
        const void* found = std::memchr(s, '"', static_cast<std::size_t>(end - s));
        if (found == nullptr) {
          s = end;
          break;
        }
        // A quote ends the string only after an even run of backslashes: in \" the single one
        // escapes it, in \\" the two escape each other. The count stops at the opening quote.
        // Without a closing quote the rest of the text is copied unchanged.
        const char* quote = static_cast<const char*>(found);
        std::size_t backslashes = 0;
        while (quote - backslashes > p + 1 &&
               quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\')
          ++backslashes;
        s = quote + 1;
        if (backslashes % 2 == 0) break;
      }
      sink.Text(p, static_cast<std::size_t>(s - p));
      p = s;
    } else if (c == '{' || c == '[') {
      const char closer = c == '{' ? '}' : ']';
      const char* next = p + 1;
      while (next != end && isSpace(*next)) ++next;
      // Looks past whitespace, so "[ ]" becomes "[]" with depth untouched.
      if (next != end && *next == closer) {
        sink.Char(c);
        sink.Char(closer);
        p = next + 1;
      } else {
        sink.Char(c);
        ++depth;
        newline();
        ++p;
      }
    } else if (c == '}' || c == ']') {
      // A stray closer must not wrap the unsigned depth, which would ask for an enormous indent.
      if (depth > 0) --depth;
      newline();
      sink.Char(c);
      ++p;
    } else if (c == ',') {
      sink.Char(',');
      newline();
      ++p;
    } else if (c == ':') {
      sink.Char(':');
      sink.Char(' ');
      ++p;
    } else {
      // A literal or number (or stray bytes): at least one byte, so that any
      // input makes progress.
      const char* s = p + 1;
      while (s != end && !isSpace(*s) && !isStructural(*s)) ++s;
      sink.Text(p, static_cast<std::size_t>(s - p));
      p = s;
    }
  }
}

// Must count exactly what Appender appends for the same call, or the reserved size is wrong.
struct Counter {
  std::size_t size = 0;
  void Char(char) { ++size; }
  void Spaces(std::size_t n) { size += n; }
  void Text(const char*, std::size_t n) { size += n; }
};

struct Appender {
  std::string& out;
  void Char(char c) { out.push_back(c); }
  void Spaces(std::size_t n) { out.append(n, ' '); }
  void Text(const char* p, std::size_t n) { out.append(p, n); }
};

}  // namespace

std::string Indent(std::string_view compact) {
  Counter counter;
  layOut(compact, counter);
  std::string out;
  out.reserve(counter.size);
  Appender appender{out};
  layOut(compact, appender);
  return out;
}

}  // namespace Platform::Json
