// Reading the session cookie out of the Cookie headers. Apart from the
// session check (SessionCookie.hpp), so that it builds without the database
// layer (the fuzz targets compile it alone, with clang).
#pragma once

#include <optional>
#include <string_view>

#include "Platform/Http/Request.hpp"

namespace Auth {

inline constexpr std::string_view kSessionCookie = "session_token";

// The value of the first well-formed "session_token" pair of the request's
// Cookie headers (header order, then left to right); nullopt when none.
std::optional<std::string_view> SessionCookie(const Platform::Http::Request& r);

}  // namespace Auth
