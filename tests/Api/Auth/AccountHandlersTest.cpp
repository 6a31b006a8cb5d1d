// Signup, login, logout and the account settings over HTTP against a real
// server and database. Accounts made by TestServer carry cheap cost-4 hashes;
// only the tests about signup, about changing a password and the end-to-end
// flow pay for real cost-14 hashing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Api/Auth/AccountHandlers.hpp"
#include "Api/Auth/SessionCookie.hpp"
#include "Database/Operations.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Passwords.hpp"
#include "Platform/Time.hpp"
#include "Platform/Uuid.hpp"
#include "Support/ApiTest.hpp"
#include "Support/CaptureStderr.hpp"
#include "Support/TestServer.hpp"
#include "Support/Values.hpp"

namespace {

using ::testing::MatchesRegex;
using TestSupport::FreshId;
using TestSupport::HttpResponse;
using TestSupport::Quoted;
using TestSupport::ReadFile;
using TestSupport::TestServer;

using Fields = std::vector<std::pair<std::string, std::string>>;  // key, raw JSON value

// Joins the pairs into one JSON object in the order given. Keys and values go in as they are,
// without escaping, so a value may be a number, a nested object or deliberately wrong text. {{"a",
// "1"}, {"b", str("x")}} gives {"a": 1, "b": "x"}, and no fields give {}.
std::string object(const Fields& fields) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    // The opening brace alone makes the size 1, so a larger size means that a field has already
    // been written and a comma must come first.
    if (out.size() > 1) out += ", ";
    out += "\"" + key + "\": " + value;
  }
  return out + "}";
}

std::string str(const std::string& text) {
  return "\"" + text + "\"";
}
// Turns the token from a cookie into the id under which its session row is stored, by the same
// Auth::SessionID derivation the tests expect of the server. A token that does not parse fails the
// test and yields an empty string instead of dereferencing an empty result.
std::string sessionRowId(const std::string& token) {
  auto parsed = Platform::Uuid::Parse(token);
  EXPECT_TRUE(parsed) << token;
  return parsed ? Auth::SessionID(*parsed).String() : "";
}

// Adds shorthands for accounts to ApiTest, which supplies the server, the HTTP calls and the
// database lookups. The tests mostly act through HTTP and then read the rows directly, so that a
// reply and its stored effect are checked separately.
class Accounts : public TestSupport::ApiTest {
 protected:
  static TestServer::Account newAccount() { return ApiTest::newAccount("acct"); }

  // Both arguments are pasted into JSON, so escapes in them reach the server decoded. The whole
  // reply is returned because callers need its status, its body or its cookie.
  static HttpResponse login(const std::string& username, const std::string& password) {
    return send("POST", "/api/v1/login",
                object({{"username", str(username)}, {"password", str(password)}}));
  }

  // For queries that yield one number. std::stoi throws on text that does not start with one,
  // which ends the test rather than passing a made-up count.
  static int count(const std::string& sql) { return std::stoi(scalar(sql)); }
  // The column is pasted into the SELECT unquoted, so it can also be an expression: "attachment_id
  // IS NULL" comes back as "t" when the user has no picture.
  static std::string userColumn(const std::string& id, const std::string& column) {
    return scalar("SELECT " + column + " FROM users WHERE id = " + Quoted(id));
  }
  // Used for successes and for refusals that carry no message. The missing Content-Type matters
  // too: a handler that wrote even an empty JSON or text reply with that header would fail here.
  static void expectEmpty(const HttpResponse& reply, int status) {
    EXPECT_EQ(reply.Status, status);
    EXPECT_EQ(reply.Body, "");
    EXPECT_FALSE(reply.HasHeader("Content-Type"));
  }

  // The six fields signup requires, all filled.
  static Fields signupFields(const std::string& username, const std::string& password = "pw") {
    // The password and its confirmation come from the same argument, so they match unless a test
    // edits the list. The key texts are fixed, which lets tests look for them in the database and
    // in the log.
    return {{"username", str(username)},
            {"password", str(password)},
            {"confirm_password", str(password)},
            {"asymmetric_private_key", str("enc-private")},
            {"asymmetric_public_key", str("public")},
            {"symmetric_key", str("enc-symmetric")}};
  }
};

// --- Signup --------------------------------------------------------------------

TEST_F(Accounts, SignupRefusesIncompleteOrInvalidBodiesAndStoresNothing) {
  // An account that exists before the counting starts, so the case of the taken name has something
  // to collide with.
  const auto taken = newAccount();
  const std::string name = uniqueName("refused");

  struct Case {
    std::string Label;
    std::string Body;
  };
  // Each body is meant to fail for one reason. The list is a vector because the loop below adds
  // two cases for each required field: 7 written here and 2 times 6 make 19.
  std::vector<Case> cases = {
      {"empty body", ""},
      {"not JSON", "username=x"},
      {"an array", "[]"},
      {"a wrong type", object({{"username", "5"}})},
      {"confirmation differs in one character", object({{"username", str(name)},
                                                        {"password", str("secret1")},
                                                        {"confirm_password", str("secret2")},
                                                        {"asymmetric_private_key", str("k")},
                                                        {"asymmetric_public_key", str("k")},
                                                        {"symmetric_key", str("k")}})},
      {"name taken in the same letter case", object(signupFields(taken.Username))},
      {"NUL byte in the password", object(signupFields(name, "pass\\u0000word"))},
  };
  const Fields full = signupFields(name);
  for (std::size_t i = 0; i < full.size(); ++i) {
    // Both copies start from the complete list, so exactly one field is wrong in each case and a
    // refusal can be put down to that field.
    Fields missing = full, empty = full;
    missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(i));
    // This is the raw JSON text of an empty string. The key stays in the body, unlike in the other
    // copy, where the whole pair is gone.
    empty[i].second = "\"\"";
    cases.push_back({full[i].first + " missing", object(missing)});
    cases.push_back({full[i].first + " empty", object(empty)});
  }

  // Counted after the taken account was made and before the first request, so the comparison at
  // the end covers only what the refused signups did.
  const int usersBefore = count("SELECT count(*) FROM users");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    auto reply = send("POST", "/api/v1/signup", c.Body);
    // All cases share one status and message, so the reply does not tell which field was at fault
    // or that the name is taken.
    expectError(reply, 422, "Invalid Data");
    EXPECT_FALSE(reply.HasHeader("Set-Cookie"));
  }
  EXPECT_EQ(count("SELECT count(*) FROM users"), usersBefore);
}

