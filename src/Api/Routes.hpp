// The route table and its two middlewares.
#pragma once

#include "Platform/Http/Request.hpp"
#include "Platform/Router/Router.hpp"

namespace Events {
class Hub;
}

namespace Api {

// Registers every route on the root router, in order: "/api/v1/" with its
// logging middleware and rows 1-3, "/auth/" with the session middleware and
// the authenticated rows, then the file route "/files/", whose every reply
// carries "X-Content-Type-Options: nosniff" and "Content-Security-Policy:
// sandbox", and the web client under "/app/" (WebApp.hpp). The events
// route is served by `events`, and missing without one.
void InitAPIEndpoints(Platform::Router& router, Events::Hub* events = nullptr);

// Logs "%s %s, Content Length: %d" (method, request target as sent, declared
// body length) for every request that reaches a route under "/api/v1/",
// control bytes escaped.
Platform::Http::Handler loggingMiddleware(Platform::Http::Handler next);

// Refuses requests without a valid session with error reply 401 "Forbidden";
// otherwise hands the session on to the handler with the request.
Platform::Http::Handler authenticationMiddleware(Platform::Http::Handler next);

}  // namespace Api
