// The seeder's settings, read from the environment when seeding starts.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "Platform/Error.hpp"

namespace Config {

// The seeder's settings as the README's settings table lists them: name and
// default.
struct SeederSettingRow {
  std::string_view Name;
  std::string_view DefaultText;
};
inline constexpr SeederSettingRow kSeedPassword{"QUORVEL_SEED_PASSWORD", "required for seeding"};
inline constexpr SeederSettingRow kSeedPlaceholder{"QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER",
                                                   "required for seeding"};
inline constexpr SeederSettingRow kSeedPublicKey{"QUORVEL_SEED_PUBLIC_KEY", "the built-in key"};
inline constexpr SeederSettingRow kSeederSettingRows[] = {kSeedPassword, kSeedPlaceholder,
                                                          kSeedPublicKey};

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
