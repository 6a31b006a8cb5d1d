// The kinds of failure store operations report besides the database's own
// (Platform::Pg::kDatabaseError). See Operations.hpp for when each arises.
#pragma once

#include "Platform/Error.hpp"

namespace Database {

inline constexpr Platform::ErrorKind kRecordNotFound{"record not found"};
inline constexpr Platform::ErrorKind kEmptyList{"empty list"};
inline constexpr Platform::ErrorKind kMissingWhere{"missing where"};

// "record not found", of kind kRecordNotFound.
Platform::Error RecordNotFound();

}  // namespace Database
