// A pull reader over JSON text: it hands out one token at a time, so that
// values stream straight into their targets without a document tree.
//
// Strings come out as UTF-8 with every escape decoded; an unpaired surrogate
// escape and each byte that is not part of well-formed UTF-8 become U+FFFD.
// Raw control characters inside a string are a syntax error. Numbers are
// validated against the full JSON grammar; only ReadInteger converts one.
//
// Nesting deeper than kMaxDepth containers fails. Skipping a value needs no
// recursion at all, but decoding into records recurses once per level, so
// containers opened through BeginObject/BeginArray may nest only
// kMaxDecodeDepth deep (records can nest without end: a conversation holds
// members that hold a conversation).
//
// Decoding also charges the reader for every list element it creates, and
// fails once a document's elements would take more than kMaxDecodedBytes:
// an element such as "{}" costs three bytes of text but hundreds of bytes as
// a record, so without a budget a body within the size limit could still
// need tens of gigabytes. Strings are not charged; the text bounds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Platform::Json {

enum class Kind : std::uint8_t { End, Object, Array, String, Number, Bool, Null, Invalid };

class Reader {
 public:
  static constexpr std::size_t kMaxDepth = 10000;
  static constexpr std::size_t kMaxDecodeDepth = 1000;
  static constexpr std::size_t kMaxDecodedBytes = std::size_t{64} << 20;

  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips whitespace and tells what the next value is, without consuming it.
  // End when only whitespace remains; Invalid for a byte that starts no value.
  Kind Peek();

  // Each of these consumes the value that Peek() announced and returns false
  // on a syntax error.
  bool ReadNull();
  bool ReadBool(bool& value);
  // A number that is a whole number within the range of `value`: no
  // fraction and no exponent, even "1.0" or "1e2".
  bool ReadInteger(std::int64_t& value);
  // Replaces `out` with the decoded string.
  bool ReadString(std::string& out);
  // The decoded string, pointing into the input when it holds no escape and
  // no non-ASCII byte, else into a buffer of the reader; valid until the next
  // read.
  bool ReadStringView(std::string_view& out);
  // Consumes one whole value of any kind, checking its syntax.
  bool SkipValue();

  // Objects: BeginObject() consumes "{"; then each NextMember() either sets
  // `key` (with the ":" after it consumed, the value next) or sets `done`
  // having consumed the closing "}". `first` starts true and belongs to the
  // caller, one per open object.
  bool BeginObject();
  bool NextMember(bool& first, std::string_view& key, bool& done);
  // Arrays, likewise: after true without `done` an element follows.
  bool BeginArray();
  bool NextElement(bool& first, bool& done);

  // True when nothing but whitespace remains.
  bool AtEnd();

  // Adds `bytes` to what this document's decoding has allocated; false once
  // the total exceeds kMaxDecodedBytes.
  bool Charge(std::size_t bytes) {
    charged_ += bytes;
    return charged_ <= kMaxDecodedBytes;
  }

 private:
  void skipWhitespace();
  bool enter(std::size_t limit);
  // Past the separator before the next member or element, or past `close`
  // (then `done`).
  bool nextItem(char close, bool& first, bool& done);
  bool decodeString(std::string& out);
  bool decodeEscape(const char*& p, std::string& out);
  bool skipString();
  bool skipNumber();
  bool skipLiteral(std::string_view word);

  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
  std::size_t charged_ = 0;
  std::string scratch_;
};

}  // namespace Platform::Json
