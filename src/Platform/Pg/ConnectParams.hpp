// How to reach a database: libpq's connection keywords and their values, in
// order, e.g. host, port, user, password and dbname.
//
// They reach libpq as separate keywords and values (PQconnectdbParams, no
// value expanded), never written into one connection string or URL: no value
// is ever read as settings of its own, and libpq cannot echo the password in
// an error message, as it echoes a connection URL it cannot read.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace Platform::Pg {

class ConnectParams {
 public:
  using Pair = std::pair<std::string, std::string>;

  ConnectParams() = default;
  ConnectParams(std::initializer_list<Pair> pairs) {
    for (const auto& [keyword, value] : pairs) Set(keyword, value);
  }

  // Sets `keyword` to `value`, in place of an earlier value of it.
  ConnectParams& Set(std::string keyword, std::string value) {
    for (auto& pair : pairs_)
      if (pair.first == keyword) {
        pair.second = std::move(value);
        return *this;
      }
    pairs_.emplace_back(std::move(keyword), std::move(value));
    return *this;
  }

  const std::vector<Pair>& Pairs() const { return pairs_; }

 private:
  std::vector<Pair> pairs_;
};

}  // namespace Platform::Pg
