// Conversation details with their members and pictures, members on their
// own, and users' conversation entries.
#include <gmock/gmock.h>

#include <limits>
#include <map>

#include "Database/StoreFixture.hpp"
#include "Platform/Warnings.hpp"

namespace {

using Platform::Error;
using StoreTest::Count;
using StoreTest::NewAttachment;
using StoreTest::Quoted;
using StoreTest::Scalar;
using StoreTest::StoredUser;
using ::testing::HasSubstr;

// A well-formed id that no test manages to store. It leads to "not found" or a foreign key error,
// unlike malformed text, which the database itself rejects.
constexpr const char* kUnknown = "5f1d7c3e-9a4b-4c2d-8e6f-0a1b2c3d4e5f";

// ID and ConversationDetailID stay unset, for the store or the test to fill. The other texts are
// derived from the name, so a stored row can be traced back to the member it came from.
Models::ConversationDetailUser member(const std::string& name) {
  Models::ConversationDetailUser m;
  m.UserID = "user of " + name;
  m.Username = name;
  m.Admin = "false";
  m.AssociationKey = "key of " + name;
  m.PublicKey = "public key of " + name;
  return m;
}

// MessageExpiryDefault is left unset, which lets the tests see the default that creating puts in.
Models::ConversationDetail detail(const std::string& name) {
  Models::ConversationDetail d;
  d.Name = name;
  d.TwoUser = "false";
  return d;
}

// The stored members of a detail as username by id.
std::map<std::string, std::string> membersOf(const Platform::Uuid& detailId) {
  std::map<std::string, std::string> out;
  // Joins the rows into one value, since Scalar returns a single string. Commas separate the
  // members, so a name or key used with this helper must not contain one.
  std::string rows = Scalar(
      "SELECT string_agg(id || '=' || username || '/' || association_key, ',' ORDER BY id) FROM "
      "conversation_detail_users WHERE conversation_detail_id = " +
      Quoted(detailId));
  std::size_t start = 0;
  while (start < rows.size()) {
    std::size_t end = rows.find(',', start);
    if (end == std::string::npos) end = rows.size();
    std::string row = rows.substr(start, end - start);
    // The text of a UUID is 36 characters long, so the equals sign is at index 36 and the rest
    // starts at 37: "aaaaaaaa-0000-4000-8000-000000000001=first/key of first" is stored under the
    // id as "first/key of first".
    out[row.substr(0, 36)] = row.substr(37);
    start = end + 1;
  }
  return out;
}

// Adds nothing to the fixture but a name for the group. The tests count whole tables and read them
// without a WHERE, so each relies on starting with empty ones.
class Conversations : public StoreTest::Store {};

// Of the four members two share an id and two have none. Three rows must result: the first of the
// shared id and both members without one.
TEST_F(Conversations, CreateStoresPictureDetailAndMembersKeepingTheFirstOfEachId) {
  Models::ConversationDetail d = detail("chat");
  d.Attachment = NewAttachment("chat.png");
  auto shared = StoreTest::Id("aaaaaaaa-0000-4000-8000-000000000001");
  d.Users.emplace();
  d.Users->push_back(member("first"));
  d.Users->back().ID = shared;
  d.Users->push_back(member("zero-a"));
  d.Users->push_back(member("second"));
  d.Users->back().ID = shared;
  d.Users->push_back(member("zero-b"));
  ASSERT_TRUE(Database::CreateConversationDetail(d).ok());

  // Creating also writes back into the record passed in: the default expiry, the picture's id and
  // the ids of the members. The checks below read them from there.
  EXPECT_EQ(d.MessageExpiryDefault.Value(), "no_expiry");
  ASSERT_TRUE(d.AttachmentID.has_value());
  EXPECT_EQ(*d.AttachmentID, d.Attachment.ID);
  // This includes the second member with the shared id, which gets its reference although no row
  // is stored for it.
  for (const auto& m : *d.Users) EXPECT_EQ(m.ConversationDetailID, d.ID) << m.Username;
  EXPECT_FALSE((*d.Users)[1].ID.IsNil());
  EXPECT_FALSE((*d.Users)[3].ID.IsNil());
  // Members without an id are not duplicates of each other; each gets its own new id.
  EXPECT_NE((*d.Users)[1].ID, (*d.Users)[3].ID);

  auto stored = membersOf(d.ID);
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[shared.String()], "first/key of first") << "only the first of one id";
  EXPECT_EQ(stored[(*d.Users)[1].ID.String()], "zero-a/key of zero-a");
  EXPECT_EQ(stored[(*d.Users)[3].ID.String()], "zero-b/key of zero-b");
  EXPECT_EQ(Scalar("SELECT message_expiry_default || ' ' || attachment_id FROM "
                   "conversation_details"),
            "no_expiry " + d.Attachment.ID.String());
}

