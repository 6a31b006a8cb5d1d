// The seeder's settings, read from the environment when seeding starts.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "Platform/Error.hpp"

namespace Config {

// The seeder's settings, whose rows (with their defaults) stand at the end
// of the one settings table (Settings.hpp, SettingRows). NUL-terminated.
inline constexpr std::string_view kSeedPassword = "QUORVEL_SEED_PASSWORD";
inline constexpr std::string_view kSeedPlaceholder = "QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER";
inline constexpr std::string_view kSeedPublicKey = "QUORVEL_SEED_PUBLIC_KEY";

struct SeederSettings {
  std::string Password;               // of every seeded account; never logged
  std::string PrivateKeyPlaceholder;  // 9 ASCII letters, stored as each private key
  std::string PublicKeyPem;           // the built-in key unless the setting replaces it
  bool PublicKeyFromSetting = false;
};

// QUORVEL_SEED_PASSWORD (required, non-empty),
// QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER (required, exactly 9 ASCII letters)
// and QUORVEL_SEED_PUBLIC_KEY (optional PEM text; checked by GetPubKey, not
// here). The error names the first missing or unusable setting and never
// shows its value.
[[nodiscard]] std::pair<SeederSettings, Platform::Error> LoadSeederSettings();

}  // namespace Config
