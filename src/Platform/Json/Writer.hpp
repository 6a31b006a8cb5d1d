// Writing JSON text: string escaping, a small writer that lays values out
// compactly or pretty-printed, and re-indentation of compact text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Uuid.hpp"

namespace Platform::Json {

// Appends `text` as a quoted JSON string. `"` and `\` are backslash-escaped;
// newline, carriage return and tab as \n \r \t; other bytes below 0x20 as
// \u00xx; "<", ">" and "&" as \u003c \u003e \u0026 (safe inside HTML);
// U+2028 and U+2029 as \u2028 \u2029; each byte that is not part of
// well-formed UTF-8 as \ufffd. Everything else is copied as it is.
void AppendString(std::string& out, std::string_view text);

// Lays out compact JSON text one member or element per line, indented by two
// spaces per level, with ": " after keys; an empty object or array stays "{}"
// or "[]". Nothing precedes the value and no newline follows it. Whitespace
// outside strings is dropped; text that is not JSON is laid out without
// failing.
std::string Indent(std::string_view compact);

// Emits tokens into `out`, placing separators, and line breaks and
// indentation when `pretty`. The caller writes empty objects and arrays as
// Raw("{}") / Raw("[]") rather than Begin/End pairs.
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Raw(std::string_view text) { out_ += text; }
  void Null() { out_ += "null"; }
  void Bool(bool value) { out_ += value ? "true" : "false"; }
  void Int(std::int64_t value) { out_ += std::to_string(value); }
  void String(std::string_view text) { AppendString(out_, text); }
  // Text known to need no escaping (timestamps), quoted.
  void PlainString(std::string_view text) {
    out_.push_back('"');
    out_ += text;
    out_.push_back('"');
  }
  void Id(const Platform::Uuid& id);

  void BeginObject() { open('{'); }
  void Key(std::string_view key) {
    separate();
    AppendString(out_, key);
    out_.push_back(':');
    if (pretty_) out_.push_back(' ');
  }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void Element() { separate(); }
  void EndArray() { close(']'); }

 private:
  void open(char c) {
    out_.push_back(c);
    ++depth_;
    first_ = true;
  }
  void separate() {
    if (!first_) out_.push_back(',');
    first_ = false;
    if (pretty_) newline();
  }
  void close(char c) {
    --depth_;
    if (pretty_) newline();
    out_.push_back(c);
    first_ = false;
  }
  void newline() {
    out_.push_back('\n');
    out_.append(2 * depth_, ' ');
  }

  std::string& out_;
  bool pretty_;
  bool first_ = true;
  std::size_t depth_ = 0;
};

}  // namespace Platform::Json
