// The conversation handlers over HTTP against a real server, database and
// attachment directory: listing entries, fetching details, creating and
// updating conversations, their picture and their default expiry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Models/Conversation.hpp"
#include "Models/UserConversation.hpp"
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
using TestSupport::TestServer;

// Returns an upper-case copy of the text. The cast to unsigned char is needed because std::toupper
// is undefined for negative values, which a plain char can hold.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Works on its own copy, so the caller's id keeps its hyphens. A 36-character UUID comes back as
// its 32 hex digits.
std::string withoutHyphens(std::string text) {
  std::erase(text, '-');
  return text;
}

// The tests share server_, its database and account_, and this class adds no clean-up of its own.
// Tests therefore work on fresh ids and names, or compare a state taken before with one taken
// after, and do not rely on empty tables.
class Conversations : public TestSupport::ApiTest {
 protected:
  // GoogleTest calls only this static function, which hides the one in the base, so the base
  // set-up has to be called by hand. It comes first because the account is created through
  // server_.
  static void SetUpTestSuite() {
    ApiTest::SetUpTestSuite();
    account_ = server_->CreateAccount("conversations-user");
  }
  // Hides the base function of the same name so that tests here need not pass the account name.
  // Use it where a test needs an owner whose entries no other test has touched.
  static TestServer::Account newAccount() { return ApiTest::newAccount("conversations-user"); }

  // Sends one request with the token of an account. The default argument is evaluated at each
  // call, so it picks up the account_ that SetUpTestSuite stored, not the empty one from static
  // initialisation.
  static HttpResponse send(const std::string& method, const std::string& target,
                           const std::string& body = "", const TestServer::Account& as = account_) {
    return authed(as.Token, method, target, body);
  }

  // The table and the condition are pasted into the SQL as they are, so text values inside the
  // condition have to go through Quoted first. The default condition "true" counts the whole
  // table.
  static int count(const std::string& table, const std::string& condition = "true") {
    return std::stoi(scalar("SELECT count(*) FROM " + table + " WHERE " + condition));
  }
  // One text of every row of the tables these handlers write, so a test can
  // tell that nothing at all changed.
  static std::string snapshot() {
    // Each aggregate is ordered by id because PostgreSQL promises no row order without it, and an
    // unchanged database must give the same text twice. concat_ws leaves out NULL columns: a
    // detail without a picture contributes "id,name,two_user,expiry". A table that these handlers
    // start to write has to be added here, or the "nothing changed" checks will not notice it.
    return scalar(
        "SELECT concat_ws('|', "
        "(SELECT string_agg(concat_ws(',', id, name, two_user, attachment_id, "
        "message_expiry_default), ';' ORDER BY id) FROM conversation_details), "
        "(SELECT string_agg(concat_ws(',', id, conversation_detail_id, user_id, username, admin, "
        "association_key, public_key), ';' ORDER BY id) FROM conversation_detail_users), "
        "(SELECT string_agg(concat_ws(',', id, user_id, conversation_detail_id, admin, "
        "symmetric_key, created_at), ';' ORDER BY id) FROM user_conversations), "
        "(SELECT string_agg(concat_ws(',', id, file_path, mimetype, extension), ';' ORDER BY id) "
        "FROM attachments), "
        "(SELECT string_agg(concat_ws(',', id, username, password), ';' ORDER BY id) FROM users))");
  }

  // A conversation inserted directly, with one member; returns its id.
  static std::string insertDetail(const std::string& name, const std::string& picture = "",
                                  const std::string& expiry = "no_expiry") {
    // The id is drawn here and not by the database, because the INSERT statements below and the
    // caller all need it.
    const std::string id = FreshId();
    std::string attachment = "NULL";
    // Without a picture the variable keeps the bare SQL keyword NULL. With one it holds an id that
    // is already quoted, so both can be pasted into the detail's INSERT unchanged. Only the
    // attachment row is made; a test that needs the file on disk has to write it itself.
    if (!picture.empty()) {
      attachment = Quoted(FreshId());
      server_->Db().Exec("INSERT INTO attachments (id, file_path, mimetype, extension) VALUES (" +
                         attachment + ", " + Quoted(picture) + ", 'image/png', 'png')");
    }
    // Both rows go in through one Exec call. The member's username is built from the
    // conversation's name, for example "enc-plain-member", which lets a test work out the expected
    // member from the detail alone. The name is placed inside a quoted literal there, so it must
    // not contain a single quote.
    server_->Db().Exec(
        "INSERT INTO conversation_details (id, name, two_user, attachment_id, "
        "message_expiry_default) VALUES (" +
        Quoted(id) + ", " + Quoted(name) + ", 'enc-two', " + attachment + ", " + Quoted(expiry) +
        ");" +
        "INSERT INTO conversation_detail_users (id, conversation_detail_id, user_id, username, "
        "admin, association_key, public_key) VALUES (gen_random_uuid(), " +
        Quoted(id) + ", 'enc-uid', 'enc-" + name + "-member', 'enc-admin', 'enc-key', 'pub')");
    return id;
  }

