// Friend request operations: paging of a user's requests, plain insertion
// of one or a list, updates of the non-empty columns, deletions.
#include <gmock/gmock.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "Database/StoreFixture.hpp"

namespace {

using Platform::Error;
using StoreTest::Count;
using StoreTest::NewAttachment;
using StoreTest::NewUser;
using StoreTest::Quoted;
using StoreTest::Scalar;
using StoreTest::StoredUser;
using ::testing::HasSubstr;

// The ends of the page number's range, used to check that the offset computed from a page does not
// overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Leaves id, creation time and acceptance empty for the store to fill or keep. The friend's id is
// free text, so any distinct word will do.
Models::FriendRequest newRequest(const Models::User& owner, const std::string& friendId) {
  Models::FriendRequest r;
  r.UserID = owner.ID;
  r.FriendID = friendId;
  r.FriendUsername = "name of " + friendId;
  r.SymmetricKey = "key of " + friendId;
  return r;
}

class FriendRequests : public StoreTest::Store {};

// Of the owner's 45 requests, pages 0 and 1 hold 20 each, page 2 holds 5 and page 3 none. Negative
// pages, down to the smallest number, count as page 0.
TEST_F(FriendRequests, PagesAreTwentyNewestFirstAndFarPagesAreEmpty) {
  Models::User owner = StoredUser("owner");
  Models::User other = StoredUser("other");
  std::vector<Models::FriendRequest> list;
  Platform::Time base(1700000000, 0);
  for (int i = 0; i < 45; ++i) {
    list.push_back(newRequest(owner, "friend-" + std::to_string(i)));
    // Distinct times give the pages a definite order, with "friend-44" as the newest.
    list.back().CreatedAt = base.AddSeconds(i);
  }
  // Has no time set and belongs to another user. If the owner were not filtered on, it would turn
  // up in the counts and positions below.
  list.push_back(newRequest(other, "not-owners"));
  ASSERT_TRUE(Database::CreateFriendRequests(list).ok());

  // kMax / 20 is the last page whose offset still fits into 64 bits; one page more would overflow.
  // Both sides of that edge, and kMax itself, must give an empty page without an error.
  struct Case {
    std::int64_t page;
    int firstRank;  // 0 is the newest
    int count;
  } cases[] = {
      {0, 0, 20},        {1, 20, 20},           {2, 40, 5},   {3, 0, 0}, {-3, 0, 20}, {kMin, 0, 20},
      {kMax / 20, 0, 0}, {kMax / 20 + 1, 0, 0}, {kMax, 0, 0},
  };
  for (const auto& c : cases) {
    auto [page, err] = Database::GetFriendRequestsByUserID(owner.ID.String(), c.page);
    ASSERT_TRUE(err.ok()) << c.page << ": " << err.message();
    ASSERT_EQ(page.size(), static_cast<std::size_t>(c.count)) << "page " << c.page;
    for (int k = 0; k < c.count; ++k) {
      // Turns a rank counted from the newest into the number in the name. On page 1 the first
      // entry has rank 20, so 44 - 20 = 24 and "friend-24" is expected; the last one on page 2 is
      // 44 - 44 = 0.
      int index = 44 - (c.firstRank + k);
      EXPECT_EQ(page[k].FriendID, "friend-" + std::to_string(index)) << "page " << c.page;
      EXPECT_EQ(page[k].CreatedAt, base.AddSeconds(index));
      EXPECT_TRUE(Platform::IsEmptyRecord(page[k].User)) << "the user is not loaded";
    }
  }
  EXPECT_TRUE(
      Database::GetFriendRequestsByUserID("no-uuid", 0).second.Is(Platform::Pg::kDatabaseError));
  // The nil id is well formed, so an owner without requests gives an empty page, in contrast to
  // the malformed text above.
  auto [none, err] = Database::GetFriendRequestsByUserID("00000000-0000-0000-0000-000000000000", 0);
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(none.empty());
}

TEST_F(FriendRequests, CreateFillsIdAndCreatedAtAndNeverChecksTheFriend) {
  Models::User owner = StoredUser("owner");
  // No user is stored under this friend id, and the insert must succeed all the same: the
  // reference that is checked is the one to the owner.
  Models::FriendRequest r = newRequest(owner, "5f1d7c3e-9a4b-4c2d-8e6f-0a1b2c3d4e5f");
  // Taken right before and after the call, so the drawn creation time can be checked against a
  // range without a fixed clock.
  Platform::Time before = Platform::Time::Now();
  ASSERT_TRUE(Database::CreateFriendRequest(r).ok());
  Platform::Time after = Platform::Time::Now();
  EXPECT_FALSE(r.ID.IsNil());
  EXPECT_GE(r.CreatedAt, before);
  EXPECT_LE(r.CreatedAt, after);
  EXPECT_EQ(r.CreatedAt.Offset(), Platform::LocalOffset(r.CreatedAt.UnixSeconds()));

  auto [got, err] = Database::GetFriendRequestByID(r.ID.String());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got.FriendID, r.FriendID);
  // The time in memory may be finer than the stored one, and rounding can move it to the
  // neighbouring microsecond, hence the tolerance of 1.
  EXPECT_LE(std::abs(got.CreatedAt.UnixMicros() - r.CreatedAt.UnixMicros()), 1)
      << "the database keeps the instant to the microsecond";
  EXPECT_FALSE(got.AcceptedAt.Valid);
  EXPECT_TRUE(got.AcceptedAt.Time.IsZero());
  EXPECT_EQ(got.User.ID, owner.ID) << "the lookup loads the user";
  EXPECT_EQ(got.User.Username, "owner");
  EXPECT_EQ(got.FriendImagePath, "");
  // Comparing NULL with an empty text gives NULL and not "t", so this also rules out that the
  // column was left NULL.
  EXPECT_EQ(Scalar("SELECT friend_image_path = '' FROM friend_requests"), "t")
      << "empty text is written as empty text";
}

