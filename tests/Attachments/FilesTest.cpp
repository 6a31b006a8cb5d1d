// The attachment store: WriteFile into the server's attachment directory, and
// the file route handing stored bytes back, never anything outside the
// directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Attachments/Files.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Loop.hpp"
#include "Platform/Warnings.hpp"
#include "Support/ApiTest.hpp"
#include "Support/TestServer.hpp"
#include "Support/Values.hpp"

namespace {

using ::testing::MatchesRegex;
using TestSupport::HttpResponse;
using TestSupport::ReadFile;
using TestSupport::TestServer;

namespace fs = std::filesystem;

// Stores bytes either by calling Attachments::WriteFile in the test process or by uploading them
// over HTTP, then compares what lies in the directory and what the file route returns with the
// original. WriteFile takes no directory and hands back only a name; the file turns up in dir(),
// the running server's directory, and is served as "/files/" plus that name. That is why a test
// can write a file directly and fetch it through the server. get passes no account token, as the
// route answers without a session.
class Files : public TestSupport::ApiTest {
 protected:
  static fs::path dir() { return server_->AttachmentsDir(); }
  static HttpResponse get(const std::string& target, const std::string& method = "GET") {
    return send(method, target);
  }
};

TEST_F(Files, WriteFileStoresExactBytesUnderFresh32LetterNames) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
  const std::string contents[] = {
      "", std::string("\0", 1), allBytes,
      std::string(3 << 20, 'z') + allBytes,  // more than one write call may take
  };

  // The mask can only be read by setting it, so it is set to 0 and put back at once. It is needed
  // for the permission check: with a mask of 022 the files must have mode 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  std::set<std::string> names;
  // Sixteen rounds over four contents draw 64 names, and storing the same content again must give
  // a new name each time.
  for (int round = 0; round < 16; ++round) {
    for (const std::string& content : contents) {
      auto [name, err] = Attachments::WriteFile(content);
      ASSERT_FALSE(err) << err.message();
      EXPECT_THAT(name, MatchesRegex("[A-Za-z]{32}"));
      EXPECT_TRUE(names.insert(name).second) << "name drawn twice: " << name;
      EXPECT_EQ(ReadFile(dir() / name), content);
      struct stat info {};
      ASSERT_EQ(::stat((dir() / name).c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
    }
  }
}

// A large write leaves its loop free while the disk takes it: another
// coroutine queued on the same loop runs before the write returns. A small
// one is done at once, before anything else on the loop runs.
TEST_F(Files, OnlyLargeWritesLetTheirLoopServeOthersMeanwhile) {
  struct Case {
    std::size_t size;
    bool othersRanFirst;
  };
  // The limit itself still counts as small: 65,536 bytes are written in place, and one byte more
  // lets the loop go on.
  for (const Case& c : {Case{64 * 1024, false}, Case{64 * 1024 + 1, true}, Case{4 << 20, true}}) {
    boost::asio::io_context loop{1};
    Platform::Loop::Running running(loop);
    const std::string content(c.size, 'q');
    bool otherRan = false;
    // Stays empty until the writer has finished, so a writer that failed or never got that far
    // shows up as a missing value and not as "false".
    std::optional<bool> otherRanFirst;
    std::string name;
    // Without this guard the loop could run out of queued work while the writer is suspended, and
    // run() would return before the write is done.
    auto busy = boost::asio::make_work_guard(loop);  // as a serving loop is
    // Both queued before the loop runs: the writer first, then the other,
    // which runs before the writer's resumption is queued after a suspension.
    Platform::Loop::Spawn(loop, [&] {
      auto [written, err] = Attachments::WriteFile(content);
      // Released before the assertion, which leaves the coroutine early on a failure; the guard
      // would then keep run() waiting forever.
      busy.reset();
      ASSERT_FALSE(err) << err.message();
      name = written;
      otherRanFirst = otherRan;
    });
    boost::asio::post(loop, [&] { otherRan = true; });
    loop.run();
    // A writer thread may still be waking the loop it resumed.
    Platform::Loop::Close(loop);
    ASSERT_TRUE(otherRanFirst.has_value()) << c.size;
    EXPECT_EQ(*otherRanFirst, c.othersRanFirst) << c.size;
    // The predicate that names the limit has to agree with the behaviour just observed, at the
    // limit and on both sides of it.
    EXPECT_EQ(Attachments::WritesOffLoop(c.size), c.othersRanFirst) << c.size;
    EXPECT_EQ(ReadFile(dir() / name), content) << c.size;
  }
}

TEST_F(Files, WriteFileWithoutTheDirectoryReportsTheNameAndWritesNothing) {
  const fs::path away = dir().string() + ".away";
  fs::rename(dir(), away);
  auto [name, err] = Attachments::WriteFile("lost");
  // Recorded before the directory is moved back, since from then on it exists in any case. The
  // checks wait until after the move, so that a failure cannot leave the other tests without their
  // directory.
  const bool createdMeanwhile = fs::exists(dir());
  fs::rename(away, dir());

  EXPECT_TRUE(err);
  // A name is returned along with the error, so a caller must look at the error and not at whether
  // the name is empty.
  EXPECT_THAT(name, MatchesRegex("[A-Za-z]{32}"));
  EXPECT_FALSE(createdMeanwhile);
  EXPECT_FALSE(fs::exists(dir() / name));
}

TEST_F(Files, AnUploadedPictureIsServedBackByteForByte) {
  const auto account = server_->CreateAccount("files-uploader");
  std::string picture("\x89PNG\r\n\x1a\n", 8);
  // Since 7 and 256 share no factor, these bytes run through all 256 values before they repeat.
  // With the 8 leading bytes the picture has 70,008, more than the 65,536 up to which a write is
  // done in place.
  for (int i = 0; i < 70000; ++i) picture.push_back(static_cast<char>(i * 7 % 256));
  TestSupport::HttpClient client(server_->Port());
  auto upload = client.Send("POST", "/api/v1/auth/image",
                            "{\"data\": \"" + Platform::Base64::Encode(picture) + "\"}",
                            {TestSupport::SessionCookieHeader(account.Token)});
  ASSERT_EQ(upload.Status, 204) << upload.Body;
  // The upload's reply has no body to name the file, so the name is looked up through the user's
  // attachment.
  const std::string name = server_->Db().Scalar(
      "SELECT a.file_path FROM users u JOIN attachments a ON a.id = u.attachment_id "
      "WHERE u.id = '" +
      account.Id + "'");
  ASSERT_THAT(name, MatchesRegex("[A-Za-z]{32}"));

  auto reply = get("/files/" + name);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "image/png");
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(picture.size()));
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both binary texts on a failure.
  EXPECT_TRUE(reply.Body == picture) << "served bytes differ from the upload";

