// Random names for attachment files.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "Platform/Error.hpp"

namespace Attachments {

inline constexpr std::string_view letterRunes =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// n letters of letterRunes, each drawn uniformly from the OS cryptographic
// random source: a file's name is the only thing protecting it.
[[nodiscard]] std::pair<std::string, Platform::Error> RandomString(std::size_t n);

}  // namespace Attachments
