// Friend requests over HTTP against a real server and database: listing,
// creating, the QR-code batch, accepting and rejecting, and that a user acts
// only on rows of the user's own list.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Models/FriendRequest.hpp"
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

// Sends friend request calls to a running server as a logged-in account, then checks both the HTTP
// reply and the rows left in the database. Each test makes its own accounts and either puts rows
// in place with direct SQL or posts them through the routes under test. The helpers read the table
// back by row id or by count, so a reply that looks right but stored something else still fails.
// The server and table are shared between tests, so total counts are compared with a value taken
// earlier in the same test, not with a fixed number.
class FriendRequests : public TestSupport::ApiTest {
 protected:
  // The base call is qualified because this declaration hides the base's function of the same
  // name; an unqualified call would find just this one, which takes no argument.
  static TestServer::Account newAccount() { return ApiTest::newAccount("friends-user"); }

  // Hides the base's send, so calls in these tests go out with the session token of the account
  // given first. That account decides whose list the server acts on, whatever user_id the body
  // names.
  static HttpResponse send(const TestServer::Account& as, const std::string& method,
                           const std::string& target, const std::string& body = "") {
    return authed(as.Token, method, target, body);
  }

  // The condition is pasted into the SQL as it stands, so callers must wrap values in Quoted. A
  // count query gives one row even when nothing matches, so stoi has digits to read.
  static int count(const std::string& condition) {
    return std::stoi(scalar("SELECT count(*) FROM friend_requests WHERE " + condition));
  }
  // The condition "true" matches rows of all owners, so a row written to the wrong list is noticed
  // too.
  static int totalRows() { return count("true"); }
  // The expression may join several columns with ||. In SQL a null operand makes the whole result
  // null, so such a comparison also fails when one of the columns was left unset.
  static std::string column(const std::string& id, const std::string& expression) {
    return scalar("SELECT " + expression + " FROM friend_requests WHERE id = " + Quoted(id));
  }
  // PostgreSQL writes a true boolean as "t", hence the comparison with that text.
  static bool accepted(const std::string& id) {
    return column(id, "accepted_at IS NOT NULL") == "t";
  }

  // A row filed under `owner`, inserted directly; returns its id.
  static std::string insertRow(const std::string& owner, const std::string& friendName,
                               bool isAccepted = false) {
    // The id is chosen here and not by the database, so the caller can address the row in a URL or
    // a query afterwards.
    const std::string id = FreshId();
    // The friend id and key are the fixed texts 'enc-id' and 'enc-key', which tests may compare
    // against later. now() and NULL go in unquoted because they are SQL, not values.
    server_->Db().Exec(
        "INSERT INTO friend_requests (id, user_id, friend_id, friend_username, symmetric_key, "
        "accepted_at, created_at) VALUES (" +
        Quoted(id) + ", " + Quoted(owner) + ", 'enc-id', " + Quoted(friendName) + ", 'enc-key', " +
        (isAccepted ? "now()" : "NULL") + ", now())");
    return id;
  }
};

// --- FriendRequestList -------------------------------------------------------

