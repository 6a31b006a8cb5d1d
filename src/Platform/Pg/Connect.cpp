/*
 * Builds libpq's connection parameters, starts attempts with them, and rotates a list of several
 * hosts so that one which does not answer is passed over. HostList keeps its place as first_,
 * where an attempt starts, plus at_, libpq's offset from there. Start resets at_, Moved advances
 * it between polls, and TimedOut turns it into the next first_, so a change of host must reach
 * Moved before TimedOut is asked.
 */
#include "Platform/Pg/Connect.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace Platform::Pg::detail {

void AddConnectOptions(ConnectParams& params, std::chrono::milliseconds connectTimeout,
                       const Liveness& liveness) {
  // Rounds down, but never below 1: 2900 ms gives "2" and 300 ms gives "1". libpq takes a
  // connect_timeout of zero as no limit at all.
  auto seconds = [](std::chrono::milliseconds t) {
    return std::to_string(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(t).count()));
  };
  params.Values.emplace_back("connect_timeout", seconds(connectTimeout));
  params.Values.emplace_back(
      "tcp_user_timeout",
      std::to_string(std::chrono::milliseconds(liveness.TcpUserTimeout).count()));
  params.Values.emplace_back("keepalives", "1");
  params.Values.emplace_back("keepalives_idle", seconds(liveness.KeepalivesIdle));
  params.Values.emplace_back("keepalives_interval", seconds(liveness.KeepalivesInterval));
  params.Values.emplace_back("keepalives_count",
                             std::to_string(std::max(1, liveness.KeepalivesCount)));
}

PGconn* StartConnecting(const ConnectParams& params) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : params.Values) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectStartParams(keys.data(), values.data(), 0);
}

void IgnoreNotice(void*, const PGresult*) {}

namespace {

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  // Empty items count too, so positions stay aligned: "a,,b" gives three items and an empty list
  // gives one.
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t comma = std::min(list.find(',', start), list.size());
    items.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

}  // namespace

HostList::HostList(const ConnectParams& params) {
  for (std::size_t i = 0; i < params.Values.size(); ++i) {
    const auto& [key, value] = params.Values[i];
    if (key == "host") {
      hostParam_ = i;
      hosts_ = split(value);
    } else if (key == "port") {
      portParam_ = i;
      ports_ = split(value);
    }
  }
  // With one port for several hosts, Start passes the port value on unrotated and Moved compares
  // hosts alone.
  if (ports_.size() != hosts_.size()) ports_.clear();
}

PGconn* HostList::Start(const ConnectParams& params) {
  at_ = 0;
  const std::size_t n = count();
  if (n == 1) return StartConnecting(params);
  std::string hosts, ports;
  for (std::size_t i = 0; i < n; ++i) {
    hosts += (i ? "," : "") + hosts_[(first_ + i) % n];
    if (!ports_.empty()) ports += (i ? "," : "") + ports_[(first_ + i) % n];
  }
  // The same parameters with the hosts (and their ports) in this round's order.
  ConnectParams rotated = params;
  rotated.Values[hostParam_].second = std::move(hosts);
  if (!ports_.empty()) rotated.Values[portParam_].second = std::move(ports);
  return StartConnecting(rotated);
}

std::chrono::milliseconds HostList::Share(std::chrono::milliseconds timeout) const {
  const std::size_t n = count();
  if (n == 1) return timeout;
  // Three hosts and 10 s give 3333 ms each; because of the 1 s floor, many hosts can together take
  // longer than `timeout`.
  return std::max<std::chrono::milliseconds>(timeout / static_cast<long>(n),
                                             std::chrono::seconds(1));
}

bool HostList::Moved(PGconn* conn) {
  const std::size_t n = count();
  const char* host = n > 1 ? PQhost(conn) : nullptr;
  const char* port = PQport(conn);
  if (host == nullptr || port == nullptr) return false;
  for (std::size_t i = at_; i < n; ++i) {
    const std::size_t h = (first_ + i) % n;
    if (hosts_[h] != host || (!ports_.empty() && ports_[h] != port)) continue;
    const bool moved = i != at_;
    at_ = i;
    return moved;
  }
  return false;
}

bool HostList::TimedOut() {
  const std::size_t n = count();
  // With three hosts and first_ 0, a time-out at at_ 1 makes tried_ 2 and first_ 2, and returns
  // true; after the next Start, a time-out on that host makes tried_ 3 and first_ 0, which ends
  // the round.
  tried_ += at_ + 1;
  first_ = (first_ + at_ + 1) % n;
  return tried_ < n;
}

}  // namespace Platform::Pg::detail
