// Every route against input no client should send: empty and garbage
// bodies, wrong JSON types in each field, nesting 10,000 deep, bytes that are
// no UTF-8, bodies over the size limit and ids that are no UUIDs. Each gets
// the reply its handler designs, the server keeps answering, and nothing is
// stored. Texts full of SQL metacharacters are stored verbatim where a route
// stores them, and do nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Models/Models.hpp"
#include "Platform/Json/Json.hpp"
#include "Support/ApiTest.hpp"
#include "Support/TestServer.hpp"
#include "Support/Values.hpp"

namespace {

using TestSupport::FreshId;
using TestSupport::HttpResponse;
using TestSupport::Quoted;
using TestSupport::TestServer;

// What a request is answered with: the plain-text error reply of `Message`,
// an empty reply (Message nullopt), or a JSON body (Json set).
struct Reply {
  int Status;
  // Looked at first by expectReply; when it is set, Json plays no part.
  std::optional<std::string> Message;
  // Compared with the body as exact text. The default lets the replies without a JSON body be
  // written with two values.
  std::optional<std::string> Json = std::nullopt;
};
const Reply kEmpty401{401, std::nullopt};
const Reply kEmpty200{200, std::nullopt};
const Reply kInvalidData422{422, "Invalid Data"};
const Reply kUnauthorized{401, "Unauthorized"};
const Reply kError500{500, "Error"};
const Reply kNotFound{404, "Not Found"};
const Reply kInvalidData502{502, "Invalid Data"};
const Reply kEmptyList{200, std::nullopt, "[]"};
const Reply kTooLarge{413, "Request Entity Too Large"};

// The JSON type a field takes, which decides the values of other types.
enum class Type { String, Uuid, Time, Object, Array };

// The values are raw JSON text, so a string carries its own quotes. null is in none of the lists,
// since some fields, such as attachment_id, take it as valid.
std::vector<std::string> wrongValues(Type type) {
  switch (type) {
    case Type::String: return {"1", "-0.5e3", "true", "[]", "{}"};
    // The last two are proper JSON strings that fail only when read as a UUID, so they get past a
    // check of the JSON type alone.
    case Type::Uuid:
      return {"1", "true", "[]", "{}", R"("not-a-uuid")", R"("'); DROP TABLE x; --")"};
    case Type::Time: return {"1", "false", "[]", "{}", R"("yesterday")"};
    case Type::Object: return {"1", "true", R"("x")", "[]"};
    case Type::Array: return {"1", "true", R"("x")", "{}"};
  }
  // Not reached for the five named values; the switch has no default, so the function still needs
  // a return after it.
  return {};
}

// A body as a template: "@name@" stands for the field `name`, whose valid
// text may hold markers of its own (nested fields).
struct Field {
  std::string Name;
  Type T;
  // JSON text, quotes included, which goes into the template unchanged apart from the markers it
  // holds.
  std::string Valid;
};
struct Body {
  std::string Root;
  // One flat list for all levels of nesting. Names must therefore be unique within a body, and an
  // inner "id" needs a marker name other than the outer one's.
  std::vector<Field> Fields;
};

// The body with every field valid except `wrong`, which reads `value`.
std::string render(const Body& body, const std::string& text, const std::string& wrong = "",
                   const std::string& value = "", int depth = 0) {
  // For the expiry body, the template {"message_expiry": @message_expiry@} becomes
  // {"message_expiry": "one_day"} when nothing is wrong, and {"message_expiry": 1} when that field
  // is wrong with the value 1.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = text.find('@', i);
    // The rest is copied as it is once no marker is left. The depth limit ends the recursion
    // should a field's text lead back to its own marker.
    if (at == std::string::npos || depth > 8) {
      out += text.substr(i);
      break;
    }
    // Markers are read in pairs, so neither a template nor a valid text may hold a single '@', as
    // an e-mail address would.
    const std::size_t end = text.find('@', at + 1);
    out += text.substr(i, at - i);
    const std::string name = text.substr(at + 1, end - at - 1);
    i = end + 1;
    // The wrong value goes in raw and is not searched for markers. If the field is a container,
    // its inner fields vanish along with it.
    if (name == wrong) {
      out += value;
      continue;
    }
    // A valid text is rendered in turn, which fills the markers nested in it. A name that is not
    // in the list leaves nothing in its place.
    for (const Field& f : body.Fields)
      if (f.Name == name) out += render(body, f.Valid, wrong, value, depth + 1);
  }
  return out;
}
// Passes no wrong field: the default name is empty and matches no marker, so all fields take their
// valid text.
std::string render(const Body& body) {
  return render(body, body.Root);
}

// The opening character picks the form of a level, and the closing one is appended once for each
// level. With braces, "{}" inside and a depth of 2 the result is {"a":{"a":{}}}.
std::string nested(char open, char close, const std::string& inner, int depth) {
  std::string out;
  out.reserve(static_cast<std::size_t>(depth) * (inner.size() + 2));
  for (int i = 0; i < depth; ++i) out += open == '{' ? std::string(R"({"a":)") : "[";
  out += inner;
  out.append(static_cast<std::size_t>(depth), close);
  return out;
}
// Brackets and nothing else, 20,000 bytes in all. That is far below the size limit of 1 << 20
// bytes, so the expected refusal is the one for a bad body and not the one for a large one.
const std::string kDeepArray = nested('[', ']', "", 10000);
const std::string kDeepObject = nested('{', '}', "{}", 10000);

// Letters, digits and '-' pass; all other bytes are encoded, also those a URL would allow. The
// text \%_ becomes %5C%25%5F, so nothing in it can act as a separator or an escape in the path or
// query.
std::string percentEncoded(const std::string& text) {
  std::string out;
  // Unsigned, because a negative char would be widened to an int and printed with leading FFFFFF
  // instead of two digits.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The bodies of a friend request, of an attachment and of a message
// element, shared by the routes that read them.
std::vector<Field> friendRequestFields(const std::string& userId) {
  // The id is new on each call, so two routes whose fields come from separate calls do not share
  // one. A row stored by mistake through one route then cannot hide a mistake in another behind a
  // duplicate key.
  return {
      {"id", Type::Uuid, R"(")" + FreshId() + R"(")"},
      {"user_id", Type::Uuid, R"(")" + userId + R"(")"},
      {"user", Type::Object, "{}"},
      {"friend_id", Type::String, R"("f")"},
      {"friend_username", Type::String, R"("u")"},
      {"friend_image_path", Type::String, R"("p")"},
      {"asymmetric_public_key", Type::String, R"("k")"},
      {"symmetric_key", Type::String, R"("s")"},
      {"accepted_at", Type::Object, "{}"},
      {"created_at", Type::Time, R"("2020-01-01T00:00:00Z")"},
  };
}
// A single object without brackets, so the batch route can wrap the same text in a list.
const char* const kFriendRequestRoot =
    R"({"id": @id@, "user_id": @user_id@, "user": @user@, "friend_id": @friend_id@,
        "friend_username": @friend_username@, "friend_image_path": @friend_image_path@,
        "asymmetric_public_key": @asymmetric_public_key@, "symmetric_key": @symmetric_key@,
        "accepted_at": @accepted_at@, "created_at": @created_at@})";