TEST_F(FriendRequests, ListPagesOnlyTheSessionUsersRowsNewestFirst) {
  const auto owner = newAccount();
  const auto other = newAccount();
  // 45 rows one second apart: f44 is the newest. The other user's rows are
  // newer still and must never show.
  server_->Db().Exec(
      "INSERT INTO friend_requests (id, user_id, friend_id, friend_username, symmetric_key, "
      "created_at) SELECT gen_random_uuid(), " +
      Quoted(owner.Id) +
      ", 'enc', 'f' || i, 'k', timestamptz '2024-01-01 00:00:00+00' + i * interval '1 second' "
      "FROM generate_series(0, 44) AS i");
  server_->Db().Exec(
      "INSERT INTO friend_requests (id, user_id, friend_id, friend_username, symmetric_key, "
      "created_at) SELECT gen_random_uuid(), " +
      Quoted(other.Id) +
      ", 'enc', 'sent-' || i, 'k', timestamptz '2025-01-01 00:00:00+00' + i * interval '1 second' "
      "FROM generate_series(0, 4) AS i");

  struct Case {
    const char* Query;
    int Page;  // the page the query must be read as
  };
  const Case cases[] = {
      {"", 0},
      {"?page=abc", 0},
      {"?page=-3", 0},
      {"?page=0", 0},
      {"?page=", 0},
      {"?page=1", 1},
      {"?page=%2B1", 1},
      {"?page=+1", 0},  // "+" is a space in a query
      {"?page=%2B-1", 0},
      {"?page=1x", 0},
      {"?page=%201", 0},
      {"?page=1&page=2", 1},
      {"?page=2", 2},
      {"?page=3", 3},
      {"?page=9223372036854775807", 3},         // 20 x page overflows: empty
      {"?page=-9223372036854775808", 0},        // the smallest page is the first
      {"?page=9223372036854775808", 0},         // beyond 64 bits: unreadable
      {"?page=99999999999999999999999999", 0},  // likewise
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Query);
    auto reply = send(owner, "GET", std::string("/friend_requests") + c.Query);
    ASSERT_EQ(reply.Status, 200);
    std::vector<Models::FriendRequest> rows;
    ASSERT_TRUE(Platform::Json::DecodeWhole(reply.Body, rows)) << reply.Body;

    std::vector<std::string> expected;
    QUORVEL_FALSE_RESTRICT_BEGIN
    for (int i = 44 - 20 * c.Page; i >= 0 && i > 44 - 20 * (c.Page + 1); --i)
      expected.push_back("f" + std::to_string(i));
    QUORVEL_FALSE_RESTRICT_END
    std::vector<std::string> names;
    for (const auto& row : rows) {
      names.push_back(row.FriendUsername);
      EXPECT_EQ(row.UserID.String(), owner.Id);
      EXPECT_TRUE(row.User.ID.IsNil());  // the owner's record is not loaded
    }
    EXPECT_EQ(names, expected);
    if (expected.empty()) {
      EXPECT_EQ(reply.Body, "[]");
    }
  }
}

TEST_F(FriendRequests, ListOfAUserWithoutRowsIsAnEmptyList) {
  const auto loner = newAccount();
  auto reply = send(loner, "GET", "/friend_requests");
  EXPECT_EQ(reply.Status, 200);
  // Compared as raw text, so null or an empty body would fail here even though either could be
  // taken for "no rows".
  EXPECT_EQ(reply.Body, "[]");
}

// A stored time that JSON cannot carry (year 10000) makes the page fail as
// a whole rather than answer a cut list.
TEST_F(FriendRequests, ListThatCannotBeEncodedIsAnError) {
  for (const char* column : {"created_at", "accepted_at"}) {
    SCOPED_TRACE(column);
    // A new owner for each column keeps the broken row of the first turn out of the list read in
    // the second, so each column has to cause the error by itself.
    const auto owner = newAccount();
    const std::string id = insertRow(owner.Id, "far-future", true);
    // The row goes in with ordinary times first and then has one column moved, so just the named
    // column is out of range.
    server_->Db().Exec(std::string("UPDATE friend_requests SET ") + column +
                       " = timestamptz '10000-01-01 00:00:00+00' WHERE id = " + Quoted(id));
    expectError(send(owner, "GET", "/friend_requests"), 500, "Error");
  }
}

// --- CreateFriendRequest -----------------------------------------------------

