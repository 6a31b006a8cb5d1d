/*
 * Turns environment variables into a checked Settings value, keeps one process-wide copy and
 * builds the database URL from it. LoadSettings only returns what it read; CurrentSettings shows
 * the defaults until SetCurrentSettings installs a value.
 */
#include "Util/Settings.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace Util {

namespace {

Settings& current() {
  static Settings settings;
  return settings;
}

// An empty variable counts as unset, so it selects the default or fails a required setting.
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
  // from_chars takes no leading space or plus sign and stops at the first foreign character: "30s"
  // yields 30 but `end` points at the "s", so it is rejected. `out` keeps its default on any
  // error.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > max)
    return Platform::Error(std::string("setting ") + name + " must be a positive whole number up to " +
                           std::to_string(max) + ", got \"" + std::string(text) + "\"");
  out = value;
  return {};
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte: '@' is 0x40 and becomes "%40". The unsigned type keeps both hex indexes
  // within 0 to 15 for bytes above 0x7F.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string Settings::DatabaseUrl() const {
  // A bracketed IPv6 address stays as it is; anything else (names, IPv4, a
  // socket directory) is percent-encoded.
  std::string host = (!DbHost.empty() && DbHost.front() == '[') ? DbHost : PercentEncode(DbHost);
  // Encoding keeps an '@', ':' or '/' in a value from being read as URL structure; a socket
  // directory "/run/db" becomes "%2Frun%2Fdb".
  return "postgres://postgres:" + PercentEncode(DbPassword) + "@" + host + ":5432/" +
         PercentEncode(DbName);
}

// Stops at the first bad setting and returns it with a partly filled Settings, so check the error
// before using the value.
std::pair<Settings, Platform::Error> LoadSettings() {
  Settings s;
  if (auto err = required("QUORVEL_DB_HOST", s.DbHost)) return {s, err};
  if (auto err = required("QUORVEL_DB_PASSWORD", s.DbPassword)) return {s, err};
  if (const char* v = lookup("QUORVEL_DB_NAME")) s.DbName = v;
  if (const char* v = lookup("QUORVEL_ATTACHMENTS_DIR")) s.AttachmentsDir = v;
  // front() and back() need a non-empty string, which required() has already ensured.
  if (s.DbHost.front() == '[' && s.DbHost.back() != ']')
    return {s, Platform::Error("setting QUORVEL_DB_HOST is not a usable host: " + s.DbHost)};
  constexpr int maxSeconds = 24 * 3600;
  if (auto err = number<std::size_t>("QUORVEL_MAX_BODY_BYTES", s.MaxBodyBytes,
                                     std::size_t{1} << 40))
    return {s, err};
  if (auto err = number("QUORVEL_READ_HEADER_TIMEOUT", s.ReadHeaderTimeout, maxSeconds))
    return {s, err};
  if (auto err = number("QUORVEL_IDLE_TIMEOUT", s.IdleTimeout, maxSeconds)) return {s, err};
  if (auto err = number("QUORVEL_SHUTDOWN_TIMEOUT", s.ShutdownTimeout, maxSeconds))
    return {s, err};
  // The explicit type is needed: the plain 1024 is an int and would clash with std::size_t when T
  // is deduced.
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

const Settings& CurrentSettings() { return current(); }
// Assigns over the same object, so references from CurrentSettings() see the new values. There is
// no lock: call it before other threads read settings.
void SetCurrentSettings(Settings settings) { current() = std::move(settings); }

}  // namespace Util