  // Builds the JSON of one member. An empty id leaves the "id" key out altogether instead of
  // sending an empty text. The association key follows from the username, so "m1" gives
  // "enc-assoc-m1" and queries can check that the two stayed together. Anything passed as extra
  // must start with its own comma.
  static std::string member(const std::string& id, const std::string& username,
                            const std::string& extra = "") {
    const std::string idPart = id.empty() ? "" : R"("id": ")" + id + R"(", )";
    return "{" + idPart + R"("user_id": "enc-uid", "username": ")" + username +
           R"(", "admin": "enc-admin", "association_key": "enc-assoc-)" + username +
           R"(", "public_key": "pub")" + extra + "}";
  }
  // Builds the JSON of one user's conversation entry, with the same rules for id and extra as
  // member(). The owner has to be the id of an existing user for the entry to be stored.
  // "conversation_detail_id" is a fixed text and not the id of a conversation.
  static std::string entry(const std::string& id, const std::string& owner,
                           const std::string& admin, const std::string& extra = "") {
    const std::string idPart = id.empty() ? "" : R"("id": ")" + id + R"(", )";
    return "{" + idPart + R"("user_id": ")" + owner +
           R"(", "conversation_detail_id": "enc-detail", "admin": ")" + admin +
           R"(", "symmetric_key": "enc-sym")" + extra + "}";
  }

  // Fetches details over HTTP, so it checks what a client sees and not just what is stored. The
  // ids go into the URL as given, separated by commas. It uses EXPECT because the ASSERT macros
  // cannot be used in a function that returns a value; after a failure the list may be empty or
  // incomplete, so callers assert its size before indexing.
  static std::vector<Models::ConversationDetail> details(const std::string& ids) {
    auto reply = send("GET", "/conversation_details?conversation_detail_ids=" + ids);
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    std::vector<Models::ConversationDetail> out;
    EXPECT_TRUE(Platform::Json::DecodeWhole(reply.Body, out)) << reply.Body;
    return out;
  }

  // Set once per suite and the default sender of send(). Its entries pile up over the tests, so a
  // test that counts them has to narrow the condition.
  static inline TestServer::Account account_;
};

// --- ConversationList ----------------------------------------------------------

TEST_F(Conversations, ListPagesTheSessionUsersEntriesNewestFirst) {
  // New accounts are needed here because the expected pages list every entry the owner has;
  // entries left under account_ by other tests would shift them.
  const auto owner = newAccount();
  const auto other = newAccount();
  // 45 entries one second apart, c44 the newest; the other user's entries
  // are newer still and must never show.
  for (const auto& [user, prefix, start] :
       {std::tuple{owner.Id, "c", "2024-01-01"}, std::tuple{other.Id, "x", "2025-01-01"}})
    server_->Db().Exec(
        "INSERT INTO user_conversations (id, user_id, conversation_detail_id, admin, "
        "symmetric_key, created_at) SELECT gen_random_uuid(), " +
        Quoted(user) + ", '" + prefix + "' || i, 'a', 'k', timestamptz '" + start +
        " 00:00:00+00' + i * interval '1 second' FROM generate_series(0, 44) AS i");

  // Page is the page the server is expected to serve for the query, which differs from the number
  // in the query when that is unreadable or negative.
  struct Case {
    const char* Query;
    int Page;
  };
  // Unreadable, empty and negative values fall back to page 0, and of two values the first counts.
  // "%2B1" is an encoded "+1"; a bare plus sign in a query would stand for a space. Page 3 is the
  // first one past the end and stands for every page with nothing on it.
  const Case cases[] = {
      {"", 0},
      {"?page=abc", 0},
      {"?page=-3", 0},
      {"?page=", 0},
      {"?page=1", 1},
      {"?page=%2B1", 1},
      {"?page=1&page=0", 1},
      {"?page=2", 2},
      {"?page=3", 3},
      {"?page=9223372036854775807", 3},  // 20 x page overflows: empty
      {"?page=-9223372036854775808", 0},
      {"?page=99999999999999999999", 0},  // beyond 64 bits: unreadable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Query);
    auto reply = send("GET", std::string("/conversations") + c.Query, "", owner);
    ASSERT_EQ(reply.Status, 200);
    std::vector<Models::UserConversation> entries;
    ASSERT_TRUE(Platform::Json::DecodeWhole(reply.Body, entries)) << reply.Body;
    std::vector<std::string> expected;
    // Works out the expected page from 45 entries at 20 per page, counting down from c44. Page 0
    // is c44 to c25, page 1 is c24 to c5, and page 2 is the short rest, c4 to c0. Page 3 would
    // start at 44 - 60 = -16, so the loop adds nothing.
    QUORVEL_FALSE_RESTRICT_BEGIN
    for (int i = 44 - 20 * c.Page; i >= 0 && i > 44 - 20 * (c.Page + 1); --i)
      expected.push_back("c" + std::to_string(i));
    QUORVEL_FALSE_RESTRICT_END
    std::vector<std::string> got;
    for (const auto& e : entries) {
      got.push_back(e.ConversationDetailID);
      EXPECT_EQ(e.UserID.String(), owner.Id);
    }
    // Comparing the whole lists checks the order and the page length along with the contents.
    EXPECT_EQ(got, expected);
    // The raw text is checked as well, because a client has to get an empty array and not null.
    if (expected.empty()) {
      EXPECT_EQ(reply.Body, "[]");
    }
  }

  // A user without any entry gets the same empty array with status 200, not an error.
  auto none = send("GET", "/conversations", "", newAccount());
  EXPECT_EQ(none.Status, 200);
  EXPECT_EQ(none.Body, "[]");
}