TEST_F(FriendRequests, CreateStoresAPendingRequestAndAnswersTheStoredRecord) {
  const auto sender = newAccount();
  const auto recipient = newAccount();
  // Kept as text, since it is compared for equality and never counted with.
  const std::string usersBefore = scalar("SELECT count(*) FROM users");
  const std::string recipientRow =
      scalar("SELECT username || password FROM users WHERE id = " + Quoted(recipient.Id));

  // A nested "user" names the recipient's account with other values, and
  // a second request names an account that does not exist: neither may
  // write a users row.
  const std::string nestedUsers[] = {
      R"({"id": ")" + recipient.Id + R"(", "username": "taken-over", "password": "x"})",
      R"({"id": ")" + FreshId() + R"(", "username": "smuggled", "password": "x",
          "asymmetric_private_key": "p", "asymmetric_public_key": "p", "symmetric_key": "s"})",
  };
  for (const auto& nested : nestedUsers) {
    SCOPED_TRACE(nested);
    // The user_id is the recipient's although the sender posts, because the row belongs in the
    // recipient's list. The body claims an acceptance in 2020, which the checks below expect to be
    // dropped. Both turns use the same two accounts and both must succeed, so a repeated request
    // is not refused.
    const std::string body = R"({"user_id": ")" + recipient.Id +
                             R"(", "friend_id": "enc-sender", "friend_username": "enc <name>",
        "friend_image_path": "img", "asymmetric_public_key": "enc-pub", "symmetric_key": "enc-key",
        "accepted_at": {"Time": "2020-05-01T10:00:00Z", "Valid": true}, "user": )" +
                             nested + "}";
    auto reply = send(sender, "POST", "/friend_request", body);
    ASSERT_EQ(reply.Status, 200) << reply.Body;

    Models::FriendRequest answered;
    ASSERT_TRUE(Platform::Json::DecodeWhole(reply.Body, answered)) << reply.Body;
    // The body carries neither an id nor a created_at, so values here show that they were filled
    // in on the server's side.
    EXPECT_FALSE(answered.ID.IsNil());
    EXPECT_FALSE(answered.CreatedAt.IsZero());
    EXPECT_EQ(answered.UserID.String(), recipient.Id);
    EXPECT_EQ(answered.FriendUsername, "enc <name>");
    // The nested user is not echoed, even in the turn where it names a real account.
    EXPECT_TRUE(answered.User.ID.IsNil());
    // Searched in the raw reply because the layout counts as well: an unset acceptance is written
    // as an object with the zero time and Valid false, indented by two spaces, and not as null.
    EXPECT_NE(reply.Body.find(R"("accepted_at": {
    "Time": "0001-01-01T00:00:00Z",
    "Valid": false
  })"),
              std::string::npos)
        << reply.Body;
    EXPECT_NE(reply.Body.find(R"("friend_username": "enc \u003cname\u003e")"), std::string::npos);

    const std::string id = answered.ID.String();
    EXPECT_FALSE(accepted(id));
    // Six columns joined without separators, so the expected text is the recipient's id followed
    // by enc-sender, enc <name>, img, enc-pub and enc-key. The JSON field asymmetric_public_key
    // lands in the column friend_public_asymmetric_key.
    EXPECT_EQ(column(id,
                     "user_id::text || friend_id || friend_username || friend_image_path || "
                     "friend_public_asymmetric_key || symmetric_key"),
              recipient.Id + "enc-senderenc <name>imgenc-pubenc-key");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM users"), usersBefore);
  EXPECT_EQ(scalar("SELECT username || password FROM users WHERE id = " + Quoted(recipient.Id)),
            recipientRow);
}

TEST_F(FriendRequests, CreateRefusesBadBodiesAndStoresNothing) {
  const auto sender = newAccount();
  const auto recipient = newAccount();
  // The base for the bodies that have something added around a complete object, so what is added
  // is the reason for the refusal.
  const std::string valid =
      R"({"user_id": ")" + recipient.Id + R"(", "friend_id": "f", "symmetric_key": "k"})";
  // Three kinds of refusal share one reply: text that is not exactly one JSON object, fields of
  // the wrong type, and a well-formed user_id that names no account, which only the database can
  // tell.
  const std::string bodies[] = {
      "",
      "   ",
      valid + " garbage",
      valid + valid,
      "[" + valid + "]",
      "null",  // an empty record: user_id names no user
      "{",
      R"({"user_id": "not-a-uuid", "friend_id": "f", "symmetric_key": "k"})",
      R"({"user_id": "", "friend_id": "f", "symmetric_key": "k"})",
      R"({"user_id": ")" + FreshId() + R"(", "friend_id": "f", "symmetric_key": "k"})",
      R"({"user_id": ")" + recipient.Id + R"(", "friend_id": 5, "symmetric_key": "k"})",
      R"({"user_id": ")" + recipient.Id + R"(", "friend_id": "f", "accepted_at": "2020-01-01"})",
      R"({"user_id": ")" + recipient.Id + R"(", "friend_id": "f", "user": []})",
  };
  const int before = totalRows();
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    expectError(send(sender, "POST", "/friend_request", body), 500, "Error");
  }
  // Checked once after the loop; a row left by any of the bodies would raise the count.
  EXPECT_EQ(totalRows(), before);
}

