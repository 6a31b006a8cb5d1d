// Posting message batches and paging through an association key's messages
// over HTTP, against a real server, database and attachment directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Models/Message.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Uuid.hpp"
#include "Platform/Warnings.hpp"
#include "Support/ApiTest.hpp"
#include "Support/TestServer.hpp"
#include "Support/Values.hpp"

namespace {

using TestSupport::FreshId;
using TestSupport::HttpResponse;
using TestSupport::Quoted;
using TestSupport::ReadFile;
using TestSupport::TestServer;

// Posts batches as one logged-in account and checks the outcome twice: through the paging route
// and directly in the database and the attachment directory. A test builds its JSON with
// textElement or attachmentElement, or by hand where the shape itself matters, sends it with post,
// and reads the result with page, scalar, count or fileCount. The server and the account are
// static and shared by the whole suite, so tests keep apart by drawing fresh ids and by comparing
// totals before and after instead of expecting fixed ones.
class MessagesApi : public TestSupport::ApiTest {
 protected:
  static void SetUpTestSuite() {
    // The base suite's setup has to run first, because the account is created on server_.
    ApiTest::SetUpTestSuite();
    account_ = server_->CreateAccount("messages-user");
  }
  static HttpResponse send(const std::string& method, const std::string& target,
                           const std::string& body = "") {
    return authed(account_.Token, method, target, body);
  }
  static HttpResponse post(const std::string& body) { return send("POST", "/message", body); }

  // The status of a POST /message whose handling may outlast the test
  // client's usual timeout: a batch of thousands of elements commits each
  // store operation on its own, and a loaded machine's disk makes that slow.
  static int postAndWait(const std::string& body) {
    // The timeout belongs to the client, so this uses a client of its own instead of going through
    // send; the full path and the session cookie therefore have to be spelled out here.
    TestSupport::HttpClient client(server_->Port());
    client.SetTimeout(std::chrono::minutes(10));
    return client
        .Send("POST", "/api/v1/auth/message", body,
              {TestSupport::SessionCookieHeader(account_.Token)})
        .Status;
  }

  static std::vector<Models::Message> page(const std::string& key, const std::string& query = "") {
    // The checks are EXPECTs because gtest's ASSERT macros cannot be used in a function that
    // returns a value. After a failure the caller still gets whatever was decoded, possibly
    // nothing, so callers that index the result assert its size first.
    auto reply = send("GET", "/messages/" + key + query);
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    std::vector<Models::Message> messages;
    EXPECT_TRUE(Platform::Json::DecodeWhole(reply.Body, messages)) << reply.Body;
    return messages;
  }

  static int count(const std::string& table, const std::string& condition = "true") {
    // The condition is pasted into the SQL as it stands, so text values must go through Quoted;
    // the default "true" counts the whole table.
    return std::stoi(scalar("SELECT count(*) FROM " + table + " WHERE " + condition));
  }
  // Every table a batch writes, so "nothing stored" can be checked at once.
  static std::string rowCounts() {
    // Gives one text in the order messages, message data, attachments, for instance "5/3/1". The
    // slashes keep counts such as 1 and 11 apart from 11 and 1.
    return scalar(
        "SELECT (SELECT count(*) FROM messages) || '/' || (SELECT count(*) FROM message_data) || "
        "'/' || (SELECT count(*) FROM attachments)");
  }
  static int fileCount() { return TestSupport::FileCount(server_->AttachmentsDir()); }