// --- ConversationDetailsList ---------------------------------------------------

TEST_F(Conversations, DetailsCarryMembersExpiryAndImageLink) {
  // One conversation without a picture and one with a picture and a non-default expiry, so both
  // branches of the loop below are reached.
  const std::string plain = insertDetail("plain");
  const std::string pictured = insertDetail("pictured", "the-picture-file", "one_day");

  // Unknown ids are absent, a repeated id counts once.
  auto found = details(plain + "," + FreshId() + "," + pictured + "," + plain);
  // Four ids were sent: two known ones, one unknown and one repeat, which leaves two details.
  ASSERT_EQ(found.size(), 2u);
  // The reply's order is not part of the check, so each detail is recognised by its id.
  for (const auto& d : found) {
    SCOPED_TRACE(d.Name);
    // Users has to be present before it is dereferenced, so this is an ASSERT: going on after a
    // failure would read a value that is not there.
    ASSERT_TRUE(d.Users);
    ASSERT_EQ(d.Users->size(), 1u);
    EXPECT_EQ((*d.Users)[0].Username, "enc-" + d.Name + "-member");
    EXPECT_EQ((*d.Users)[0].ConversationDetailID, d.ID);
    EXPECT_EQ(d.TwoUser, "enc-two");
    if (d.ID.String() == plain) {
      EXPECT_EQ(d.MessageExpiry, "no_expiry");
      EXPECT_FALSE(d.AttachmentID);
      // Without an attachment the link is an empty text, while AttachmentID itself is absent.
      EXPECT_EQ(d.Attachment.ImageLink, "");
    } else {
      EXPECT_EQ(d.ID.String(), pictured);
      EXPECT_EQ(d.MessageExpiry, "one_day");
      ASSERT_TRUE(d.AttachmentID);
      EXPECT_EQ(d.Attachment.ID, *d.AttachmentID);
      // The link is the attachment's stored file_path, passed on unchanged.
      EXPECT_EQ(d.Attachment.ImageLink, "the-picture-file");
    }
  }
  // Asking only for an unknown id is no error: details() itself expects status 200, and the list
  // is empty.
  EXPECT_EQ(details(FreshId()).size(), 0u);
  // Upper case and the 32-digit form are UUIDs to the database as well.
  EXPECT_EQ(details(upper(withoutHyphens(pictured))).size(), 1u);
}

