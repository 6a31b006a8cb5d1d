// How the connections of this layer are made: the pool's and the
// listener's. Internal to Platform/Pg.
#pragma once

#include <libpq-fe.h>

#include <chrono>

#include "Platform/Pg/ConnectParams.hpp"

namespace Platform::Pg::detail {

// Adds connect_timeout (whole seconds, at least 1) and TCP keepalives, which
// find a database that went away without a word.
void AddConnectOptions(ConnectParams& params, std::chrono::milliseconds connectTimeout);

// PQconnectStartParams with the keywords and values of `params`, none of
// them expanded.
PGconn* StartConnecting(const ConnectParams& params);

// Notices (the warning of a COMMIT between a segment's transactions, a
// LISTEN repeated) carry nothing the server acts on.
void IgnoreNotice(void*, const PGresult*);

}  // namespace Platform::Pg::detail