  // A text message data under `id` and one message per key, each naming it
  // (or `named` when given).
  static std::string textElement(const std::string& id, const std::vector<std::string>& keys,
                                 const std::string& expiry = "", const std::string& named = "") {
    std::string messages;
    for (const auto& key : keys) {
      if (!messages.empty()) messages += ",";
      // The symmetric key is derived from the association key, so that a test can tell whether
      // each copy kept its own: key "k1" gives "wrapped-for-k1". With `named` the messages point
      // at another id than the element's own, which serves to name a row that does not exist.
      // Without an expiry the member is still sent, as an empty text, which is stored as a null
      // expiry.
      messages += R"({"message_data_id": ")" + (named.empty() ? id : named) +
                  R"(", "association_key": ")" + key + R"(", "symmetric_key": "wrapped-for-)" +
                  key + R"(", "expiry": ")" + expiry + R"("})";
    }
    return R"({"message_data": {"id": ")" + id +
           R"(", "data": "enc-text", "sender_id": "enc-sender", "symmetric_key": "enc-key"},
               "message": [)" +
           messages + "]}";
  }

  // An attachment message data (empty "data") carrying `base64`.
  static std::string attachmentElement(const std::string& id, const std::string& key,
                                       const std::string& base64,
                                       const std::string& attachmentId = "") {
    // Without an attachment id the member is left out altogether rather than sent empty, so that
    // case tests a real absence.
    const std::string idPart = attachmentId.empty() ? "" : R"("id": ")" + attachmentId + R"(", )";
    return R"({"message_data": {"id": ")" + id +
           R"(", "data": "", "sender_id": "s", "symmetric_key": "k",
               "attachment": {)" +
           idPart + R"("mimetype": "image/png", "extension": "png", "data": ")" + base64 +
           R"("}},
             "message": [{"message_data_id": ")" +
           id + R"(", "association_key": ")" + key + R"(", "symmetric_key": "w"}]})";
  }

  static inline TestServer::Account account_;
};

// --- CreateMessage -------------------------------------------------------------

TEST_F(MessagesApi, OneElementFilesOneCopyPerMemberSharingTheMessageData) {
  const std::string data = FreshId();
  const std::string alice = FreshId();
  const std::string bob = FreshId();
  auto reply = post("[" + textElement(data, {alice, bob}, "2030-01-01T00:00:00Z") + "]");
  EXPECT_EQ(reply.Status, 204);
  EXPECT_EQ(reply.Body, "");
  // Two messages name this id, yet the contents are stored once; the copies differ in their keys,
  // not in the message data they link to.
  EXPECT_EQ(count("message_data", "id = " + Quoted(data)), 1);

  for (const auto& key : {alice, bob}) {
    SCOPED_TRACE(key);
    auto messages = page(key);
    ASSERT_EQ(messages.size(), 1u);
    const auto& m = messages[0];
    // The batch gave neither an id nor a creation time for its messages, so both values must have
    // been filled in by the server.
    EXPECT_FALSE(m.ID.IsNil());
    EXPECT_FALSE(m.CreatedAt.IsZero());
    EXPECT_EQ(m.AssociationKey, key);
    EXPECT_EQ(m.SymmetricKey, "wrapped-for-" + key);
    // The raw text comes back exactly as it was sent. The parsed time has a database column of its
    // own, which the expiry test reads directly.
    EXPECT_EQ(m.ExpiryRaw, "2030-01-01T00:00:00Z");
    EXPECT_EQ(m.MessageDataID.String(), data);
    EXPECT_EQ(m.MessageData.ID.String(), data);
    EXPECT_EQ(m.MessageData.Data, "enc-text");
    EXPECT_EQ(m.MessageData.SenderID, "enc-sender");
    EXPECT_EQ(m.MessageData.SymmetricKey, "enc-key");
    // Without an attachment the link stays unset, and the nested attachment is still there to read
    // but has an empty image link.
    EXPECT_FALSE(m.MessageData.AttachmentID);
    EXPECT_EQ(m.MessageData.Attachment.ImageLink, "");
  }
}

