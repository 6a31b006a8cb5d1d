// Request inputs that several handlers read the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "Platform/Fields.hpp"

namespace Api {

// The body of the routes that change a message expiry default, the
// user's or a conversation's.
struct rawChangeMessageExpiry {
  std::string MessageExpiry;

  static constexpr auto Fields() {
    return std::tuple{
        Platform::Column(&rawChangeMessageExpiry::MessageExpiry, "", "message_expiry"),
    };
  }
};

// A decimal integer with an optional "+" or "-"; 0 when the text is no such
// number or lies beyond the signed 64-bit range.
std::int64_t ParsePage(std::string_view text);

}  // namespace Api
