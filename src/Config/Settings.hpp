// Settings of the process, read once from the environment at start.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Error.hpp"
#include "Platform/Http/Server.hpp"
#include "Platform/Pg/ConnectParams.hpp"
#include "Platform/Pg/Pool.hpp"

namespace Config {

struct Settings {
  // A host name, an IPv4 address, an IPv6 address in brackets, or the
  // absolute path of the directory of the server's Unix-domain socket; or a
  // comma-separated list of up to kMaxDbHosts names and addresses (a primary
  // and its standbys), as LoadSettings checked it.
  std::string DbHost;
  std::string DbPassword;
  std::string DbName = "quorvel";
  std::string AttachmentsDir = "/app/attachments";
  // The web client's built files, served under /app/; empty: found from the
  // executable's place (Api::WebAppDir).
  std::string AppDir;
  std::size_t MaxBodyBytes = 64u << 20;
  int ReadHeaderTimeout = 30;  // seconds
  int IdleTimeout = 120;       // seconds
  int ShutdownTimeout = 30;    // seconds
  std::size_t Threads = 0;     // event loops; 0: the server's default
  std::size_t MaxConnections = 10000;
  std::size_t BodyMemory = std::size_t{1} << 30;
  std::size_t DbConnectionsPerLoop = 5;
  // Seconds: the database cancels a statement past StatementTimeout; a
  // round trip unanswered for DbAnswerTimeout (a database that hangs, a
  // host cut off) fails its request and drops its connection. The rest are
  // Platform::Pg::Liveness, of every database connection.
  int StatementTimeout = 5;
  int DbAnswerTimeout = 8;
  int DbPingInterval = 2;
  int DbTcpUserTimeout = 5;
  int DbKeepalivesIdle = 5;
  int DbKeepalivesInterval = 2;
  int DbKeepalivesCount = 3;
  // Password hashes waiting at once, per core; beyond them login and
  // signup answer 503.
  std::size_t HashQueuePerCore = 64;
  // The session cookie carries "Secure": clients reach the server through
  // TLS (a front such as nginx) and must send it back only that way.
  bool CookieSecure = false;
  // Origins besides the server's own whose pages may open event streams:
  // a comma-separated list of "scheme://host[:port]", as LoadSettings
  // checked it; empty: none.
  std::string AllowedOrigins;
  // The operations listener (health, readiness, metrics): an IPv4 address or
  // an IPv6 address in brackets, a colon and a port; empty: none.
  std::string AdminAddr = "127.0.0.1:9090";

  // AdminAddr's address (an IPv6 address without its brackets) and port;
  // only when AdminAddr is not empty (LoadSettings checked it).
  std::pair<std::string, unsigned short> AdminEndpoint() const;

  // AllowedOrigins' origins as browsers write them (Platform::Url::ParseOrigin).
  std::vector<std::string> AllowedOriginList() const;

  // DbHost's hosts in order, IPv6 addresses without their brackets.
  std::vector<std::string> DbHosts() const;

  // Host (an IPv6 address without its brackets), port 5432, user postgres,
  // the password and the database name, as libpq's keywords. Several hosts
  // go into libpq's comma-separated host list, with
  // target_session_attrs=read-write: a connection goes to the first host,
  // in order, that takes writes.
  Platform::Pg::ConnectParams DatabaseParams() const;

  // How every database connection finds a host gone or hanging.
  Platform::Pg::Liveness DbLiveness() const;

  // The API server's options from these settings and Constants.hpp: port,
  // body and connection limits, timeouts and loops. Callbacks and signal
  // handling are the caller's.
  Platform::Http::ServerOptions ServerOptions() const;
  // The database pool's options from these settings and Constants.hpp.
  Platform::Pg::PoolOptions PoolOptions() const;
};

// One environment setting: its name, the field it sets, and how it is read.
// The table of them (SettingRows) is the only list of the settings; the
// README's settings table is checked against it.
struct SettingRow {
  enum class Kind {
    Optional,  // text; unset or empty keeps the default
    Required,  // text; unset or empty is an error
    Number,    // a positive whole number up to Max; unset keeps the default
    Boolean,   // true or false in the command line's forms; unset keeps the default
    Address,   // "address:port"; unset keeps the default, set but empty turns it off
    Seeding,   // read only by the seeder (SeederSettings.hpp); no field here
  };
  using Field = std::variant<std::monostate, std::string Settings::*, std::size_t Settings::*,
                             int Settings::*, bool Settings::*>;

  SettingRow(std::string_view name, Field f, Kind k = Kind::Optional, std::size_t max = 0,
             std::string_view defaultOverride = {})
      : Name(name), field(f), kind(k), Max(max), DefaultOverride(defaultOverride) {}

  std::string_view Name;  // NUL-terminated: a literal
  Field field;
  Kind kind;
  std::size_t Max;
  std::string_view DefaultOverride;  // shown instead of the field's default

  // The default as the README's table shows it: "required", a number, or a
  // text in backticks.
  std::string DefaultText() const;
};

// Every setting of the server, in the order they are read, then the
// seeder's.
const std::vector<SettingRow>& SettingRows();

// The environment's value of the setting `name`, nullptr when it is unset
// or empty (the two are the same for every setting but an Address).
const char* Lookup(const char* name);

// Reads every setting; the error names the first missing or unusable one.
// QUORVEL_DB_HOST is checked before any connection is tried.
[[nodiscard]] std::pair<Settings, Platform::Error> LoadSettings();

// The settings of this process (set once at start; tests set their own).
const Settings& CurrentSettings();
void SetCurrentSettings(Settings settings);

}  // namespace Config
