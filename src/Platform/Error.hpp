// Error values returned beside results, never thrown across module
// boundaries. An empty Error means success.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace Platform {

class Error {
 public:
  // Kinds that callers branch on; everything else is Other with a message.
  enum class Code {
    None,
    RecordNotFound,  // a lookup of one record found no row
    NoCookie,        // the request carries no session cookie
    EmptyList,       // a list insertion was given no elements
    MissingWhere,    // a deletion without any condition
    Database,        // the database's own error, message unchanged
    Other,
  };

  Error() = default;
  Error(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  explicit Error(std::string message) : Error(Code::Other, std::move(message)) {}

  static Error RecordNotFound() { return {Code::RecordNotFound, "record not found"}; }

  bool ok() const { return code_ == Code::None; }
  explicit operator bool() const { return !ok(); }  // true when there is an error
  Code code() const { return code_; }
  bool Is(Code code) const { return code_ == code; }
  const std::string& message() const { return message_; }

 private:
  Code code_ = Code::None;
  std::string message_;
};

}  // namespace Platform