// Shared by the account image and conversation image routes; both read the same fields.
const Body kAttachment = {
    R"({"id": @id@, "mimetype": @mimetype@, "extension": @extension@, "data": @data@,
        "image_link": @image_link@})",
    {{"id", Type::Uuid, R"("00000000-0000-0000-0000-000000000000")"},
     {"mimetype", Type::String, R"("image/png")"},
     {"extension", Type::String, R"("png")"},
     {"data", Type::String, R"("aGk=")"},
     {"image_link", Type::String, R"("")"}}};

const Body kExpiry = {R"({"message_expiry": @message_expiry@})",
                      {{"message_expiry", Type::String, R"("one_day")"}}};

struct Route {
  std::string Method;
  std::string Target;  // under /api/v1
  // Decides whether the session cookie is sent with the bad bodies and ids. Logout goes without
  // one and answers 401, so the owner's session, which the later routes need, is left alone.
  bool WithSession;
  // For a route that reads no body this is its ordinary reply, which must not change whatever is
  // sent along.
  Reply BadBody;              // the reply to a body that cannot be decoded (or is ignored)
  std::optional<Body> Shape;  // nullopt: the route reads no body
  // Complete targets and not bare ids, since the id may sit in the middle of a path or in a query.
  std::vector<std::string> BadIds = {};            // targets with an id that is no UUID...
  // Must be set whenever BadIds is not empty, because the test dereferences it for each of them.
  std::optional<Reply> BadIdReply = std::nullopt;  // ...and their reply
};

// Holds what the tests of this suite share: two accounts, a pending friend request and a
// conversation, made once and addressed by the routes that need an existing row. The route table
// is built from them, and snapshot turns the stored state into one text that can be compared
// before and after.
class HostileInput : public TestSupport::ApiTest {
 protected:
  static void SetUpTestSuite() {
    // This function hides the base's, so the base must be called by hand, and first: the accounts
    // and inserts below already use the server.
    ApiTest::SetUpTestSuite();
    owner_ = newAccount("hostile-owner");
    other_ = newAccount("hostile-other");
    // Filed in the owner's own list, so the owner could accept it. The accept route aims its bad
    // bodies at this row, and it has to stay pending throughout.
    pending_ = FreshId();
    server_->Db().Exec(
        "INSERT INTO friend_requests (id, user_id, friend_id, symmetric_key, created_at) "
        "VALUES (" +
        Quoted(pending_) + ", " + Quoted(owner_.Id) + ", 'f', 's', now())");
    // A conversation for the image and message expiry routes, which look up the row named in the
    // path.
    detail_ = FreshId();
    server_->Db().Exec("INSERT INTO conversation_details (id, name, two_user) VALUES (" +
                       Quoted(detail_) + ", 'n', 't')");
  }

