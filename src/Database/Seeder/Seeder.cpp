/*
 * Stops any seeding attempt with a panic, before touching the database.
 */
#include "Database/Seeder/Seeder.hpp"

#include "Platform/Log.hpp"

namespace Seeder {

void Seed() { Platform::Log::Panic("seeding is not available yet"); }

}  // namespace Seeder
