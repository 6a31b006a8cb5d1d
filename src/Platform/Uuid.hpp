// 16-byte identifiers. The all-zero value means "not set".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Error.hpp"

namespace Platform {

struct Uuid {
  std::array<std::uint8_t, 16> Bytes{};

  bool IsNil() const;
  // 36-character lower-case form with hyphens after the 8th, 12th, 16th and
  // 20th digit.
  std::string String() const;

  // Accepts the 36-character form, 32 bare digits, either of them inside
  // "{" and "}", or either of them behind "urn:uuid:"; digits of either case,
  // any version. Anything else (the empty text included) gives nullopt.
  static std::optional<Uuid> Parse(std::string_view text);

  // A version-4 UUID from the OS cryptographic random source.
  [[nodiscard]] static std::pair<Uuid, Error> NewRandom();

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

// Fills `out` from the OS cryptographic random source (getrandom); an error
// when the source fails.
Error RandomBytes(void* out, std::size_t size);

}  // namespace Platform