// The clash is on the detail's primary key. The picture and the member carry no clash of their
// own, so their empty tables show that the operation succeeds or fails as a whole.
TEST_F(Conversations, CreateWithATakenIdFailsAndWritesNoneOfItsParts) {
  Models::ConversationDetail first = detail("first");
  ASSERT_TRUE(Database::CreateConversationDetail(first).ok());
  Models::ConversationDetail again = detail("again");
  again.ID = first.ID;
  again.Attachment = NewAttachment("again.png");
  again.Users.emplace();
  again.Users->push_back(member("m"));
  Error err = Database::CreateConversationDetail(again);
  EXPECT_TRUE(err.Is(Platform::Pg::kDatabaseError));
  EXPECT_THAT(err.message(), HasSubstr("conversation_details_pkey"));
  EXPECT_EQ(Count("attachments"), 0);
  EXPECT_EQ(Count("conversation_detail_users"), 0);
  // The query returns one name, and it is still the old one: creating under a taken id does not
  // overwrite the stored detail.
  EXPECT_EQ(Scalar("SELECT name FROM conversation_details"), "first");
}

TEST_F(Conversations, GetByIdFillsAnEmptyMemberListAndAnEmptyPicture) {
  Models::ConversationDetail bare = detail("bare");
  ASSERT_TRUE(Database::CreateConversationDetail(bare).ok());
  auto [got, err] = Database::GetConversationDetailByID(bare.ID.String());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got.Name, "bare");
  EXPECT_EQ(got.MessageExpiryDefault.Value(), "no_expiry");
  // The optional tells a list that was not loaded from one that is empty. Loading must fill it
  // even without members, and the assertion has to come before the dereference below.
  ASSERT_TRUE(got.Users.has_value()) << "a filled list";
  EXPECT_TRUE(got.Users->empty());
  EXPECT_TRUE(Platform::IsEmptyRecord(got.Attachment));

  Models::ConversationDetail full = detail("full");
  full.Attachment = NewAttachment("full.png");
  full.Users.emplace();
  full.Users->push_back(member("a"));
  full.Users->push_back(member("b"));
  ASSERT_TRUE(Database::CreateConversationDetail(full).ok());
  auto [loaded, loadErr] = Database::GetConversationDetailByID(full.ID.String());
  ASSERT_TRUE(loadErr.ok());
  EXPECT_EQ(loaded.Attachment.FilePath, "full.png");
  ASSERT_EQ(loaded.Users->size(), 2u);
  for (const auto& m : *loaded.Users) {
    EXPECT_EQ(m.ConversationDetailID, full.ID);
    EXPECT_TRUE(Platform::IsEmptyRecord(m.ConversationDetail)) << "never loaded";
  }

  // The two errors differ: a well-formed id without a row is kRecordNotFound, while text that is
  // no UUID fails in the database.
  EXPECT_TRUE(Database::GetConversationDetailByID(kUnknown).second.Is(Database::kRecordNotFound));
  EXPECT_TRUE(Database::GetConversationDetailByID("{bad}").second.Is(Platform::Pg::kDatabaseError));
}