TEST_F(MessagesApi, ExpiryIsParsedExactlyAndAnInvalidTextLeavesItNull) {
  struct Case {
    const char* Text;
    const char* Stored;  // UTC with microseconds, or "null"
  };
  // Accepted is a full date and time ending in a capital Z, with an optional fraction after a
  // point or a comma. The hour may have one digit, but the minute may not, and a numeric offset is
  // refused even when it is +00:00. Fields out of range are not carried over into the next unit:
  // 24:00:00, second 60 and 29 February 2023 all give null, while 29 February 2024 falls in a leap
  // year and is kept.
  const Case cases[] = {
      {"2023-04-05T06:07:08Z", "2023-04-05 06:07:08.000000"},
      {"2023-04-05T06:07:08.123Z", "2023-04-05 06:07:08.123000"},
      {"2023-04-05T06:07:08,5Z", "2023-04-05 06:07:08.500000"},
      // Digits beyond the ninth are ignored.
      {"2023-04-05T06:07:08.123456000999Z", "2023-04-05 06:07:08.123456"},
      {"2023-04-05T6:07:08Z", "2023-04-05 06:07:08.000000"},
      {"2024-02-29T23:59:59Z", "2024-02-29 23:59:59.000000"},
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00.000000"},
      {"2023-04-05T06:07:08+01:00", "null"},
      {"2023-04-05T06:07:08+00:00", "null"},
      {"2023-04-05T06:07Z", "null"},
      {"2023-13-05T06:07:08Z", "null"},
      {"2023-00-05T06:07:08Z", "null"},
      {"2023-02-30T06:07:08Z", "null"},
      {"2023-02-29T06:07:08Z", "null"},
      {"2023-04-00T06:07:08Z", "null"},
      {"2023-04-05T24:00:00Z", "null"},
      {"2023-04-05T06:60:08Z", "null"},
      {"2023-04-05T06:07:60Z", "null"},
      {"2023-04-05T006:07:08Z", "null"},
      {"2023-04-05T06:7:08Z", "null"},
      {"2023-04-05T06:07:08.Z", "null"},
      {"2023-04-05T06:07:08", "null"},
      {"2023-04-05T06:07:08Z ", "null"},
      {"2023-04-05T06:07:08ZZ", "null"},
      {"2023-04-05 06:07:08Z", "null"},
      {"2023-04-05t06:07:08z", "null"},
      {"23-04-05T06:07:08Z", "null"},
      {"+2023-04-05T06:07:08Z", "null"},
      {"", "null"},
      {"tomorrow", "null"},
  };
  // One element with one message per case, each under its own key.
  const std::string data = FreshId();
  std::string messages;
  std::vector<std::string> keys;
  for (const auto& c : cases) {
    // keys[i] belongs to cases[i]; the loop at the end relies on this order to find the row of
    // each case.
    keys.push_back(FreshId());
    if (!messages.empty()) messages += ",";
    messages += R"({"message_data_id": ")" + data + R"(", "association_key": ")" + keys.back() +
                R"(", "expiry": ")" + c.Text + R"("})";
  }
  // All cases travel in one post, so the 204 is part of the check: an expiry that cannot be parsed
  // must not fail its message, nor the messages around it.
  auto reply = post(R"([{"message_data": {"id": ")" + data + R"(", "data": "d"}, "message": [)" +
                    messages + "]}]");
  ASSERT_EQ(reply.Status, 204) << reply.Body;

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Text);
    // Joining a null with || would make the whole result null and lose the raw text, hence the
    // coalesce. Formatting in UTC keeps the outcome independent of the session's time zone. The
    // case with the comma reads "2023-04-05 06:07:08.500000|2023-04-05T06:07:08,5Z".
    EXPECT_EQ(scalar("SELECT coalesce(to_char(expiry AT TIME ZONE 'UTC', "
                     "'YYYY-MM-DD HH24:MI:SS.US'), 'null') || '|' || expiry_raw FROM messages "
                     "WHERE association_key = " +
                     Quoted(keys[i])),
              std::string(cases[i].Stored) + "|" + cases[i].Text);
  }
}

