// Request inputs that several handlers read the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "Platform/Fields.hpp"
#include "Platform/Http/Request.hpp"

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

// The routes' path variables, each named once: Routes.cpp writes it into
// its route's template (Var), the handler reads it back (PathValue).
inline constexpr std::string_view kRequestID = "requestID";
inline constexpr std::string_view kDetailID = "detailID";
inline constexpr std::string_view kAssociationKey = "associationKey";

// "{name}", the variable's place in a route template.
std::string Var(std::string_view name);

// The text the router matched for the variable `name`; nullopt when the
// route has no such variable.
std::optional<std::string_view> PathValue(const Platform::Http::Request& r, std::string_view name);

// A decimal integer with an optional "+" or "-"; 0 when the text is no such
// number or lies beyond the signed 64-bit range.
std::int64_t ParsePage(std::string_view text);

}  // namespace Api