// One signup carrying everything the body may hold: the name with blanks, a
// client id, no email, a picture the account must not get, an 80-byte
// password and trailing text after the first value.
TEST_F(Accounts, SignupStoresTheAccountAsGivenWithoutPicture) {
  // A picture row that belongs to no user. The signup below names its id twice, once directly and
  // once inside an attachment object, and must neither link it nor overwrite it.
  const std::string existingPicture = FreshId();
  server_->Db().Exec("INSERT INTO attachments (id, file_path, mimetype, extension) VALUES (" +
                     Quoted(existingPicture) + ", 'kept', 'image/png', 'png')");
  // Taken after the insert above, so the existing picture is already included and any increase
  // would come from the signup.
  const int picturesBefore = count("SELECT count(*) FROM attachments");
  const int filesBefore = fileCount();

  const std::string id = FreshId();
  const std::string name = "  " + uniqueName("Spaced Name") + "  ";
  // bcrypt uses at most 72 bytes, so 80 shows that signup accepts a longer password and that the
  // surplus 8 bytes play no part.
  const std::string password(80, 'p');
  Fields fields = signupFields(name, password);
  fields.push_back({"id", str(id)});
  fields.push_back({"attachment_id", str(existingPicture)});
  fields.push_back({"attachment", object({{"id", str(existingPicture)},
                                          {"mimetype", str("text/html")},
                                          {"extension", str("html")},
                                          {"data", str("aGk=")}})});
  // A value the expiry setting would accept, but signup does not take it over: the stored default
  // is checked below to be no_expiry.
  fields.push_back({"message_expiry_default", str("one_day")});
  // The text after the closing brace is unfinished JSON. Signup still succeeds because it reads
  // only the first value, whereas the password and expiry handlers refuse trailing text.
  auto reply = send("POST", "/api/v1/signup", object(fields) + " {\"garbage\" : ");
  expectEmpty(reply, 204);
  EXPECT_FALSE(reply.HasHeader("Set-Cookie"));

  // The two blanks on each side must survive, since the name is stored untrimmed and later has to
  // be given exactly like this to log in.
  EXPECT_EQ(userColumn(id, "username"), name);
  EXPECT_EQ(userColumn(id, "email"), "");
  EXPECT_EQ(userColumn(id, "asymmetric_private_key"), "enc-private");
  EXPECT_EQ(userColumn(id, "asymmetric_public_key"), "public");
  EXPECT_EQ(userColumn(id, "symmetric_key"), "enc-symmetric");
  EXPECT_EQ(userColumn(id, "message_expiry_default"), "no_expiry");
  EXPECT_EQ(userColumn(id, "attachment_id IS NULL"), "t");
  // The prefix names the bcrypt variant and cost 14; the 53 characters after it are 22 of salt and
  // 31 of hash, which makes 60 in all.
  EXPECT_THAT(userColumn(id, "password"), MatchesRegex(R"(\$2a\$14\$[./A-Za-z0-9]{53})"));
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), picturesBefore);
  // Joins both columns into one value, so a single comparison shows that neither the type nor the
  // path took on the text/html data sent with the signup.
  EXPECT_EQ(
      scalar("SELECT mimetype || file_path FROM attachments WHERE id = " + Quoted(existingPicture)),
      "image/pngkept");
  EXPECT_EQ(fileCount(), filesBefore);

  // bcrypt reads 72 bytes: the first 72 alone log in, whatever follows them.
  EXPECT_EQ(login(name, password.substr(0, 72)).Status, 200);
  // The NUL is byte 73 once decoded, past what bcrypt reads, so login accepts it here although
  // signup refuses a password with a NUL in it.
  EXPECT_EQ(login(name, password.substr(0, 72) + "\\u0000tail").Status, 200);
}

// Uniqueness of names is by exact bytes, and an id chosen by the client is only as good as the
// insert that stores it.
TEST_F(Accounts, SignupNamesCountLetterCaseAndIdsMustBeFree) {
  const auto existing = server_->CreateAccount(uniqueName("CaseName"));
  std::string otherCase = existing.Username;
  // Only the first letter changes, from C to c. Lowercased, both names are equal, which is why the
  // query below finds two rows.
  otherCase[0] = 'c';
  expectEmpty(send("POST", "/api/v1/signup", object(signupFields(otherCase))), 204);
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE lower(username) = lower(" +
                  Quoted(existing.Username) + ")"),
            2);

  // A client-chosen id that another account has fails at the insert.
  Fields fields = signupFields(uniqueName("id-thief"));
  fields.push_back({"id", str(existing.Id)});
  expectError(send("POST", "/api/v1/signup", object(fields)), 500, "Error");
  // The failed insert must not have turned into an update of the row that already has this id.
  EXPECT_EQ(userColumn(existing.Id, "username"), existing.Username);
}

// --- Login ---------------------------------------------------------------------

