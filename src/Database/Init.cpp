/*
 * Opens the process-wide pool with the configured parameters, publishes it in DB and then migrates
 * the schema through it, ending the process on any failure.
 */
#include "Config/Constants.hpp"
#include "Config/Settings.hpp"
#include "Database/Database.hpp"
#include "Platform/Log.hpp"
#include "Platform/Pg/StatementLog.hpp"

namespace Database {

std::unique_ptr<Platform::Pg::Pool> DB;

std::pair<std::unique_ptr<Platform::Pg::Pool>, Platform::Error> Open(
    const Platform::Pg::ConnectParams& params) {
  return Platform::Pg::Pool::Open(params, Config::CurrentSettings().PoolOptions());
}

void Init() {
  Platform::Log::Print("Initializing database...");
  auto [pool, err] = Open(Config::CurrentSettings().DatabaseParams());
  if (err) {
    Platform::Pg::StatementLog::Message(
        std::source_location::current(),
        "failed to initialize database, got error " + err.message());
    // Fatal does not return, so a pool that failed to open never reaches DB or Migrate.
    Platform::Log::Fatal(err.message());
  }
  DB = std::move(pool);
  Platform::Log::Print("Running AutoMigrate...");
  if (auto migrateErr = Migrate(*DB)) Platform::Log::Fatal(migrateErr.message());
}

}  // namespace Database