// Two kinds of failure are told apart. If the parameter is not there under its exact name the
// answer is 502 "Invalid Data"; if it is there but its value is not a clean list of UUIDs the
// answer is 500 "Error". One bad piece fails the whole request, even next to valid ids.
TEST_F(Conversations, DetailsOfAMissingOrUnreadableParameterFail) {
  const std::string valid = insertDetail("valid");
  struct Case {
    std::string Query;
    int Status;
    const char* Message;
  };
  // The parameter's name is matched with its letter case, so the capitalised spelling counts as
  // missing. A trailing or doubled comma yields an empty piece, which is not skipped. The last
  // query splits into 70001 pieces, above the 65535 parameters that PostgreSQL accepts in one
  // statement.
  const Case cases[] = {
      {"", 502, "Invalid Data"},
      {"?other=" + valid, 502, "Invalid Data"},
      {"?conversation_detail_ids=" + valid + ";x", 502, "Invalid Data"},  // the pair is dropped
      {"?Conversation_Detail_Ids=" + valid, 502, "Invalid Data"},
      {"?conversation_detail_ids=", 500, "Error"},
      {"?conversation_detail_ids", 500, "Error"},
      {"?conversation_detail_ids=" + valid + ",", 500, "Error"},
      {"?conversation_detail_ids=" + valid + ",not-a-uuid", 500, "Error"},
      {"?conversation_detail_ids=%20" + valid, 500, "Error"},  // nothing is trimmed
      {"?conversation_detail_ids=" + valid + ",," + valid, 500, "Error"},
      // More pieces than one statement can bind.
      {"?conversation_detail_ids=" + std::string(70000, ','), 500, "Error"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 characters so that the query of 70000 commas does not flood a failure
    // message.
    SCOPED_TRACE(c.Query.substr(0, 80));
    expectError(send("GET", "/conversation_details" + c.Query), c.Status, c.Message);
  }
}

// --- CreateConversation --------------------------------------------------------

TEST_F(Conversations, CreateStoresUnderTheGivenIdInAnyFormOrAFreshOne) {
  struct Case {
    std::string Id;        // as the body sends it ("-" for no key at all)
    std::string Expected;  // the stored id, "" for a fresh one
  };
  // Each accepted spelling needs its own id, since a second create under a stored id fails. The
  // refused spellings can all be built from a, because the server draws a new id for them.
  const std::string a = FreshId(), b = FreshId(), c = FreshId(), d = FreshId(), e = FreshId(),
                    f = FreshId();
  // Accepted are the hyphenated form, the bare 32 digits, braces around the hyphenated form, the
  // "urn:uuid:" prefix before either form, and upper case. All are stored in lower case with
  // hyphens. Prefix and braces together, a lone brace, a missing digit or a leading space make the
  // id unreadable, which leads to a fresh id and not to an error.
  const Case cases[] = {
      {a, a},
      {withoutHyphens(b), b},
      {"{" + c + "}", c},
      {"urn:uuid:" + d, d},
      {"urn:uuid:" + withoutHyphens(e), e},
      {upper(f), f},
      {"", ""},
      {"-", ""},
      {"not-a-uuid", ""},
      {a.substr(1), ""},
      {"{" + a, ""},
      {" " + a, ""},
      {"urn:uuid:{" + a + "}", ""},
      {"{urn:uuid:" + a + "}", ""},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Id);
    // The name is unique per case because it is the only way to find the row again when the server
    // chose the id.
    const std::string name = "created-" + std::to_string(++n);
    const std::string entryId = FreshId();
    // A "-" leaves the key out, which is a different body from one with an empty id, though both
    // end in a fresh id.
    const std::string idPart = k.Id == "-" ? "" : R"("id": ")" + k.Id + R"(", )";
    auto reply =
        send("POST", "/conversations",
             "{" + idPart + R"("name": ")" + name + R"(", "two_user": "enc-two",
                      "users": [)" +
                 member("", "m1") + "," + member("", "m2") + R"(], "user_conversations": [)" +
                 entry(entryId, account_.Id, "enc-admin") + "]}");
    ASSERT_EQ(reply.Status, 204) << reply.Body;
    EXPECT_EQ(reply.Body, "");

    const std::string id =
        scalar("SELECT id FROM conversation_details WHERE name = " + Quoted(name));
    if (!k.Expected.empty()) {
      EXPECT_EQ(id, k.Expected);
    } else {
      // The size is asserted first so that reading index 14 stays in range. That index is the
      // version digit: 8 digits, a hyphen, 4 digits and a hyphen come before it.
      ASSERT_EQ(id.size(), 36u);
      EXPECT_EQ(id[14], '4');  // a version-4 UUID drawn by the server
    }
    // concat_ws skips the NULL attachment_id, so two values remain. The expiry was not in the body
    // and comes out as "no_expiry".
    EXPECT_EQ(scalar("SELECT concat_ws(',', two_user, attachment_id, message_expiry_default) "
                     "FROM conversation_details WHERE id = " +
                     Quoted(id)),
              "enc-two,no_expiry");
    // The members were sent without an id or a conversation id, yet they are found under the new
    // conversation: create links them itself.
    EXPECT_EQ(scalar("SELECT string_agg(username || association_key, ',' ORDER BY username) "
                     "FROM conversation_detail_users WHERE conversation_detail_id = " +
                     Quoted(id)),
              "m1enc-assoc-m1,m2enc-assoc-m2");
    // The entry is stored as sent, not linked to the new detail.
    EXPECT_EQ(scalar("SELECT concat_ws(',', user_id, conversation_detail_id, admin, "
                     "symmetric_key) FROM user_conversations WHERE id = " +
                     Quoted(entryId)),
              account_.Id + ",enc-detail,enc-admin,enc-sym");
  }

  // A second create under an id that exists fails and changes nothing.
  const std::string before = snapshot();
  // The body carries an entry that would be accepted on its own, so the unchanged snapshot also
  // shows that entries are not stored once the detail has failed.
  expectError(send("POST", "/conversations",
                   R"({"id": ")" + a + R"(", "name": "again", "user_conversations": [)" +
                       entry("", account_.Id, "x") + "]}"),
              500, "Error");
  EXPECT_EQ(snapshot(), before);
}

// A create is not all or nothing. The detail and its members are written before the entries are
// dealt with, and they stay even though the client gets a 500.
TEST_F(Conversations, CreateWithoutEntriesKeepsTheDetailAndItsMembers) {
  // Each text completes the body below. An empty list, null and a missing key are treated alike: a
  // create needs at least one entry to succeed.
  const std::string cases[] = {
      R"("user_conversations": [])",
      R"("user_conversations": null)",
      R"("other": 1)",
      // An entry the database refuses: its owner does not exist.
      R"("user_conversations": [)" + entry("", FreshId(), "a") + "]",
  };
  for (const auto& tail : cases) {
    SCOPED_TRACE(tail);
    const std::string id = FreshId();
    expectError(send("POST", "/conversations",
                     R"({"id": ")" + id + R"(", "name": "kept", "users": [)" + member("", "m") +
                         "], " + tail + "}"),
                500, "Error");
    EXPECT_EQ(count("conversation_details", "id = " + Quoted(id)), 1);
    EXPECT_EQ(count("conversation_detail_users", "conversation_detail_id = " + Quoted(id)), 1);
  }
}

