// The process-wide database handle, its opening and the schema migration.
#pragma once

#include <memory>
#include <string>

#include "Platform/Error.hpp"
#include "Platform/Pg/Pool.hpp"

namespace Database {

// The process-wide pool, opened once by Init and shared by every request and
// the seeder.
extern std::unique_ptr<Platform::Pg::Pool> DB;

// Logs "Initializing database...", opens DB with the configured connection
// parameters, logs "Running AutoMigrate..." and migrates. Any failure ends
// the process with exit status 1 after its log lines.
void Init();

// Opens a pool with `params` and checks one connection.
[[nodiscard]] std::pair<std::unique_ptr<Platform::Pg::Pool>, Platform::Error> Open(
    const Platform::Pg::ConnectParams& params);

// Creates missing tables, columns, foreign keys and listing indexes, and
// corrects the constraints of existing columns. Never drops or renames
// anything; each statement takes effect on its own.
Platform::Error Migrate(Platform::Pg::Pool& pool);

}  // namespace Database