TEST_F(MessagesApi, AttachmentMessagesStoreTheDecodedBytesUnderAFreshRecord) {
  // An attachment row that exists already: an "id" naming it must neither
  // change it nor steal the new file.
  const std::string existing = FreshId();
  server_->Db().Exec("INSERT INTO attachments (id, file_path, mimetype, extension) VALUES (" +
                     Quoted(existing) + ", 'someone-elses-file', 'text/plain', 'txt')");

  struct Case {
    std::string Bytes;
    std::string AttachmentId;
  };
  // The first text is given with its length because it contains a NUL, at which a plain literal
  // would be cut off. The 18 bytes are the 17 written ones and the literal's own terminating NUL,
  // so the stored file must end in a zero byte too.
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\xff binary", 18), ""},
      {"", ""},  // an empty file, still with its record
      {"named by the client", existing},
      {"fresh client id", FreshId()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bytes);
    const std::string key = FreshId();
    const std::size_t files = fileCount();
    // What gets inserted below is the JSON escape text for CR and LF, since a raw line break is
    // not allowed inside a JSON string; the decoder behind the parser then sees the real
    // characters. The size check leaves out the empty file, whose encoding is empty too: inserting
    // at position 4 of it would throw.
    std::string base64 = Platform::Base64::Encode(c.Bytes);
    // Line breaks inside the text are skipped.
    if (base64.size() > 4) base64.insert(4, "\\r\\n");
    auto reply = post("[" + attachmentElement(FreshId(), key, base64, c.AttachmentId) + "]");
    ASSERT_EQ(reply.Status, 204) << reply.Body;
    EXPECT_EQ(fileCount(), files + 1);

    auto messages = page(key);
    ASSERT_EQ(messages.size(), 1u);
    const auto& data = messages[0].MessageData;
    ASSERT_TRUE(data.AttachmentID);
    // The sent id is replaced even when it names no existing row, as in the last case. Where no id
    // was sent, this compares with an empty text and holds for any id.
    EXPECT_NE(data.AttachmentID->String(), c.AttachmentId);
    EXPECT_EQ(data.Attachment.ID, *data.AttachmentID);
    EXPECT_EQ(data.Attachment.Mimetype, "image/png");
    EXPECT_EQ(data.Attachment.Extension, "png");
    // The reply carries no file contents. The image link holds the bare name of the stored file,
    // which is then looked up in the attachment directory to compare the bytes.
    EXPECT_EQ(data.Attachment.Data, "");
    const std::string name = data.Attachment.ImageLink;
    EXPECT_EQ(name.size(), 32u);
    EXPECT_EQ(ReadFile(server_->AttachmentsDir() + "/" + name), c.Bytes);
  }
  // The two columns joined without a separator give "someone-elses-file" followed by "text/plain".
  // Had the post with this id updated the row, "image/png" would show up here.
  EXPECT_EQ(scalar("SELECT file_path || mimetype FROM attachments WHERE id = " + Quoted(existing)),
            "someone-elses-filetext/plain");
}

TEST_F(MessagesApi, ATextMessageWritesNoFile) {
  const std::string data = FreshId();
  const std::string key = FreshId();
  const std::size_t files = fileCount();
  // The attachment's data is not valid base64, and the post must succeed all the same: with a
  // non-empty "data" in the message data the attachment's bytes are not decoded. The same kind of
  // text in an element with empty "data" fails the batch, as the test of failing elements shows.
  auto reply = post(R"([{"message_data": {"id": ")" + data + R"(", "data": "text",
      "attachment": {"data": "not base64 at all"}},
      "message": [{"message_data_id": ")" +
                    data + R"(", "association_key": ")" + key + R"("}]}])");
  EXPECT_EQ(reply.Status, 204) << reply.Body;
  EXPECT_EQ(fileCount(), files);
  EXPECT_EQ(page(key).size(), 1u);
}