// "9999-12-31T23:59:59-05:00" is a year-10000 instant in UTC: stored, it
// would make the recipient's list fail until the row is removed by hand. So
// no friend request route takes a time outside the years 0 to 9999.
TEST_F(FriendRequests, TimesNoReplyCouldWriteAreRefusedBeforeAnythingIsStored) {
  const auto sender = newAccount();
  const auto recipient = newAccount();
  const std::string pending = insertRow(recipient.Id, "pending");
  auto request = [&](const std::string& time) {
    return R"({"user_id": ")" + recipient.Id + R"(", "friend_id": "f", "symmetric_key": "k", )" +
           R"("created_at": ")" + time + R"("})";
  };
  const char* far[] = {"9999-12-31T23:59:59-05:00", "0000-01-01T00:00:00+00:01"};
  const int before = totalRows();
  for (const char* time : far) {
    SCOPED_TRACE(time);
    expectError(send(sender, "POST", "/friend_request", request(time)), 500, "Error");
    QUORVEL_FALSE_RESTRICT_BEGIN
    expectError(send(sender, "POST", "/friend_request/qr_code", "[" + request(time) + "]"), 500,
                "Error");
    QUORVEL_FALSE_RESTRICT_END
    expectError(send(recipient, "POST", "/friend_request/" + pending, request(time)), 500, "Error");
  }
  EXPECT_EQ(totalRows(), before);
  EXPECT_FALSE(accepted(pending));
  EXPECT_EQ(send(recipient, "GET", "/friend_requests").Status, 200);

  // The outermost instants that can be written back are taken.
  auto reply = send(sender, "POST", "/friend_request", request("9999-12-31T23:59:59Z"));
  EXPECT_EQ(reply.Status, 200) << reply.Body;
  EXPECT_EQ(send(sender, "POST", "/friend_request", request("0000-01-01T00:00:00-00:01")).Status,
            200);
}

// --- CreateFriendRequestQrCode -----------------------------------------------

TEST_F(FriendRequests, QrCodeStoresEveryElementAcceptedWithItsOwnReading) {
  const auto a = newAccount();
  const auto b = newAccount();
  // Both ids are chosen here and sent in the body, because the reply is empty and would not tell
  // which rows were made.
  const std::string first = FreshId();
  const std::string second = FreshId();
  // Both sides of one friendship; the bodies' acceptance times and nested
  // users count for nothing.
  const std::string body = R"([
    {"id": ")" + first + R"(", "user_id": ")" +
                           a.Id +
                           R"(", "friend_id": "enc-b", "symmetric_key": "k1",
     "accepted_at": {"Time": "2000-01-01T00:00:00Z", "Valid": false},
     "user": {"id": ")" + FreshId() +
                           R"(", "username": "smuggled"}},
    {"id": ")" + second + R"(", "user_id": ")" +
                           b.Id +
                           R"(", "friend_id": "enc-a", "symmetric_key": "k2"}
  ])";
  const std::string usersBefore = scalar("SELECT count(*) FROM users");
  // A lower bound for the acceptance times. The time of 2000 given in the first element lies
  // before it, so storing that one would fail.
  const std::string start = scalar("SELECT now()");

  auto reply = send(a, "POST", "/friend_request/qr_code", body);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "");
  EXPECT_EQ(reply.Header("Content-Length"), "0");

  EXPECT_EQ(column(first, "user_id::text || friend_id"), a.Id + "enc-b");
  EXPECT_EQ(column(second, "user_id::text || friend_id"), b.Id + "enc-a");
  for (const auto& id : {first, second})
    EXPECT_EQ(column(id, "accepted_at >= " + Quoted(start) + "::timestamptz"), "t") << id;
  // The second element may not carry an earlier time than the first; equal times pass.
  EXPECT_EQ(
      scalar("SELECT (SELECT accepted_at FROM friend_requests WHERE id = " + Quoted(first) +
             ") <= (SELECT accepted_at FROM friend_requests WHERE id = " + Quoted(second) + ")"),
      "t");
  EXPECT_EQ(scalar("SELECT count(*) FROM users"), usersBefore);
}

