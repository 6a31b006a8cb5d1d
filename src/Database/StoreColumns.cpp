/*
 * Quotes an identifier for SQL, which keeps its letter case and permits reserved words.
 */
#include "Database/StoreColumns.hpp"

#include "Platform/Warnings.hpp"

namespace Database::Store {

std::string Quote(std::string_view name) {
  QUORVEL_FALSE_RESTRICT_BEGIN
  return "\"" + std::string(name) + "\"";
  QUORVEL_FALSE_RESTRICT_END
}

}  // namespace Database::Store
