/*
 * Gives a record its identity before insertion; a failed draw leaves ID nil.
 */
#include "Models/Base.hpp"

namespace Models {

Platform::Error Base::BeforeCreate() {
  if (!ID.IsNil()) return {};
  auto [id, err] = Platform::Uuid::NewRandom();
  if (err) return err;
  ID = id;
  return {};
}

}  // namespace Models