  // Takes the target apart from the route, because the same route is called with its normal target
  // and with those in BadIds.
  static HttpResponse request(const Route& route, const std::string& target,
                              const std::string& body) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (route.WithSession) headers.push_back(TestSupport::SessionCookieHeader(owner_.Token));
    return send(route.Method, "/api/v1" + target, body, headers);
  }

  static void expectReply(const HttpResponse& reply, const Reply& want) {
    // An error text is left to expectError, which gets the status as well. The checks below cover
    // the other two forms.
    if (want.Message) return expectError(reply, want.Status, *want.Message);
    EXPECT_EQ(reply.Status, want.Status);
    // Without Json the body must be empty, so a handler that adds an explanation to an empty reply
    // fails.
    EXPECT_EQ(reply.Body, want.Json.value_or(""));
  }

  // Rows of every table, the attachment files, and the columns the table's
  // requests could change.
  static std::string snapshot() {
    // Counts catch added and removed rows but not changed ones, which is why the columns of the
    // owner, the pending request and the conversation follow.
    std::string out;
    for (const char* table :
         {"users", "sessions", "friend_requests", "conversation_details", "user_conversations",
          "conversation_detail_users", "messages", "message_data", "attachments"})
      out += std::string(table) + "=" + scalar(std::string("SELECT count(*) FROM ") + table) + " ";
    out += "files=" + std::to_string(fileCount()) + " ";
    // A null joined with || makes the whole text null and would hide changes in the other columns,
    // so the attachment id, which may be null, is replaced by '-'.
    out += scalar(
        "SELECT password || message_expiry_default || asymmetric_private_key || "
        "coalesce(attachment_id::text, '-') FROM users WHERE id = " +
        Quoted(owner_.Id));
    // An acceptance turns 'pending' into a time, so a bad body that still marked the request shows
    // up.
    out += scalar("SELECT coalesce(accepted_at::text, 'pending') FROM friend_requests WHERE id = " +
                  Quoted(pending_));
    // The expiry and image routes write to this conversation, and a row count would not change
    // when they do.
    out += scalar(
        "SELECT message_expiry_default || coalesce(attachment_id::text, '-') FROM "
        "conversation_details WHERE id = " +
        Quoted(detail_));
    return out;
  }

  // Built on call and not as a constant, because targets and bodies contain ids and names that
  // exist only after the suite is set up, and one expected reply is fetched from the server.
  static std::vector<Route> routes() {
    // Apart from the field being tested the body is a signup that agrees with itself: both
    // passwords match and the name is new. The wrong value is then the reason for the refusal.
    const Body signup = {
        R"({"id": @id@, "username": @username@, "password": @password@,
            "confirm_password": @confirm_password@, "email": @email@,
            "asymmetric_private_key": @asymmetric_private_key@,
            "asymmetric_public_key": @asymmetric_public_key@, "symmetric_key": @symmetric_key@,
            "attachment_id": @attachment_id@, "attachment": @attachment@})",
        {{"id", Type::Uuid, R"(")" + FreshId() + R"(")"},
         {"username", Type::String, R"(")" + uniqueName("hostile-signup") + R"(")"},
         {"password", Type::String, R"("pw")"},
         {"confirm_password", Type::String, R"("pw")"},
         {"email", Type::String, R"("e")"},
         {"asymmetric_private_key", Type::String, R"("k")"},
         {"asymmetric_public_key", Type::String, R"("k")"},
         {"symmetric_key", Type::String, R"("k")"},
         {"attachment_id", Type::Uuid, "null"},
         {"attachment", Type::Object, "{}"}}};
    // Holds the owner's real name and password, so a body whose fault went unnoticed would log in
    // with 200 instead of the expected 401 and would add to the sessions counted by snapshot.
    const Body login = {R"({"username": @username@, "password": @password@})",
                        {{"username", Type::String, R"(")" + owner_.Username + R"(")"},
                         {"password", Type::String, R"(")" + owner_.Password + R"(")"}}};
    // The old password is the real one and the new ones match, so a fault that was overlooked
    // would change the password, which snapshot includes.
    const Body changePassword = {
        R"({"old_password": @old_password@, "new_password": @new_password@,
            "new_password_confirm": @new_password_confirm@, "private_key": @private_key@})",
        {{"old_password", Type::String, R"(")" + owner_.Password + R"(")"},
         {"new_password", Type::String, R"("n")"},
         {"new_password_confirm", Type::String, R"("n")"},
         {"private_key", Type::String, R"("k")"}}};
    // Addressed to the other account, so a row stored by mistake would be a plausible request and
    // not one refused for an unknown user.
    const Body friendRequest = {kFriendRequestRoot, friendRequestFields(other_.Id)};
    const Body qrCode = {std::string("[") + kFriendRequestRoot + "]",
                         friendRequestFields(other_.Id)};
    // The same fields serve as the body of an acceptance, where they describe the row for the
    // other side's list.
    const Body reciprocal = {kFriendRequestRoot, friendRequestFields(other_.Id)};
    // Markers of a member start with m_ and those of an entry below with e_, because both lie in
    // one field list with the conversation's own id.
    const std::string member =
        R"([{"id": @m_id@, "conversation_detail_id": @m_detail@, "conversation": @m_conversation@,
             "user_id": @m_user_id@, "username": @m_username@, "admin": @m_admin@,
             "association_key": @m_key@, "public_key": @m_public_key@}])";
    const std::string entry =
        R"([{"id": @e_id@, "user_id": @e_user_id@, "user": @e_user@,
             "conversation_detail_id": @e_detail@, "admin": @e_admin@,
             "symmetric_key": @e_key@, "created_at": @e_created@}])";
    // The id must stay the first element: the update below replaces it by index. The id is a
    // string field here and not a UUID, so a string that is no UUID is not among its wrong values.
    const std::vector<Field> conversationFields = {
        {"id", Type::String, R"("")"},
        {"name", Type::String, R"("n")"},
        {"two_user", Type::String, R"("t")"},
        {"users", Type::Array, member},
        {"m_id", Type::Uuid, R"(")" + FreshId() + R"(")"},
        {"m_detail", Type::Uuid, R"(")" + FreshId() + R"(")"},
        {"m_conversation", Type::Object, "{}"},
        {"m_user_id", Type::String, R"("u")"},
        {"m_username", Type::String, R"("n")"},
        {"m_admin", Type::String, R"("a")"},
        {"m_key", Type::String, R"("k")"},
        {"m_public_key", Type::String, R"("p")"},
        {"user_conversations", Type::Array, entry},
        {"e_id", Type::Uuid, R"(")" + FreshId() + R"(")"},
        {"e_user_id", Type::Uuid, R"(")" + owner_.Id + R"(")"},
        {"e_user", Type::Object, "{}"},
        {"e_detail", Type::String, R"("d")"},
        {"e_admin", Type::String, R"("a")"},
        {"e_key", Type::String, R"("k")"},
        {"e_created", Type::Time, R"("2020-01-01T00:00:00Z")"},
    };
    const Body createConversation = {
        R"({"id": @id@, "name": @name@, "two_user": @two_user@, "users": @users@,
            "user_conversations": @user_conversations@})",
        conversationFields};
    // The update takes the same fields with two changes: the id names the existing conversation,
    // and two_user is removed. Its template has no marker for two_user, so keeping the field would
    // render the valid body unchanged and fail the check that the wrong value is present.
    std::vector<Field> updateFields = conversationFields;
    updateFields[0].Valid = R"(")" + detail_ + R"(")";
    std::erase_if(updateFields, [](const Field& f) { return f.Name == "two_user"; });
    const Body updateConversation = {
        R"({"id": @id@, "name": @name@, "users": @users@,
            "user_conversations": @user_conversations@})",
        updateFields};
    // One id for both places, so the messages refer to the message data sent with them and the
    // valid body is consistent.
    const std::string dataId = FreshId();
    // The markers nest two deep: the root holds message_data and message, whose texts hold the
    // rest. The inner message_data of a message is called md, because the outer one already has
    // that name.
    const Body message = {
        R"([{"message_data": @message_data@, "message": @message@}])",
        {{"message_data", Type::Object,
          R"({"id": @d_id@, "data": @d_data@, "attachment_id": @d_attachment_id@,
              "attachment": @d_attachment@, "sender_id": @d_sender@, "symmetric_key": @d_key@})"},
         {"d_id", Type::Uuid, R"(")" + dataId + R"(")"},
         {"d_data", Type::String, R"("x")"},
         {"d_attachment_id", Type::Uuid, "null"},
         {"d_attachment", Type::Object, "{}"},
         {"d_sender", Type::String, R"("s")"},
         {"d_key", Type::String, R"("k")"},
         {"message", Type::Array,
          R"([{"id": @id@, "message_data_id": @message_data_id@, "message_data": @md@,
               "association_key": @association_key@, "symmetric_key": @symmetric_key@,
               "expiry": @expiry@, "created_at": @created_at@}])"},
         {"id", Type::Uuid, R"(")" + FreshId() + R"(")"},
         {"message_data_id", Type::Uuid, R"(")" + dataId + R"(")"},
         {"md", Type::Object, "{}"},
         {"association_key", Type::String, R"(")" + FreshId() + R"(")"},
         {"symmetric_key", Type::String, R"("k")"},
         {"expiry", Type::String, R"("2030-01-01T00:00:00Z")"},
         {"created_at", Type::Time, R"("2020-01-01T00:00:00Z")"}}};

    // Some entries are already percent-escapes and go in as they are: "%FF%FE" decodes to bytes
    // that are no UTF-8 and "%00" to a NUL. The sixth has the length and dashes of a UUID but a
    // 'g' as its last digit, and the last one is a real id with one character added.
    const std::vector<std::string> badIds = {
        "not-a-uuid",
        percentEncoded("'); DROP TABLE users; --"),
        percentEncoded("\\%_"),
        "%FF%FE",
        "%00",
        "00000000-0000-0000-0000-00000000000g",
        std::string(5000, 'a'),
        pending_ + "0",
    };
    // Puts each bad id between the two parts, for example between "/auth/conversations/" and
    // "/image".
    auto ids = [&](const std::string& prefix, const std::string& suffix) {
      std::vector<std::string> out;
      for (const auto& id : badIds) out.push_back(prefix + id + suffix);
      return out;
    };
    // The owner's one pending request, as the listing shows it.
    const HttpResponse list = authed(owner_.Token, "GET", "/friend_requests");
    EXPECT_EQ(list.Status, 200);
    // The listing as it stands now is the expected reply for any unreadable page number and for
    // any body sent with the GET. It holds as long as the pending request stays unchanged.
    const Reply ownList{200, std::nullopt, list.Body};
    // Existing rows are used where a missing one would be noticed before the body: accepting aims
    // at the pending request and would otherwise answer 404. The DELETE route names an id without
    // a row, so nothing is removed and the reply is 500 whatever the body. A message key may be
    // any text, so odd keys get an empty list and no error. For conversation details, missing ids
    // give 502 and malformed ones 500.
    return {
        {"POST", "/signup", false, kInvalidData422, signup},
        {"POST", "/login", false, kUnauthorized, login},
        {"GET", "/logout", false, kEmpty401, std::nullopt},
        {"GET", "/auth/check", true, kEmpty200, std::nullopt},
        {"POST", "/auth/change_password", true, kError500, changePassword},
        {"POST", "/auth/message_expiry", true, kError500, kExpiry},
        {"POST", "/auth/image", true, kError500, kAttachment},
        {"GET",
         "/auth/users",
         true,
         kNotFound,
         std::nullopt,
         {"/auth/users?username=" + percentEncoded("'); DROP TABLE users; --"),
          "/auth/users?username=%25", "/auth/users?username=_", "/auth/users?username=%5C",
          "/auth/users?username=%FF", "/auth/users?username=%00"},
         kNotFound},
        {"GET",
         "/auth/friend_requests",
         true,
         ownList,
         std::nullopt,
         {"/auth/friend_requests?page=" + percentEncoded("1; DROP TABLE users"),
          "/auth/friend_requests?page=%FF", "/auth/friend_requests?page=-1e9"},
         ownList},
        {"POST", "/auth/friend_request", true, kError500, friendRequest},
        {"POST", "/auth/friend_request/qr_code", true, kError500, qrCode},
        {"POST", "/auth/friend_request/" + pending_, true, kError500, reciprocal,
         ids("/auth/friend_request/", ""), kNotFound},
        {"DELETE", "/auth/friend_request/" + FreshId(), true, kError500, std::nullopt,
         ids("/auth/friend_request/", ""), kError500},
        {"GET", "/auth/conversations", true, kEmptyList, std::nullopt},
        {"GET", "/auth/conversation_details", true, kInvalidData502, std::nullopt,
         ids("/auth/conversation_details?conversation_detail_ids=", ""), kError500},
        {"POST", "/auth/conversations", true, kError500, createConversation},
        {"PUT", "/auth/conversations", true, kError500, updateConversation},
        {"POST", "/auth/conversations/" + detail_ + "/image", true, kError500, kAttachment,
         ids("/auth/conversations/", "/image"), kNotFound},
        {"POST", "/auth/conversations/" + detail_ + "/message_expiry", true, kError500, kExpiry,
         ids("/auth/conversations/", "/message_expiry"), kNotFound},
        {"POST", "/auth/message", true, kError500, message},
        {"GET",
         "/auth/messages/" + FreshId(),
         true,
         kEmptyList,
         std::nullopt,
         {"/auth/messages/" + percentEncoded("'); DROP TABLE messages; --"), "/auth/messages/%25",
          "/auth/messages/_", "/auth/messages/" + std::string(5000, 'k')},
         kEmptyList},
    };
  }

  // Static because the setup runs once for the suite and gtest makes a new fixture object for each
  // test; inline lets them be defined inside the class. The tests read them and leave them
  // unchanged.
  static inline TestServer::Account owner_, other_;
  static inline std::string pending_, detail_;
};