TEST_F(Accounts, LoginFailuresAllAnswerUnauthorized) {
  const auto account = newAccount();
  std::string otherCase = account.Username;
  // The test account's name begins with a lower-case letter, so this differs from it in case alone
  // and no account matches.
  otherCase[0] = 'A';
  struct Case {
    const char* Label;
    std::string Body;
  };
  // An unknown name, a wrong password and an unreadable body get the same answer, so a caller
  // cannot find out from it which names exist.
  const Case cases[] = {
      {"name no account has",
       object({{"username", str(uniqueName("nobody"))}, {"password", str(account.Password)}})},
      {"wrong password",
       object({{"username", str(account.Username)}, {"password", str("Secret")}})},
      {"empty password", object({{"username", str(account.Username)}, {"password", str("")}})},
      {"name in other letter case",
       object({{"username", str(otherCase)}, {"password", str(account.Password)}})},
      {"no password", object({{"username", str(account.Username)}})},
      {"not JSON", "username=" + account.Username + "&password=" + account.Password},
      {"empty body", ""},
      {"a wrong type", object({{"username", str(account.Username)}, {"password", "1"}})},
  };
  const std::string sessions =
      "SELECT count(*) FROM sessions WHERE user_id = " + Quoted(account.Id);
  // The account already has the session it was created with, so the test compares with this number
  // and not with zero.
  const int before = count(sessions);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    auto reply = send("POST", "/api/v1/login", c.Body);
    expectError(reply, 401, "Unauthorized");
    EXPECT_FALSE(reply.HasHeader("Set-Cookie"));
  }
  EXPECT_EQ(count(sessions), before);
}

// The statement log shows the name a failed login looked up: a name made to
// look like a further entry, or to clear the terminal, stays inside its one
// entry.
TEST_F(Accounts, LoginWithControlBytesInTheNameLeavesOneEscapedLogEntry) {
  // JSON escapes, decoded into the control bytes themselves.
  const std::string name = R"(x\r\n2024/01/01 00:00:00 forged entry\u001b[2J\t\u007f)";
  ::testing::internal::CaptureStdout();
  // Standard output is captured around this one request only. googletest allows one such capture
  // at a time, so it is ended on the next line, before any check can write output of its own.
  auto reply = login(name, "pw");
  const std::string log = ::testing::internal::GetCapturedStdout();
  expectError(reply, 401, "Unauthorized");

  // One entry: its leading "\r\n", the break after the error, the final one.
  EXPECT_TRUE(log.starts_with("\r\n")) << log;
  // A line break from the name that got through unescaped would make this 4, and a raw carriage
  // return would raise the next count to 2.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\r'), 1) << log;
  EXPECT_EQ(log.find('\t'), std::string::npos) << log;
  EXPECT_EQ(log.find('\x7f'), std::string::npos) << log;
  EXPECT_EQ(log.find("\x1b[2J"), std::string::npos) << log;
  EXPECT_THAT(log, ::testing::HasSubstr("record not found"));
  EXPECT_THAT(log, ::testing::HasSubstr(R"('x\r\n2024/01/01 00:00:00 forged entry\x1b[2J\t\x7f')"));
}

// Checks the reply byte for byte, then the cookie, then the session row, and last that a further
// login leaves the first session alone.
TEST_F(Accounts, LoginRepliesWithTheAccountAndStartsA12HourSession) {
  const auto account = newAccount();  // stored with a cost-4 hash
  // The clock is read on both sides of the login, so the expiry can be checked against a range
  // instead of one second that might pass during the request.
  const std::int64_t before = Platform::Time::Now().UnixSeconds();
  auto reply = login(account.Username, account.Password);
  const std::int64_t after = Platform::Time::Now().UnixSeconds();
  ASSERT_EQ(reply.Status, 200) << reply.Body;

  // Compared as exact text, which fixes the order of the fields, the indent of two blanks and the
  // absence of a final line break as well as the values.
  EXPECT_EQ(reply.Body,
            "{\n"
            "  \"user_id\": \"" +
                account.Id +
                "\",\n"
                "  \"username\": \"" +
                account.Username +
                "\",\n"
                "  \"asymmetric_public_key\": \"public-" +
                account.Username +
                "\",\n"
                "  \"asymmetric_private_key\": \"private-" +
                account.Username +
                "\",\n"
                "  \"symmetric_key\": \"symmetric-" +
                account.Username +
                "\",\n"
                "  \"message_expiry_default\": \"no_expiry\",\n"
                "  \"image_link\": \"\"\n"
                "}");

  auto cookies = reply.HeaderValues("Set-Cookie");
  // An ASSERT, because the lines below index into the list and cut the cookie at fixed positions;
  // the pattern check after it guarantees those positions.
  ASSERT_EQ(cookies.size(), 1u);
  ASSERT_THAT(cookies[0], MatchesRegex("session_token=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                       "[89ab][0-9a-f]{3}-[0-9a-f]{12}; Expires=[A-Za-z]{3}, "
                                       "[0-9]{2} [A-Za-z]{3} [0-9]{4} [0-9:]{8} GMT; "
                                       "HttpOnly; SameSite=Lax"));
  // "session_token=" is 14 characters long and a UUID 36, so the token ends at position 50.
  const std::string token = cookies[0].substr(14, 36);
  // The 10 characters of "; Expires=" follow the token at position 50, so the date starts at 60.
  // An HTTP date such as "Mon, 02 Jan 2006 15:04:05 GMT" has 29 characters.
  const std::string expires = cookies[0].substr(60, 29);
  auto expiresAt = Platform::Time::ParseHttpDate(expires);
  ASSERT_TRUE(expiresAt) << expires;
  // Formatting the parsed time again must give the same text, which also catches a weekday that
  // does not fit the date.
  EXPECT_EQ(expiresAt->HttpDate(), expires);
  // 12 * 3600 is 43200 seconds. The expiry lies between the first clock reading plus that and the
  // second one plus that.
  EXPECT_GE(expiresAt->UnixSeconds(), before + 12 * 3600);
  EXPECT_LE(expiresAt->UnixSeconds(), after + 12 * 3600);

  // The row is filed under the derived id, never the token, and expires at
  // the cookie's instant.
  const std::string rowId = sessionRowId(token);
  EXPECT_EQ(scalar("SELECT user_id FROM sessions WHERE id = " + Quoted(rowId)), account.Id);
  // The cookie's date has whole seconds while the column may hold a fraction, so the fraction is
  // cut off before the two are compared.
  EXPECT_EQ(scalar("SELECT floor(extract(epoch FROM expiry))::bigint FROM sessions WHERE id = " +
                   Quoted(rowId)),
            std::to_string(expiresAt->UnixSeconds()));
  // Looking the token itself up must find nothing: someone who can read the sessions table does
  // not thereby hold usable cookies.
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE id = " + Quoted(token)), 0);
  expectEmpty(authed(token, "GET", "/check"), 200);

  // A second login adds a session of its own; both stay valid.
  auto again = login(account.Username, account.Password);
  ASSERT_EQ(again.Status, 200);
  const std::string secondToken = again.Header("Set-Cookie").substr(14, 36);
  EXPECT_NE(secondToken, token);
  // One session from creating the account and one from each of the two logins.
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id = " + Quoted(account.Id)), 3);
  expectEmpty(authed(token, "GET", "/check"), 200);
  expectEmpty(authed(secondToken, "GET", "/check"), 200);
}

