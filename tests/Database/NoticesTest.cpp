// The notices of committed writes: each store operation that stores a
// message or a friend request, or changes one, notifies its row in commit
// order and only when it commits; payloads read back as they were made and
// nothing else reads as one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Database/Notices.hpp"
#include "StoreFixture.hpp"
#include "Support/ChannelListener.hpp"

namespace {

using Database::Notice;
using StoreTest::Db;
using TestSupport::ChannelListener;

// Listens on the notice channel while a test writes through the store, then compares what arrived
// with what was committed. The listener must be in place before the first write, because
// PostgreSQL delivers a notification only to sessions already listening.
class Notices : public StoreTest::Store {
 protected:
  void SetUp() override {
    // The base set-up goes first, since the listener connects with the parameters of the database
    // it provides.
    Store::SetUp();
    listener_ = std::make_unique<ChannelListener>(Db().Params(),
                                                  std::string(Database::kNoticeChannel),
                                                  "notices-test");
    // Connecting and listening take effect some time after the constructor is called; without this
    // wait the first notices of a test could be lost.
    ASSERT_TRUE(ChannelListener::WaitUntil([&] { return listener_->Listenings() == 1; }));
  }
  // What was notified until now.
  std::vector<std::string> heard() {
    // A marker is sent on the same channel after the writes. Notifications arrive in commit order,
    // so once the marker is heard, earlier notices have arrived as well. This also lets a test
    // show that something was not notified, without waiting for a fixed time.
    const std::string end = "end " + std::to_string(++marks_);
    Db().Exec("NOTIFY " + std::string(Database::kNoticeChannel) + ", '" + end + "'");
    EXPECT_TRUE(listener_->Heard(end));
    std::vector<std::string> out;
    // Markers start with "end " while notices start with "m " or "f ", so the prefix is enough to
    // keep the markers out.
    for (auto& p : listener_->Payloads())
      if (!p.starts_with("end ")) out.push_back(std::move(p));
    return out;
  }

  // Only the id of the data is taken over, so the data must be stored before or together with the
  // message.
  static Models::Message message(const Models::MessageData& data, std::string key) {
    Models::Message m;
    m.MessageDataID = data.ID;
    m.AssociationKey = std::move(key);
    m.SymmetricKey = "wrapped";
    return m;
  }