// An attachment given with nothing but an id is still an attachment: it gets
// a row of its own under a fresh id, never a link to the row the id names.
TEST_F(MessagesApi, AnAttachmentGivenOnlyAnIdGetsAFreshRow) {
  const std::string existing = FreshId();
  server_->Db().Exec("INSERT INTO attachments (id, file_path, mimetype, extension) VALUES (" +
                     Quoted(existing) + ", 'someone-elses-file', 'text/plain', 'txt')");
  const std::string data = FreshId();
  const std::string carried = FreshId();
  const std::string key = FreshId();
  const int attachments = std::stoi(scalar("SELECT count(*) FROM attachments"));
  // Message data can arrive in two ways, as the element's own and carried inside a message, and
  // this one post tries both. Each names the existing attachment, so the table must grow by
  // exactly two rows.
  auto reply = post(R"([{"message_data": {"id": ")" + data + R"(", "data": "text",
      "attachment": {"id": ")" +
                    existing + R"("}},
      "message": [{"message_data_id": ")" +
                    data + R"(", "association_key": ")" + key + R"("},
                  {"association_key": ")" +
                    key + R"(", "message_data": {"id": ")" + carried +
                    R"(", "attachment": {"id": ")" + existing + R"("}}}]}])");
  ASSERT_EQ(reply.Status, 204) << reply.Body;
  EXPECT_EQ(std::stoi(scalar("SELECT count(*) FROM attachments")), attachments + 2);
  for (const std::string& id : {data, carried}) {
    const std::string link =
        scalar("SELECT attachment_id FROM message_data WHERE id = " + Quoted(id));
    // A non-empty link shows that an attachment was recorded at all; the second check shows that
    // it is not the row whose id the client sent.
    EXPECT_NE(link, "");
    EXPECT_NE(link, existing);
  }
  EXPECT_EQ(scalar("SELECT file_path || mimetype FROM attachments WHERE id = " + Quoted(existing)),
            "someone-elses-filetext/plain");
}

TEST_F(MessagesApi, AFailingElementKeepsTheEarlierOnesAndStopsTheBatch) {
  struct Case {
    const char* Name;
    std::string Third;     // the failing element
    bool ThirdDataStored;  // its message data stays stored
  };
  const std::string third = FreshId();
  // The flag tells at which step a case fails. Bad base64 is noticed before the message data is
  // stored, so nothing of the element remains. The other cases fail over their messages, when the
  // message data is already stored, and it is not taken back. "QUJDRA" has six characters, so it
  // lacks the two "=" that would fill its last group of four.
  const Case cases[] = {
      {"invalid base64", attachmentElement(third, FreshId(), "@@@@"), false},
      {"base64 without padding", attachmentElement(third, FreshId(), "QUJDRA"), false},
      {"empty message list",
       R"({"message_data": {"id": ")" + third + R"(", "data": "d"}, "message": []})", true},
      {"no message list", R"({"message_data": {"id": ")" + third + R"(", "data": "d"}})", true},
      {"message data id naming no row", textElement(third, {FreshId()}, "", FreshId()), true},
      // The whole list is refused with its one message lacking message data.
      {"message without message data",
       R"({"message_data": {"id": ")" + third + R"(", "data": "d"}, "message": [
           {"message_data_id": ")" +
           third + R"(", "association_key": "k"},
           {"association_key": "k"}]})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The table is built once, so all cases share the third id. The row left by the case before
    // has to go, or the count below would find it instead of this case's own.
    server_->Db().Exec("DELETE FROM message_data WHERE id = " + Quoted(third));
    const std::string first = FreshId();
    const std::string second = FreshId();
    const std::string fourth = FreshId();
    const std::string key = FreshId();
    const std::string body = "[" + textElement(first, {key}) + "," + textElement(second, {key}) +
                             "," + c.Third + "," + textElement(fourth, {key}) + "]";
    expectError(post(body), 500, "Error");

    // The first, second and fourth elements file one message each under the same key. Two messages
    // mean that the batch stopped at the third element; three would mean that it went on.
    EXPECT_EQ(page(key).size(), 2u);
    EXPECT_EQ(count("message_data", "id IN (" + Quoted(first) + "," + Quoted(second) + ")"), 2);
    EXPECT_EQ(count("message_data", "id = " + Quoted(third)), c.ThirdDataStored ? 1 : 0);
    EXPECT_EQ(count("message_data", "id = " + Quoted(fourth)), 0);
  }
}

