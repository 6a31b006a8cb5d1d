// Message data and messages: stored message data is never overwritten, a
// list of messages is written all or nothing, and pages come back with
// their message data and attachments.
#include <gmock/gmock.h>

#include <limits>

#include "Database/StoreFixture.hpp"

namespace {

using Platform::Error;
using StoreTest::Count;
using StoreTest::NewAttachment;
using StoreTest::Quoted;
using StoreTest::Scalar;
using StoreTest::StatementLogOf;
using ::testing::HasSubstr;

// Pages hold 20 messages, so kMax / 20 + 1 = 461168601842738791 is the smallest page number whose
// row offset (page * 20) no longer fits in 64 bits. The last paging case below uses it.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The ID stays nil and no attachment is set. A test that needs a fixed id or a file adds it
// afterwards; otherwise the store fills in the id during the write.
Models::MessageData data(const std::string& text) {
  Models::MessageData d;
  d.Data = text;
  d.SenderID = "sender";
  d.SymmetricKey = "content key";
  return d;
}

// With the default dataId the message names no stored data. It can then only be written if the
// caller puts message data into its MessageData field; otherwise the foreign key refuses it.
Models::Message message(const std::string& key, const Platform::Uuid& dataId = {}) {
  Models::Message m;
  m.MessageDataID = dataId;
  m.SymmetricKey = "wrapped key";
  m.AssociationKey = key;
  return m;
}

// The tests count whole tables, for example exactly one row in message_data, so they rely on
// starting with these tables empty.
class Messages : public StoreTest::Store {};

TEST_F(Messages, CreateMessageDataStoresItsAttachmentFirstAndNeverOverwrites) {
  Models::MessageData d = data("");
  d.Attachment = NewAttachment("file.bin");
  ASSERT_TRUE(Database::CreateMessageData(d).ok());
  ASSERT_FALSE(d.ID.IsNil());
  ASSERT_TRUE(d.AttachmentID.has_value());
  // The store writes the generated attachment id back into the record as well as into the row, so
  // the caller can go on using d without reading it again.
  EXPECT_EQ(*d.AttachmentID, d.Attachment.ID);
  EXPECT_EQ(Scalar("SELECT attachment_id FROM message_data"), d.Attachment.ID.String());

  // The same ids again with other values: no error, the stored rows stay.
  Models::MessageData again = data("other text");
  again.ID = d.ID;
  // Both ids collide at once, so the one call shows that the attachment insert and the message
  // data insert each tolerate an existing row.
  again.Attachment = NewAttachment("other.bin");
  again.Attachment.ID = d.Attachment.ID;
  ASSERT_TRUE(Database::CreateMessageData(again).ok());
  // The empty text must be stored as an empty string. Had it become NULL, the concatenation would
  // be NULL too and not "|sender".
  EXPECT_EQ(Scalar("SELECT data || '|' || sender_id FROM message_data"), "|sender");
  EXPECT_EQ(Scalar("SELECT file_path FROM attachments"), "file.bin");
  EXPECT_EQ(Count("message_data"), 1);
}

TEST_F(Messages, CreateMessagesRefersToStoredMessageDataLeftAsItWas) {
  Models::MessageData stored = data("original");
  ASSERT_TRUE(Database::CreateMessageData(stored).ok());

  // Two ways to refer to the same stored row: k1 will carry a full record under the existing id,
  // while k2 only names that id.
  std::vector<Models::Message> list{message("k1"), message("k2", stored.ID)};
  list[0].MessageData = data("replacement");
  list[0].MessageData.ID = stored.ID;
  ASSERT_TRUE(Database::CreateMessages(list).ok());
  // The carried record's id is copied into the message even though its row was already there and
  // is not replaced.
  EXPECT_EQ(list[0].MessageDataID, stored.ID);
  EXPECT_EQ(Scalar("SELECT data FROM message_data"), "original");
  EXPECT_EQ(Count("messages", "message_data_id = " + Quoted(stored.ID)), 2);
}

TEST_F(Messages, CreateMessagesWithOneMessageDataIdCarriedTwiceFailsAndWritesNothing) {
  std::vector<Models::Message> list{message("k1"), message("k2"), message("k3")};
  // An id that is already stored is tolerated, but the same id twice within one list is an error,
  // because one INSERT cannot touch the same row twice. PostgreSQL reports that as SQLSTATE 21000.
  auto shared = StoreTest::Id("aaaaaaaa-0000-4000-8000-000000000001");
  list[0].MessageData = data("first");
  list[0].MessageData.ID = shared;
  list[0].MessageData.Attachment = NewAttachment("a.bin");
  list[2].MessageData = data("second");
  // The duplicate sits at positions 0 and 2 with another record between them, so it has to be
  // found without the two being neighbours.
  list[2].MessageData.ID = shared;
  list[1].MessageData = data("unrelated");
  Error err;
  std::string log = StatementLogOf([&] { err = Database::CreateMessages(list); });
  EXPECT_TRUE(err.Is(Platform::Pg::kDatabaseError));
  EXPECT_THAT(err.message(), HasSubstr("(SQLSTATE 21000)"));
  EXPECT_THAT(err.message(), HasSubstr(shared.String()));
  EXPECT_THAT(log, HasSubstr("INSERT INTO \"message_data\""));
  EXPECT_EQ(Count("message_data"), 0);
  // The attachment of list[0] has to be written before the message data that refers to it, so zero
  // rows here means that the earlier insert was undone too.
  EXPECT_EQ(Count("attachments"), 0);
  EXPECT_EQ(Count("messages"), 0);
  // In-place changes stay.
  EXPECT_EQ(list[0].MessageDataID, shared);
  EXPECT_FALSE(list[1].MessageData.ID.IsNil());
  EXPECT_FALSE(list[1].CreatedAt.IsZero());

  // Carried message data without ids are distinct rows.
  std::vector<Models::Message> fresh{message("k1"), message("k2")};
  fresh[0].MessageData = data("one");
  fresh[1].MessageData = data("two");
  ASSERT_TRUE(Database::CreateMessages(fresh).ok());
  EXPECT_NE(fresh[0].MessageDataID, fresh[1].MessageDataID);
  // The failed list left nothing behind, so these two rows are exactly the ones just written.
  EXPECT_EQ(Count("message_data"), 2);
}

TEST_F(Messages, AMessageWithoutStoredMessageDataFailsTheWholeList) {
  Models::MessageData stored = data("stored");
  ASSERT_TRUE(Database::CreateMessageData(stored).ok());
  // One message is good in itself (k2), one brings its own data (k1) and one has neither (k3). The
  // last is enough to refuse the other two.
  std::vector<Models::Message> list{message("k1"), message("k2", stored.ID), message("k3")};
  list[0].MessageData = data("carried");
  list[0].MessageData.Attachment = NewAttachment("carried.bin");
  // list[2] names no message data at all: the all-zero id is written.
  Error err = Database::CreateMessages(list);
  EXPECT_TRUE(err.Is(Platform::Pg::kDatabaseError));
  EXPECT_THAT(err.message(), HasSubstr("fk_messages_message_data"));
  EXPECT_EQ(Count("messages"), 0);
  EXPECT_EQ(Count("message_data"), 1) << "the carried message data was rolled back";
  EXPECT_EQ(Count("attachments"), 0);

  // An empty list is reported as an error of its own, not treated as a write with nothing to do.
  std::vector<Models::Message> empty;
  EXPECT_TRUE(Database::CreateMessages(empty).Is(Database::kEmptyList));
}

TEST_F(Messages, CreateMessageStoresItsMessageDataFirst) {
  Models::Message m = message("k");
  m.MessageData = data("hello");
  m.ExpiryRaw = "2023-04-05T06:07:08Z";
  // 1680674828 is the same instant as the raw text above. Both forms are set here and compared
  // separately after reading back.
  m.Expiry = {Platform::Time(1680674828, 0), true};
  ASSERT_TRUE(Database::CreateMessage(m).ok());
  EXPECT_EQ(m.MessageDataID, m.MessageData.ID);
  EXPECT_FALSE(m.CreatedAt.IsZero());

  Models::Message orphan = message("k");
  EXPECT_THAT(Database::CreateMessage(orphan).message(), HasSubstr("fk_messages_message_data"));

  // The orphan used the same key, so a page of exactly one message also shows that it was not
  // stored.
  auto [page, err] = Database::GetMessagesByAssociationKey("k", 0);
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].ExpiryRaw, "2023-04-05T06:07:08Z");
  EXPECT_TRUE(page[0].Expiry.Valid);
  EXPECT_EQ(page[0].Expiry.Time, Platform::Time(1680674828, 0));
  EXPECT_EQ(page[0].MessageData.Data, "hello");
}

