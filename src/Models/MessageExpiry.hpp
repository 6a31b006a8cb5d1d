// The expiry setting of users and conversations. The server stores and
// reports it; it never turns it into a duration.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "Platform/Error.hpp"

namespace Models {

inline constexpr std::array<std::string_view, 9> MessageExpiryValues = {
    "fifteen_min", "thirty_min", "one_hour", "three_hour", "six_hour",
    "twelve_hour", "one_day",    "three_day", "no_expiry",
};

class MessageExpiry {
 public:
  MessageExpiry() = default;

  // Sets the setting to `text` when it equals one of MessageExpiryValues byte
  // for byte; otherwise fails with "Invalid MessageExpiry value" and leaves
  // the setting unchanged.
  Platform::Error Scan(std::string_view text);
  // The setting's text; empty when not set.
  std::string Value() const { return std::string(value_); }
  std::string String() const { return Value(); }
  bool IsSet() const { return !value_.empty(); }

  friend bool operator==(const MessageExpiry&, const MessageExpiry&) = default;

 private:
  std::string_view value_;  // always one of MessageExpiryValues, or empty
};

}  // namespace Models
