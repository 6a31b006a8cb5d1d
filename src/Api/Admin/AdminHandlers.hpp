// The operations listener's routes, served apart from the API on an address
// of their own (QUORVEL_ADMIN_ADDR): liveness, readiness and metrics in
// Prometheus's text format.
#pragma once

#include "Platform/Http/Server.hpp"
#include "Platform/Pg/Pg.hpp"
#include "Platform/Router/Router.hpp"

namespace Api::Admin {

// What the routes report on; both must outlive the router.
struct Watched {
  const Platform::Http::Server* Api = nullptr;  // the public server
  const Platform::Pg::Pool* Database = nullptr;
};

// GET /healthz: 200 "ok\n" while the process runs.
// GET /readyz: 200 "ready\n" when every loop holding database connections
//   has one up and the API server is not stopping; else 503 with the reason.
// GET /metrics: process CPU seconds, resident memory and open descriptors,
//   and the API server's open and refused client connections.
void InitAdminEndpoints(Platform::Router& router, Watched watched);

}  // namespace Api::Admin
