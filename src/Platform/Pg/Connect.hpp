// How the connections of this layer are made: the pool's and the
// listener's. Internal to Platform/Pg.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "Platform/Pg/ConnectParams.hpp"

namespace Platform::Pg::detail {

// Adds connect_timeout (whole seconds, at least 1), tcp_user_timeout and TCP
// keepalives, which find a database that went away without a word.
void AddConnectOptions(ConnectParams& params, std::chrono::milliseconds connectTimeout,
                       const Liveness& liveness);

// PQconnectStartParams with the keywords and values of `params`, none of
// them expanded.
PGconn* StartConnecting(const ConnectParams& params);

// Notices (the warning of a COMMIT between a segment's transactions, a
// LISTEN repeated) carry nothing the server acts on.
void IgnoreNotice(void*, const PGresult*);

// The hosts a connection may go to: libpq's comma-separated "host" list,
// with "port" a list of the same length or one port for all. libpq tries
// them in order, but leaves the connect time-out to a caller that polls
// (PQconnectPoll), and has no way to move on from a host that does not
// answer. So each host gets its share of the time-out, and one that runs
// out of it is passed over by starting again with the host after it; later
// attempts start after it too. With one host this is StartConnecting and
// the whole time-out.
class HostList {
 public:
  explicit HostList(const ConnectParams& params);

  // A round of attempts begins: each host may be tried once more.
  void NewRound() { tried_ = 0; }
  // Starts an attempt with `params` (those HostList was made from), the
  // hosts from the current first one on.
  PGconn* Start(const ConnectParams& params);
  // How long the host being tried may take.
  std::chrono::milliseconds Share(std::chrono::milliseconds timeout) const;
  // After each poll of the attempt: whether libpq went on to another host,
  // whose share of the time-out begins now.
  bool Moved(PGconn* conn);
  // The host being tried ran out of time: whether hosts of this round are
  // left, to start again with; false once every host was tried.
  bool TimedOut();

 private:
  std::size_t count() const { return hosts_.empty() ? 1 : hosts_.size(); }

  std::vector<std::string> hosts_, ports_;  // ports_ empty: one for all
  std::size_t hostParam_ = 0, portParam_ = 0;
  std::size_t first_ = 0;  // where attempts start in hosts_
  std::size_t at_ = 0;     // the host libpq is on, counted from first_
  std::size_t tried_ = 0;  // hosts this round went through
};

}  // namespace Platform::Pg::detail