TEST_F(Messages, PagesComeNewestFirstWithMessageDataAndAttachments) {
  // 45 messages under "mine": the oldest 5 share one text message data, the
  // others each carry message data with an attachment. Others' messages are
  // not listed.
  Models::MessageData shared = data("shared");
  // The shared data must be stored before the list is written, because the messages only name its
  // id and do not carry it.
  ASSERT_TRUE(Database::CreateMessageData(shared).ok());
  std::vector<Models::Message> list;
  Platform::Time base(1700000000, 0);
  for (int i = 0; i < 45; ++i) {
    list.push_back(message("mine", shared.ID));
    // Creation times one second apart give the newest-first order a single possible result.
    list.back().CreatedAt = base.AddSeconds(i);
    // The raw expiry serves as a label here: it holds the index, so a message on a page can be
    // matched to its place in the list.
    list.back().ExpiryRaw = "m" + std::to_string(i);
    if (i >= 5) {
      // These messages already name the shared id. The data they carry takes precedence over it,
      // as the texts read back below show.
      list.back().MessageData = data("text " + std::to_string(i));
      list.back().MessageData.Attachment = NewAttachment("file" + std::to_string(i));
    }
  }
  list.push_back(message("theirs", shared.ID));
  ASSERT_TRUE(Database::CreateMessages(list).ok());

  // With 45 messages, page 0 holds 44 down to 25, page 1 holds 24 down to 5, and page 2 the last
  // five, 4 to 0. A negative page reads as page 0. Pages past the end are empty without an error,
  // even when the offset would overflow.
  struct Case {
    std::int64_t page;
    int first;  // index of the newest message of the page
    int count;
  } cases[] = {
      {0, 44, 20}, {-7, 44, 20}, {1, 24, 20}, {2, 4, 5}, {3, 0, 0}, {kMax / 20 + 1, 0, 0},
  };
  for (const auto& c : cases) {
    auto [page, err] = Database::GetMessagesByAssociationKey("mine", c.page);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(page.size(), static_cast<std::size_t>(c.count)) << "page " << c.page;
    for (int k = 0; k < c.count; ++k) {
      // Messages run from new to old within a page, so the index falls as k rises: on page 1, k =
      // 3 is message 21.
      int i = c.first - k;
      const auto& m = page[static_cast<std::size_t>(k)];
      EXPECT_EQ(m.ExpiryRaw, "m" + std::to_string(i));
      EXPECT_FALSE(m.Expiry.Valid);
      EXPECT_EQ(m.MessageData.ID, m.MessageDataID);
      if (i >= 5) {
        EXPECT_EQ(m.MessageData.Data, "text " + std::to_string(i));
        EXPECT_EQ(m.MessageData.Attachment.FilePath, "file" + std::to_string(i));
        EXPECT_EQ(m.MessageData.Attachment.ID, *m.MessageData.AttachmentID);
      } else {
        EXPECT_EQ(m.MessageData.Data, "shared");
        // Message data without an attachment must still appear on the page, with an empty
        // attachment record; a lookup that demanded an attachment would lose these five.
        EXPECT_TRUE(Platform::IsEmptyRecord(m.MessageData.Attachment));
      }
    }
  }
  auto [none, err] = Database::GetMessagesByAssociationKey("nobody's", 0);
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(none.empty());
}

}  // namespace