TEST_F(Conversations, GetByIdsLoadsPicturesAndMembersForEveryDetailFound) {
  // d1 without picture or members; d2 and d3 share a picture; d3 has its own
  // members.
  Models::ConversationDetail d1 = detail("d1");
  ASSERT_TRUE(Database::CreateConversationDetail(d1).ok());
  Models::ConversationDetail d2 = detail("d2");
  d2.Attachment = NewAttachment("shared.png");
  d2.Users.emplace();
  d2.Users->push_back(member("in-d2"));
  ASSERT_TRUE(Database::CreateConversationDetail(d2).ok());
  Models::ConversationDetail d3 = detail("d3");
  // Sets just the reference and leaves Attachment empty, so d3 points at the stored picture
  // instead of saving another. d2 must be created first, because that is what fills its
  // AttachmentID.
  d3.AttachmentID = d2.AttachmentID;
  d3.Users.emplace();
  d3.Users->push_back(member("in-d3-a"));
  d3.Users->push_back(member("in-d3-b"));
  ASSERT_TRUE(Database::CreateConversationDetail(d3).ok());
  // The ids are read after the creates, which assign them.
  std::string s1 = d1.ID.String(), s2 = d2.ID.String(), s3 = d3.ID.String();

  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> names;  // in any order
  } cases[] = {
      {{}, {}},
      {{s1}, {"d1"}},
      {{s1, s1}, {"d1"}},
      {{s2, kUnknown}, {"d2"}},
      {{s1, s2, s3, s2}, {"d1", "d2", "d3"}},
  };
  for (const auto& c : cases) {
    auto [list, err] = Database::GetConversationDetailsByIds(c.ids);
    ASSERT_TRUE(err.ok()) << err.message();
    // The result has no promised order, so it is looked up by name. The pointers lead into list,
    // which must stay unchanged while they are in use.
    std::map<std::string, const Models::ConversationDetail*> byName;
    for (const auto& d : list) byName[d.Name] = &d;
    // The map would hide a detail returned twice, so the size of the list itself is compared: {s1,
    // s2, s3, s2} must give 3 details, not 4.
    ASSERT_EQ(list.size(), c.names.size());
    for (const auto& name : c.names) {
      ASSERT_TRUE(byName.count(name)) << name;
      const auto& d = *byName[name];
      ASSERT_TRUE(d.Users.has_value());
      if (name == "d1") {
        EXPECT_TRUE(d.Users->empty());
        EXPECT_TRUE(Platform::IsEmptyRecord(d.Attachment));
      } else {
        EXPECT_EQ(d.Attachment.FilePath, "shared.png") << name;
        EXPECT_EQ(d.Users->size(), name == "d2" ? 1u : 2u);
        for (const auto& m : *d.Users) EXPECT_EQ(m.ConversationDetailID, d.ID);
      }
    }
  }
  // The first list also has a valid id, whose detail must not come back as a partial result. The
  // second holds one empty string, which is a malformed id; a list with no ids at all is fine, as
  // the first case above shows.
  for (std::vector<std::string> bad : {std::vector<std::string>{s1, "nope"}, {""}}) {
    auto [list, err] = Database::GetConversationDetailsByIds(bad);
    EXPECT_TRUE(err.Is(Platform::Pg::kDatabaseError)) << "a malformed id fails the whole operation";
    EXPECT_TRUE(list.empty());
  }
}

