// User operations against a real database: insertion with its picture,
// lookup by exact name, the unique-name check and updates that never touch
// username or email.
#include <gmock/gmock.h>

#include <functional>

#include "Database/StoreFixture.hpp"

namespace {

using Platform::Error;
using StoreTest::Count;
using StoreTest::NewAttachment;
using StoreTest::NewUser;
using StoreTest::Quoted;
using StoreTest::Scalar;
using StoreTest::StatementLogOf;
using StoreTest::StoredUser;
using ::testing::HasSubstr;
using ::testing::Not;

// Creates, reads and updates users and compares the outcome in up to three places: the returned
// error, the record, which the operations change in place, and the rows read back by SQL. Where
// logging matters, StatementLogOf captures stdout around the call. The inherited SetUp empties the
// tables before each test, so queries without a WHERE rely on the few rows the test made itself.
// Tests of updates work on copies of a stored record, so that a value from the record can be told
// from one that was already in the row.
class Users : public StoreTest::Store {};

TEST_F(Users, CreateDrawsIdAndDefaultExpiryAndStoresEveryColumn) {
  Models::User u = NewUser("alice");
  u.ConfirmPassword = "not stored";
  ASSERT_TRUE(Database::CreateUser(u).ok());

  ASSERT_FALSE(u.ID.IsNil());
  // The upper four bits of byte 6 hold the UUID version: a byte of 0x4c gives 4.
  EXPECT_EQ(u.ID.Bytes[6] >> 4, 4) << "a version-4 id";
  EXPECT_EQ(u.MessageExpiryDefault.Value(), "no_expiry") << "the record holds the default";
  // In SQL a NULL operand makes the whole || chain NULL, so one column left unwritten would spoil
  // the entire text. The chain also spells the boolean as "true", while a boolean selected alone
  // arrives as "t".
  EXPECT_EQ(Scalar("SELECT username || '|' || password || '|' || email || '|' || "
                   "asymmetric_private_key || '|' || asymmetric_public_key || '|' || "
                   "symmetric_key || '|' || message_expiry_default || '|' || "
                   "(attachment_id IS NULL) FROM users WHERE id = " +
                   Quoted(u.ID)),
            "alice|$2a$04$hash-of-alice|alice@example.org|private-alice|public-alice|"
            "symmetric-alice|no_expiry|true");
}

TEST_F(Users, CreateKeepsAGivenIdAndWritesAnEmptyEmailAsEmptyText) {
  Models::User u = NewUser("bob");
  // The third group starts with 1, so this id cannot be mistaken for a drawn version-4 one.
  u.ID = StoreTest::Id("11111111-2222-1333-8444-555555555555");
  u.Email.clear();
  ASSERT_TRUE(Database::CreateUser(u).ok());
  EXPECT_EQ(u.ID.String(), "11111111-2222-1333-8444-555555555555");
  // Both conditions are needed to tell empty text from NULL, which the record would read back as
  // the same empty string.
  EXPECT_EQ(Scalar("SELECT email IS NOT NULL AND email = '' FROM users WHERE id = " + Quoted(u.ID)),
            "t");
}

TEST_F(Users, CreateStoresANewPictureFirstAndOverwritesAnExistingOne) {
  Models::User u = NewUser("carol");
  u.Attachment = NewAttachment("first.png");
  ASSERT_TRUE(Database::CreateUser(u).ok());
  ASSERT_FALSE(u.Attachment.ID.IsNil()) << "the attachment got a fresh id";
  ASSERT_TRUE(u.AttachmentID.has_value());
  EXPECT_EQ(*u.AttachmentID, u.Attachment.ID);
  EXPECT_EQ(Scalar("SELECT a.file_path FROM users u JOIN attachments a ON a.id = u.attachment_id "
                   "WHERE u.id = " +
                   Quoted(u.ID)),
            "first.png");

  // Full-save: the same attachment id with new values overwrites the row.
  Models::User other = NewUser("dave");
  other.Attachment = NewAttachment("replaced.gif");
  // Sharing the id makes dave's creation meet carol's picture row, so one row serves both users
  // afterwards.
  other.Attachment.ID = u.Attachment.ID;
  other.Attachment.Mimetype = "image/gif";
  ASSERT_TRUE(Database::CreateUser(other).ok());
  EXPECT_EQ(Count("attachments"), 1);
  EXPECT_EQ(Scalar("SELECT file_path || ' ' || mimetype FROM attachments"),
            "replaced.gif image/gif");
}

TEST_F(Users, CreateWithATakenNameFailsOnTheUniqueConstraintAndWritesNothing) {
  StoredUser("erin");
  Models::User again = NewUser("erin");
  again.Attachment = NewAttachment("never.png");
  Error err;
  // StatementLogOf returns just the log, so the lambda hands the error out through a variable
  // declared before it.
  std::string log = StatementLogOf([&] { err = Database::CreateUser(again); });
  EXPECT_TRUE(err.Is(Platform::Pg::kDatabaseError));
  // The constraint's name in the message tells a taken username from some other database failure.
  EXPECT_THAT(err.message(), HasSubstr("users_username_key"));
  EXPECT_EQ(Count("users"), 1);
  EXPECT_EQ(Count("attachments"), 0) << "the attachment insert was rolled back";
  // The in-place changes stay although nothing was written.
  EXPECT_FALSE(again.ID.IsNil());
  // This id names a picture row that the rollback removed. A filled id is thus no proof that
  // anything was stored; only the returned error tells.
  ASSERT_TRUE(again.AttachmentID.has_value());
  EXPECT_EQ(again.MessageExpiryDefault.Value(), "no_expiry");
  // Secret columns are masked in the statement log's entry.
  EXPECT_THAT(log, HasSubstr("users_username_key"));
  EXPECT_THAT(log, Not(HasSubstr("hash-of-erin")));
  EXPECT_THAT(log, Not(HasSubstr("private-erin")));
  // The public key is not masked. Finding it shows that the entry does print values, so the two
  // absences above come from masking.
  EXPECT_THAT(log, HasSubstr("'public-erin'"));
  // A connection left by the failed write is usable again.
  EXPECT_TRUE(Database::CheckUniqueUsername("frank").ok());
}

TEST_F(Users, GetByUsernameLoadsThePictureOrLeavesItEmpty) {
  Models::User withPicture = NewUser("gina");
  withPicture.Attachment = NewAttachment("gina.png");
  ASSERT_TRUE(Database::CreateUser(withPicture).ok());
  StoredUser("hank");

  auto [gina, err] = Database::GetUserByUsername("gina");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(gina.ID, withPicture.ID);
  EXPECT_EQ(gina.Password, withPicture.Password);
  EXPECT_EQ(gina.MessageExpiryDefault.Value(), "no_expiry");
  EXPECT_EQ(gina.Attachment.ID, withPicture.Attachment.ID);
  EXPECT_EQ(gina.Attachment.FilePath, "gina.png");

  auto [hank, hankErr] = Database::GetUserByUsername("hank");
  ASSERT_TRUE(hankErr.ok());
  EXPECT_FALSE(hank.AttachmentID.has_value());
  // Without a picture the lookup still succeeds, and the nested attachment stays an empty record.
  EXPECT_TRUE(Platform::IsEmptyRecord(hank.Attachment));
}

TEST_F(Users, GetByUsernameFindsOnlyTheExactName) {
  StoredUser("Ivy");
  // Other case, a trailing space, an unknown name and the empty name must all miss, although the
  // first three come close to the stored "Ivy".
  for (const char* name : {"ivy", "IVY", "Ivy ", "nobody", ""}) {
    // Declared outside the lambda so that the result outlives the capture; a structured binding
    // could not be assigned to.
    std::pair<Models::User, Error> got;
    std::string log = StatementLogOf([&] { got = Database::GetUserByUsername(name); });
    EXPECT_TRUE(got.second.Is(Database::kRecordNotFound)) << name;
    EXPECT_EQ(got.second.message(), "record not found");
    EXPECT_TRUE(got.first.ID.IsNil());
    EXPECT_THAT(log, HasSubstr("record not found")) << "an error entry for the miss";
    EXPECT_THAT(log, HasSubstr("[rows:0]"));
    EXPECT_THAT(log, HasSubstr("FROM \"users\" WHERE \"username\" = '" + std::string(name) + "'"));
  }
  // The stored spelling is found, so the misses above were due to the names and not to a missing
  // row.
  EXPECT_TRUE(Database::GetUserByUsername("Ivy").second.ok());
}

TEST_F(Users, StoredValuesTheRecordCannotHoldReadAsEmpty) {
  StoredUser("jack");
  // Plain SQL puts in values that do not come from a record: the capital O makes the setting one
  // that Scan refuses. Without a WHERE it changes each user, here jack alone.
  StoreTest::Db().Exec("UPDATE users SET message_expiry_default = 'One_hour', email = NULL");
  auto [got, err] = Database::GetUserByUsername("jack");
  ASSERT_TRUE(err.ok());
  EXPECT_FALSE(got.MessageExpiryDefault.IsSet()) << "a setting Scan refuses stays not set";
  EXPECT_EQ(got.Email, "") << "NULL text reads as empty text";
  StoreTest::Db().Exec("UPDATE users SET message_expiry_default = NULL");
  EXPECT_FALSE(Database::GetUserByUsername("jack").first.MessageExpiryDefault.IsSet());
}

TEST_F(Users, CheckUniqueUsername) {
  StoredUser("kate");
  EXPECT_EQ(Database::CheckUniqueUsername("kate").message(), "Invalid username");
  // The check respects case like the lookup does: "Kate" is free while "kate" is taken.
  std::string log = StatementLogOf([] { EXPECT_TRUE(Database::CheckUniqueUsername("Kate").ok()); });
  // GetUserByUsername logs an error entry for a miss; here a miss is the good outcome and must
  // stay silent.
  EXPECT_EQ(log, "") << "a free name logs nothing";
}

TEST_F(Users, UpdateWritesNonEmptyColumnsButNeverUsernameOrEmail) {
  Models::User stored = StoredUser("liam");
  // The changes go into a copy, so stored keeps the id of the row to update.
  Models::User u = stored;
  u.Password = "$2a$04$new";
  u.Username = "renamed";
  u.Email = "new@example.org";
  u.SymmetricKey.clear();  // empty: the stored key stays
  ASSERT_TRUE(u.MessageExpiryDefault.Scan("one_day").ok());

  ASSERT_TRUE(Database::UpdateUser(stored.ID.String(), u).ok());
  EXPECT_EQ(Scalar("SELECT username || ' ' || password || ' ' || email || ' ' || symmetric_key "
                   "|| ' ' || message_expiry_default FROM users"),
            "liam $2a$04$new liam@example.org symmetric-liam one_day");
  // The record was read back from the row.
  EXPECT_EQ(u.Username, "liam");
  EXPECT_EQ(u.Email, "liam@example.org");
  // The key was cleared before the call, so this value can only have come from the row.
  EXPECT_EQ(u.SymmetricKey, "symmetric-liam");
}

TEST_F(Users, UpdateInsertsANewPictureAndLinksAnExistingOneUnchanged) {
  Models::User u = NewUser("mia");
  u.Attachment = NewAttachment("old.png");
  ASSERT_TRUE(Database::CreateUser(u).ok());
  Platform::Uuid old = u.Attachment.ID;

  // u.AttachmentID still names the old picture at this point. The attachment carried in the record
  // takes precedence, and the update replaces the reference with the new id.
  u.Attachment = NewAttachment("new.png");  // all-zero id
  ASSERT_TRUE(Database::UpdateUser(u.ID.String(), u).ok());
  EXPECT_NE(u.Attachment.ID, old);
  EXPECT_EQ(*u.AttachmentID, u.Attachment.ID);
  EXPECT_EQ(u.Attachment.FilePath, "new.png") << "the record keeps the attachment it carried";
  EXPECT_EQ(Count("attachments"), 2) << "the old picture stays";
  EXPECT_EQ(Scalar("SELECT attachment_id FROM users"), u.Attachment.ID.String());

  // Plain: an attachment whose id exists is linked but not changed.
  u.Attachment = NewAttachment("changed.png");
  u.Attachment.ID = old;
  ASSERT_TRUE(Database::UpdateUser(u.ID.String(), u).ok());
  EXPECT_EQ(Scalar("SELECT attachment_id FROM users"), old.String());
  // The record carried "changed.png" under this id, yet the row keeps its path. CreateUser differs
  // here: it overwrites an existing attachment.
  EXPECT_EQ(Scalar("SELECT file_path FROM attachments WHERE id = " + Quoted(old)), "old.png");
}

TEST_F(Users, UpdateOfAMissingRowFailsWithRecordNotFoundAndAMalformedIdWithTheDatabasesError) {
  Models::User stored = StoredUser("noah");
  // The table separates two failures: a well-formed id without a row is record not found, while
  // text that is no UUID is refused by the database itself.
  struct Case {
    std::string id;
    const Platform::ErrorKind* code;
  } cases[] = {
      {"7b0c9f6e-0000-4000-8000-000000000000", &Database::kRecordNotFound},
      {"00000000-0000-0000-0000-000000000000", &Database::kRecordNotFound},
      {"not-a-uuid", &Platform::Pg::kDatabaseError},
  };
  for (const auto& c : cases) {
    Models::User empty;  // as a handler holds it when the session vanished
    // Gives the update a value to write. Had a case reached noah's row, the expiry read at the end
    // would no longer be no_expiry.
    ASSERT_TRUE(empty.MessageExpiryDefault.Scan("one_hour").ok());
    std::string log;
    Error err;
    log = StatementLogOf([&] { err = Database::UpdateUser(c.id, empty); });
    EXPECT_TRUE(err.Is(*c.code)) << c.id << ": " << err.message();
    EXPECT_THAT(log, HasSubstr(err.message()));
  }
  Models::User other = stored;
  // The id argument names an existing row while the record names another, so neither may decide
  // alone which row is written.
  other.ID = StoreTest::Id("7b0c9f6e-0000-4000-8000-000000000000");
  other.Password = "$2a$04$other";
  EXPECT_TRUE(Database::UpdateUser(stored.ID.String(), other).Is(Database::kRecordNotFound))
      << "the given id and the record's ID must both match";
  EXPECT_EQ(Scalar("SELECT password || ' ' || message_expiry_default FROM users"),
            stored.Password + " no_expiry");
}

// --- The account settings: each writes its own columns only -----------------

// A record loaded before another setting changed holds that setting's old
// value; writing one setting from it must leave the others as stored.
TEST_F(Users, EachSettingWritesOnlyItsColumnsFromAStaleRecord) {
  Models::User stale = StoredUser("quinn");
  // coalesce replaces a missing attachment id with "-", since a NULL would turn the whole
  // concatenated row into NULL.
  const std::string row =
      "SELECT password || ' ' || asymmetric_private_key || ' ' || "
      "message_expiry_default || ' ' || coalesce(attachment_id::text, '-') "
      "FROM users";
  Models::User u = stale;
  ASSERT_TRUE(u.MessageExpiryDefault.Scan("one_day").ok());
  ASSERT_TRUE(Database::UpdateUserMessageExpiry(u).ok());

  // Starting again from stale puts the old no_expiry back into the record. The one_day expected
  // below shows that the password change did not write it.
  u = stale;
  u.Password = "$2a$04$new";
  u.AsymmetricPrivateKey.clear();  // none given: the stored key stays
  // The second argument is the session that survives the password change, so one is stored for the
  // user first.
  ASSERT_TRUE(Database::UpdateUserPassword(u, StoreTest::StoredSession(u)).ok());
  EXPECT_EQ(Scalar(row), "$2a$04$new private-quinn one_day -");

  // The record holds the first password again, yet the row must keep "$2a$04$new".
  u = stale;
  u.Attachment = NewAttachment("quinn.png");
  ASSERT_TRUE(Database::UpdateUserAttachment(u).ok());
  ASSERT_TRUE(u.AttachmentID.has_value());
  EXPECT_EQ(*u.AttachmentID, u.Attachment.ID);
  const std::string picture = u.Attachment.ID.String();
  EXPECT_EQ(Scalar(row), "$2a$04$new private-quinn one_day " + picture);

  // stale has no attachment id, so an expiry update that wrote more than its own column would
  // unlink the picture just stored.
  u = stale;
  ASSERT_TRUE(u.MessageExpiryDefault.Scan("six_hour").ok());
  ASSERT_TRUE(Database::UpdateUserMessageExpiry(u).ok());
  u = stale;
  u.Password = "$2a$04$newer";
  u.AsymmetricPrivateKey = "re-encrypted";
  ASSERT_TRUE(Database::UpdateUserPassword(u, StoreTest::StoredSession(u)).ok());
  // Each part comes from a different call: password and private key from the last one, six_hour
  // from the one before, and the picture from the one before that.
  EXPECT_EQ(Scalar(row), "$2a$04$newer re-encrypted six_hour " + picture);
  EXPECT_EQ(Scalar("SELECT username || ' ' || email || ' ' || symmetric_key FROM users"),
            "quinn quinn@example.org symmetric-quinn");
}

TEST_F(Users, PasswordChangeEndsEveryOtherSessionOfTheUser) {
  Models::User u = StoredUser("rosa");
  Models::User other = StoredUser("sam");
  // This is the first of three sessions for rosa and the only one that may remain; the next two
  // exist to be ended.
  const Models::Session keep = StoreTest::StoredSession(u);
  StoreTest::StoredSession(u);
  StoreTest::StoredSession(u);
  const Models::Session others = StoreTest::StoredSession(other);
  u.Password = "$2a$04$changed";
  ASSERT_TRUE(Database::UpdateUserPassword(u, keep).ok());
  // One count shows that a single session of the three is left, the next that it is the kept one.
  EXPECT_EQ(Count("sessions", "user_id = " + Quoted(u.ID)), 1);
  EXPECT_EQ(Count("sessions", "id = " + Quoted(keep.ID)), 1);
  // Sam's session stays: the deletion is bound to the user whose password changed.
  EXPECT_EQ(Count("sessions", "id = " + Quoted(others.ID)), 1);
}

// A user row that is gone: nothing of the setting is stored, no attachment
// row either, and the log has the failing statement.
TEST_F(Users, SettingsOfAMissingUserAreRecordNotFoundAndStoreNothing) {
  // A bystander row: an update that lost its condition on the id would change it, which the
  // comparison with before at the end would reveal.
  StoredUser("tom");
  Models::User gone = NewUser("gone");
  gone.ID = StoreTest::Id("7b0c9f6e-0000-4000-8000-000000000000");
  ASSERT_TRUE(gone.MessageExpiryDefault.Scan("one_hour").ok());
  gone.Attachment = NewAttachment("gone.png");
  Models::Session keep;
  // This session is not stored either; the call needs one to name, and the missing user must
  // decide the result.
  keep.ID = StoreTest::Id("7b0c9f6e-0000-4000-8000-000000000001");
  const std::string before = Scalar("SELECT password || message_expiry_default FROM users");
  struct Case {
    const char* label;
    std::function<Error()> run;
  } cases[] = {
      {"password", [&] { return Database::UpdateUserPassword(gone, keep); }},
      {"expiry", [&] { return Database::UpdateUserMessageExpiry(gone); }},
      {"attachment", [&] { return Database::UpdateUserAttachment(gone); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Error err;
    std::string log = StatementLogOf([&] { err = c.run(); });
    EXPECT_TRUE(err.Is(Database::kRecordNotFound)) << err.message();
    EXPECT_THAT(log, HasSubstr("record not found"));
    // The entry must hold the statement itself, so the miss is found by the UPDATE that matched no
    // row.
    EXPECT_THAT(log, HasSubstr("UPDATE \"users\""));
  }
  // The picture's own row may stay, as when any later step of a picture
  // change fails; no user points at it.
  EXPECT_EQ(Scalar("SELECT count(*) FROM users WHERE attachment_id IS NOT NULL"), "0");
  EXPECT_EQ(Scalar("SELECT password || message_expiry_default FROM users"), before);
}

TEST_F(Users, TextHoldingANulByteIsRefusedNotCut) {
  StoredUser("olga");
  using namespace std::string_literals;
  // The s suffix keeps the full length. A plain literal would end at the zero byte and look up
  // "olga", which exists, so a cut name would wrongly succeed.
  auto [got, err] = Database::GetUserByUsername("olga\0 trailing"s);
  EXPECT_TRUE(err.Is(Platform::Pg::kDatabaseError));
  EXPECT_THAT(err.message(), HasSubstr("0x00"));

  Models::User u = NewUser("pete");
  // Cut at the zero byte, this would be stored as "pete"; the whole creation has to fail instead.
  u.Email = "pete\0@example.org"s;
  EXPECT_TRUE(Database::CreateUser(u).Is(Platform::Pg::kDatabaseError));
  // Only olga's row is there, so the refused user left nothing behind.
  EXPECT_EQ(Count("users"), 1);
}

}  // namespace