TEST_F(MessagesApi, BodiesThatAreNoListOfElementsStoreNothing) {
  const std::string id = FreshId();
  const std::string element = textElement(id, {FreshId()});
  struct Case {
    std::string Body;
    int Status;
  };
  // The body is decoded completely before anything is stored. A good element followed by 5, or by
  // a missing "]", therefore leaves no row, unlike the failures in the test above, which arise
  // while storing. Several cases have an empty message list, which alone would fail too but would
  // leave its message data behind; the unchanged counts show that the decoder refused them first.
  const Case cases[] = {
      {"[]", 204},
      {"null", 204},
      {"  [] trailing text is not read", 204},
      {"", 500},
      {"   ", 500},
      {element, 500},  // an object where a list is expected
      {"[[" + element + "]]", 500},
      {"[5]", 500},
      {"[" + element + ", 5]", 500},
      {"[" + element, 500},
      {R"([{"message_data": [], "message": []}])", 500},
      {R"([{"message_data": {}, "message": {}}])", 500},
      {R"([{"message_data": {"id": "not-a-uuid", "data": "d"}, "message": []}])", 500},
      {R"([{"message_data": {"data": "d", "attachment_id": "x"}, "message": []}])", 500},
      {R"([{"message_data": {"data": "d"}, "message": [{"id": ""}]}])", 500},
      {R"([{"message_data": {"data": "d"}, "message": [{"message_data_id": "0"}]}])", 500},
      {R"([{"message_data": {"data": "d"}, "message": [{"expiry": 5}]}])", 500},
      {R"([{"message_data": {"data": "d"}, "message": [{"created_at": "yesterday"}]}])", 500},
      // Year 10000 in UTC: no reply could write it back.
      {R"([{"message_data": {"data": "d"}, "message": [{"created_at": "9999-12-31T23:59:59-05:00"}]}])",
       500},
  };
  // Taken once, before the loop: no case may store anything, so the same counts must hold after
  // each of them.
  const std::string before = rowCounts();
  const std::size_t files = fileCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    auto reply = post(c.Body);
    if (c.Status == 204) {
      EXPECT_EQ(reply.Status, 204);
    } else {
      expectError(reply, c.Status, "Error");
    }
    EXPECT_EQ(rowCounts(), before);
  }
  EXPECT_EQ(fileCount(), files);
}

// A message may carry its own message data, stored along with it; a stored
// message data is never overwritten through a message.
TEST_F(MessagesApi, CarriedMessageDataIsInsertedButNeverOverwritesAStoredOne) {
  const std::string stored = FreshId();
  const std::string carried = FreshId();
  const std::string key = FreshId();
  server_->Db().Exec("INSERT INTO message_data (id, data, sender_id, symmetric_key) VALUES (" +
                     Quoted(stored) + ", 'original', 's', 'k')");
  // Neither message gives a message_data_id; its link comes from the id of the message data it
  // carries. Where that id is stored already, the carried text is dropped, but the message is
  // still filed and linked to the row as it stands.
  auto reply = post(R"([{"message_data": {"data": "element"}, "message": [
      {"association_key": ")" +
                    key + R"(", "message_data": {"id": ")" + stored +
                    R"(", "data": "overwritten?"}},
      {"association_key": ")" +
                    key + R"(", "message_data": {"id": ")" + carried +
                    R"(", "data": "carried", "sender_id": "cs"}}]}])");
  ASSERT_EQ(reply.Status, 204) << reply.Body;
  EXPECT_EQ(scalar("SELECT data FROM message_data WHERE id = " + Quoted(stored)), "original");
  EXPECT_EQ(scalar("SELECT data || sender_id FROM message_data WHERE id = " + Quoted(carried)),
            "carriedcs");
  // A set, because the order of the two messages does not matter here. Finding "original" in it
  // proves that the first message was linked to the stored row and not just skipped.
  std::set<std::string> data;
  for (const auto& m : page(key)) data.insert(m.MessageData.Data);
  EXPECT_EQ(data, (std::set<std::string>{"original", "carried"}));
}