TEST_F(HostileInput, EveryRouteGivesItsDesignedReplyAndStoresNothing) {
  // Taken before the routes are built, which itself sends just one GET for the listing.
  const std::string before = snapshot();
  int cases = 0;
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.Method + " " + route.Target);
    // Bodies no route can decode, whatever it expects.
    std::vector<std::pair<std::string, std::string>> bodies = {
        {"empty body", ""},
        {"blanks", " \r\n\t "},
        {"binary garbage", std::string("\x00\x01\xfe\xff garbage \x80{[\"", 17)},
        {"form encoding", "username=x&password=y"},
        {"a bare string", R"("'); DROP TABLE users; --")"},
        {"arrays nested 10,000 deep", kDeepArray},
        {"objects nested 10,000 deep", kDeepObject},
        {"a value that is no UTF-8", "{\"x\": \xff\xfe}"},
        {"a key that is no UTF-8", "{\xc3\x28: 1"},
        {"an unterminated string", "{\"a\": \"\\"},
    };
    // The bodies above are bad for any reader. Those below start from a body the route would
    // accept and spoil one thing at a time.
    if (route.Shape) {
      const Body& shape = *route.Shape;
      const std::string valid = render(shape);
      // Half of the text ends inside the object, so the reader runs out of input before it can
      // finish.
      bodies.push_back({"the valid body cut short", valid.substr(0, valid.size() / 2)});
      // The byte follows the first bracket or brace, outside any string, where it cannot be
      // replaced and read on as it would be inside one.
      bodies.push_back({"the valid body with a byte that is no UTF-8 between tokens",
                        valid.substr(0, 1) + "\xff" + valid.substr(1)});
      // Valid JSON of the wrong outer kind: an object for the routes that take a list, a list for
      // those that take an object.
      bodies.push_back({"the other container", valid.front() == '[' ? "{}" : "[]"});
      for (const Field& field : shape.Fields) {
        std::vector<std::string> wrongs = wrongValues(field.T);
        // Added for array fields too. There the outer type is right, and what has to be refused
        // are the elements.
        wrongs.push_back(kDeepArray);
        for (const std::string& wrong : wrongs) {
          std::string body = render(shape, shape.Root, field.Name, wrong);
          // Guards the tables above: if a field's marker is missing from the template, render
          // returns the valid body, and the case would send a good request in place of a bad one.
          EXPECT_NE(body, valid) << field.Name << " is not in the body";
          // The label keeps 20 characters of the value, because the deep array would fill the
          // trace with 20,000.
          bodies.push_back({field.Name + " = " + wrong.substr(0, 20), std::move(body)});
        }
      }
    }
    for (const auto& [label, body] : bodies) {
      SCOPED_TRACE(label);
      expectReply(request(route, route.Target, body), route.BadBody);
      ++cases;
    }
    for (const std::string& target : route.BadIds) {
      // Cut for the same reason, as one of the ids is 5,000 characters long.
      SCOPED_TRACE(target.substr(0, 100));
      // A route with a body gets its valid one here, so the id is the single fault and the reply
      // belongs to it.
      expectReply(request(route, target, route.Shape ? render(*route.Shape) : ""),
                  *route.BadIdReply);
      ++cases;
    }

    // A declared length over the limit is refused before the body is read.
    {
      SCOPED_TRACE("oversized");
      // A client of its own that sends raw text, because the header has to promise more than is
      // sent.
      TestSupport::HttpClient client(server_->Port());
      // The declared length is 1,048,577 bytes, one more than 1 << 20, but just the start of an
      // object follows. A server that waited for the rest could not answer. The session cookie
      // goes along on all routes here, including those marked as having no session.
      std::string head = route.Method + " /api/v1" + route.Target +
                         " HTTP/1.1\r\nHost: localhost\r\nCookie: session_token=" + owner_.Token +
                         "\r\nContent-Length: " + std::to_string((1 << 20) + 1) + "\r\n\r\n";
      expectReply(client.SendRaw(head + "{\"a\": \""), kTooLarge);
      ++cases;
    }
    // The server still answers.
    EXPECT_EQ(authed(owner_.Token, "GET", "/check").Status, 200);
  }
  // Compared once after all routes, so a difference proves that something was stored but does not
  // say by which of them.
  EXPECT_EQ(snapshot(), before);
  // An empty route table would let the loop pass without checking anything.
  EXPECT_GT(cases, 0);
  std::printf("hostile cases: %d\n", cases);
}