// --- Logout --------------------------------------------------------------------

TEST_F(Accounts, LogoutWithoutSessionCookieIsRefusedWithoutCookie) {
  // The first request has no Cookie header at all. The second has a valid UUID under a name that
  // differs from session_token only in letter case, which must not count as the session cookie.
  const std::vector<std::vector<std::pair<std::string, std::string>>> requests = {
      {},
      {{"Cookie", "other=1; Session_Token=" + FreshId()}},
  };
  for (const auto& headers : requests) {
    auto reply = send("GET", "/api/v1/logout", "", headers);
    expectEmpty(reply, 401);
    EXPECT_FALSE(reply.HasHeader("Set-Cookie"));
  }
}

// Logout answers 200 and clears the cookie even when there is nothing to delete. Only a value that
// cannot be parsed as a UUID leaves a line in the log.
TEST_F(Accounts, LogoutClearsTheCookieWhateverItNames) {
  const auto account = newAccount();
  // A second session of the same account, to show at the end that logging out ends one session and
  // not all of them.
  const std::string otherSession = server_->CreateSession(account.Id);
  struct Case {
    const char* Label;
    std::string Value;
    bool Logged;  // "Could not delete session cookie"
  };
  const Case cases[] = {
      {"the account's session", account.Token, false},
      {"no session of that token", FreshId(), false},
      {"not a UUID", "not-a-uuid", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    // Created anew in each round, so a message logged for one case cannot satisfy or spoil the
    // check of another.
    TestSupport::CaptureStderr log;
    const std::int64_t before = Platform::Time::Now().UnixSeconds();
    auto reply = send("GET", "/api/v1/logout", "", {TestSupport::SessionCookieHeader(c.Value)});
    const std::int64_t after = Platform::Time::Now().UnixSeconds();
    expectEmpty(reply, 200);
    auto cookies = reply.HeaderValues("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    ASSERT_THAT(cookies[0], MatchesRegex("session_token=; Expires=.{29}; HttpOnly; SameSite=Lax"));
    // With an empty value the date starts earlier than in a login cookie: 14 characters of
    // "session_token=" and 10 of "; Expires=" put it at position 24.
    auto at = Platform::Time::ParseHttpDate(cookies[0].substr(24, 29));
    ASSERT_TRUE(at);
    // The expiry is the moment of the logout itself, so the browser drops the cookie on receipt.
    EXPECT_GE(at->UnixSeconds(), before);
    EXPECT_LE(at->UnixSeconds(), after);
    // Compares whether the message was found with whether it was expected, so a missing message
    // and an unwanted one both fail.
    EXPECT_EQ(log.Text().find("Could not delete session cookie") != std::string::npos, c.Logged)
        << log.Text();
    EXPECT_EQ(log.Text().find(c.Value), std::string::npos) << "the token reached the log";
  }

  // The old token is refused from now on; the user's other session is not.
  EXPECT_EQ(
      count("SELECT count(*) FROM sessions WHERE id = " + Quoted(sessionRowId(account.Token))), 0);
  expectError(authed(account.Token, "GET", "/check"), 401, "Forbidden");
  expectEmpty(authed(otherSession, "GET", "/check"), 200);
}

// --- ChangePassword --------------------------------------------------------------

TEST_F(Accounts, ChangePasswordRefusalsChangeNothing) {
  const auto account = newAccount();
  // The stored hash is kept as text. Hashing the same password again would use a new salt and give
  // different text, so equality later means that the column was not written.
  const std::string hash = userColumn(account.Id, "password");
  struct Case {
    const char* Label;
    std::string Body;
    int Status;
    const char* Message;
  };
  // Complete and valid by itself, including a new private key. With " {}" appended it has to be
  // refused, and neither the password nor the key may be stored.
  const std::string good = object({{"old_password", str(account.Password)},
                                   {"new_password", str("n")},
                                   {"new_password_confirm", str("n")},
                                   {"private_key", str("new-key")}});
  // The order of the checks shows in the replies. The body with both a wrong old password and a
  // mismatch gets 403, so the old password is checked first; the NUL passwords match each other
  // and fail only at hashing, hence 500 and not 422.
  const Case cases[] = {
      {"wrong old password",
       object({{"old_password", str("wrong")},
               {"new_password", str("n")},
               {"new_password_confirm", str("n")}}),
       403, "Invalid Current Password"},
      {"wrong old password and a mismatch",
       object({{"old_password", str("wrong")},
               {"new_password", str("n")},
               {"new_password_confirm", str("m")}}),
       403, "Invalid Current Password"},
      {"new passwords differ",
       object({{"old_password", str(account.Password)},
               {"new_password", str("new")},
               {"new_password_confirm", str("New")}}),
       422, "Invalid New Password"},
      {"new password that cannot be hashed",
       object({{"old_password", str(account.Password)},
               {"new_password", str("a\\u0000b")},
               {"new_password_confirm", str("a\\u0000b")}}),
       500, "Error"},
      {"valid JSON followed by more", good + " {}", 500, "Error"},
      {"not JSON", "old_password=secret", 500, "Error"},
      {"empty body", "", 500, "Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    // All cases use the same token, so each refusal after the first also shows that the ones
    // before it did not end the session.
    expectError(authed(account.Token, "POST", "/change_password", c.Body), c.Status, c.Message);
  }
  EXPECT_EQ(userColumn(account.Id, "password"), hash);
  EXPECT_EQ(userColumn(account.Id, "asymmetric_private_key"), "private-" + account.Username);
}

// An empty password is a password like any other here, both as the new one and later as the old
// one, in contrast to signup, which refuses it.
TEST_F(Accounts, ChangePasswordAcceptsEmptyPasswordsAndKeepsAMissingPrivateKey) {
  const auto account = newAccount();
  expectEmpty(authed(account.Token, "POST", "/change_password",
                     object({{"old_password", str(account.Password)},
                             {"new_password", str("")},
                             {"new_password_confirm", str("")}})),
              204);
  EXPECT_THAT(userColumn(account.Id, "password"), MatchesRegex(R"(\$2a\$14\$.{53})"));
  // The body had no private_key, and that must leave the stored key as it was instead of emptying
  // it.
  EXPECT_EQ(userColumn(account.Id, "asymmetric_private_key"), "private-" + account.Username);
  // The session in use stays valid; only the empty password logs in now.
  expectEmpty(authed(account.Token, "GET", "/check"), 200);
  EXPECT_EQ(login(account.Username, "").Status, 200);
  EXPECT_EQ(login(account.Username, account.Password).Status, 401);

  // Moves away from the empty password again, this time with a key, to show that the key is
  // replaced when one is given.
  expectEmpty(authed(account.Token, "POST", "/change_password",
                     object({{"old_password", str("")},
                             {"new_password", str("next")},
                             {"new_password_confirm", str("next")},
                             {"private_key", str("re-encrypted")}})),
              204);
  EXPECT_EQ(userColumn(account.Id, "asymmetric_private_key"), "re-encrypted");
}

// A password change logs out whoever else holds a session of the account,
// also one stolen with the old password; the session that made the change
// and other users' sessions stay.
TEST_F(Accounts, ChangePasswordEndsTheUsersOtherSessions) {
  const auto account = newAccount();
  const auto other = newAccount();
  const std::string second = server_->CreateSession(account.Id);
  // The old password is the only part that varies, so the refused and the accepted request differ
  // in nothing else.
  auto change = [&](const std::string& oldPassword) {
    return object({{"old_password", str(oldPassword)},
                   {"new_password", str("changed")},
                   {"new_password_confirm", str("changed")}});
  };
  // A refused change must not end sessions either, so the second session is tried before the
  // change that succeeds.
  expectError(authed(account.Token, "POST", "/change_password", change("wrong")), 403,
              "Invalid Current Password");
  expectEmpty(authed(second, "GET", "/check"), 200);

  expectEmpty(authed(account.Token, "POST", "/change_password", change(account.Password)), 204);
  expectError(authed(second, "GET", "/check"), 401, "Forbidden");
  expectEmpty(authed(account.Token, "GET", "/check"), 200);
  expectEmpty(authed(other.Token, "GET", "/check"), 200);
  // Counts the rows and does not rely on refused requests alone: the other session is deleted, and
  // the one that made the change is what remains.
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id = " + Quoted(account.Id)), 1);
}

// Each settings request works from the user loaded with its session. A
// request whose user was loaded before another setting changed must not
// write the older value back: run in that order, the stale request comes
// after the other one has committed.
TEST_F(Accounts, SettingsFromAStaleUserKeepWhatAnotherRequestChanged) {
  const auto account = newAccount();
  // Reads the session together with its user straight from the database and returns it by value,
  // so the result keeps the state of this moment while later requests change the rows.
  auto loadedNow = [&] {
    auto [session, err] = Database::GetSessionByID(sessionRowId(account.Token));
    EXPECT_TRUE(err.ok()) << err.message();
    return session;
  };
  // As the middleware hands the session on with the request.
  auto runWith = [](const Models::Session& session, auto handler, const std::string& body) {
    Platform::Http::Request r;
    r.Method = "POST";
    r.Body = body;
    Auth::SessionHandOff handOff(r, session);
    Platform::Http::ResponseWriter w;
    handler(w, r);
    return w.Status();
  };
  auto change = [](const std::string& from, const std::string& to) {
    return object({{"old_password", str(from)},
                   {"new_password", str(to)},
                   {"new_password_confirm", str(to)}});
  };

  // This copy still has the old password hash, no picture and the expiry no_expiry. The next
  // request changes the password behind its back.
  const Models::Session beforePassword = loadedNow();
  expectEmpty(authed(account.Token, "POST", "/change_password", change(account.Password, "new")),
              204);
  EXPECT_EQ(
      runWith(beforePassword, Auth::ChangeUserMessageExpiry, R"({"message_expiry": "one_day"})"),
      204);
  EXPECT_EQ(runWith(beforePassword, Auth::AddProfileImage, R"({"data": "aGk="})"), 204);
  // Had either stale request saved the whole user, the old hash would be back, this login would
  // fail and the next one would succeed.
  EXPECT_EQ(login(account.Username, "new").Status, 200);
  EXPECT_EQ(login(account.Username, account.Password).Status, 401);
  EXPECT_EQ(userColumn(account.Id, "message_expiry_default"), "one_day");
  const std::string picture = userColumn(account.Id, "attachment_id");
  EXPECT_NE(picture, "");

  // The other way round: the password change is the stale one.
  const Models::Session beforeExpiry = loadedNow();
  expectEmpty(
      authed(account.Token, "POST", "/message_expiry", R"({"message_expiry": "three_day"})"), 204);
  EXPECT_EQ(runWith(beforeExpiry, Auth::ChangePassword, change("new", "newer")), 204);
  // one_day here would mean that the password change had written the expiry it was loaded with.
  EXPECT_EQ(userColumn(account.Id, "message_expiry_default"), "three_day");
  EXPECT_EQ(userColumn(account.Id, "attachment_id"), picture);
  EXPECT_EQ(login(account.Username, "newer").Status, 200);
}

// --- ChangeUserMessageExpiry --------------------------------------------------------

TEST_F(Accounts, ChangeUserMessageExpiryTakesOnlyTheNineExactTexts) {
  const auto account = newAccount();
  struct Case {
    std::string Body;
    int Status;
  };
  // 422 is for JSON that decodes but names no known expiry, including a missing key; 500 is for a
  // body that does not decode, has the wrong type or goes on after the object. The text is
  // compared exactly, without trimming or folding case.
  const Case refused[] = {
      {object({{"message_expiry", str("One_day")}}), 422},
      {object({{"message_expiry", str(" one_day")}}), 422},
      {object({{"message_expiry", str("one_day ")}}), 422},
      {object({{"message_expiry", str("")}}), 422},
      {object({{"other", str("one_day")}}), 422},
      {object({{"message_expiry", "1"}}), 500},
      {"message_expiry=one_day", 500},
      {object({{"message_expiry", str("one_day")}}) + " x", 500},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.Body);
    expectError(authed(account.Token, "POST", "/message_expiry", c.Body), c.Status, "Error");
  }
  EXPECT_EQ(userColumn(account.Id, "message_expiry_default"), "no_expiry");

  // The account starts with no_expiry, so that value comes after another one, where storing it is
  // a real change. one_day comes last because the login below looks for it.
  for (const char* value : {"fifteen_min", "thirty_min", "one_hour", "three_hour", "six_hour",
                            "twelve_hour", "three_day", "no_expiry", "one_day"}) {
    SCOPED_TRACE(value);
    expectEmpty(
        authed(account.Token, "POST", "/message_expiry", object({{"message_expiry", str(value)}})),
        204);
    EXPECT_EQ(userColumn(account.Id, "message_expiry_default"), value);
  }
  auto reply = login(account.Username, account.Password);
  EXPECT_THAT(reply.Body, ::testing::HasSubstr("\"message_expiry_default\": \"one_day\""));
}

// --- AddProfileImage ------------------------------------------------------------

TEST_F(Accounts, AddProfileImageRefusalsWriteNoFileAndNoRow) {
  const auto account = newAccount();
  // "aGk=" is the valid encoding of "hi", and most bodies spoil it in one way: no padding, too
  // much padding, a blank inside. The one with the bad id has valid data and must still be refused
  // before anything is stored.
  const char* bodies[] = {
      "{}",
      R"({"data": ""})",
      R"({"data": null})",
      R"({"data": "@@@@"})",
      R"({"data": "aGk"})",
      R"({"data": "aGk=="})",
      R"({"data": "a Gk="})",
      R"({"data": 12})",
      R"({"data": "aGk=", "id": "not-a-uuid"})",
      "data=aGk=",
      "",
  };
  const int rowsBefore = count("SELECT count(*) FROM attachments");
  const int filesBefore = fileCount();
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    expectError(authed(account.Token, "POST", "/image", body), 500, "Error");
  }
  // Files are counted as well as rows, since a picture is stored in both places and a refusal that
  // left only a file behind would not show in the database.
  EXPECT_EQ(fileCount(), filesBefore);
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), rowsBefore);
  EXPECT_EQ(userColumn(account.Id, "attachment_id IS NULL"), "t");
}

