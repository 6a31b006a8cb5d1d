// The embedded base of every stored record.
#pragma once

#include "Platform/Error.hpp"
#include "Platform/Fields.hpp"
#include "Platform/Uuid.hpp"

namespace Models {

struct Base {
  // The record's identity, chosen by the program or the client at insertion,
  // never by the database. The all-zero value means not set.
  Platform::Uuid ID;

  // Run before the row is inserted: draws a fresh version-4 UUID when the ID
  // is not set and keeps any other value as it is.
  Platform::Error BeforeCreate();
};

}  // namespace Models
