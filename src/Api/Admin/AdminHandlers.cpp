#include "Api/Admin/AdminHandlers.hpp"

#include <cstdio>
#include <string>

#include "Platform/ProcessStats.hpp"

namespace Api::Admin {

namespace {

namespace Http = Platform::Http;

void text(Http::ResponseWriter& w, int status, std::string body,
          const char* type = "text/plain; charset=utf-8") {
  w.Header().Set("Content-Type", type);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(std::move(body));
}

// One metric of the text format: its HELP and TYPE lines and its sample.
void metric(std::string& out, const char* name, const char* type, const char* help,
            const std::string& value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
         name + " " + value + "\n";
}

std::string decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

}  // namespace

void InitAdminEndpoints(Platform::Router& router, Watched watched) {
  router.Handle("/healthz", [](Http::ResponseWriter& w, Http::Request&) {
    text(w, 200, "ok\n");
  }).Methods({"GET", "HEAD"});

  router.Handle("/readyz", [watched](Http::ResponseWriter& w, Http::Request&) {
    if (watched.Api != nullptr && watched.Api->Stopping())
      return text(w, 503, "stopping\n");
    if (watched.Database == nullptr || !watched.Database->Ready())
      return text(w, 503, "database unavailable\n");
    text(w, 200, "ready\n");
  }).Methods({"GET", "HEAD"});

  router.Handle("/metrics", [watched](Http::ResponseWriter& w, Http::Request&) {
    auto stats = Platform::ReadProcessStats();
    std::string out;
    metric(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
           decimal(stats.CpuSeconds));
    metric(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           std::to_string(stats.ResidentBytes));
    metric(out, "process_open_fds", "gauge", "Number of open file descriptors.",
           std::to_string(stats.OpenFiles));
    if (watched.Api != nullptr) {
      metric(out, "quorvel_http_open_connections", "gauge",
             "Client connections of the API open now.",
             std::to_string(watched.Api->OpenConnections()));
      metric(out, "quorvel_http_refused_connections_total", "counter",
             "Client connections of the API closed at once for passing QUORVEL_MAX_CONNECTIONS.",
             std::to_string(watched.Api->RefusedConnections()));
    }
    text(w, 200, std::move(out), "text/plain; version=0.0.4; charset=utf-8");
  }).Methods({"GET", "HEAD"});
}

}  // namespace Api::Admin