// The id and image_link in the body are not followed: each upload gets its own id and file name,
// and the user's link moves to the newest one.
TEST_F(Accounts, AddProfileImageStoresEachPictureAsANewAttachment) {
  const auto account = newAccount();
  const auto other = newAccount();
  // Another user's picture, whose id a request names: it must stay theirs.
  const std::string othersPicture = FreshId();
  server_->Db().Exec("INSERT INTO attachments (id, file_path, mimetype, extension) VALUES (" +
                     Quoted(othersPicture) +
                     ", 'theirs', 'image/png', 'png');"
                     "UPDATE users SET attachment_id = " +
                     Quoted(othersPicture) + " WHERE id = " + Quoted(other.Id));

  // The length 11 is given because the literal contains a NUL, at which the plain constructor
  // would stop. The bytes check that the file is written as binary data, with no change to line
  // ends or high bytes.
  const std::string first = std::string("\x89PNG\r\n\x1a\n\0\x01\xff", 11) + "first picture";
  std::string encoded = Platform::Base64::Encode(first);
  encoded.insert(8, "\\r\\n");  // broken over lines: CR and LF are skipped
  // Position 4 is done after position 8, so the first insertion does not shift the second. Both
  // are JSON escapes, which reach the decoder as real line breaks between groups of four
  // characters.
  encoded.insert(4, "\\n");
  expectEmpty(authed(account.Token, "POST", "/image",
                     object({{"id", str(othersPicture)},
                             {"mimetype", str("image/png")},
                             {"extension", str("png")},
                             {"data", str(encoded)},
                             {"image_link", str("../../etc/passwd")}})),
              204);

  const std::string firstId = userColumn(account.Id, "attachment_id");
  ASSERT_NE(firstId, "");
  EXPECT_NE(firstId, othersPicture);
  const std::string row = "FROM attachments WHERE id = ";
  EXPECT_EQ(scalar("SELECT mimetype || ' ' || extension " + row + Quoted(firstId)),
            "image/png png");
  const std::string firstName = scalar("SELECT file_path " + row + Quoted(firstId));
  // Exactly 32 letters, without dot or slash, so neither the extension nor the path sent as
  // image_link has gone into the name.
  EXPECT_THAT(firstName, MatchesRegex("[A-Za-z]{32}"));
  EXPECT_EQ(ReadFile(std::filesystem::path(server_->AttachmentsDir()) / firstName), first);
  EXPECT_EQ(scalar("SELECT file_path " + row + Quoted(othersPicture)), "theirs");
  // The other user must still point at the same picture, and the row checked before must still
  // have its old path, although the request named that id.
  EXPECT_EQ(userColumn(other.Id, "attachment_id"), othersPicture);
  EXPECT_THAT(login(account.Username, account.Password).Body,
              ::testing::HasSubstr("\"image_link\": \"" + firstName + "\""));

  // A second picture: the user points at it, and the first stays.
  expectEmpty(authed(account.Token, "POST", "/image",
                     object({{"data", str(Platform::Base64::Encode("second"))}})),
              204);
  const std::string secondId = userColumn(account.Id, "attachment_id");
  EXPECT_NE(secondId, firstId);
  const std::string secondName = scalar("SELECT file_path " + row + Quoted(secondId));
  EXPECT_EQ(scalar("SELECT file_path " + row + Quoted(firstId)), firstName);
  // Read again after the second upload, to show that the new picture went into a file of its own
  // and did not overwrite the first.
  EXPECT_EQ(ReadFile(std::filesystem::path(server_->AttachmentsDir()) / firstName), first);
  EXPECT_EQ(ReadFile(std::filesystem::path(server_->AttachmentsDir()) / secondName), "second");
  EXPECT_THAT(login(account.Username, account.Password).Body,
              ::testing::HasSubstr("\"image_link\": \"" + secondName + "\""));
}