TEST_F(Conversations, CreateRefusesBadBodiesAndStoresNothing) {
  // A body that is complete and valid as an object, so that wrapping it in an array below is the
  // only thing wrong with that case.
  const std::string good =
      R"({"name": "n", "users": [], "user_conversations": [)" + entry("", account_.Id, "a") + "]}";
  // Bad JSON, wrong types and unreadable nested values are all refused before anything is written.
  // An empty or malformed id of the conversation itself only leads to a fresh one, but inside a
  // member or an entry such an id fails the whole body. The last time, 23:59:59 at five hours
  // behind UTC, is 04:59:59 on the first day of year 10000.
  const std::string bodies[] = {
      "",
      "  ",
      "[" + good + "]",
      "{",
      R"({"name": 5})",
      R"({"id": 5})",
      R"({"users": {}})",
      R"({"users": [[]]})",
      R"({"user_conversations": {}})",
      R"({"users": [{"id": "not-a-uuid"}]})",
      R"({"users": [{"conversation_detail_id": ""}]})",
      R"({"user_conversations": [{"user_id": "not-a-uuid"}]})",
      R"({"user_conversations": [{"created_at": "2020-01-01"}]})",
      // Year 10000 in UTC: no reply could write it back.
      R"({"user_conversations": [{"created_at": "9999-12-31T23:59:59-05:00"}]})",
  };
  // One snapshot covers all bodies, as not one of them may leave a row behind.
  const std::string before = snapshot();
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    expectError(send("POST", "/conversations", body), 500, "Error");
  }
  EXPECT_EQ(snapshot(), before);
}

// Nested records in a body never reach their own tables.
TEST_F(Conversations, NestedUsersAndConversationsInABodyAreIgnored) {
  // A separate account, so that a change to its users row could only come from the nested records
  // sent below.
  const auto victim = newAccount();
  const std::string victimDetail = insertDetail("victim");
  const std::string smuggledUser = FreshId();
  const std::string smuggledDetail = FreshId();
  // Username and password are read together before the requests and compared afterwards, which
  // would show a takeover of either.
  const std::string victimRow =
      scalar("SELECT username || password FROM users WHERE id = " + Quoted(victim.Id));
  // These fragments are passed as extra to member() and entry(), hence the leading comma. One of
  // each pair names an existing row, to catch an overwrite, and the other a new id, to catch an
  // insert.
  const std::string nestedUsers =
      R"(, "user": {"id": ")" + victim.Id + R"(", "username": "taken-over", "password": "x"})";
  const std::string newUser = R"(, "user": {"id": ")" + smuggledUser +
                              R"(", "username": "smuggled", "password": "x",
      "asymmetric_private_key": "p", "asymmetric_public_key": "p", "symmetric_key": "s"})";
  const std::string nestedVictim =
      R"(, "conversation": {"id": ")" + victimDetail + R"(", "name": "renamed"})";
  const std::string nestedNew =
      R"(, "conversation": {"id": ")" + smuggledDetail + R"(", "name": "smuggled"})";

  const std::string created = FreshId();
  const std::string createdEntry = FreshId();
  ASSERT_EQ(
      send("POST", "/conversations",
           R"({"id": ")" + created + R"(", "name": "n", "users": [)" +
               member("", "a", nestedVictim) + "," + member("", "b", nestedNew) +
               R"(], "user_conversations": [)" + entry(createdEntry, victim.Id, "a", nestedUsers) +
               "," + entry("", victim.Id, "a", newUser) + "]}")
          .Status,
      204);
  // The update repeats the nested records because it is a separate path from create. It sends
  // createdEntry again with another admin, so the entry goes through as an existing one, and it
  // adds two more members.
  ASSERT_EQ(send("PUT", "/conversations",
                 R"({"id": ")" + created + R"(", "users": [)" + member("", "c", nestedVictim) +
                     "," + member("", "d", nestedNew) + R"(], "user_conversations": [)" +
                     entry(createdEntry, victim.Id, "b", nestedUsers) + "," +
                     entry("", victim.Id, "a", newUser) + "]}")
                .Status,
            204);

  // Two members from the create and two from the update: the members themselves are stored, only
  // what is nested in them is dropped.
  EXPECT_EQ(count("conversation_detail_users", "conversation_detail_id = " + Quoted(created)), 4);
  EXPECT_EQ(scalar("SELECT name FROM conversation_details WHERE id = " + Quoted(victimDetail)),
            "victim");
  EXPECT_EQ(count("conversation_details", "id = " + Quoted(smuggledDetail)), 0);
  EXPECT_EQ(scalar("SELECT username || password FROM users WHERE id = " + Quoted(victim.Id)),
            victimRow);
  EXPECT_EQ(count("users", "id = " + Quoted(smuggledUser)), 0);
  // The new admin value proves that the update did write the entry, so the untouched users row is
  // not just the result of a skipped request.
  EXPECT_EQ(scalar("SELECT admin FROM user_conversations WHERE id = " + Quoted(createdEntry)), "b");
}