TEST_F(Conversations, UpdateWritesNonEmptyColumnsAndOverwritesMembersAndPicture) {
  Models::ConversationDetail d = detail("before");
  d.Attachment = NewAttachment("old.png");
  d.Users.emplace();
  d.Users->push_back(member("kept"));
  d.Users->push_back(member("rewritten"));
  ASSERT_TRUE(Database::CreateConversationDetail(d).ok());
  Platform::Uuid kept = (*d.Users)[0].ID, rewritten = (*d.Users)[1].ID;

  // Starts from an empty record, so the columns to be written are just those set below. The name
  // stays empty on purpose of the check that follows.
  Models::ConversationDetail update;
  update.ID = d.ID;
  update.TwoUser = "true";
  ASSERT_TRUE(update.MessageExpiryDefault.Scan("one_day").ok());
  // The copy keeps the picture's id, so the stored row is overwritten. With a new id there would
  // be a second row in attachments.
  update.Attachment = d.Attachment;
  update.Attachment.FilePath = "overwritten.png";
  update.Users.emplace();
  update.Users->push_back(member("new name"));
  // The id decides what happens to a member: with a stored one the row is overwritten, without
  // one, as for "added" below, a row is inserted. "kept" is left out of the update, so the total
  // is three.
  update.Users->back().ID = rewritten;
  update.Users->back().Admin = "true";
  update.Users->push_back(member("added"));
  ASSERT_TRUE(Database::UpdateConversationDetail(update).ok());

  EXPECT_EQ(Scalar("SELECT name || ' ' || two_user || ' ' || message_expiry_default FROM "
                   "conversation_details"),
            "before true one_day")
      << "an empty name leaves the stored one";
  EXPECT_EQ(Scalar("SELECT file_path FROM attachments"), "overwritten.png");
  auto stored = membersOf(d.ID);
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[kept.String()], "kept/key of kept") << "members not carried stay";
  EXPECT_EQ(stored[rewritten.String()], "new name/key of new name");
  EXPECT_EQ(Scalar("SELECT admin FROM conversation_detail_users WHERE id = " + Quoted(rewritten)),
            "true");
}

// The update itself matches no row, which is no error. The failure comes from the member, whose
// row would refer to a detail that does not exist, and it must take the picture with it.
TEST_F(Conversations, UpdateOfAMissingDetailWithMembersFailsOnTheForeignKeyAndWritesNothing) {
  Models::ConversationDetail ghost = detail("ghost");
  ghost.ID = StoreTest::Id(kUnknown);
  ghost.Attachment = NewAttachment("ghost.png");
  ghost.Users.emplace();
  ghost.Users->push_back(member("m"));
  Error err = Database::UpdateConversationDetail(ghost);
  EXPECT_THAT(err.message(), HasSubstr("fk_conversation_details_users"));
  EXPECT_EQ(Count("attachments"), 0) << "rolled back";
  EXPECT_EQ(Count("conversation_detail_users"), 0);

  // Without members an update that matches nothing is no error.
  Models::ConversationDetail zero = detail("zero");
  EXPECT_TRUE(Database::UpdateConversationDetail(zero).ok());
  EXPECT_EQ(Count("conversation_details"), 0);
}

// Covers three ways of giving a member its detail: a nested record, a bare reference and neither
// of them.
TEST_F(Conversations, CreateMemberSavesItsNestedDetailFullAndPointsAtIt) {
  Models::ConversationDetail d = detail("original");
  ASSERT_TRUE(Database::CreateConversationDetail(d).ok());

  Models::ConversationDetailUser m = member("m");
  m.ConversationDetail = detail("overwritten");
  // The nested detail has the id of a stored one, so saving the member overwrites that row, unlike
  // CreateConversationDetail, which fails on a taken id. The member's reference is then filled
  // from the nested id.
  m.ConversationDetail.ID = d.ID;
  ASSERT_TRUE(Database::CreateConversationDetailUser(m).ok());
  EXPECT_EQ(m.ConversationDetailID, d.ID);
  EXPECT_EQ(Scalar("SELECT name FROM conversation_details"), "overwritten");

  Models::ConversationDetailUser plain = member("plain");
  // With the nested record empty, the reference is used as it is and the stored detail is left
  // alone.
  plain.ConversationDetailID = d.ID;
  ASSERT_TRUE(Database::CreateConversationDetailUser(plain).ok());
  EXPECT_EQ(membersOf(d.ID).size(), 2u);

  // Neither reference nor nested detail is set, so the unset id matches no detail and the foreign
  // key refuses the row.
  Models::ConversationDetailUser orphan = member("orphan");
  EXPECT_THAT(Database::CreateConversationDetailUser(orphan).message(),
              HasSubstr("fk_conversation_details_users"));
}

