// Error values returned beside results, never thrown across module
// boundaries. A default Error is success; ok() says which.
//
// A failure may carry a kind that callers branch on. Kinds are declared
// where they arise, by the layer that knows them, as
//   inline constexpr Platform::ErrorKind kRecordNotFound{"record not found"};
// and compare by identity, so no layer below needs to know another's kinds.
// A kind exists only where some caller tells it apart.
//
// An Error, and every result carrying one, is [[nodiscard]]: a caller
// handles it, logs it, or says with (void) why it need not.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace Platform {

struct ErrorKind {
  std::string_view Name;  // for diagnostics only
};

// The kind of a failure that declares none.
inline constexpr ErrorKind kUnspecifiedError{"unspecified"};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : Error(kUnspecifiedError, std::move(message)) {}
  Error(const ErrorKind& kind, std::string message) : kind_(&kind), message_(std::move(message)) {}

  bool ok() const { return kind_ == nullptr; }
  // True when it failed, for `if (auto err = operation()) ...`.
  explicit operator bool() const { return !ok(); }
  bool Is(const ErrorKind& kind) const { return kind_ == &kind; }
  const std::string& message() const { return message_; }

 private:
  const ErrorKind* kind_ = nullptr;
  std::string message_;
};

}  // namespace Platform