// --- UpdateConversation --------------------------------------------------------

TEST_F(Conversations, UpdateWritesNameAndMembersAndOnlyAdminOfExistingEntries) {
  // The ids are chosen here so that the update can address single members and entries again.
  const std::string id = FreshId();
  const std::string kept = FreshId();
  const std::string rewritten = FreshId();
  const std::string entryId = FreshId();
  ASSERT_EQ(
      send("POST", "/conversations",
           R"({"id": ")" + id + R"(", "name": "original", "two_user": "enc-two", "users": [)" +
               member(kept, "kept") + "," + member(rewritten, "old") +
               R"(], "user_conversations": [)" + entry(entryId, account_.Id, "admin-1") + "]}")
          .Status,
      204);
  // The argument is an SQL expression over the conversation's columns, not only a column name, as
  // in "name || two_user".
  auto stored = [&](const std::string& what) {
    return scalar("SELECT " + what + " FROM conversation_details WHERE id = " + Quoted(id));
  };

  // An empty name keeps the stored one; "two_user" is not read by updates.
  EXPECT_EQ(send("PUT", "/conversations",
                 R"({"id": ")" + id + R"(", "name": "", "two_user": "changed?"})")
                .Status,
            204);
  EXPECT_EQ(stored("name || two_user"), "originalenc-two");

  const std::string added = FreshId();
  // The id is sent in upper case without hyphens and still has to reach the same row. Of the
  // members, one is sent with a known id and is rewritten, one has a new id and is added, and
  // "kept" is not mentioned at all. The existing entry is spelled out by hand because entry()
  // cannot vary the conversation id and the key, which have to differ from the stored ones here.
  auto reply = send("PUT", "/conversations",
                    R"({"id": ")" + withoutHyphens(upper(id)) + R"(", "name": "renamed",
                    "users": [)" +
                        member(rewritten, "new") + "," + member(added, "added") +
                        R"(], "user_conversations": [)" + R"({"id": ")" + entryId +
                        R"(", "user_id": ")" + account_.Id +
                        R"(", "conversation_detail_id": "other", "admin": "admin-2",
                        "symmetric_key": "other"}, )" +
                        entry("", account_.Id, "fresh") + "]}");
  EXPECT_EQ(reply.Status, 204) << reply.Body;
  EXPECT_EQ(stored("name || two_user"), "renamedenc-two");
  // Three members remain, in order of username: an update merges the list it is given and does not
  // remove members that are left out.
  EXPECT_EQ(scalar("SELECT string_agg(username || association_key, ',' ORDER BY username) FROM "
                   "conversation_detail_users WHERE conversation_detail_id = " +
                   Quoted(id)),
            "addedenc-assoc-added,keptenc-assoc-kept,newenc-assoc-new");
  // Only admin took the new value; the "other" sent for the remaining two columns was ignored.
  EXPECT_EQ(scalar("SELECT concat_ws(',', admin, conversation_detail_id, symmetric_key) FROM "
                   "user_conversations WHERE id = " +
                   Quoted(entryId)),
            "admin-2,enc-detail,enc-sym");
  // An entry without an id is inserted as a new one, next to the update of the existing entry in
  // the same request.
  EXPECT_EQ(count("user_conversations", "admin = 'fresh' AND user_id = " + Quoted(account_.Id)), 1);

  // An empty entry list touches no entry.
  const std::string before = snapshot();
  // Unlike in a create, an empty list is no failure here: the update answers 204.
  EXPECT_EQ(
      send("PUT", "/conversations", R"({"id": ")" + id + R"(", "user_conversations": []})").Status,
      204);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Conversations, UpdateOfAnIdThatIsNoUuid) {
  // The same entry id is used in the failing requests and in the last one, so the final count of 1
  // comes from the last request alone.
  const std::string entryId = FreshId();
  const std::string before = snapshot();
  // With members nothing can be attached to the nil id: the whole update is
  // undone and the entries are not looked at.
  for (const std::string id : {"", "not-a-uuid", "-"}) {
    SCOPED_TRACE(id);
    const std::string idPart = id == "-" ? "" : R"("id": ")" + id + R"(", )";
    // The body would rename the conversation, add a member and store an entry; the snapshot has to
    // show that none of the three happened.
    expectError(send("PUT", "/conversations",
                     "{" + idPart + R"("name": "x", "users": [)" + member("", "m") +
                         R"(], "user_conversations": [)" + entry(entryId, account_.Id, "a") + "]}"),
                500, "Error");
    EXPECT_EQ(snapshot(), before);
  }
  // Without members no conversation changes, and the entries are applied.
  EXPECT_EQ(send("PUT", "/conversations",
                 R"({"id": "not-a-uuid", "name": "x", "user_conversations": [)" +
                     entry(entryId, account_.Id, "a") + "]}")
                .Status,
            204);
  // No test in this file stores a conversation called "x", so a single hit would mean that the
  // update had created or renamed one.
  EXPECT_EQ(count("conversation_details", "name = 'x'"), 0);
  // An entry whose id is not stored yet is inserted under the id that was sent.
  EXPECT_EQ(count("user_conversations", "id = " + Quoted(entryId)), 1);
}

