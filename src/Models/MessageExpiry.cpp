/*
 * Parses an expiry setting; value_ views the static table, not `text`, so the caller's buffer need
 * not outlive the call.
 */
#include "Models/MessageExpiry.hpp"

namespace Models {

Platform::Error MessageExpiry::Scan(std::string_view text) {
  for (auto value : MessageExpiryValues) {
    if (value == text) {
      value_ = value;
      return {};
    }
  }
  return Platform::Error("Invalid MessageExpiry value");
}

}  // namespace Models