// A client whose post failed during a failover cannot know whether it was
// stored, and may send it again with the same ids: what that gets. The
// message data stays as first stored; messages with ids of their own are
// refused (500) rather than stored twice; messages without get another
// copy under every key.
TEST_F(MessagesApi, APostSentAgainWithTheSameIds) {
  struct Case {
    const char* Name;
    bool MessageIds;
    int Again;            // the second post's status
    int MessagesPerKey;   // after both
  };
  for (const Case& c : {Case{"messages with ids", true, 500, 1},
                        Case{"messages without ids", false, 204, 2}}) {
    SCOPED_TRACE(c.Name);
    const std::string data = FreshId(), key = FreshId(), message = FreshId();
    // The two posts differ in nothing but this text, so the stored text tells which of them wrote
    // the row, even when both were answered with 204.
    auto body = [&](const std::string& text) {
      return R"([{"message_data": {"id": ")" + data + R"(", "data": ")" + text +
             R"(", "sender_id": "s", "symmetric_key": "k"}, "message": [{)" +
             (c.MessageIds ? R"("id": ")" + message + R"(", )" : std::string()) +
             R"("message_data_id": ")" + data + R"(", "association_key": ")" + key +
             R"(", "symmetric_key": "w"}]}])";
    };
    ASSERT_EQ(post(body("first")).Status, 204);
    EXPECT_EQ(post(body("second")).Status, c.Again);
    // This must hold in both cases: the accepted second post adds a message but leaves the stored
    // text alone.
    EXPECT_EQ(scalar("SELECT data FROM message_data WHERE id = " + Quoted(data)), "first");
    EXPECT_EQ(count("messages", "association_key = " + Quoted(key)), c.MessagesPerKey);
  }
}

// The largest batch the body limit lets through: every element stored.
TEST_F(MessagesApi, TenThousandElementsInOneBatch) {
  const std::string shared = FreshId();
  server_->Db().Exec("INSERT INTO message_data (id, data, sender_id, symmetric_key) VALUES (" +
                     Quoted(shared) + ", 'shared', 's', 'k')");
  // Compact elements, so that 10,000 fit in the test server's 1 MiB.
  std::string hex = shared;
  // The id is sent as 32 hex digits without hyphens and must still be read as the same id, which
  // the count by message_data_id confirms below.
  std::erase(hex, '-');
  // One element takes 96 bytes, so 10,000 of them with 9,999 commas and two brackets make 970,001
  // bytes, below the 1,048,576 checked further down. Adding a member to the element can push the
  // body over that limit.
  const std::string element =
      R"({"message_data":{"data":"d"},"message":[{"message_data_id":")" + hex + R"("}]})";
  std::string body = "[";
  for (int i = 0; i < 10000; ++i) body += (i ? "," : "") + element;
  body += "]";
  ASSERT_LT(body.size(), 1u << 20);

  // The elements' message data have no id, so each one gets a row of its own, while all the
  // messages point at the shared row. Both tables must therefore gain 10,000 rows.
  const int dataBefore = count("message_data");
  ASSERT_EQ(postAndWait(body), 204);
  EXPECT_EQ(count("messages", "message_data_id = " + Quoted(shared)), 10000);
  EXPECT_EQ(count("message_data"), dataBefore + 10000);
}

