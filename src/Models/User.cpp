/*
 * Narrows an update's column list by comparing the record with the new values.
 */
#include "Models/User.hpp"

#include <algorithm>

namespace Models {

void User::BeforeUpdate(const User& values, std::vector<std::string_view>& columns) const {
  auto drop = [&](std::string_view column) {
    columns.erase(std::remove(columns.begin(), columns.end(), column), columns.end());
  };
  // An empty value counts as unchanged, so an update cannot clear either field through this list.
  bool usernameChanged = !values.Username.empty() && values.Username != Username;
  bool emailChanged = !values.Email.empty() && values.Email != Email;
  if (!usernameChanged) drop(Platform::ColumnOf(&User::Username));
  if (!emailChanged) drop(Platform::ColumnOf(&User::Email));
}

}  // namespace Models
