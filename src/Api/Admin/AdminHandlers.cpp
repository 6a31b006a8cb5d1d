/*
 * Reports on the process over HTTP: whether it runs, whether it is ready, and its metrics. A
 * scrape creates one TextWriter and passes it through the write functions in turn; each appends
 * its metric families, and the finished text goes out through the same reply helper the health
 * routes use. No figures are kept here. Every scrape reads them afresh from the components that
 * count them, so numbers from different sections can be moments apart.
 */
#include "Api/Admin/AdminHandlers.hpp"

#include <string>

#include "Attachments/Files.hpp"
#include "Platform/Passwords.hpp"
#include "Platform/Pg/Stats.hpp"
#include "Platform/ProcessStats.hpp"

namespace Admin {

namespace {

namespace Http = Platform::Http;
using Platform::Metrics::TextWriter;

void text(Http::ResponseWriter& w, int status, std::string body,
          std::string_view type = "text/plain; charset=utf-8") {
  w.Header().Set("Content-Type", std::string(type));
  // Without this, a cache on the way could answer a probe or a scrape with an earlier state.
  w.Header().Set("Cache-Control", "no-store");
  // The status line and headers go out ahead of the body, so both headers are set before this
  // call.
  w.WriteHeader(status);
  w.Write(std::move(body));
}

// One family with one sample and no labels.
template <class V>
void single(TextWriter& out, std::string_view name, std::string_view type, std::string_view help,
            V value) {
  // The text format wants a family's help and type ahead of its samples, so Family comes first.
  out.Family(name, type, help);
  out.Sample(name, {}, value);
}

void writeEvents(TextWriter& out, const Events::Hub& hub) {
  // One read supplies all the figures below except the last gauge, which asks the hub again and
  // can be slightly newer.
  auto stats = hub.ReadStats();
  single(out, "quorvel_events_streams", "gauge", "WebSocket streams of the events route open now.",
         static_cast<std::uint64_t>(stats.Streams));
  single(out, "quorvel_events_frames_total", "counter",
         "Message and friend-request events (or their hints) sent to streams.", stats.Frames);
  single(out, "quorvel_events_resyncs_total", "counter",
         "Times every stream was told to resync: the replication stream came back or brought "
         "something unexpected, or committed rows could not be loaded.",
         stats.Resyncs);
  single(out, "quorvel_events_key_resyncs_total", "counter",
         "Times the changes waiting for one association key or one user's friend requests passed "
         "their bound and gave way to a resync of the streams following it.",
         stats.KeyResyncs);
  single(out, "quorvel_events_queue_drops_total", "counter",
         "Times a stream's queue of frames passed its bound and was dropped for a resync.",
         stats.QueueDrops);
  single(out, "quorvel_events_waiting", "gauge",
         "Committed messages and friend requests held until the synchronous standby has them.",
         static_cast<std::uint64_t>(stats.Waiting));
  // The flag becomes a 64-bit 1 or 0, so it is written as a number like the other gauges.
  single(out, "quorvel_events_listening", "gauge",
         "1 while committed changes flow from the replication stream, else 0.",
         std::uint64_t{hub.Listening() ? 1u : 0u});
}

void writeProcess(TextWriter& out) {
  auto stats = Platform::ReadProcessStats();
  single(out, "process_cpu_seconds_total", "counter",
         "Total user and system CPU time spent in seconds.", stats.CpuSeconds);
  single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
         static_cast<std::uint64_t>(stats.ResidentBytes));
  single(out, "process_open_fds", "gauge", "Number of open file descriptors.",
         static_cast<std::uint64_t>(stats.OpenFiles));
}

void writeApi(TextWriter& out, const Http::Server& api) {
  single(out, "quorvel_http_open_connections", "gauge", "Client connections of the API open now.",
         static_cast<std::uint64_t>(api.OpenConnections()));
  single(out, "quorvel_http_refused_connections_total", "counter",
         "Client connections of the API closed at once for passing QUORVEL_MAX_CONNECTIONS.",
         api.RefusedConnections());
  single(out, "quorvel_attachment_bytes_served_total", "counter",
         "Bytes of attachment files sent to clients.", api.FileBytesSent());
}

void writeDatabase(TextWriter& out) {
  const auto& db = Platform::Pg::GlobalStats();
  single(out, "quorvel_db_statements_total", "counter",
         "Statements the database answered, in round trips that reached their end.",
         db.Statements.Value());
  // A histogram yields several samples (buckets, sum and count), so it can't go through single,
  // which writes exactly one.
  out.Family("quorvel_db_round_trip_seconds", "histogram",
             "Time from sending a batch of statements to the database's last answer to it.");
  out.Samples("quorvel_db_round_trip_seconds", {}, db.RoundTrips.Read());
  single(out, "quorvel_db_failed_round_trips_total", "counter",
         "Batches of statements that ended in an error: the database's, a lost or unreachable "
         "connection, or the statement deadline.",
         db.FailedSegments.Value());
  // The three states share one family, so it is declared once and the loop adds a sample for each,
  // told apart by the "state" label.
  out.Family("quorvel_db_connections", "gauge",
             "Database connections by state: up, connecting (pending), or down between attempts.");
  // The counts are loaded one after another, so a connection changing state in between can show up
  // twice or not at all in one scrape. They are signed: a reading of -1 is written as 0, where the
  // cast alone would make it 18446744073709551615.
  for (auto [state, value] : {std::pair<std::string_view, std::int64_t>{"up", db.Up.load()},
                              {"connecting", db.Connecting.load()},
                              {"down", db.Down.load()}})
    out.Sample("quorvel_db_connections", {{"state", state}},
               static_cast<std::uint64_t>(std::max<std::int64_t>(0, value)));
  single(out, "quorvel_db_connections_broken_total", "counter",
         "Database connections lost while up.", db.Broken.Value());
  single(out, "quorvel_db_connect_failures_total", "counter",
         "Attempts to connect to the database that failed.", db.ConnectFailures.Value());
}

void writeHashing(TextWriter& out) {
  auto hashing = Platform::ReadHashingStats();
  single(out, "quorvel_password_hash_queue", "gauge",
         "Password hashes and checks queued or running.",
         static_cast<std::uint64_t>(hashing.Waiting));
  // Written beside the queue gauge, this lets a chart show how close signups and logins are to
  // being refused.
  single(out, "quorvel_password_hash_queue_limit", "gauge",
         "Queued hashes past which signups and logins are refused with 503.",
         static_cast<std::uint64_t>(hashing.Limit));
  single(out, "quorvel_password_hash_refused_total", "counter",
         "Signups and logins refused with 503 because the hash queue was full.", hashing.Refused);
  out.Family("quorvel_password_hash_seconds", "histogram",
             "Time of one password hash or check, its wait in the queue included.");
  out.Samples("quorvel_password_hash_seconds", {}, hashing.Durations->Read());
}

}  // namespace