TEST_F(FriendRequests, GetByIdErrors) {
  // A complete id without a row is "not found"; the shortened one in the next check is refused by
  // the database as no id.
  EXPECT_TRUE(Database::GetFriendRequestByID("5f1d7c3e-9a4b-4c2d-8e6f-0a1b2c3d4e5f")
                  .second.Is(Database::kRecordNotFound));
  EXPECT_TRUE(Database::GetFriendRequestByID("5f1d7c3e").second.Is(Platform::Pg::kDatabaseError));
}

TEST_F(FriendRequests, CreateListIsOneStatementAllOrNone) {
  Models::User owner = StoredUser("owner");
  std::vector<Models::FriendRequest> empty;
  EXPECT_TRUE(Database::CreateFriendRequests(empty).Is(Database::kEmptyList));

  std::vector<Models::FriendRequest> list{newRequest(owner, "a"), newRequest(owner, "b"),
                                          newRequest(owner, "c")};
  // Spoils the middle entry, so valid ones stand both before and after it when the statement
  // fails.
  list[1].UserID = StoreTest::Id("5f1d7c3e-9a4b-4c2d-8e6f-0a1b2c3d4e5f");
  Error err = Database::CreateFriendRequests(list);
  EXPECT_THAT(err.message(), HasSubstr("fk_friend_requests_user"));
  EXPECT_EQ(Count("friend_requests"), 0);
  // Ids are drawn before the statement runs and are not cleared when it fails, so a caller's list
  // is changed even by a failed create.
  for (const auto& r : list) EXPECT_FALSE(r.ID.IsNil()) << "ids stay drawn";

  list[1].UserID = owner.ID;
  // Clears what the failed attempt filled in, so that the second one draws ids and the creation
  // time anew.
  for (auto& r : list) {
    r.ID = {};
    r.CreatedAt = {};
  }
  ASSERT_TRUE(Database::CreateFriendRequests(list).ok());
  EXPECT_EQ(Count("friend_requests"), 3);
  // Entries without a time all get the same one, so their order among themselves cannot be told
  // from it.
  EXPECT_EQ(list[0].CreatedAt, list[2].CreatedAt) << "one instant for the statement";
  EXPECT_EQ(Scalar("SELECT count(DISTINCT created_at) FROM friend_requests"), "1");
}

