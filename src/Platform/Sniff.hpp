// Content-type detection by the MIME Sniffing Standard.
#pragma once

#include <string>
#include <string_view>

namespace Platform::Sniff {

// Looks at no more than the first 512 bytes of `data`; always returns a
// valid media type, "application/octet-stream" when nothing else fits.
// JSON text gives "text/plain; charset=utf-8".
std::string DetectContentType(std::string_view data);

}  // namespace Platform::Sniff
