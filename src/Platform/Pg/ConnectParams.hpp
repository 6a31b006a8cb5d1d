// How to reach a database: libpq's connection keywords and their values, in
// order, e.g. host, port, user, password and dbname.
//
// They reach libpq as separate keywords and values (PQconnectdbParams, no
// value expanded), never written into one connection string or URL: no value
// is ever read as settings of its own, and libpq cannot echo the password in
// an error message, as it echoes a connection URL it cannot read.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Platform::Pg {

struct ConnectParams {
  std::vector<std::pair<std::string, std::string>> Values;
};

}  // namespace Platform::Pg
