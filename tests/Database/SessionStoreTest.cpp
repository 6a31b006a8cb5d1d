// Session operations: the joined lookup every authenticated request makes,
// deletions that need a condition, and timestamps through the database.
#include <gmock/gmock.h>

#include <cstdlib>
#include <ctime>

#include "Database/StoreFixture.hpp"

namespace {

using Platform::Error;
using StoreTest::Count;
using StoreTest::NewAttachment;
using StoreTest::NewUser;
using StoreTest::Quoted;
using StoreTest::StatementLogOf;
using StoreTest::StoredUser;
using ::testing::HasSubstr;
using ::testing::Not;

// A local zone away from UTC, so that "read back in the local zone" shows.
const bool kLocalZone = [] {
  // In this notation the sign is reversed: minus means east of UTC, so the zone is five and a half
  // hours ahead. It is set while globals are initialised, before a test can read a time.
  setenv("TZ", "QVT-05:30", 1);
  tzset();
  return true;
}();
// 19800 seconds, positive because the zone is east of UTC.
constexpr std::int32_t kLocalOffset = 5 * 3600 + 30 * 60;

class Sessions : public StoreTest::Store {
 protected:
  Models::Session stored(const Models::User& user) { return StoreTest::StoredSession(user); }
};

TEST_F(Sessions, GetLoadsTheUserButNotTheUsersPicture) {
  Models::User u = NewUser("alice");
  u.Attachment = NewAttachment("alice.png");
  ASSERT_TRUE(Database::CreateUser(u).ok());
  Models::Session s = stored(u);
  ASSERT_FALSE(s.ID.IsNil());

  auto [got, err] = Database::GetSessionByID(s.ID.String());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got.ID, s.ID);
  EXPECT_EQ(got.UserID, u.ID);
  EXPECT_EQ(got.User.ID, u.ID);
  EXPECT_EQ(got.User.Username, "alice");
  EXPECT_EQ(got.User.SymmetricKey, "symmetric-alice");
  EXPECT_EQ(got.User.MessageExpiryDefault.Value(), "no_expiry");
  // The user row names a picture, so the empty attachment record below shows that the lookup stops
  // at the user and does not load the picture itself.
  ASSERT_TRUE(got.User.AttachmentID.has_value());
  EXPECT_TRUE(Platform::IsEmptyRecord(got.User.Attachment));
  EXPECT_FALSE(got.IsExpired());
}

TEST_F(Sessions, GetFailsWithRecordNotFoundOnlyForAWellFormedUnknownId) {
  // One session is stored, so a lookup that ignored the id would find it instead of failing.
  stored(StoredUser("bob"));
  struct Case {
    const char* id;
    // Points to the error kind because Is compares against such an object. An unknown id is told
    // apart from one that the database cannot read as a uuid.
    const Platform::ErrorKind* code;
    const char* message;
  } cases[] = {
      {"5f1d7c3e-9a4b-4c2d-8e6f-0a1b2c3d4e5f", &Database::kRecordNotFound, "record not found"},
      {"not-a-uuid", &Platform::Pg::kDatabaseError, "invalid input syntax for type uuid"},
      {"", &Platform::Pg::kDatabaseError, "invalid input syntax for type uuid"},
  };
  for (const auto& c : cases) {
    // Declared outside the lambda so that the result outlives the log capture and both can be
    // checked together.
    std::pair<Models::Session, Error> got;
    std::string log = StatementLogOf([&] { got = Database::GetSessionByID(c.id); });
    EXPECT_TRUE(got.second.Is(*c.code)) << c.id << ": " << got.second.message();
    EXPECT_THAT(got.second.message(), HasSubstr(c.message));
    // A failed lookup hands back an empty session, not a partly filled one.
    EXPECT_TRUE(got.first.ID.IsNil());
    EXPECT_THAT(log, HasSubstr(c.message));
    EXPECT_THAT(log, HasSubstr("WHERE t.\"id\" = '***'")) << "session ids are masked";
    // (The database's own error for a malformed id quotes the text.)
    if (c.code == &Database::kRecordNotFound) {
      EXPECT_THAT(log, Not(HasSubstr(c.id)));
    }
  }
}

TEST_F(Sessions, DeleteByIdRemovesOnlyThatSessionAndAnUnknownIdIsNoError) {
  Models::User u = StoredUser("carl");
  Models::Session keep = stored(u);
  Models::Session drop = stored(u);

  EXPECT_TRUE(Database::DeleteSessionByID("5f1d7c3e-9a4b-4c2d-8e6f-0a1b2c3d4e5f").ok());
  // Unlike an unknown id, malformed text is an error from the database. The count below confirms
  // that neither call removed a row.
  EXPECT_TRUE(Database::DeleteSessionByID("garbage").Is(Platform::Pg::kDatabaseError));
  EXPECT_EQ(Count("sessions"), 2);

  ASSERT_TRUE(Database::DeleteSessionByID(drop.ID.String()).ok());
  EXPECT_EQ(Count("sessions"), 1);
  EXPECT_TRUE(Database::GetSessionByID(keep.ID.String()).second.ok());
}