// --- Messages --------------------------------------------------------------------

TEST_F(MessagesApi, PagesAreTwentyNewestFirst) {
  // The rows are inserted directly because the order of the pages depends on created_at, which is
  // set here to a known second for each row. The symmetric key, "m0" to "m44", carries the row's
  // position into the reply.
  const std::string key = FreshId();
  const std::string other = FreshId();
  const std::string data = FreshId();
  // 45 messages one second apart, m44 the newest, all expired long ago;
  // another key's newer messages must not show.
  server_->Db().Exec(
      "INSERT INTO message_data (id, data, sender_id, symmetric_key) VALUES (" + Quoted(data) +
      ", 'd', 's', 'k');"
      "INSERT INTO messages (id, message_data_id, symmetric_key, association_key, expiry_raw, "
      "expiry, created_at) SELECT gen_random_uuid(), " +
      Quoted(data) + ", 'm' || i, " + Quoted(key) +
      ", '2000-01-01T00:00:00Z', timestamptz '2000-01-01 00:00:00+00', "
      "timestamptz '2024-01-01 00:00:00+00' + i * interval '1 second' "
      "FROM generate_series(0, 44) AS i;"
      "INSERT INTO messages (id, message_data_id, symmetric_key, association_key, created_at) "
      "SELECT gen_random_uuid(), " +
      Quoted(data) + ", 'x', " + Quoted(other) + ", now() FROM generate_series(1, 3)");

  struct Case {
    const char* Query;
    int Page;
  };
  // Pages count from zero, and a negative or unreadable number gives page 0 rather than an error.
  // "%2B1" arrives as "+1" and is read as 1, and of a repeated field the first one counts. With 45
  // messages page 2 holds the last five, so 3 in this table stands for an empty page.
  const Case cases[] = {
      {"", 0},
      {"?page=0", 0},
      {"?page=-1", 0},
      {"?page=abc", 0},
      {"?page=", 0},
      {"?page=1", 1},
      {"?page=%2B1", 1},
      {"?page=+1", 0},  // "+" is a space in a query
      {"?page=1&page=2", 1},
      {"?page=2", 2},
      {"?page=3", 3},
      {"?page=9223372036854775807", 3},  // 20 x page overflows: empty
      {"?page=-9223372036854775808", 0},
      {"?page=9223372036854775808", 0},  // beyond 64 bits: unreadable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Query);
    // Page 0 expects m44 down to m25, page 1 m24 down to m5 and page 2 m4 down to m0. For page 3
    // the loop would start at 44 - 60 = -16, so nothing is expected.
    std::vector<std::string> expected;
    QUORVEL_FALSE_RESTRICT_BEGIN
    for (int i = 44 - 20 * c.Page; i >= 0 && i > 44 - 20 * (c.Page + 1); --i)
      expected.push_back("m" + std::to_string(i));
    QUORVEL_FALSE_RESTRICT_END
    std::vector<std::string> got;
    for (const auto& m : page(key, c.Query)) {
      got.push_back(m.SymmetricKey);
      EXPECT_EQ(m.AssociationKey, key);
      EXPECT_EQ(m.MessageData.ID.String(), data);
    }
    // Comparing whole lists checks the order and the page's length along with its members.
    EXPECT_EQ(got, expected);
  }
}

TEST_F(MessagesApi, AKeyWithoutMessagesIsAnEmptyList) {
  // The key is matched as plain text, so one that is no UUID, or one with an encoded space, is
  // simply not found instead of being refused.
  for (const std::string& key : {FreshId(), std::string("not-a-uuid"), std::string("%20x")}) {
    SCOPED_TRACE(key);
    auto reply = send("GET", "/messages/" + key);
    EXPECT_EQ(reply.Status, 200);
    // Compared as text, because an empty result has to be written as a JSON list and not as null.
    EXPECT_EQ(reply.Body, "[]");
  }
}

}  // namespace