  std::unique_ptr<ChannelListener> listener_;
  // Numbers the markers, so that a later call cannot mistake an earlier marker for its own.
  int marks_ = 0;
};

TEST_F(Notices, MessagesAreNotifiedInOrderWhenTheirWriteCommits) {
  Models::MessageData data;
  data.ID = *Platform::Uuid::Parse("55555555-5555-4555-8555-555555555555");
  data.Data = "enc";
  data.SymmetricKey = "key";
  std::vector<Models::Message> batch{message(data, "first"), message(data, "second")};
  // An Error is true when it holds a failure, so ASSERT_FALSE expects success here and ASSERT_TRUE
  // expects a refusal.
  ASSERT_FALSE(Database::CreateMessageDataAndMessages(data, batch));
  // A key of exactly kNoticeKeyLimit characters is still sent in full. With one more, as in
  // longKey, the notice carries the message id alone and the key has to be read from the stored
  // row.
  std::vector<Models::Message> single{message(data, std::string(Database::kNoticeKeyLimit, 'k'))};
  ASSERT_FALSE(Database::CreateMessages(single));
  std::vector<Models::Message> longKey{message(data, std::string(Database::kNoticeKeyLimit + 1, 'k'))};
  ASSERT_FALSE(Database::CreateMessages(longKey));
  // Refused by the foreign key: nothing is stored, nothing notified.
  Models::MessageData missing;
  missing.ID = *Platform::Uuid::Parse("11111111-1111-4111-8111-111111111111");
  // The first message is valid by itself. Its absence from the notices shows that a write that is
  // rolled back notifies nothing, not even for its good rows.
  std::vector<Models::Message> refused{message(data, "kept back"), message(missing, "no data")};
  ASSERT_TRUE(Database::CreateMessages(refused));

  EXPECT_EQ(heard(), (std::vector<std::string>{
                         "m " + batch[0].ID.String() + " first",
                         "m " + batch[1].ID.String() + " second",
                         "m " + single[0].ID.String() + " " + single[0].AssociationKey,
                         "m " + longKey[0].ID.String(),
                     }));
  // Two from the batch and one from each single list; the refused pair adds none.
  EXPECT_EQ(StoreTest::Count("messages"), 4);
}

TEST_F(Notices, FriendRequestsAreNotifiedUnderTheListTheyAreFiledIn) {
  Models::User owner = StoreTest::StoredUser("notices-owner");
  Models::FriendRequest request;
  request.UserID = owner.ID;
  request.FriendID = "enc-friend";
  request.SymmetricKey = "enc";
  ASSERT_FALSE(Database::CreateFriendRequest(request));
  // A change names the stored row's list even when the record does not.
  Models::FriendRequest change;
  change.ID = request.ID;
  // UserID is left nil here, yet the expected notice names the owner, so the list must come from
  // the stored row.
  change.AcceptedAt = {Platform::Time::Now(), true};
  ASSERT_FALSE(Database::UpdateFriendRequest(change));
  std::vector<Models::FriendRequest> pair(2, request);
  // A nil id asks for a new row, so this half of the pair could be stored if the other half did
  // not collide.
  pair[0].ID = {};
  pair[1].ID = request.ID;  // exists: the whole list is refused
  ASSERT_TRUE(Database::CreateFriendRequests(pair));
  Models::FriendRequest nobody;
  nobody.ID = *Platform::Uuid::Parse("22222222-2222-4222-8222-222222222222");
  nobody.FriendID = "x";
  ASSERT_FALSE(Database::UpdateFriendRequest(nobody));  // no row: no notice

  const std::string payload = "f " + request.ID.String() + " " + owner.ID.String();
  // The same payload twice: once for creating the request and once for accepting it. The refused
  // pair and the unknown id add nothing.
  EXPECT_EQ(heard(), (std::vector<std::string>{payload, payload}));
}

TEST_F(Notices, PayloadsReadBackAndNothingElseDoes) {
  const std::string id = "33333333-3333-4333-8333-333333333333";
  const std::string user = "44444444-4444-4444-8444-444444444444";
  // The key is everything after the space that follows the id, so spaces inside it and at its end
  // belong to it.
  auto message = Database::ParseNotice("m " + id + " a key with spaces ");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->What, Notice::Kind::Message);
  EXPECT_EQ(message->ID.String(), id);
  EXPECT_EQ(message->Key, "a key with spaces ");
  auto keyless = Database::ParseNotice("m " + id);
  ASSERT_TRUE(keyless);
  // No key and an empty key are different results: the space after the id decides. Without it the
  // key was left out, with it the key is present but empty.
  EXPECT_FALSE(keyless->Key);
  auto emptyKey = Database::ParseNotice("m " + id + " ");
  ASSERT_TRUE(emptyKey);
  EXPECT_EQ(emptyKey->Key, "");
  auto request = Database::ParseNotice("f " + id + " " + user);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->What, Notice::Kind::FriendRequest);
  EXPECT_EQ(request->UserID.String(), user);

  // These cover an unknown or missing kind, a missing space, an id that is one character short or
  // runs on, and friend requests whose user is absent, followed by more text or not a uuid. Unlike
  // a message's key, the user of a friend request is required.
  for (const std::string& bad :
       {std::string(), std::string("end 1"), "x " + id, "m" + id, "m " + id.substr(1), "m " + id + "k",
        "f " + id, "f " + id + " ", "f " + id + " " + user + " ", "f " + id + " not-a-user-id-of-36-chars!!!!!!!!"}) {
    EXPECT_FALSE(Database::ParseNotice(bad)) << bad;
  }
}

}  // namespace
