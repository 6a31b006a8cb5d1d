// Content-type detection by the MIME Sniffing Standard.
#pragma once

#include <string>
#include <string_view>

namespace Platform::Sniff {

// What UTF-8 text without a signature of its own gives, JSON text among it.
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Looks at no more than the first 512 bytes of `data`; always returns a
// valid media type, "application/octet-stream" when nothing else fits.
// JSON text gives kPlainText.
std::string DetectContentType(std::string_view data);

}  // namespace Platform::Sniff
