// The development seeder: test accounts, friendships, a conversation and its
// messages, encrypted the way a client encrypts them, so that client
// developers can log in and see populated screens.
//
// Every secret is wrapped with one RSA public key (the built-in development
// key unless QUORVEL_SEED_PUBLIC_KEY names another), which is also every
// seeded account's public key. Whoever holds the matching private key can
// read all of it.
//
// Every failure is fatal: "panic: " and the error's text on standard error,
// exit status 2. Nothing is rolled back; what was stored before the failure
// stays, and a second run on a seeded database stops at the first account.
#pragma once

namespace Seeder {

// Reads the seeder's settings (see Settings.hpp) and the public key, fails
// before storing anything when one is missing or unusable, then runs
// SeedUsers, SeedFriends and SeedMessages, each after its log line. Uses the
// process's open Database::DB. The 13 password hashes dominate a run, so all
// of them start at once on a pool sized to the cores while the records are
// stored strictly in order.
void Seed();

// The three steps of Seed, in this order. They use what Seed prepared (the
// settings, the key, the password hashes in progress); called on their own
// they end the process like any other seeding failure.
//
// 13 accounts: "testUser", "ATestUser2" and eleven more.
void SeedUsers();
// 10 friend requests: three accepted friendships of testUser (with ATestUser2,
// twotrice and moderagged, each one record per side) and four requests to
// testUser that it has not answered.
void SeedFriends();
// One conversation of testUser and ATestUser2 with 101 messages, each filed
// once under either member's association key.
void SeedMessages();

}  // namespace Seeder