TEST_F(Conversations, UpdateFailures) {
  // One conversation serves all cases, which is why the loop sets its name back each time.
  const std::string id = insertDetail("before");
  const std::string entryId = FreshId();
  const std::string owner = account_.Id;
  struct Case {
    std::string Body;
    bool RenameStays;  // the detail update went through before the failure
  };
  // A body that cannot be read fails before any write, so the name stays. In the last two cases
  // the body is readable and the entries fail later, one by the same id twice and one by an owner
  // that does not exist; by then the rename is in place and is not taken back.
  const Case cases[] = {
      {"", false},
      {"[]", false},
      {R"({"id": ")" + id + R"(", "name": "renamed", "users": {}})", false},
      {R"({"id": ")" + id + R"(", "name": "renamed", "users": [{"id": "x"}]})", false},
      {R"({"id": ")" + id + R"(", "name": "renamed", "user_conversations": [{"user_id": 1}]})",
       false},
      // Year 10000 in UTC, refused with the body before anything is written.
      {R"({"id": ")" + id +
           R"(", "name": "renamed", "user_conversations": [{"created_at": "9999-12-31T23:59:59-05:00"}]})",
       false},
      // The entries fail after the detail was written.
      {R"({"id": ")" + id + R"(", "name": "renamed", "user_conversations": [)" +
           entry(entryId, owner, "a") + "," + entry(entryId, owner, "b") + "]}",
       true},
      {R"({"id": ")" + id + R"(", "name": "renamed", "user_conversations": [)" +
           entry("", FreshId(), "a") + "]}",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    // Needed before each case, because a case with RenameStays leaves "renamed" behind and would
    // spoil the next comparison.
    server_->Db().Exec("UPDATE conversation_details SET name = 'before' WHERE id = " + Quoted(id));
    // Entries are counted instead of taking a snapshot, since the conversation's name is allowed
    // to change in some cases. An equal count also shows that of two entries with the same id not
    // even the first one stays.
    const int entries = count("user_conversations");
    expectError(send("PUT", "/conversations", c.Body), 500, "Error");
    EXPECT_EQ(scalar("SELECT name FROM conversation_details WHERE id = " + Quoted(id)),
              c.RenameStays ? "renamed" : "before");
    EXPECT_EQ(count("user_conversations"), entries);
  }
}

// --- AddConversationImage ------------------------------------------------------

