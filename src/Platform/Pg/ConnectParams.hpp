// How to reach a database: libpq's connection keywords and their values, in
// order, e.g. host, port, user, password and dbname.
//
// They reach libpq as separate keywords and values (PQconnectdbParams, no
// value expanded), never written into one connection string or URL: no value
// is ever read as settings of its own, and libpq cannot echo the password in
// an error message, as it echoes a connection URL it cannot read.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace Platform::Pg {

struct ConnectParams {
  std::vector<std::pair<std::string, std::string>> Values;
};

// How a connection finds, within seconds, that its database host went away
// or hangs. TCP alone finds a host that is gone or cut off: data left
// unacknowledged for TcpUserTimeout, or keepalives unanswered on an idle
// connection, end it (libpq leaves both out on a Unix socket). A database
// that hangs while its host's kernel still acknowledges (a frozen process)
// only the answers show: none may take longer than AnswerTimeout, and a
// connection with nothing to ask for PingInterval asks for an empty answer.
struct Liveness {
  std::chrono::seconds TcpUserTimeout{5};
  std::chrono::seconds KeepalivesIdle{5};
  std::chrono::seconds KeepalivesInterval{2};
  int KeepalivesCount = 3;
  std::chrono::milliseconds AnswerTimeout{10000};
  std::chrono::milliseconds PingInterval{2000};
};

}  // namespace Platform::Pg
