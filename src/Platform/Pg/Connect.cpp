#include "Platform/Pg/Connect.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace Platform::Pg::detail {

void AddConnectOptions(ConnectParams& params, std::chrono::milliseconds connectTimeout) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(connectTimeout).count();
  params.Values.emplace_back("connect_timeout", std::to_string(std::max<long long>(1, seconds)));
  params.Values.emplace_back("keepalives", "1");
  params.Values.emplace_back("keepalives_idle", "30");
  params.Values.emplace_back("keepalives_interval", "10");
  params.Values.emplace_back("keepalives_count", "3");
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

}  // namespace Platform::Pg::detail
