// The development seeder: test accounts, friendships, a conversation and its
// messages, encrypted the way a client encrypts them.
#pragma once

namespace Seeder {

// Fills the database; any failure ends the process with "panic: " and exit
// status 2.
void Seed();

}  // namespace Seeder
