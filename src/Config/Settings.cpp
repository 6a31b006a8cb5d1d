#include "Config/Settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "Platform/Log.hpp"

namespace Config {

namespace {

Settings& current() {
  static Settings settings;
  return settings;
}

const char* lookup(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != 0) ? v : nullptr;
}

Platform::Error required(const char* name, std::string& out) {
  const char* v = lookup(name);
  if (v == nullptr) return Platform::Error(std::string("setting ") + name + " is required");
  out = v;
  return {};
}

// A positive whole number no larger than `max`, or the default when unset.
template <class T>
Platform::Error number(const char* name, T& out, T max) {
  const char* v = lookup(name);
  if (v == nullptr) return {};
  std::string_view text(v);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > max)
    return Platform::Error(std::string("setting ") + name +
                           " must be a positive whole number up to " + std::to_string(max) +
                           ", got \"" + std::string(text) + "\"");
  out = value;
  return {};
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Labels of letters, digits, "-" and "_" (container names have them), at
// most 63 long, neither starting nor ending with "-"; an all-numeric name
// must be an IPv4 address.
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  bool numeric = true;
  for (std::size_t start = 0; start <= host.size();) {
    std::size_t dot = std::min(host.find('.', start), host.size());
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (!isAlnum(c) && c != '-' && c != '_') return false;
      if (c < '0' || c > '9') numeric = false;
    }
    start = dot + 1;
  }
  in_addr v4{};
  return !numeric || ::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
}

// "[address]" or "[address%zone]".
bool isBracketedIPv6(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  std::string_view inner = host.substr(1, host.size() - 2);
  if (std::size_t percent = inner.find('%'); percent != std::string_view::npos) {
    std::string_view zone = inner.substr(percent + 1);
    if (zone.empty()) return false;
    for (char c : zone)
      if (!isAlnum(c) && c != '-' && c != '_' && c != '.') return false;
    inner = inner.substr(0, percent);
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, std::string(inner).c_str(), &v6) == 1;
}

// libpq would read a comma as a list of hosts.
bool isSocketDirectory(std::string_view host) {
  if (host.empty() || host.front() != '/') return false;
  for (char c : host)
    if (c == ',' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

bool usableHost(std::string_view host) {
  return isHostName(host) || isBracketedIPv6(host) || isSocketDirectory(host);
}

}  // namespace

Platform::Pg::ConnectParams Settings::DatabaseParams() const {
  std::string host = DbHost;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {{{"host", host},
           {"port", "5432"},
           {"user", "postgres"},
           {"password", DbPassword},
           {"dbname", DbName}}};
}

std::pair<Settings, Platform::Error> LoadSettings() {
  Settings s;
  if (auto err = required("QUORVEL_DB_HOST", s.DbHost)) return {s, err};
  if (auto err = required("QUORVEL_DB_PASSWORD", s.DbPassword)) return {s, err};
  if (const char* v = lookup("QUORVEL_DB_NAME")) s.DbName = v;
  if (const char* v = lookup("QUORVEL_ATTACHMENTS_DIR")) s.AttachmentsDir = v;
  if (!usableHost(s.DbHost))
    return {s, Platform::Error("setting QUORVEL_DB_HOST must be a host name, an IPv4 address, an "
                               "IPv6 address in brackets or the absolute path of a socket "
                               "directory, got \"" +
                               Platform::Log::Escaped(s.DbHost) + "\"")};
  constexpr int maxSeconds = 24 * 3600;
  if (auto err =
          number<std::size_t>("QUORVEL_MAX_BODY_BYTES", s.MaxBodyBytes, std::size_t{1} << 40))
    return {s, err};
  if (auto err = number("QUORVEL_READ_HEADER_TIMEOUT", s.ReadHeaderTimeout, maxSeconds))
    return {s, err};
  if (auto err = number("QUORVEL_IDLE_TIMEOUT", s.IdleTimeout, maxSeconds)) return {s, err};
  if (auto err = number("QUORVEL_SHUTDOWN_TIMEOUT", s.ShutdownTimeout, maxSeconds)) return {s, err};
  if (auto err = number<std::size_t>("QUORVEL_THREADS", s.Threads, 1024)) return {s, err};
  if (auto err = number<std::size_t>("QUORVEL_MAX_CONNECTIONS", s.MaxConnections, 1u << 24))
    return {s, err};
  if (auto err = number<std::size_t>("QUORVEL_BODY_MEMORY", s.BodyMemory, std::size_t{1} << 40))
    return {s, err};
  if (auto err = number<std::size_t>("QUORVEL_DB_CONNECTIONS", s.DbConnectionsPerLoop, 64))
    return {s, err};
  if (auto err = number("QUORVEL_STATEMENT_TIMEOUT", s.StatementTimeout, maxSeconds))
    return {s, err};
  if (auto err = number<std::size_t>("QUORVEL_HASH_QUEUE", s.HashQueuePerCore, 1u << 16))
    return {s, err};
  return {s, {}};
}

const Settings& CurrentSettings() {
  return current();
}
void SetCurrentSettings(Settings settings) {
  current() = std::move(settings);
}

}  // namespace Config
