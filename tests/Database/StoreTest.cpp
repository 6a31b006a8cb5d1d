// What holds for every operation: a nested user never overwrites an
// account, lists of any length are one statement, operations run
// concurrently on the shared pool, and a missing pool is an error.
#include <gmock/gmock.h>

#include <functional>
#include <thread>

#include "Database/StoreFixture.hpp"

namespace {

using Platform::Error;
using StoreTest::Count;
using StoreTest::NewAttachment;
using StoreTest::Quoted;
using StoreTest::Scalar;
using StoreTest::StoredUser;
using ::testing::HasSubstr;

// Runs the Database operations against the migrated test database and checks the stored rows with
// plain SQL through Scalar and Count. The derived fixture adds nothing to StoreTest::Store, whose
// SetUp truncates the tables before each test, so a count covers just what the running test
// stored. The operations reach the database through the global Database::DB, which the last test
// moves away and has to put back.
class Store : public StoreTest::Store {};

TEST_F(Store, ANestedUserNeverOverwritesAnAccount) {
  // Each operation gets a record whose nested User is a stored account with
  // other values, as a client could send it.
  using Run = std::function<Error(const Models::User& nested)>;
  struct Case {
    const char* operation;
    Run run;
  } cases[] = {
      {"CreateSession",
       [](const Models::User& u) {
         Models::Session s;
         s.User = u;
         return Database::CreateSession(s);
       }},
      {"CreateFriendRequest",
       [](const Models::User& u) {
         Models::FriendRequest r;
         r.User = u;
         r.FriendID = "f";
         return Database::CreateFriendRequest(r);
       }},
      {"CreateFriendRequests",
       [](const Models::User& u) {
         // Two records carry the same nested user, so one call meets the same account twice.
         std::vector<Models::FriendRequest> list(2);
         for (auto& r : list) r.User = u;
         return Database::CreateFriendRequests(list);
       }},
      {"UpdateFriendRequest",
       [](const Models::User& u) {
         // The request is first stored by UserID alone, which gives the update a row to change;
         // the forged user is attached only afterwards.
         Models::FriendRequest r;
         r.UserID = u.ID;
         if (auto err = Database::CreateFriendRequest(r)) return err;
         r.User = u;
         return Database::UpdateFriendRequest(r);
       }},
      {"CreateUserConversation (full-save)",
       [](const Models::User& u) {
         Models::UserConversation e;
         e.User = u;
         return Database::CreateUserConversation(e);
       }},
      {"CreateUserConversations",
       [](const Models::User& u) {
         std::vector<Models::UserConversation> list(2);
         for (auto& e : list) e.User = u;
         return Database::CreateUserConversations(list);
       }},
      {"UpdateOrCreateUserConversations",
       [](const Models::User& u) {
         std::vector<Models::UserConversation> list(1);
         list[0].User = u;
         return Database::UpdateOrCreateUserConversations(list);
       }},
  };
  for (const auto& c : cases) {
    // gtest calls SetUp once per test, not per case. Without this call the second case would fail
    // at CreateUser, because the name "victim" would still be taken.
    SetUp();
    Models::User victim = StoreTest::NewUser("victim");
    victim.Attachment = NewAttachment("victim.png");
    ASSERT_TRUE(Database::CreateUser(victim).ok());
    // The copy is taken after CreateUser, so it carries the stored ids of both the account and its
    // picture. Saving the nested record by id would therefore hit the victim's own rows.
    Models::User forged = victim;
    forged.Password = "$2a$04$attacker";
    forged.AsymmetricPublicKey = "attacker's key";
    forged.AttachmentID.reset();
    forged.Attachment.FilePath = "attacker.png";  // the victim's picture id, other values
    ASSERT_TRUE(forged.MessageExpiryDefault.Scan("one_hour").ok());

    Error err = c.run(forged);
    EXPECT_TRUE(err.ok()) << c.operation << ": " << err.message();
    EXPECT_EQ(Scalar("SELECT password || ' ' || asymmetric_public_key || ' ' || "
                     "message_expiry_default || ' ' || attachment_id FROM users"),
              victim.Password + " public-victim no_expiry " + victim.Attachment.ID.String())
        << c.operation;
    // string_agg joins every row, so an added second picture would show here as well as an
    // overwritten one.
    EXPECT_EQ(Scalar("SELECT string_agg(file_path, ',') FROM attachments"), "victim.png")
        << c.operation << ": the account's picture is not saved over either";
  }
}

TEST_F(Store, LongListsAreOneStatementAndKeepEveryValueExactly) {
  // Past 64 rows the values travel as one array per column: texts that look
  // like array syntax or NULL must come back unchanged, in element order.
  Models::User owner = StoredUser("owner");
  const std::string awkward[] = {"", "NULL", "a,b", "{x}", "say \"hi\"", "back\\slash", "ü ✓"};
  std::vector<Models::FriendRequest> list(150);
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].UserID = owner.ID;
    list[i].FriendID = "f" + std::to_string(i);
    list[i].FriendUsername = awkward[i % std::size(awkward)];
    // Creation times rise by one second per element, which fixes the order in which the pages
    // below return the rows.
    list[i].CreatedAt = Platform::Time(1700000000 + static_cast<std::int64_t>(i), 0);
    // Elements with an odd index keep AcceptedAt unset, so one column mixes values and NULLs.
    if (i % 2 == 0) list[i].AcceptedAt = {Platform::Time(1600000000, 250000), true};
  }
  // The last element names a user who does not exist, so the foreign key refuses it. The 149
  // elements before it are valid, and the count of 0 shows that they were not kept either.
  list.back().UserID = StoreTest::Id("5f1d7c3e-9a4b-4c2d-8e6f-0a1b2c3d4e5f");
  EXPECT_THAT(Database::CreateFriendRequests(list).message(), HasSubstr("fk_friend_requests_user"));
  EXPECT_EQ(Count("friend_requests"), 0) << "all or nothing";
  list.back().UserID = owner.ID;
  ASSERT_TRUE(Database::CreateFriendRequests(list).ok());
  EXPECT_EQ(Count("friend_requests"), 150);
  // At 20 rows a page, 150 rows fill pages 0 to 6 and leave 10 for page 7.
  for (std::int64_t page = 0; page < 8; ++page) {
    auto [got, err] = Database::GetFriendRequestsByUserID(owner.ID.String(), page);
    ASSERT_TRUE(err.ok()) << err.message();
    for (std::size_t k = 0; k < got.size(); ++k) {
      // Pages run from newest to oldest. Page 2, k = 3 gives 149 - 40 - 3 = 106, and 106 % 7 = 1
      // expects the text "NULL"; page 7, k = 9 gives element 0.
      std::size_t i = 149 - static_cast<std::size_t>(page) * 20 - k;
      EXPECT_EQ(got[k].FriendID, "f" + std::to_string(i));
      EXPECT_EQ(got[k].FriendUsername, awkward[i % std::size(awkward)]);
      EXPECT_EQ(got[k].AcceptedAt.Valid, i % 2 == 0) << i;
      if (i % 2 == 0) {
        EXPECT_EQ(got[k].AcceptedAt.Time, Platform::Time(1600000000, 250000));
      }
    }
  }

  // More rows than 65535 parameters could carry row by row.
  std::vector<Models::UserConversation> many(8000);
  // With nine columns a row, single parameters would already number 8000 * 9 = 72000.
  for (auto& e : many) e.UserID = owner.ID;
  ASSERT_TRUE(Database::CreateUserConversations(many).ok());
  EXPECT_EQ(Count("user_conversations"), 8000);
}