TEST_F(Conversations, ImageOfAnUnknownConversationIsNotFoundWhateverTheBody) {
  const std::string before = snapshot();
  const std::size_t files = fileCount();
  // The body is broken JSON on purpose. Getting 404 and not 500 shows that the conversation is
  // looked up before the body is read, and this holds for the picture and the expiry route alike.
  // "%20" is a single space once decoded.
  for (const std::string& target : {FreshId(), std::string("not-a-uuid"), std::string("%20")}) {
    SCOPED_TRACE(target);
    for (const std::string route : {"/image", "/message_expiry"})
      expectError(send("POST", "/conversations/" + target + route, "{ invalid"), 404, "Not Found");
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(fileCount(), files);
}

TEST_F(Conversations, ImageRefusesBadBodiesAndStoresNothing) {
  const std::string id = insertDetail("imageless");
  // "QUJD" is well-formed Base64, so the bodies that contain it are refused for another reason:
  // the array around it or the unreadable "id". The two shorter variants have 3 and 6 characters;
  // without padding to a multiple of four they are refused. Missing and empty data fail in the
  // same way.
  const std::string bodies[] = {
      "",
      "{",
      "[]",
      R"([{"data": "QUJD"}])",
      R"({"data": ""})",
      R"({"mimetype": "image/png"})",
      R"({"data": 5})",
      R"({"data": "not base64!"})",
      R"({"data": "QUJ"})",
      R"({"data": "QUJDRA"})",
      R"({"id": "x", "data": "QUJD"})",
  };
  const std::string before = snapshot();
  // Files are counted next to the database snapshot, because a file written before a failure would
  // not show in any table.
  const std::size_t files = fileCount();
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    expectError(send("POST", "/conversations/" + id + "/image", body), 500, "Error");
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(fileCount(), files);
}

TEST_F(Conversations, ImageStoresTheBytesAsANewPictureAndKeepsThePreviousOne) {
  const std::string id = insertDetail("pictured", "previous-file");
  // Remembered so that the test can send it as the "id" of the new picture and later check that
  // its row is untouched.
  const std::string previousAttachment =
      scalar("SELECT attachment_id FROM conversation_details WHERE id = " + Quoted(id));
  { std::ofstream(server_->AttachmentsDir() + "/previous-file") << "old picture"; }
  // Setting a picture must leave the members alone, so their ids and names are kept for
  // comparison.
  const std::string membersBefore = scalar(
      "SELECT string_agg(concat_ws(',', id, username), ';') FROM "
      "conversation_detail_users WHERE conversation_detail_id = " +
      Quoted(id));

  // The length is given explicitly because the text contains a zero byte, at which the constructor
  // without a length would stop. It counts 9 bytes up to and including the zero and 14 after it.
  const std::string bytes("\x89PNG\r\n\x1a\n\0 picture bytes", 23);
  // The "id" names the previous picture: it must not be overwritten.
  auto reply = send("POST", "/conversations/" + id + "/image",
                    R"({"id": ")" + previousAttachment +
                        R"(", "mimetype": "image/png", "extension": "png", "image_link": "x",
                        "data": ")" +
                        Platform::Base64::Encode(bytes) + R"("} trailing text is not read)");
  // The text after the closing brace does no harm here, whereas the expiry handler refuses a body
  // with anything but blanks after its value.
  EXPECT_EQ(reply.Status, 204) << reply.Body;

  const std::string attachment =
      scalar("SELECT attachment_id FROM conversation_details WHERE id = " + Quoted(id));
  EXPECT_NE(attachment, previousAttachment);
  const std::string name =
      scalar("SELECT file_path FROM attachments WHERE id = " + Quoted(attachment));
  // The file gets a name of 32 characters from the server; the "image_link" in the body has no say
  // in it.
  EXPECT_EQ(name.size(), 32u);
  EXPECT_EQ(
      scalar("SELECT mimetype || extension FROM attachments WHERE id = " + Quoted(attachment)),
      "image/pngpng");
  // Opened in binary mode so that the line endings and the zero byte are compared exactly as they
  // were sent.
  std::ifstream in(server_->AttachmentsDir() + "/" + name, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);

  EXPECT_EQ(scalar("SELECT file_path FROM attachments WHERE id = " + Quoted(previousAttachment)),
            "previous-file");
  // Both the row and the file of the old picture survive; only the conversation's attachment_id
  // moves on to the new one.
  EXPECT_TRUE(std::filesystem::exists(server_->AttachmentsDir() + "/previous-file"));
  EXPECT_EQ(scalar("SELECT name || two_user || message_expiry_default FROM conversation_details "
                   "WHERE id = " +
                   Quoted(id)),
            "picturedenc-twono_expiry");
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws(',', id, username), ';') FROM "
                   "conversation_detail_users WHERE conversation_detail_id = " +
                   Quoted(id)),
            membersBefore);

  // Reads the result back over HTTP as well, to see that clients are given the new file name as
  // the link.
  auto found = details(id);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Attachment.ImageLink, name);
}

// --- ChangeConversationMessageExpiry --------------------------------------------

TEST_F(Conversations, MessageExpiryTakesOnlyTheNineTexts) {
  // All cases run on this one conversation, one after the other, so their order matters.
  const std::string id = insertDetail("expiring");
  struct Case {
    std::string Body;
    int Status;
    const char* Stored;  // message_expiry afterwards
  };
  // The fourth case is the last one accepted, so every refused case after it expects "three_day"
  // to be still there. The key is matched in any letter case, the value only exactly. A readable
  // body without an accepted text, including {} and null, gives 422; a body that cannot be read,
  // has the wrong type or goes on after the value gives 500. Blanks around the object are fine.
  const Case cases[] = {
      {R"({"message_expiry": "one_day"})", 204, "one_day"},
      {R"({"message_expiry": "fifteen_min"})", 204, "fifteen_min"},
      {R"({"message_expiry": "no_expiry"})", 204, "no_expiry"},
      {R"(  {"Message_Expiry": "three_day"}  )", 204, "three_day"},
      {R"({"message_expiry": "One_day"})", 422, "three_day"},
      {R"({"message_expiry": "two_day"})", 422, "three_day"},
      {R"({"message_expiry": " one_day"})", 422, "three_day"},
      {R"({"message_expiry": ""})", 422, "three_day"},
      {R"({})", 422, "three_day"},
      {"null", 422, "three_day"},
      {"", 500, "three_day"},
      {R"({"message_expiry": "one_day"} x)", 500, "three_day"},
      {R"({"message_expiry": "one_day"}{})", 500, "three_day"},
      {R"([{"message_expiry": "one_day"}])", 500, "three_day"},
      {R"({"message_expiry": 5})", 500, "three_day"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    auto reply = send("POST", "/conversations/" + id + "/message_expiry", c.Body);
    if (c.Status == 204) {
      EXPECT_EQ(reply.Status, 204);
      EXPECT_EQ(reply.Body, "");
    } else {
      // Both kinds of refusal carry the same message, so only the status tells them apart.
      expectError(reply, c.Status, "Error");
    }
    // The stored value is read after every case, also the refused ones, and the name is checked
    // along with it to show that only the expiry is written.
    auto found = details(id);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].MessageExpiry, c.Stored);
    EXPECT_EQ(found[0].Name, "expiring");
  }
}

}  // namespace
