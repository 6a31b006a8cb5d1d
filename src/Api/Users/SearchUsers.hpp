// User search.
#pragma once

#include "Platform/Http/Request.hpp"

namespace Users {

// GET /api/v1/auth/users?username=...
void SearchUsers(Platform::Http::ResponseWriter& w, Platform::Http::Request& r);

}  // namespace Users