TEST_F(FriendRequests, QrCodeIsAllOrNothing) {
  const auto a = newAccount();
  const auto b = newAccount();
  // Its id is reused by one of the bodies below to provoke a duplicate key.
  const std::string existing = insertRow(a.Id, "already-there");
  // The optional part goes in right after the opening brace and must bring its own trailing comma,
  // as in "id": "...", before the user_id.
  auto element = [](const std::string& owner, const std::string& idPart = "") {
    return "{" + idPart + R"("user_id": ")" + owner +
           R"(", "friend_id": "f", "symmetric_key": "k"})";
  };
  const std::string good = element(a.Id);
  // An empty list and null are refused too. The last five bodies start with a good element, so a
  // handler that stored elements one by one would leave a row behind.
  const std::string bodies[] = {
      "[]",
      "null",
      "",
      good,  // an object where a list is expected
      "[" + good + "] x",
      "[" + good + ", 5]",
      "[" + good + ", " + element(b.Id, R"("id": ")" + existing + R"(", )") + "]",
      "[" + good + ", " + element(FreshId()) + "]",  // a user_id naming no user
      "[" + good + ", " + element("nope") + "]",
  };
  const int before = totalRows();
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    expectError(send(a, "POST", "/friend_request/qr_code", body), 500, "Error");
  }
  EXPECT_EQ(totalRows(), before);
  // The element that reuses this id must fail as a duplicate and not overwrite or accept the row
  // that holds it.
  EXPECT_EQ(column(existing, "friend_username"), "already-there");
  EXPECT_FALSE(accepted(existing));
}

// --- AcceptFriendRequest -----------------------------------------------------

TEST_F(FriendRequests, AcceptMarksTheRowAndStoresTheReciprocalOne) {
  const auto sender = newAccount();
  const auto recipient = newAccount();
  const std::string request = insertRow(recipient.Id, "enc-sender-name");
  const std::string reciprocal = FreshId();
  const std::string usersBefore = scalar("SELECT count(*) FROM users");
  // The body is the row for the sender's list, so its user_id is the sender's, while the path
  // names the row being accepted. It says Valid false, and the stored row must be accepted all the
  // same.
  const std::string body = R"({"id": ")" + reciprocal + R"(", "user_id": ")" + sender.Id +
                           R"(", "friend_id": "enc-recipient", "friend_username": "enc-r",
      "symmetric_key": "k", "accepted_at": {"Time": "0001-01-01T00:00:00Z", "Valid": false},
      "user": {"id": ")" + FreshId() +
                           R"(", "username": "smuggled", "password": "x"}})";

  auto reply = send(recipient, "POST", "/friend_request/" + request, body);
  EXPECT_EQ(reply.Status, 204);
  EXPECT_EQ(reply.Body, "");

  EXPECT_TRUE(accepted(request));
  // Accepting changes nothing else in the request: the name is the one inserted above and enc-key
  // comes from insertRow.
  EXPECT_EQ(column(request, "user_id::text || friend_username || symmetric_key"),
            recipient.Id + "enc-sender-nameenc-key");
  EXPECT_TRUE(accepted(reciprocal));
  EXPECT_EQ(column(reciprocal, "user_id::text || friend_id || friend_username"),
            sender.Id + "enc-recipientenc-r");
  EXPECT_EQ(scalar("SELECT count(*) FROM users"), usersBefore);
}

