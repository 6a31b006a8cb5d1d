// The route table, its two middlewares, and serving.
#pragma once

namespace Api {

// Builds the routes, logs "Listening on port :8080", binds and serves until
// SIGTERM or SIGINT. Returns the exit status (0 after a graceful stop); a
// bind or fatal accept failure ends the process with "panic: ".
int Serve();

}  // namespace Api