  auto head = get("/files/" + name, "HEAD");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(picture.size()));
  EXPECT_EQ(head.Body, "");

  // The name has the right length and letters but belongs to no stored file, so this tests a
  // missing file rather than a malformed name.
  auto missing = get("/files/" + std::string(32, 'Q'));
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "404 page not found\n");
}

// Uploaded bytes are served from the API's origin, so a stored page or
// script must not run there: every reply of the route, whatever its status,
// tells the browser to keep to the type sent and to sandbox the content.
TEST_F(Files, EveryReplyOfTheRouteForbidsSniffingAndScripts) {
  const auto account = server_->CreateAccount("files-active-content");
  struct Upload {
    const char* label;
    std::string bytes;
    const char* type;  // as sniffed, unchanged by the headers
  };
  const Upload uploads[] = {
      {"html", "<html><script>fetch('/api/v1/auth/check')</script></html>",
       "text/html; charset=utf-8"},
      {"svg with script",
       "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\">"
       "<script>alert(document.cookie)</script></svg>",
       "text/xml; charset=utf-8"},
      {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels", "image/png"},
  };
  for (const Upload& u : uploads) {
    SCOPED_TRACE(u.label);
    TestSupport::HttpClient client(server_->Port());
    auto upload = client.Send("POST", "/api/v1/auth/image",
                              "{\"data\": \"" + Platform::Base64::Encode(u.bytes) + "\"}",
                              {TestSupport::SessionCookieHeader(account.Token)});
    ASSERT_EQ(upload.Status, 204) << upload.Body;
    // Looked up again for each upload, because the account's attachment then points at the file
    // stored last.
    const std::string file =
        "/files/" + server_->Db().Scalar(
                        "SELECT a.file_path FROM users u JOIN attachments a ON "
                        "a.id = u.attachment_id WHERE u.id = '" +
                        account.Id + "'");
    auto whole = client.Send("GET", file);
    ASSERT_EQ(whole.Status, 200);
    EXPECT_TRUE(whole.Body == u.bytes);
    EXPECT_EQ(whole.Header("Content-Type"), u.type);
    // Taken from a full reply, so that the conditional request below sends the file's own time and
    // is answered with 304.
    const std::string modified = whole.Header("Last-Modified");

    struct Request {
      std::string method, target;
      std::vector<std::pair<std::string, std::string>> headers;
      int status;
    };
    // Each way the route can answer is asked for: whole, partial in one and in two ranges,
    // unsatisfiable, unchanged, failed precondition, redirected and not found. These files are far
    // shorter than 100,000 bytes, so a range starting there cannot be met.
    const Request requests[] = {
        {"GET", file, {}, 200},
        {"HEAD", file, {}, 200},
        {"GET", file, {{"Range", "bytes=0-3"}}, 206},
        {"GET", file, {{"Range", "bytes=0-1,4-5"}}, 206},
        {"GET", file, {{"Range", "bytes=100000-"}}, 416},
        {"GET", file, {{"If-Modified-Since", modified}}, 304},
        {"GET", file, {{"If-Match", "\"tag\""}}, 412},
        {"GET", file + "/", {}, 301},
        {"GET", "/files/index.html", {}, 301},
        {"GET", "/files/" + std::string(32, 'Q'), {}, 404},
        {"GET", "/files/", {}, 404},
    };
    for (const Request& r : requests) {
      SCOPED_TRACE(r.method + " " + r.target + (r.headers.empty() ? "" : " " + r.headers[0].first));
      auto reply = client.Send(r.method, r.target, "", r.headers);
      EXPECT_EQ(reply.Status, r.status);
      // Comparing the list of values with a single entry fails when the header is missing and also
      // when it is sent twice.
      EXPECT_EQ(reply.HeaderValues("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
      EXPECT_EQ(reply.HeaderValues("Content-Security-Policy"), std::vector<std::string>{"sandbox"});
    }
  }
}

// A Range field of many small ranges would cost far more to answer than the
// file: beyond 200 ranges the whole file is sent instead.
TEST_F(Files, MoreThan200RangesGetTheWholeFile) {
  std::string content;
  // The pattern repeats only every 251 bytes, so a part cut at a slightly wrong offset would show
  // different bytes.
  for (int i = 0; i < 10000; ++i) content.push_back(static_cast<char>(i * 31 % 251));
  auto [name, err] = Attachments::WriteFile(content);
  ASSERT_FALSE(err) << err.message();
  // ranges(2) gives "bytes=0-9,40-49": pieces of ten bytes that neither touch nor overlap. Even
  // the 201st, 8000-8009, lies inside the 10,000 bytes, so nothing but the number of ranges
  // separates the two requests.
  auto ranges = [](int n) {
    std::string field = "bytes=";
    QUORVEL_FALSE_RESTRICT_BEGIN
    for (int i = 0; i < n; ++i)
      field += (i ? "," : "") + std::to_string(i * 40) + "-" + std::to_string(i * 40 + 9);
    QUORVEL_FALSE_RESTRICT_END
    return field;
  };
  TestSupport::HttpClient client(server_->Port());

  auto whole = client.Send("GET", "/files/" + name, "", {{"Range", ranges(201)}});
  EXPECT_EQ(whole.Status, 200);
  EXPECT_FALSE(whole.HasHeader("Content-Range"));
  EXPECT_TRUE(whole.Body == content);

  auto parts = client.Send("GET", "/files/" + name, "", {{"Range", ranges(200)}});
  ASSERT_EQ(parts.Status, 206);
  const std::string prefix = "multipart/byteranges; boundary=";
  const std::string type = parts.Header("Content-Type");
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  const std::string boundary = type.substr(prefix.size());
  // The server chooses the boundary, so it is read from the header and the exact body is rebuilt
  // around it. The second part, for example, is announced as "bytes 40-49/10000".
  std::string want;
  for (int i = 0; i < 200; ++i) {
    const int start = i * 40;
    want += "--" + boundary +
            "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
            std::to_string(start) + "-" + std::to_string(start + 9) + "/10000\r\n\r\n" +
            content.substr(start, 10) + "\r\n";
  }
  want += "--" + boundary + "--\r\n";
  EXPECT_EQ(parts.Header("Content-Length"), std::to_string(want.size()));
  EXPECT_TRUE(parts.Body == want) << "the multipart body differs";
}

// A file beside the attachment directory, which no request may reach.
TEST_F(Files, NamesNeverReachOutsideTheDirectory) {
  const std::string secretName = "secret-beside-" + dir().filename().string();
  const fs::path secret = dir().parent_path() / secretName;
  { std::ofstream(secret) << "outside the attachment directory"; }

  const std::string dirName = dir().filename().string();
  // The step upwards is written plainly, percent-encoded in either letter case, with an encoded
  // slash, with an encoded backslash, after a doubled slash and by way of the directory's own
  // name. The last target asks for the outside file as if it lay inside.
  const std::string targets[] = {
      "/files/../" + secretName,
      "/files/%2e%2e/" + secretName,
      "/files/%2E%2E/" + secretName,
      "/files/..%2f" + secretName,
      "/files/%2e%2e%2f" + secretName,
      "/files/sub/../../" + secretName,
      "/files/sub%2f..%2f..%2f" + secretName,
      "/files//../" + secretName,
      "/files/./../" + dirName + "/../" + secretName,
      "/files/..%5c" + secretName,
      "/files/" + secretName,
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    auto reply = get(target);
    // Any status but 200 will do, as the spellings need not all be refused in the same way. The
    // body is searched as well, so that the contents cannot come out under another status.
    EXPECT_NE(reply.Status, 200);
    EXPECT_EQ(reply.Body.find("outside the attachment directory"), std::string::npos);
  }
  // The file lies beside the attachment directory and not in it, so the test removes it itself.
  fs::remove(secret);
}

}  // namespace