// Texts a careless store would run as SQL or read as patterns.
const std::vector<std::string> kSqlTexts = {
    "'); DROP TABLE users; --", "\\", "%", "_", "%_\\'\"", "$1::text", "' OR '1'='1", "E'\\x41'",
};

// Escapes quotes and backslashes and nothing else, so the text may hold no control characters. The
// text E'\x41' becomes "E'\\x41'". Percent signs and underscores need no escape in JSON.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

TEST_F(HostileInput, SqlMetacharactersAreStoredVerbatimAndDoNothingElse) {
  // One account is signed up further down, so the final count has to be exactly one higher.
  const int usersBefore = std::stoi(scalar("SELECT count(*) FROM users"));
  for (std::size_t i = 0; i < kSqlTexts.size(); ++i) {
    const std::string& t = kSqlTexts[i];
    const std::string j = jsonString(t);
    SCOPED_TRACE(t);

    // A friend request: every text column, read back by the recipient.
    const std::string requestId = FreshId();
    // The owner posts and the other account is named as user, so the row must turn up in the other
    // account's list.
    auto created = authed(
        owner_.Token, "POST", "/friend_request",
        R"({"id": ")" + requestId + R"(", "user_id": ")" + other_.Id + R"(", "friend_id": )" + j +
            ", \"friend_username\": " + j + ", \"friend_image_path\": " + j +
            ", \"asymmetric_public_key\": " + j + ", \"symmetric_key\": " + j + "}");
    ASSERT_EQ(created.Status, 200) << created.Body;
    std::vector<Models::FriendRequest> listed;
    ASSERT_TRUE(
        Platform::Json::DecodeWhole(authed(other_.Token, "GET", "/friend_requests").Body, listed));
    // The list also holds the requests made for earlier texts, so the row is looked up by its id.
    // Without this flag a missing row would pass, as no comparison would run.
    bool found = false;
    for (const auto& r : listed) {
      if (r.ID.String() != requestId) continue;
      found = true;
      for (const std::string* v : {&r.FriendID, &r.FriendUsername, &r.FriendImagePath,
                                   &r.FriendPublicAsymmetricKey, &r.SymmetricKey})
        EXPECT_EQ(*v, t);
    }
    EXPECT_TRUE(found);
    // Read from the table as well, because an escape added on writing and undone on reading would
    // not be seen through the routes.
    EXPECT_EQ(scalar("SELECT friend_id || friend_username || symmetric_key FROM friend_requests "
                     "WHERE id = " +
                     Quoted(requestId)),
              t + t + t);

    // A message filed under the text as its association key, read back
    // through the key in the path.
    const std::string key = "key-" + std::to_string(i) + t;
    // Sent as the id of the message data and again as the reference in the message, which ties the
    // two together.
    const std::string dataId = FreshId();
    auto posted = authed(owner_.Token, "POST", "/message",
                         R"([{"message_data": {"id": ")" + dataId + R"(", "data": )" + j +
                             ", \"sender_id\": " + j + ", \"symmetric_key\": " + j +
                             R"(}, "message": [{"message_data_id": ")" + dataId +
                             R"(", "association_key": )" + jsonString(key) +
                             ", \"symmetric_key\": " + j + ", \"expiry\": " + j + "}]}]");
    ASSERT_EQ(posted.Status, 204) << posted.Body;
    // The key holds quotes, percent signs and backslashes, so it must be encoded to arrive in the
    // path as one unchanged segment.
    auto page = authed(owner_.Token, "GET", "/messages/" + percentEncoded(key));
    ASSERT_EQ(page.Status, 200);
    std::vector<Models::Message> messages;
    ASSERT_TRUE(Platform::Json::DecodeWhole(page.Body, messages)) << page.Body;
    // Exactly one, so the key has been compared as a whole text. The index in the key keeps the
    // messages of the different texts apart.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].AssociationKey, key);
    EXPECT_EQ(messages[0].SymmetricKey, t);
    // The expiry is kept as the text that was sent, even when it is no time at all.
    EXPECT_EQ(messages[0].ExpiryRaw, t);
    EXPECT_EQ(messages[0].MessageData.Data, t);
    EXPECT_EQ(messages[0].MessageData.SenderID, t);
    EXPECT_EQ(messages[0].MessageData.SymmetricKey, t);

    // A conversation with a member and an entry, read back by its id.
    const std::string detailId = FreshId();
    // The text goes into all string fields, including the member's user_id, which is free text.
    // The user_id of the entry must be a real account's UUID, so it stays the owner's.
    auto conversation =
        authed(owner_.Token, "POST", "/conversations",
               R"({"id": ")" + detailId + R"(", "name": )" + j + ", \"two_user\": " + j +
                   ", \"users\": [{\"user_id\": " + j + ", \"username\": " + j +
                   ", \"admin\": " + j + ", \"association_key\": " + j + ", \"public_key\": " + j +
                   R"(}], "user_conversations": [{"user_id": ")" + owner_.Id +
                   R"(", "conversation_detail_id": )" + j + ", \"admin\": " + j +
                   ", \"symmetric_key\": " + j + "}]}");
    ASSERT_EQ(conversation.Status, 204) << conversation.Body;
    std::vector<Models::ConversationDetail> details;
    ASSERT_TRUE(Platform::Json::DecodeWhole(
        authed(owner_.Token, "GET", "/conversation_details?conversation_detail_ids=" + detailId)
            .Body,
        details));
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0].Name, t);
    EXPECT_EQ(details[0].TwoUser, t);
    // The member list may be unset, so it is tested before the next line dereferences it; ASSERT
    // leaves the test if it is missing.
    ASSERT_TRUE(details[0].Users && details[0].Users->size() == 1u);
    const auto& m = (*details[0].Users)[0];
    for (const std::string* v : {&m.UserID, &m.Username, &m.Admin, &m.AssociationKey, &m.PublicKey})
      EXPECT_EQ(*v, t);
    // The entry was filed under the text itself and not under the conversation's id, so it is
    // looked up with SQL. The count of 1 needs all three columns to hold the text unchanged.
    EXPECT_EQ(scalar("SELECT count(*) FROM user_conversations WHERE conversation_detail_id = " +
                     Quoted(t) + " AND admin = " + Quoted(t) + " AND symmetric_key = " + Quoted(t)),
              "1");
  }

  // One account whose name and password hold every text, its keys one each:
  // it logs in with exactly that password and is found by exactly that name.
  std::string all;
  for (const auto& t : kSqlTexts) all += t;
  const std::string name = uniqueName("hostile") + all;
  // Sent without a session, as signing up needs none. Each of the three keys gets a different
  // text, so mixed-up columns would be noticed below.
  auto signup = send("POST", "/api/v1/signup",
                     "{\"username\": " + jsonString(name) + ", \"password\": " + jsonString(all) +
                         ", \"confirm_password\": " + jsonString(all) +
                         ", \"asymmetric_private_key\": " + jsonString(kSqlTexts[0]) +
                         ", \"asymmetric_public_key\": " + jsonString(kSqlTexts[1]) +
                         ", \"symmetric_key\": " + jsonString(kSqlTexts[2]) + "}");
  ASSERT_EQ(signup.Status, 204) << signup.Body;
  auto login =
      send("POST", "/api/v1/login",
           "{\"username\": " + jsonString(name) + ", \"password\": " + jsonString(all) + "}");
  ASSERT_EQ(login.Status, 200) << login.Body;
  // The name is searched for as Marshal writes it, so that the expected text follows the encoder's
  // own escaping and not that of jsonString. If encoding fails, "?" takes its place and the search
  // finds nothing.
  EXPECT_NE(login.Body.find("\"username\": " + Platform::Json::Marshal(name).value_or("?")),
            std::string::npos)
      << login.Body;
  Models::User found;
  auto search = authed(owner_.Token, "GET", "/users?username=" + percentEncoded(name));
  ASSERT_EQ(search.Status, 200);
  ASSERT_TRUE(Platform::Json::DecodeWhole(search.Body, found));
  EXPECT_EQ(found.Username, name);
  // The search reply is checked for the public key, while the private and symmetric keys are read
  // from the table below.
  EXPECT_EQ(found.AsymmetricPublicKey, kSqlTexts[1]);
  EXPECT_EQ(scalar("SELECT asymmetric_private_key || symmetric_key FROM users WHERE username = " +
                   Quoted(name)),
            kSqlTexts[0] + kSqlTexts[2]);
  // Neither "%" nor "_" matches other names.
  for (const std::string& pattern : {std::string("%"), std::string("_"), owner_.Username + "%",
                                     owner_.Username.substr(0, owner_.Username.size() - 1) + "_"})
    expectError(authed(owner_.Token, "GET", "/users?username=" + percentEncoded(pattern)), 404,
                "Not Found");

  // Just the one signup was added: no text removed an account and none created another.
  EXPECT_EQ(std::stoi(scalar("SELECT count(*) FROM users")), usersBefore + 1);
  // Both tables that the texts try to drop or that hold them must still exist, hence the count of
  // 2.
  EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public' "
                   "AND table_name IN ('users', 'messages')"),
            "2");
}