TEST_F(Sessions, DeleteSessionNeedsAnId) {
  Models::User u = StoredUser("dina");
  Models::Session keep = stored(u);
  Models::Session drop = stored(u);

  // A session with a nil id gives no condition to delete by. The call is refused, since a DELETE
  // without a condition would empty the table.
  Error err = Database::DeleteSession(Models::Session{});
  EXPECT_TRUE(err.Is(Database::kMissingWhere));
  EXPECT_EQ(err.message(), "WHERE conditions required");
  EXPECT_EQ(Count("sessions"), 2);

  ASSERT_TRUE(Database::DeleteSession(drop).ok());
  EXPECT_EQ(Count("sessions"), 1);
  EXPECT_TRUE(Database::GetSessionByID(keep.ID.String()).second.ok());
}

// The background sweep: expired sessions go, at most `limit` a statement,
// and sessions still accepted stay.
TEST_F(Sessions, DeleteExpiredRemovesOnlyExpiredSessionsAndNoMoreThanTheLimit) {
  Models::User u = StoredUser("fred");
  // Makes 25 sessions that expired 1 to 25 minutes ago and 5 that expire in 1 to 5 minutes. Times
  // are taken from the database's clock, the same one that the counts below use.
  StoreTest::Db().Exec(
      "INSERT INTO sessions (id, user_id, expiry) SELECT gen_random_uuid(), " + Quoted(u.ID) +
      ", now() - i * interval '1 minute' FROM generate_series(1, 25) AS i;"
      "INSERT INTO sessions (id, user_id, expiry) SELECT gen_random_uuid(), " +
      Quoted(u.ID) + ", now() + i * interval '1 minute' FROM generate_series(1, 5) AS i");
  const Models::Session valid = stored(u);
  const std::string expired = "expiry < now()";

  // From 25 expired sessions, a limit of 10 leaves 15, a limit of 0 deletes nothing, the next 10
  // leave 5, and then only 5 are left to delete although 10 are allowed. A result below the limit
  // thus means that none are left.
  struct Step {
    std::int64_t limit;
    std::int64_t deleted;
    int expiredLeft;
  } steps[] = {{10, 10, 15}, {0, 0, 15}, {10, 10, 5}, {10, 5, 0}, {10, 0, 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.limit);
    std::string log;
    std::pair<std::int64_t, Error> got;
    log = StatementLogOf([&] { got = Database::DeleteExpiredSessions(step.limit); });
    ASSERT_TRUE(got.second.ok()) << got.second.message();
    EXPECT_EQ(got.first, step.deleted);
    EXPECT_EQ(Count("sessions", expired), step.expiredLeft);
    // The 5 future sessions from the INSERT plus the one stored separately.
    EXPECT_EQ(Count("sessions", "NOT (" + expired + ")"), 6);
    EXPECT_EQ(log, "") << "a sweep that works logs nothing";
  }
  EXPECT_TRUE(Database::GetSessionByID(valid.ID.String()).second.ok());
}

TEST_F(Sessions, CreateRefusesAUserThatDoesNotExist) {
  // The second id is the nil one, as in a session whose UserID was never set. It is written as it
  // stands, and the foreign key refuses it just like an unknown user.
  for (const char* user :
       {"5f1d7c3e-9a4b-4c2d-8e6f-0a1b2c3d4e5f", "00000000-0000-0000-0000-000000000000"}) {
    Models::Session s;
    s.UserID = StoreTest::Id(user);
    Error err = Database::CreateSession(s);
    EXPECT_TRUE(err.Is(Platform::Pg::kDatabaseError)) << user;
    EXPECT_THAT(err.message(), HasSubstr("fk_sessions_user"));
  }
  EXPECT_EQ(Count("sessions"), 0);
}

TEST_F(Sessions, TimestampsKeepMicrosecondsAndReadBackInTheLocalZone) {
  // Uses the constant that sets the zone, and so ties the offset check below to it.
  ASSERT_TRUE(kLocalZone);
  Models::User u = StoredUser("eve");
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::int32_t wantNanos;  // as the database keeps it
  } cases[] = {
      {1700000000, 123456789, 123456000},  // cut to the microsecond
      {1700000000, 999999999, 999999000},  // never carried into the next second
      {1700000000, 999999000, 999999000},
      {-1000000000, 1000, 1000},  // before 1970
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    Models::Session s;
    s.UserID = u.ID;
    // The time goes in with offset 0 and is expected back with the local offset, so the instant is
    // compared by its seconds and nanoseconds and the offset is checked separately.
    s.Expiry = Platform::Time(c.seconds, c.nanos, 0);
    ASSERT_TRUE(Database::CreateSession(s).ok());
    auto [got, err] = Database::GetSessionByID(s.ID.String());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(got.Expiry.UnixSeconds(), c.seconds);
    // The column keeps microseconds: 123456789 ns comes back as 123456000. Rounding instead of
    // cutting would turn 999999999 into the next full second and make a session last longer than
    // was asked.
    EXPECT_EQ(got.Expiry.Nanos(), c.wantNanos);
    EXPECT_EQ(got.Expiry.Offset(), kLocalOffset);
  }
  // The zero timestamp goes through unchanged.
  Models::Session zero;
  zero.UserID = u.ID;
  // Expiry was never set here, so the zero value itself is stored and must still be recognised as
  // zero after the change of zone on reading.
  ASSERT_TRUE(Database::CreateSession(zero).ok());
  EXPECT_TRUE(Database::GetSessionByID(zero.ID.String()).first.Expiry.IsZero());
}

}  // namespace
