/*
 * Reads the seeder's settings from the environment in a fixed order and returns at the first one
 * that is missing or malformed, with whatever was filled in so far. An empty variable counts as
 * unset, because Lookup treats it so.
 */
#include "Config/SeederSettings.hpp"

#include <algorithm>
#include <string_view>

#include "Config/BuiltinSeedKey.hpp"
#include "Config/Settings.hpp"

namespace Config {

namespace {

// Compares plain byte ranges, so the locale has no say and a letter outside ASCII fails.
bool isPlaceholder(std::string_view text) {
  return text.size() == 9 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
         });
}

}  // namespace

std::pair<SeederSettings, Platform::Error> LoadSeederSettings() {
  SeederSettings s;
  const std::string passwordName(kSeedPassword);
  const char* password = Lookup(passwordName.c_str());
  if (password == nullptr)
    return {s, Platform::Error("setting " + passwordName + " is required for seeding")};
  s.Password = password;

  const std::string placeholderName(kSeedPlaceholder);
  const char* placeholder = Lookup(placeholderName.c_str());
  if (placeholder == nullptr)
    return {s, Platform::Error("setting " + placeholderName + " is required for seeding")};
  if (!isPlaceholder(placeholder))
    return {s, Platform::Error("setting " + placeholderName + " must be exactly 9 ASCII letters")};
  s.PrivateKeyPlaceholder = placeholder;

  // The PEM text is taken unchecked; the flag records that it replaced the built-in key.
  if (const char* pem = Lookup(kSeedPublicKey.data())) {
    s.PublicKeyPem = pem;
    s.PublicKeyFromSetting = true;
  } else {
    s.PublicKeyPem = BuiltinPublicKey;
  }
  return {s, {}};
}

}  // namespace Config
