// The route table, its two middlewares, and serving.
#pragma once

#include "Platform/Http/Message.hpp"
#include "Platform/Router/Router.hpp"

namespace Api {

// Registers every route on the root router, in order: "/api/v1/" with its
// logging middleware and rows 1-3, "/auth/" with the session middleware and
// the authenticated rows, then the file route "/files/", whose every reply
// carries "X-Content-Type-Options: nosniff" and "Content-Security-Policy:
// sandbox".
void InitAPIEndpoints(Platform::Router& router);

// Logs "%s %s, Content Length: %d" (method, request target as sent, declared
// body length) for every request that reaches a route under "/api/v1/",
// control bytes escaped.
Platform::Http::Handler loggingMiddleware(Platform::Http::Handler next);

// Refuses requests without a valid session with error reply 401 "Forbidden";
// otherwise hands the session on to the handler with the request.
Platform::Http::Handler authenticationMiddleware(Platform::Http::Handler next);

// Builds the routes, logs "Listening on port :8080", binds and serves until
// SIGTERM or SIGINT, deleting expired sessions in the background once a
// minute (logged only when that fails). Returns the exit status (0 after a graceful stop); a
// bind or fatal accept failure ends the process with "panic: ".
int Serve();

}  // namespace Api