TEST_F(Accounts, AddProfileImageWithoutAttachmentDirectoryFailsAndServingGoesOn) {
  const auto account = newAccount();
  const std::filesystem::path dir = server_->AttachmentsDir();
  // A name next to the original, so both are in the same parent directory and the rename does not
  // have to move data.
  const std::filesystem::path away = dir.string() + ".away";
  const int rowsBefore = count("SELECT count(*) FROM attachments");
  std::filesystem::rename(dir, away);
  auto reply = authed(account.Token, "POST", "/image", R"({"data": "aGk="})");
  // Put back before any check, so a failed check cannot leave the directory missing for the
  // request below and for other tests.
  std::filesystem::rename(away, dir);
  expectError(reply, 500, "Error");
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), rowsBefore);
  EXPECT_EQ(userColumn(account.Id, "attachment_id IS NULL"), "t");

  // The same request succeeds as soon as the directory is there again, so the failure left nothing
  // behind that blocks later uploads.
  expectEmpty(authed(account.Token, "POST", "/image", R"({"data": "aGk="})"), 204);
}

TEST_F(Accounts, OversizedBodyIsRefusedBeforeAnythingIsWritten) {
  const auto account = newAccount();
  const int rowsBefore = count("SELECT count(*) FROM attachments");
  const int filesBefore = fileCount();
  // Base64 turns every 3 bytes into 4 characters: 819200 bytes become 1092268, which is above
  // 1048576, before the JSON around them is added.
  const std::string data = Platform::Base64::Encode(std::string(800 * 1024, 'x'));  // > 1 MiB
  auto reply = authed(account.Token, "POST", "/image", object({{"data", str(data)}}));
  EXPECT_EQ(reply.Status, 413);
  EXPECT_EQ(fileCount(), filesBefore);
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), rowsBefore);
}