TEST_F(Conversations, RecordsNestedWithoutEndAreRefusedBeforeAnythingIsWritten) {
  // detail -> member -> detail -> member ... deeper than any client sends.
  Models::ConversationDetail root = detail("level 0");
  Models::ConversationDetail* at = &root;
  // Builds a chain of 12 details below the root, each inside the single member of the one above
  // it.
  for (int level = 1; level <= 12; ++level) {
    at->Users.emplace();
    at->Users->push_back(member("member " + std::to_string(level)));
    at->Users->back().ConversationDetail = detail("level " + std::to_string(level));
    // Moves into the element just added. The pointer stays valid because each Users list gets one
    // member and does not grow again.
    at = &at->Users->back().ConversationDetail;
  }
  Error err = Database::CreateConversationDetail(root);
  EXPECT_FALSE(err.ok());
  EXPECT_THAT(err.message(), HasSubstr("nested"));
  // The outermost detail would be valid on its own, so the empty table shows that the depth is
  // refused for the record as a whole.
  EXPECT_EQ(Count("conversation_details"), 0);

  // One level of it is followed.
  Models::ConversationDetail shallow = detail("outer");
  shallow.Users.emplace();
  shallow.Users->push_back(member("moved"));
  shallow.Users->back().ConversationDetail = detail("inner");
  // The member sits in the list of "outer" but carries "inner", so both details are stored and the
  // member belongs to "inner".
  ASSERT_TRUE(Database::CreateConversationDetail(shallow).ok());
  const auto& moved = shallow.Users->back();
  EXPECT_EQ(moved.ConversationDetailID, moved.ConversationDetail.ID)
      << "a member's own detail replaces the reference";
  EXPECT_EQ(Count("conversation_details"), 2);
  EXPECT_EQ(membersOf(moved.ConversationDetail.ID).size(), 1u);
}

// --- User conversations ------------------------------------------------------

Models::UserConversation entry(const Models::User& owner, const std::string& detailText) {
  // The owner must be a stored user, but the conversation reference is plain text: values such as
  // "c0" or "existing" are stored without any such detail.
  Models::UserConversation e;
  e.UserID = owner.ID;
  e.ConversationDetailID = detailText;
  e.Admin = "false";
  e.SymmetricKey = "key for " + detailText;
  return e;
}

// A page holds 20 entries. Of the 25, page 0 has c24 down to c5, page 1 the remaining c4 to c0,
// and page 2 is empty. A negative page counts as page 0.
TEST_F(Conversations, UserConversationPagesAreNewestFirst) {
  Models::User owner = StoredUser("owner");
  std::vector<Models::UserConversation> list;
  Platform::Time base(1700000000, 0);
  // The creation times are one second apart, so the order of the pages is certain.
  for (int i = 0; i < 25; ++i) {
    QUORVEL_FALSE_RESTRICT_BEGIN
    list.push_back(entry(owner, "c" + std::to_string(i)));
    QUORVEL_FALSE_RESTRICT_END
    list.back().CreatedAt = base.AddSeconds(i);
  }
  ASSERT_TRUE(Database::CreateUserConversations(list).ok());
  struct Case {
    std::int64_t page;
    std::vector<std::string> firstAndLast;
  } cases[] = {
      {0, {"c24", "c5"}},
      {-1, {"c24", "c5"}},
      {1, {"c4", "c0"}},
      {2, {}},
      {std::numeric_limits<std::int64_t>::max(), {}},
  };
  // The largest page number times 20 does not fit into 64 bits, so a plain product used as the
  // offset would overflow. The expected result is an empty page without an error.
  for (const auto& c : cases) {
    auto [page, err] = Database::GetUserConversationsByUserId(owner.ID.String(), c.page);
    ASSERT_TRUE(err.ok()) << err.message();
    if (c.firstAndLast.empty()) {
      EXPECT_TRUE(page.empty()) << c.page;
      // front() and back() on an empty vector are undefined, so an empty page ends the case here.
      continue;
    }
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.front().ConversationDetailID, c.firstAndLast[0]);
    EXPECT_EQ(page.back().ConversationDetailID, c.firstAndLast[1]);
    EXPECT_TRUE(Platform::IsEmptyRecord(page.front().User));
  }
}

