/*
 * Checks rules the model records keep by themselves, with no database involved: ids drawn at
 * creation, accepted expiry settings, session expiry, the columns an update may write, and
 * emptiness. The tests build records in memory, call a hook or predicate on them and compare the
 * fields or column list left behind. They share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "Models/Models.hpp"
#include "Platform/Warnings.hpp"

namespace {

TEST(BeforeCreate, DrawsAVersion4IdOnlyWhenUnset) {
  Models::User user;
  ASSERT_TRUE(user.BeforeCreate().ok());
  EXPECT_FALSE(user.ID.IsNil());
  // The high half of byte 6 holds the UUID version and the top two bits of byte 8 the variant:
  // 0x4f >> 4 is 4, and 0x80 to 0xbf >> 6 gives 2.
  EXPECT_EQ(user.ID.Bytes[6] >> 4, 4);
  EXPECT_EQ(user.ID.Bytes[8] >> 6, 2);

  Models::Message other;
  ASSERT_TRUE(other.BeforeCreate().ok());
  EXPECT_NE(other.ID, user.ID);

  // A version 1 id, so a freshly drawn version 4 id could not pass for it.
  auto given = *Platform::Uuid::Parse("00000000-0000-1000-8000-000000000001");
  Models::Attachment attachment;
  attachment.ID = given;
  ASSERT_TRUE(attachment.BeforeCreate().ok());
  EXPECT_EQ(attachment.ID, given);
}

TEST(MessageExpiry, ScanAcceptsExactlyTheNineValues) {
  for (auto value : Models::MessageExpiryValues) {
    Models::MessageExpiry e;
    EXPECT_TRUE(e.Scan(value).ok()) << value;
    EXPECT_EQ(e.Value(), value);
    EXPECT_EQ(e.String(), value);
  }
  struct Case {
    const char* text;
  } refused[] = {{"One_hour"}, {" one_hour"}, {"one_hour "}, {""}, {"two_day"}, {"ONE_DAY"}};
  for (auto c : refused) {
    Models::MessageExpiry e;
    // Starts from an accepted value, so that a refused Scan has something it could wrongly
    // overwrite.
    ASSERT_TRUE(e.Scan("one_day").ok());
    auto err = e.Scan(c.text);
    EXPECT_EQ(err.message(), "Invalid MessageExpiry value") << c.text;
    EXPECT_EQ(e.Value(), "one_day") << "a refused value leaves the setting unchanged";
  }
  // An unset expiry reads as empty text, although Scan refuses empty text as input.
  EXPECT_EQ(Models::MessageExpiry().Value(), "");
}

TEST(Session, IsExpiredStrictlyBeforeNow) {
  Platform::Time now = Platform::Time::Now();
  Models::Session s;
  s.Expiry = now;
  EXPECT_FALSE(s.IsExpired(now)) << "an expiry equal to now is still valid";
  s.Expiry = now.AddSeconds(1);
  EXPECT_FALSE(s.IsExpired(now));
  s.Expiry = now.AddNanos(-1000);
  EXPECT_TRUE(s.IsExpired(now));
}

TEST(User, BeforeUpdateNeverWritesUsernameOrEmailForTheSameRecord) {
  Models::User u;
  u.Username = "new name";
  u.Email = "new@example.org";
  std::vector<std::string_view> columns = {"username", "password", "email", "symmetric_key"};
  // The record is compared with itself, so username and email are equal and drop out of the list;
  // the other columns keep their order.
  u.BeforeUpdate(u, columns);
  EXPECT_EQ(columns, (std::vector<std::string_view>{"password", "symmetric_key"}));

  Models::User stored;
  stored.Username = "old";
  std::vector<std::string_view> changed = {"username", "email"};
  stored.BeforeUpdate(u, changed);
  EXPECT_EQ(changed, (std::vector<std::string_view>{"username", "email"}))
      << "a different, non-empty value counts as changed";
}

TEST(Records, EmptinessFollowsEveryField) {
  Models::Attachment a;
  EXPECT_TRUE(Platform::IsEmptyRecord(a));
  QUORVEL_FALSE_RESTRICT_BEGIN
  a.ImageLink = "x";  // a field without a column still counts
  QUORVEL_FALSE_RESTRICT_END
  EXPECT_FALSE(Platform::IsEmptyRecord(a));

  Models::ConversationDetail d;
  EXPECT_TRUE(Platform::IsEmptyRecord(d));
  d.Users.emplace();  // a filled list, even without elements, is not empty
  EXPECT_FALSE(Platform::IsEmptyRecord(d));

  Models::FriendRequest f;
  EXPECT_TRUE(Platform::IsEmptyRecord(f));
  // The flag alone makes the record non-empty; the time beside it is left at its default.
  f.AcceptedAt.Valid = true;
  EXPECT_FALSE(Platform::IsEmptyRecord(f));
}

}  // namespace
