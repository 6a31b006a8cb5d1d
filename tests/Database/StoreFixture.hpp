// One migrated database per test executable, set as Database::DB, and a
// fixture that empties its tables before each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Database/Database.hpp"
#include "Database/Operations.hpp"
#include "Models/Models.hpp"
#include "Platform/Warnings.hpp"
#include "Support/TestDatabase.hpp"

namespace StoreTest {

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    db = std::make_unique<TestSupport::TestDatabase>();
    auto [pool, err] = Database::Open(db->Params());
    ASSERT_TRUE(err.ok()) << err.message();
    auto migrateErr = Database::Migrate(*pool);
    ASSERT_TRUE(migrateErr.ok()) << migrateErr.message();
    Database::DB = std::move(pool);
  }
  void TearDown() override {
    Database::DB.reset();
    db.reset();
  }

  static inline std::unique_ptr<TestSupport::TestDatabase> db;
};

inline ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment);

inline TestSupport::TestDatabase& Db() {
  return *Environment::db;
}

// The first column of the first row of `sql`.
inline std::string Scalar(const std::string& sql) {
  return Db().Scalar(sql);
}
inline int Count(const std::string& table, const std::string& condition = "true") {
  return std::stoi(Scalar("SELECT count(*) FROM " + table + " WHERE " + condition));
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    Db().Exec(
        "TRUNCATE attachments, users, sessions, friend_requests, message_data, messages, "
        "conversation_details, conversation_detail_users, user_conversations CASCADE");
  }
};

inline Platform::Uuid Id(const char* text) {
  return *Platform::Uuid::Parse(text);
}
inline std::string Quoted(const Platform::Uuid& id) {
  QUORVEL_FALSE_RESTRICT_BEGIN
  return "'" + id.String() + "'";
  QUORVEL_FALSE_RESTRICT_END
}

// A user with every column filled, cheap to make.
inline Models::User NewUser(const std::string& name) {
  Models::User u;
  u.Username = name;
  u.Password = "$2a$04$hash-of-" + name;
  u.Email = name + "@example.org";
  u.AsymmetricPrivateKey = "private-" + name;
  u.AsymmetricPublicKey = "public-" + name;
  u.SymmetricKey = "symmetric-" + name;
  return u;
}

// A user stored through the store itself.
inline Models::User StoredUser(const std::string& name) {
  Models::User u = NewUser(name);
  auto err = Database::CreateUser(u);
  EXPECT_TRUE(err.ok()) << err.message();
  return u;
}

// A session of `user`, valid for an hour, stored through the store.
inline Models::Session StoredSession(const Models::User& user) {
  Models::Session s;
  s.UserID = user.ID;
  s.Expiry = Platform::Time::Now().AddSeconds(3600);
  auto err = Database::CreateSession(s);
  EXPECT_TRUE(err.ok()) << err.message();
  return s;
}

inline Models::Attachment NewAttachment(const std::string& file) {
  Models::Attachment a;
  a.FilePath = file;
  a.Mimetype = "image/png";
  a.Extension = "png";
  return a;
}

// What the statement log writes while `f` runs.
template <class F>
std::string StatementLogOf(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace StoreTest