// A NUL cannot be stored as text: every route that would store one refuses
// it before anything is written. A byte that is no UTF-8 inside a string is
// read as U+FFFD and stored so.
TEST_F(HostileInput, NulIsRefusedAndBytesThatAreNoUtf8AreStoredAsReplacements) {
  const std::string before = snapshot();
  // The raw string holds the six characters of the JSON escape, not a NUL byte. The body is
  // therefore valid JSON, and the NUL appears once the string is decoded.
  const std::string nul = R"("a\u0000b")";
  struct Case {
    std::string Target;
    std::string Body;
    Reply Want;
  };
  // Used again further down. Storing it there works only if the refused message in the first list
  // really left no message data with this id.
  const std::string dataId = FreshId();
  // Each body has the NUL in one text field, and the refusal is the one the route gives for other
  // bad bodies: 422 for signup and 500 for the rest.
  const Case cases[] = {
      {"/signup", R"({"username": )" + nul + R"(, "password": "p", "confirm_password": "p",
           "asymmetric_private_key": "k", "asymmetric_public_key": "k", "symmetric_key": "k"})",
       kInvalidData422},
      {"/auth/friend_request",
       R"({"user_id": ")" + other_.Id + R"(", "friend_id": "f", "friend_username": )" + nul + "}",
       kError500},
      {"/auth/friend_request/qr_code",
       R"([{"user_id": ")" + other_.Id + R"(", "friend_id": "f", "symmetric_key": )" + nul + "}]",
       kError500},
      {"/auth/conversations", R"({"name": )" + nul + R"(, "user_conversations": []})", kError500},
      {"/auth/message",
       R"([{"message_data": {"id": ")" + dataId + R"(", "data": "d", "sender_id": )" + nul +
           R"(}, "message": [{"message_data_id": ")" + dataId +
           R"(", "association_key": "k", "symmetric_key": "s"}]}])",
       kError500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target + " " + c.Body);
    // authed takes the path that follows "/auth", so those five characters are cut off. Signup has
    // no session and is sent under its full path.
    auto reply = c.Target.starts_with("/auth")
                     ? authed(owner_.Token, "POST", c.Target.substr(5), c.Body)
                     : send("POST", "/api/v1" + c.Target, c.Body);
    expectReply(reply, c.Want);
  }
  EXPECT_EQ(authed(owner_.Token, "GET", "/check").Status, 200);
  EXPECT_EQ(snapshot(), before);

  // These store their first part before the refused one and keep it, as
  // their handlers do for any failure there: the message data of a batch
  // element whose messages fail, the file of a picture whose row fails.
  const int dataBefore = std::stoi(scalar("SELECT count(*) FROM message_data"));
  // Counted separately from the rows, because the picture's file is kept although its row is
  // refused.
  const int filesBefore = fileCount();
  // In the first body the NUL is in the message and the message data is good; in the second it is
  // in the mimetype and the picture's data is good. The order of the handler's steps decides what
  // remains.
  const Case keepFirstPart[] = {
      {"/auth/message",
       R"([{"message_data": {"id": ")" + dataId + R"(", "data": "d", "sender_id": "s"},
            "message": [{"message_data_id": ")" +
           dataId + R"(", "association_key": )" + nul + R"(, "symmetric_key": "s"}]}])",
       kError500},
      {"/auth/image", R"({"mimetype": )" + nul + R"(, "data": "aGk="})", kError500},
  };
  for (const Case& c : keepFirstPart) {
    SCOPED_TRACE(c.Body);
    expectReply(authed(owner_.Token, "POST", c.Target.substr(5), c.Body), c.Want);
  }
  // The message data stays by itself: the next check finds no message that refers to it.
  EXPECT_EQ(std::stoi(scalar("SELECT count(*) FROM message_data")), dataBefore + 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE message_data_id = " + Quoted(dataId)), "0");
  EXPECT_EQ(fileCount(), filesBefore + 1);
  // An absolute count, so it relies on no attachment having been stored in this database before.
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments"), "0");

  const std::string id = FreshId();
  // The name is the letter a, the byte FF, the byte C3, then "(b". C3 would start a two-byte
  // character, but "(" cannot continue it, so C3 is invalid alone and "(" must survive.
  auto created = authed(owner_.Token, "POST", "/friend_request",
                        R"({"id": ")" + id + R"(", "user_id": ")" + other_.Id +
                            "\", \"friend_id\": \"f\", \"friend_username\": \"a\xff\xc3(b\"}");
  ASSERT_EQ(created.Status, 200);
  // EF BF BD is U+FFFD in UTF-8. It appears twice, once for each invalid byte, so the two are
  // neither merged nor dropped.
  EXPECT_EQ(scalar("SELECT friend_username FROM friend_requests WHERE id = " + Quoted(id)),
            "a\xef\xbf\xbd\xef\xbf\xbd(b");
}

}  // namespace
