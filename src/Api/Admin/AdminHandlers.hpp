// The operations listener's routes, served apart from the API on an address
// of their own (QUORVEL_ADMIN_ADDR): liveness, readiness and metrics in
// Prometheus's text format.
#pragma once

#include "Api/Events/Hub.hpp"
#include "Platform/Http/Server.hpp"
#include "Platform/Metrics.hpp"
#include "Platform/Pg/Pool.hpp"
#include "Platform/Router/Router.hpp"

namespace Admin {

// What the routes report on; each must outlive the router. A null one is
// left out of the metrics (and fails readiness, for the database).
struct Watched {
  const Platform::Http::Server* Api = nullptr;  // the public server
  const Platform::Pg::Pool* Database = nullptr;
  const Platform::Metrics::RequestMetrics* Requests = nullptr;  // the public server's
  const Events::Hub* Events = nullptr;  // live delivery
};

// GET /healthz: 200 "ok\n" while the process runs.
// GET /readyz: 200 "ready\n" when the API server's loops are all serving,
//   every loop holding database connections has one up, and the API server
//   is not stopping; else 503 with the reason ("starting\n", "database
//   unavailable\n", "stopping\n").
// GET /metrics: the API's requests by route and status with their latency;
//   its open and refused connections; database statements, round trips,
//   failures and connections by state; the password hashing queue; bytes
//   of attachments written and served; live delivery's streams, events and
//   resyncs; process CPU, memory and descriptors.
void InitAdminEndpoints(Platform::Router& router, Watched watched);

}  // namespace Admin