// The handlers run behind the session middleware; called without the
// session it hands on and without a valid cookie they write nothing, and a
// user that is gone meanwhile makes the write fail.
TEST_F(Accounts, SettingsWithoutSessionOrUserFail) {
  const auto account = newAccount();
  // Gives a well-formed token whose session row is deleted by the logout below. It tests a
  // different path from sending no cookie at all.
  const std::string loggedOut = server_->CreateSession(account.Id);
  expectEmpty(send("GET", "/api/v1/logout", "", {TestSupport::SessionCookieHeader(loggedOut)}),
              200);
  struct Case {
    const char* Label;
    void (*Handler)(Platform::Http::ResponseWriter&, Platform::Http::Request&);
    std::string Body;
    int Status;
    const char* Message;
  };
  // Without a session ChangePassword answers 401, while the other two answer 500. The bodies are
  // valid, so the missing session is what makes them fail.
  const Case cases[] = {
      {"ChangePassword", Auth::ChangePassword,
       object({{"old_password", str(account.Password)},
               {"new_password", str("n")},
               {"new_password_confirm", str("n")}}),
       401, "Forbidden"},
      {"ChangeUserMessageExpiry", Auth::ChangeUserMessageExpiry,
       object({{"message_expiry", str("one_day")}}), 500, "Error"},
      {"AddProfileImage", Auth::AddProfileImage, object({{"data", str("aGk=")}}), 500, "Error"},
  };
  const std::string hash = userColumn(account.Id, "password");
  const int rowsBefore = count("SELECT count(*) FROM attachments");
  const int filesBefore = fileCount();
  for (const Case& c : cases) {
    // An empty string stands for no Cookie header; the other value names the session that was
    // logged out.
    for (const std::string& cookie : {std::string(), "session_token=" + loggedOut}) {
      SCOPED_TRACE(std::string(c.Label) + " with cookie '" + cookie + "'");
      Platform::Http::Request r;
      r.Method = "POST";
      r.Body = c.Body;
      if (!cookie.empty()) r.Header.Add("Cookie", cookie);
      Platform::Http::ResponseWriter w;
      c.Handler(w, r);
      EXPECT_EQ(w.Status(), c.Status);
      // Here the body is read from the writer directly, and the error text ends with a line break.
      EXPECT_EQ(w.Body(), std::string(c.Message) + "\n");
    }
  }
  EXPECT_EQ(userColumn(account.Id, "password"), hash);
  EXPECT_EQ(userColumn(account.Id, "message_expiry_default"), "no_expiry");
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), rowsBefore);
  EXPECT_EQ(fileCount(), filesBefore);

  // A session handed on whose user row is gone: UpdateUser fails. The
  // picture's file is written before that and stays.
  Models::Session orphan;
  // Random ids that are not inserted anywhere, so an update by user id finds no row.
  orphan.ID = Platform::Uuid::NewRandom().first;
  orphan.User.ID = Platform::Uuid::NewRandom().first;
  orphan.UserID = orphan.User.ID;
  // The hash has to fit the old password in the ChangePassword case. Without it that handler would
  // stop at the password check with 403 and not reach the write this part is about. Cost 4 keeps
  // it quick.
  orphan.User.Password = Platform::HashPassword(account.Password, 4).first;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Label) + " for a user that is gone");
    Platform::Http::Request r;
    r.Method = "POST";
    r.Body = c.Body;
    Auth::SessionHandOff handOff(r, orphan);
    Platform::Http::ResponseWriter w;
    c.Handler(w, r);
    // With a session handed on, all three get as far as the write, so ChangePassword now gives 500
    // too instead of the 401 in its table entry.
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.Body(), "Error\n");
  }
  // Of the three handlers only AddProfileImage writes a file, and it ran once in this part.
  EXPECT_EQ(fileCount(), filesBefore + 1);
}

