#pragma once

#include "Platform/Http/Request.hpp"

namespace Auth {

// GET /api/v1/auth/check: empty reply 200. Requests without a valid session
// never get here: the session middleware refuses them first.
void Check(Platform::Http::ResponseWriter& w, Platform::Http::Request& r);

}  // namespace Auth