TEST_F(Store, LongIdListsLoadEveryDetailAndStillFailOnOneMalformedId) {
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    Models::ConversationDetail d;
    d.Name = "d" + std::to_string(i);
    d.Users.emplace(1);
    ASSERT_TRUE(Database::CreateConversationDetail(d).ok());
    ids.push_back(d.ID.String());
  }
  // The first id now appears twice: 101 ids go in, and 100 details are expected back.
  ids.push_back(ids.front());
  auto [found, err] = Database::GetConversationDetailsByIds(ids);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(found.size(), 100u);
  for (const auto& d : found) EXPECT_EQ(d.Users->size(), 1u) << d.Name;

  // Each bad text replaces the duplicate at the end, so the other 100 ids stay valid and a single
  // element must fail the call. The empty text, NULL and the backslash have a meaning in array
  // syntax and must still arrive as plain text.
  for (const char* bad : {"nope", "", "NULL", "\\"}) {
    ids.back() = bad;
    auto [none, badErr] = Database::GetConversationDetailsByIds(ids);
    EXPECT_TRUE(badErr.Is(Platform::Pg::kDatabaseError)) << bad;
    EXPECT_THAT(badErr.message(), HasSubstr("uuid")) << bad;
  }
}

TEST_F(Store, OperationsRunConcurrentlyOnThePool) {
  Models::User owner = StoredUser("owner");
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed; the main thread reads them after the
  // joins.
  std::vector<Error> errors(8);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10 && errors[t].ok(); ++i) {
        Models::Message m;
        // A key of its own lets each thread predict its page whatever the others do: after the
        // message with i = 4 it must hold 5 rows.
        m.AssociationKey = "thread " + std::to_string(t);
        m.MessageData.Data = std::to_string(i);
        m.MessageData.Attachment.FilePath = "f";
        if (auto err = Database::CreateMessage(m)) errors[t] = err;
        auto [page, err] = Database::GetMessagesByAssociationKey(m.AssociationKey, 0);
        if (err)
          errors[t] = err;
        else if (page.size() != static_cast<std::size_t>(i + 1))
          errors[t] = Error("lost a row");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& err : errors) EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Count("messages"), 80);
  EXPECT_EQ(Count("attachments"), 80);
}

TEST_F(Store, WithoutAnOpenPoolEveryOperationFailsWithAnError) {
  // Moving the pool out leaves Database::DB null, the state in which the operations below are
  // called.
  auto pool = std::move(Database::DB);
  Models::User u;
  EXPECT_TRUE(Database::CreateUser(u).Is(Platform::Pg::kDatabaseError));
  EXPECT_FALSE(u.ID.IsNil()) << "in-place changes are made before a connection is needed";
  EXPECT_TRUE(Database::GetUserByUsername("x").second.Is(Platform::Pg::kDatabaseError));
  EXPECT_TRUE(Database::DeleteSessionByID("x").Is(Platform::Pg::kDatabaseError));
  // Later tests share this pool. The checks above are EXPECT, not ASSERT, so a failed one does not
  // return before this line.
  Database::DB = std::move(pool);
}

}  // namespace