TEST_F(FriendRequests, AcceptOfNoOwnRowIsNotFoundAndChangesNothing) {
  const auto sender = newAccount();
  const auto recipient = newAccount();
  const std::string othersRow = insertRow(sender.Id, "in-the-senders-list");
  const std::string body =
      R"({"user_id": ")" + recipient.Id + R"(", "friend_id": "f", "symmetric_key": "k"})";
  // An id that is malformed, unknown or in someone else's list gets the same 404. "qr_code%20x"
  // must be taken as an id and not as the batch route, and the last target is a real id with one
  // character too many.
  const std::string targets[] = {"not-a-uuid", FreshId(), othersRow, "qr_code%20x",
                                 othersRow + "0"};
  const int before = totalRows();
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    expectError(send(recipient, "POST", "/friend_request/" + target, body), 404, "Not Found");
  }
  // The body is valid, so a reciprocal row stored before the ownership check would show up here.
  EXPECT_EQ(totalRows(), before);
  EXPECT_FALSE(accepted(othersRow));
}

TEST_F(FriendRequests, AcceptWithABadBodyLeavesTheRequestPending) {
  const auto sender = newAccount();
  const auto recipient = newAccount();
  const std::string request = insertRow(recipient.Id, "pending");
  const std::string valid =
      R"({"user_id": ")" + sender.Id + R"(", "friend_id": "f", "symmetric_key": "k"})";
  // The path names a row the recipient may accept, so these refusals come from the body alone.
  const std::string bodies[] = {
      "", valid + " trailing", "[" + valid + "]", R"({"user_id": "x"})", "{\"friend_id\": []}",
  };
  const int before = totalRows();
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    expectError(send(recipient, "POST", "/friend_request/" + request, body), 500, "Error");
    // Checked inside the loop so the trace names the body that let the acceptance through.
    EXPECT_FALSE(accepted(request));
  }
  EXPECT_EQ(totalRows(), before);
}

// The two writes are separate: a reciprocal row the database refuses leaves
// the request accepted.
TEST_F(FriendRequests, AcceptWhoseReciprocalRowIsRefusedKeepsTheAcceptance) {
  const auto recipient = newAccount();
  // No sender account is made: the body names an id that no user has, which is what makes the
  // database refuse the second row.
  const std::string request = insertRow(recipient.Id, "pending");
  const int before = totalRows();
  auto reply =
      send(recipient, "POST", "/friend_request/" + request,
           R"({"user_id": ")" + FreshId() + R"(", "friend_id": "f", "symmetric_key": "k"})");
  expectError(reply, 500, "Error");
  EXPECT_TRUE(accepted(request));
  // Marking a row does not change the count, so an equal total means the reciprocal row is absent.
  EXPECT_EQ(totalRows(), before);
}

// --- RejectFriendRequest -----------------------------------------------------

TEST_F(FriendRequests, RejectDeletesOwnRowsPendingOrAccepted) {
  const auto a = newAccount();
  const auto b = newAccount();
  const std::string pending = insertRow(a.Id, "pending");
  const std::string friendship = insertRow(a.Id, "friend", true);
  const std::string reciprocal = insertRow(b.Id, "friend", true);

  // A pending request and an established friendship are removed by the same call with the same
  // reply.
  for (const auto& id : {pending, friendship}) {
    SCOPED_TRACE(id);
    auto reply = send(a, "DELETE", "/friend_request/" + id);
    EXPECT_EQ(reply.Status, 204);
    EXPECT_EQ(reply.Body, "");
    EXPECT_EQ(count("id = " + Quoted(id)), 0);
  }
  // The other side of the friendship stays in the other list.
  EXPECT_EQ(count("id = " + Quoted(reciprocal)), 1);
}

TEST_F(FriendRequests, RejectOfNoOwnRowIsAnErrorAndDeletesNothing) {
  const auto a = newAccount();
  const auto b = newAccount();
  const std::string othersRow = insertRow(b.Id, "in-the-other-list");
  // With DELETE, "qr_code" is read as an ordinary id. Unlike accepting, rejecting answers 500 and
  // not 404 for a row that is not the user's own.
  const std::string targets[] = {"qr_code", "not-a-uuid", FreshId(), othersRow};
  const int before = totalRows();
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    expectError(send(a, "DELETE", "/friend_request/" + target), 500, "Error");
  }
  EXPECT_EQ(totalRows(), before);
  EXPECT_EQ(count("id = " + Quoted(othersRow)), 1);
}

}  // namespace