TEST_F(FriendRequests, ANestedUserIsInsertedWhenNewAndNeverChangedWhenStored) {
  Models::User owner = StoredUser("owner");
  Models::FriendRequest r = newRequest(owner, "x");
  r.User = owner;
  r.User.SymmetricKey = "tampered";
  r.User.Attachment = NewAttachment("tampered.png");
  // With the plain reference emptied, the owner can be found only through the nested user.
  r.UserID = {};
  ASSERT_TRUE(Database::CreateFriendRequest(r).ok());
  EXPECT_EQ(r.UserID, owner.ID) << "the reference comes from the nested user";
  // Neither the changed key nor the new picture may reach the stored user. Joined to a text, a
  // boolean reads "true", whereas selected by itself, as in the create test above, it reads "t".
  EXPECT_EQ(Scalar("SELECT symmetric_key || ' ' || (attachment_id IS NULL) FROM users WHERE id = " +
                   Quoted(owner.ID)),
            "symmetric-owner true");

  Models::FriendRequest withNew = newRequest(owner, "y");
  // This user has no stored row yet, so it is inserted first, and its new id replaces the owner's
  // id that the request started with.
  withNew.User = NewUser("newcomer");
  ASSERT_TRUE(Database::CreateFriendRequest(withNew).ok());
  EXPECT_FALSE(withNew.User.ID.IsNil());
  EXPECT_EQ(withNew.UserID, withNew.User.ID);
  EXPECT_EQ(Scalar("SELECT username FROM users WHERE id = " + Quoted(withNew.UserID)), "newcomer");
}

TEST_F(FriendRequests, UpdateWritesNonEmptyColumnsAndLeavesTheUserRow) {
  Models::User owner = StoredUser("owner");
  Models::FriendRequest r = newRequest(owner, "x");
  r.FriendImagePath = "image";
  ASSERT_TRUE(Database::CreateFriendRequest(r).ok());

  // Works on a loaded request, which brings its user along, so the update gets a nested user that
  // it has to leave alone.
  auto [loaded, err] = Database::GetFriendRequestByID(r.ID.String());
  ASSERT_TRUE(err.ok());
  Platform::Time accepted(1750000000, 5000);
  loaded.AcceptedAt = {accepted, true};
  // Because empty means "not given", an update like this cannot be used to clear a text column.
  loaded.FriendImagePath.clear();  // empty: the column stays
  loaded.SymmetricKey = "new key";
  loaded.User.Password = "changed in memory only";
  ASSERT_TRUE(Database::UpdateFriendRequest(loaded).ok());

  auto [got, getErr] = Database::GetFriendRequestByID(r.ID.String());
  ASSERT_TRUE(getErr.ok());
  EXPECT_TRUE(got.AcceptedAt.Valid);
  EXPECT_EQ(got.AcceptedAt.Time, accepted);
  EXPECT_EQ(got.FriendImagePath, "image");
  EXPECT_EQ(got.SymmetricKey, "new key");
  EXPECT_EQ(got.User.Password, owner.Password) << "the user row is untouched";

  // An update of a request that does not exist matches nothing: no error.
  Models::FriendRequest missing = newRequest(owner, "z");
  // The owner is valid and just the request's id is unknown. The count afterwards shows that the
  // update does not insert the request instead.
  missing.ID = StoreTest::Id("5f1d7c3e-9a4b-4c2d-8e6f-0a1b2c3d4e5f");
  EXPECT_TRUE(Database::UpdateFriendRequest(missing).ok());
  EXPECT_EQ(Count("friend_requests"), 1);
}

TEST_F(FriendRequests, DeleteNeedsAnId) {
  Models::User owner = StoredUser("owner");
  Models::FriendRequest keep = newRequest(owner, "keep");
  Models::FriendRequest drop = newRequest(owner, "drop");
  ASSERT_TRUE(Database::CreateFriendRequest(keep).ok());
  ASSERT_TRUE(Database::CreateFriendRequest(drop).ok());

  // A copy with every other column still filled: those must not serve as conditions, and without
  // an id the delete is refused before it could touch the whole table.
  Models::FriendRequest noId = drop;
  noId.ID = {};
  EXPECT_EQ(Database::DeleteFriendRequest(noId).message(), "WHERE conditions required");
  EXPECT_EQ(Count("friend_requests"), 2);
  ASSERT_TRUE(Database::DeleteFriendRequest(drop).ok());
  // Checks which request is left, as a count of 1 alone would also hold if the wrong one had been
  // deleted.
  EXPECT_EQ(Count("friend_requests", "id = " + Quoted(keep.ID)), 1);
  EXPECT_EQ(Count("friend_requests"), 1);
  EXPECT_TRUE(Database::DeleteFriendRequest(drop).ok()) << "nothing left to delete is no error";
}

}  // namespace
