// The events route: live delivery over a WebSocket (Hub.hpp).
#pragma once

#include "Api/Events/Hub.hpp"
#include "Platform/Http/Request.hpp"

namespace Events {

// GET /api/v1/auth/events, served by `hub`.
Platform::Http::Handler EventStream(Hub& hub);

}  // namespace Events
