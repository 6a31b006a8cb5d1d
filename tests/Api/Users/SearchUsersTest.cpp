// User search over HTTP against a real server and database: exact names
// only, exactly one "username" parameter, and no secret in the reply.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Support/ApiTest.hpp"
#include "Support/TestServer.hpp"

namespace {

using TestSupport::HttpResponse;
using TestSupport::TestServer;

// Creates four accounts once for the whole suite, then queries the user search with the searcher's
// session and compares the replies. The accounts differ in what they exercise: plain_ has keys and
// an email, spaced_ a blank in its name, pictured_ an attachment. The tests only read them, so
// their order does not matter. A hit is checked against the JSON text itself, including spacing
// and key order, a miss against one fixed 404 reply.
class SearchUsers : public TestSupport::ApiTest {
 protected:
  // Hides the base class's static function of the same name, which GoogleTest would then not call,
  // so it is called here before server_ is used.
  static void SetUpTestSuite() {
    ApiTest::SetUpTestSuite();
    searcher_ = server_->CreateAccount("searcher");
    plain_ = server_->CreateAccount("Plain.User");
    spaced_ = server_->CreateAccount("jane doe");
    pictured_ = server_->CreateAccount("pictured");
    server_->Db().Exec(
        "UPDATE users SET email = 'plain@example.org', asymmetric_private_key = 'PRIVATE-KEY', "
        "asymmetric_public_key = 'public <key>', symmetric_key = 'SYMMETRIC' WHERE id = '" +
        plain_.Id +
        "';"
        "INSERT INTO attachments (id, file_path, mimetype, extension) VALUES "
        "('0b3c5d4e-1f2a-4b6c-8d9e-0a1b2c3d4e5f', 'StoredFileNameOnDisk', 'image/png', 'png');"
        "UPDATE users SET attachment_id = '0b3c5d4e-1f2a-4b6c-8d9e-0a1b2c3d4e5f' WHERE id = '" +
        pictured_.Id + "'");
  }
  // The query is appended as it stands: callers supply the "?" and any escaping, and "" asks for
  // plain /users.
  static HttpResponse search(const std::string& query) {
    return authed(searcher_.Token, "GET", "/users" + query);
  }

  // Static because the suite setup fills them once, while GoogleTest makes a new fixture object
  // for each test.
  static inline TestServer::Account searcher_, plain_, spaced_, pictured_;
};

TEST_F(SearchUsers, FindsTheExactNameWithSecretsBlanked) {
  auto reply = search("?username=Plain.User");
  ASSERT_EQ(reply.Status, 200);
  EXPECT_FALSE(reply.HasHeader("X-Content-Type-Options"));
  // The whole record in its key order; password hash and private key are
  // empty, the picture absent.
  EXPECT_EQ(reply.Body, R"({
  "id": ")" + plain_.Id + R"(",
  "username": "Plain.User",
  "password": "",
  "confirm_password": "",
  "email": "plain@example.org",
  "asymmetric_private_key": "",
  "asymmetric_public_key": "public \u003ckey\u003e",
  "symmetric_key": "SYMMETRIC",
  "attachment_id": null,
  "attachment": {
    "id": "00000000-0000-0000-0000-000000000000",
    "mimetype": "",
    "extension": "",
    "data": "",
    "image_link": ""
  }
})");
}

TEST_F(SearchUsers, ShowsTheProfilePictureButNotItsFileName) {
  auto reply = search("?username=pictured");
  // Must stop the test on failure, since an error body would also satisfy the two absence checks
  // below.
  ASSERT_EQ(reply.Status, 200);
  EXPECT_NE(reply.Body.find(R"("attachment_id": "0b3c5d4e-1f2a-4b6c-8d9e-0a1b2c3d4e5f",
  "attachment": {
    "id": "0b3c5d4e-1f2a-4b6c-8d9e-0a1b2c3d4e5f",
    "mimetype": "image/png",
    "extension": "png",)"),
            std::string::npos)
      << reply.Body;
  EXPECT_EQ(reply.Body.find("StoredFileNameOnDisk"), std::string::npos);
  EXPECT_EQ(reply.Body.find("$2"), std::string::npos);  // no bcrypt hash
}

TEST_F(SearchUsers, ReadsSpacesInTheName) {
  for (const char* query : {"?username=jane+doe", "?username=jane%20doe"}) {
    SCOPED_TRACE(query);
    auto reply = search(query);
    ASSERT_EQ(reply.Status, 200);
    EXPECT_NE(reply.Body.find(R"("id": ")" + spaced_.Id + R"(",
  "username": "jane doe",)"),
              std::string::npos)
        << reply.Body;
  }
}

// Letter case, a prefix or a trailing space is enough to miss. A repeated parameter is refused
// even when both values agree or the second is empty.
TEST_F(SearchUsers, AnythingButOneExactNameIsNotFound) {
  const char* queries[] = {
      "",
      "?",
      "?user=Plain.User",
      "?username=plain.user",
      "?username=PLAIN.USER",
      "?username=Plain",
      "?username=Plain.User%20",
      "?username=Plain.User&username=Plain.User",
      "?username=Plain.User&username=",
      "?username=",
      "?username",
      "?username=Plain.User;x",  // the pair is dropped: no parameter
      "?username=Plain%2",       // a bad escape drops the pair too
      "?username=nobody",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    auto reply = search(query);
    EXPECT_EQ(reply.Status, 404);
    EXPECT_EQ(reply.Body, "Not Found\n");
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(SearchUsers, TheSessionsOwnUserIsFoundLikeAnyOther) {
  auto reply = search("?username=searcher");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_NE(reply.Body.find(searcher_.Id), std::string::npos);
}

}  // namespace
