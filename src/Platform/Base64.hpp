// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Platform::Base64 {

std::string Encode(std::string_view bytes);

// Padding is required; carriage returns and line feeds anywhere in the text
// are skipped. nullopt for any other character, a bad length or bad padding.
std::optional<std::string> Decode(std::string_view text);

}  // namespace Platform::Base64