TEST_F(Conversations, CreateUserConversationsNeedsElementsAndRefusesUnknownOwners) {
  Models::User owner = StoredUser("owner");
  std::vector<Models::UserConversation> empty;
  EXPECT_TRUE(Database::CreateUserConversations(empty).Is(Database::kEmptyList));
  EXPECT_TRUE(Database::UpdateOrCreateUserConversations(empty).Is(Database::kEmptyList));

  std::vector<Models::UserConversation> list{entry(owner, "a"), entry(owner, "b")};
  // Only the second entry has an unknown owner. The first could be stored by itself, so the count
  // of 0 shows that the list is written as a whole or not at all.
  list[1].UserID = StoreTest::Id(kUnknown);
  EXPECT_THAT(Database::CreateUserConversations(list).message(),
              HasSubstr("fk_user_conversations_user"));
  EXPECT_EQ(Count("user_conversations"), 0);
}

// An entry with a stored id changes that row's admin value and nothing else, even if it carries
// another key or conversation. An entry without an id is inserted and gets one.
TEST_F(Conversations, UpdateOrCreateReplacesOnlyAdminOfExistingEntries) {
  Models::User owner = StoredUser("owner");
  Models::UserConversation existing = entry(owner, "existing");
  ASSERT_TRUE(Database::CreateUserConversation(existing).ok());

  std::vector<Models::UserConversation> list{entry(owner, "changed"), entry(owner, "new")};
  list[0].ID = existing.ID;
  list[0].Admin = "true";
  list[0].SymmetricKey = "other key";
  ASSERT_TRUE(Database::UpdateOrCreateUserConversations(list).ok());
  EXPECT_FALSE(list[1].ID.IsNil());
  EXPECT_EQ(Scalar("SELECT conversation_detail_id || ' ' || admin || ' ' || symmetric_key FROM "
                   "user_conversations WHERE id = " +
                   Quoted(existing.ID)),
            "existing true key for existing");
  EXPECT_EQ(Scalar("SELECT conversation_detail_id || ' ' || symmetric_key FROM "
                   "user_conversations WHERE id = " +
                   Quoted(list[1].ID)),
            "new key for new");

  // One id twice in the statement is the database's error; nothing written.
  std::vector<Models::UserConversation> twice{entry(owner, "x"), entry(owner, "fresh"),
                                              entry(owner, "y")};
  // PostgreSQL does not let one INSERT ... ON CONFLICT DO UPDATE change the same row twice and
  // reports SQLSTATE 21000. Duplicates in this list are therefore not merged, unlike the members
  // of a new detail.
  twice[0].ID = existing.ID;
  twice[2].ID = existing.ID;
  Error err = Database::UpdateOrCreateUserConversations(twice);
  EXPECT_TRUE(err.Is(Platform::Pg::kDatabaseError));
  EXPECT_THAT(err.message(), HasSubstr("21000"));
  // The two rows are "existing" and "new" from the first call; "fresh" had no clash but is not
  // stored either.
  EXPECT_EQ(Count("user_conversations"), 2);
  // The refused entries carried "false" from entry(), so "true" shows that neither of them took
  // effect.
  EXPECT_EQ(Scalar("SELECT admin FROM user_conversations WHERE id = " + Quoted(existing.ID)),
            "true");
}

}  // namespace