// --- The whole life of an account, with real cost-14 hashing ---------------------------

TEST_F(Accounts, SignupLoginSettingsPictureFetchAndLogout) {
  // Starts before the signup, so the search for secrets at the end covers the log of every request
  // in between.
  TestSupport::CaptureStderr log;
  const std::string name = uniqueName("flow");
  expectEmpty(send("POST", "/api/v1/signup", object(signupFields(name, "flow password"))), 204);

  auto session = login(name, "flow password");
  ASSERT_EQ(session.Status, 200) << session.Body;
  // The same positions as in the login test: 14 characters of cookie name and equals sign, then
  // the 36 of the token.
  const std::string token = session.Header("Set-Cookie").substr(14, 36);
  EXPECT_THAT(session.Body, ::testing::HasSubstr("\"image_link\": \"\""));

  expectEmpty(authed(token, "POST", "/message_expiry", R"({"message_expiry": "six_hour"})"), 204);
  // The length 8 keeps the two NUL bytes after the six letters and digits, so the fetch below also
  // proves that such bytes survive storing and serving.
  const std::string picture = std::string("GIF89a\0\0", 8) + "picture bytes";
  expectEmpty(authed(token, "POST", "/image",
                     object({{"mimetype", str("image/gif")},
                             {"extension", str("gif")},
                             {"data", str(Platform::Base64::Encode(picture))}})),
              204);

  // The picture is served back by name, without a session.
  const std::string userId = scalar("SELECT id FROM users WHERE username = " + Quoted(name));
  const std::string fileName = scalar(
      "SELECT a.file_path FROM users u JOIN attachments a ON a.id = u.attachment_id "
      "WHERE u.id = " +
      Quoted(userId));
  auto fetched = send("GET", "/files/" + fileName);
  EXPECT_EQ(fetched.Status, 200);
  EXPECT_EQ(fetched.Body, picture);
  // The type is the one sent with the upload, which the server keeps in the attachment row; the
  // file name has no extension to derive it from.
  EXPECT_EQ(fetched.Header("Content-Type"), "image/gif");

  auto logout = send("GET", "/api/v1/logout", "", {TestSupport::SessionCookieHeader(token)});
  expectEmpty(logout, 200);
  // The token worked for the settings above, so its refusal now is the effect of the logout.
  expectError(authed(token, "GET", "/check"), 401, "Forbidden");

  // Secrets stay out of the log.
  for (const std::string& secret :
       {std::string("flow password"), token, sessionRowId(token), std::string("enc-private"),
        std::string("enc-symmetric"), std::string("$2a$")})
    EXPECT_EQ(log.Text().find(secret), std::string::npos) << secret << " in " << log.Text();
}

}  // namespace
