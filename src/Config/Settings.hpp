// Settings of the process, read once from the environment at start.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "Platform/Error.hpp"
#include "Platform/Pg/ConnectParams.hpp"

namespace Config {

struct Settings {
  // A host name, an IPv4 address, an IPv6 address in brackets, or the
  // absolute path of the directory of the server's Unix-domain socket.
  std::string DbHost;
  std::string DbPassword;
  std::string DbName = "quorvel";
  std::string AttachmentsDir = "/app/attachments";
  std::size_t MaxBodyBytes = 64u << 20;
  int ReadHeaderTimeout = 30;  // seconds
  int IdleTimeout = 120;       // seconds
  int ShutdownTimeout = 30;    // seconds
  std::size_t Threads = 0;     // event loops; 0: the server's default
  std::size_t MaxConnections = 10000;
  std::size_t BodyMemory = std::size_t{1} << 30;
  std::size_t DbConnectionsPerLoop = 5;
  int StatementTimeout = 30;  // seconds
  // Password hashes waiting at once, per core; beyond them login and
  // signup answer 503.
  std::size_t HashQueuePerCore = 64;

  // Host (an IPv6 address without its brackets), port 5432, user postgres,
  // the password and the database name, as libpq's keywords.
  Platform::Pg::ConnectParams DatabaseParams() const;
};

// Reads every setting; the error names the first missing or unusable one.
// QUORVEL_DB_HOST is checked before any connection is tried.
std::pair<Settings, Platform::Error> LoadSettings();

// The settings of this process (set once at start; tests set their own).
const Settings& CurrentSettings();
void SetCurrentSettings(Settings settings);

}  // namespace Config
