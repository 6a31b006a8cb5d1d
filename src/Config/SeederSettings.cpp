/*
 * Builds the seeder's settings from three environment variables: password, then placeholder, then
 * public key. The first failure returns at once with a struct filled only up to that point, so
 * callers must look at the error before using it. The key step cannot fail, as it falls back to
 * the built-in key.
 */
#include "Config/SeederSettings.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "Config/BuiltinSeedKey.hpp"

namespace Config {

namespace {

// Unset and empty are the same, as for every other setting of the process.
const char* lookup(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != 0) ? v : nullptr;
}

bool isPlaceholder(std::string_view text) {
  return text.size() == 9 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
         });
}

}  // namespace

std::pair<SeederSettings, Platform::Error> LoadSeederSettings() {
  SeederSettings s;
  const std::string passwordName(kSeedPassword.Name);
  const char* password = lookup(passwordName.c_str());
  if (password == nullptr)
    return {s, Platform::Error("setting " + passwordName + " is required for seeding")};
  s.Password = password;

  const std::string placeholderName(kSeedPlaceholder.Name);
  const char* placeholder = lookup(placeholderName.c_str());
  if (placeholder == nullptr)
    return {s, Platform::Error("setting " + placeholderName + " is required for seeding")};
  if (!isPlaceholder(placeholder))
    return {s, Platform::Error("setting " + placeholderName + " must be exactly 9 ASCII letters")};
  s.PrivateKeyPlaceholder = placeholder;

  // The temporary name string is gone after the lookup, but pem points into the environment, not
  // into that string, so it is still good for the copy below.
  if (const char* pem = lookup(std::string(kSeedPublicKey.Name).c_str())) {
    s.PublicKeyPem = pem;
    s.PublicKeyFromSetting = true;
  } else {
    s.PublicKeyPem = BuiltinPublicKey;
  }
  return {s, {}};
}

}  // namespace Config
