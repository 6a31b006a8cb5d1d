// The events route: live delivery over a WebSocket (Hub.hpp).
#pragma once

#include "Api/Events/Hub.hpp"
#include "Platform/Http/Request.hpp"

namespace Events {

// GET /api/v1/auth/events, served by `hub`. A handshake whose Origin is
// neither the server's own (its Host field, with https when the session
// cookie is Secure) nor one of the settings' AllowedOrigins gets 403; the
// settings are read once, here.
Platform::Http::Handler EventStream(Hub& hub);

}  // namespace Events