// The handlers run long after this function has returned, so they capture `watched` by value; a
// reference to the parameter would dangle. The copies still point at the same live objects.
void InitAdminEndpoints(Platform::Router& router, Watched watched) {
  // Looks at nothing beyond the handler having run, so a lost database or a shutdown in progress
  // doesn't fail liveness, and a supervisor that restarts on it leaves the process alone.
  router.Handle("/healthz", [](Http::ResponseWriter& w, Http::Request&) {
    text(w, 200, "ok\n");
  }).Methods({"GET", "HEAD"});

  router.Handle("/readyz", [watched](Http::ResponseWriter& w, Http::Request&) {
    // The first check that fails names the reason: a stopping server whose database is also down
    // answers "stopping". A null Api passes this check and the next.
    if (watched.Api != nullptr && watched.Api->Stopping())
      return text(w, 503, "stopping\n");
    if (watched.Api != nullptr && !watched.Api->Started())
      return text(w, 503, "starting\n");
    if (watched.Database == nullptr || !watched.Database->Ready())
      return text(w, 503, "database unavailable\n");
    text(w, 200, "ready\n");
  }).Methods({"GET", "HEAD"});

  router.Handle("/metrics", [watched](Http::ResponseWriter& w, Http::Request&) {
    TextWriter out;
    if (watched.Requests != nullptr) watched.Requests->Write(out);
    if (watched.Api != nullptr) writeApi(out, *watched.Api);
    // This counter comes from the attachments code and not from a watched object, so it is written
    // even when Api is null, unlike the bytes served.
    single(out, "quorvel_attachment_bytes_written_total", "counter",
           "Bytes of attachment files stored in full.", Attachments::BytesWritten());
    writeDatabase(out);
    writeHashing(out);
    if (watched.Events != nullptr) writeEvents(out, *watched.Events);
    writeProcess(out);
    // Replaces the helper's plain-text default with the content type of the metrics format.
    text(w, 200, out.Take(), TextWriter::kContentType);
  }).Methods({"GET", "HEAD"});
}

}  // namespace Admin
