// How the server frames handlers' replies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "Platform/Http/RunningServer.hpp"
#include "Platform/Http/Server.hpp"
#include "Platform/Time.hpp"
#include "Support/HttpClient.hpp"

namespace {

using Client = TestSupport::HttpClient;
using HttpTest::RunningServer;
using Platform::Http::Request;
using Platform::Http::ResponseWriter;

// One row of the table below: the reply that handler must produce for a request with method. In
// the two optional fields, nullopt means that the header must be absent, which is not the same as
// empty.
struct ReplyCase {
  const char* name;
  std::string method;
  std::function<void(ResponseWriter&)> handler;
  int status;
  std::optional<std::string> contentType;
  std::optional<std::string> contentLength;
  std::string body;
};
// GoogleTest finds this by its argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ServerReplies, AreFramedByTheServer) {
  const ReplyCase& tc = GetParam();
  RunningServer server([&](ResponseWriter& w, Request&) { tc.handler(w); });
  Client c(server.Port());
  ASSERT_TRUE(c.Send(tc.method + " /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  // A reply to HEAD may announce a length with no body behind it, so the client must be told not
  // to wait for one.
  auto reply = c.Read(tc.method == "HEAD");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, tc.status);
  std::string reason(Platform::Http::StatusText(tc.status));
  // A status without a known text, such as 299, is expected as "HTTP/1.1 299 status code 299".
  if (reason.empty()) reason = "status code " + std::to_string(tc.status);
  EXPECT_EQ(reply->StatusLine, "HTTP/1.1 " + std::to_string(tc.status) + " " + reason);
  EXPECT_EQ(reply->Get("Content-Type"), tc.contentType);
  EXPECT_EQ(reply->Get("Content-Length"), tc.contentLength);
  EXPECT_EQ(reply->Body, tc.body);
  auto date = reply->Get("Date");
  ASSERT_TRUE(date);
  EXPECT_TRUE(Platform::Time::ParseHttpDate(*date)) << *date;
  // Nothing beyond the framed reply, and the connection stays usable.
  ASSERT_TRUE(c.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Stray bytes after the first reply would be read as the start of this one and spoil it.
  auto again = c.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, tc.status);
}

// 15 bytes of JSON. With no type set by the handler, the server's sniffing calls it plain text.
const std::string kJson = "{\n  \"id\": \"x\"\n}";

// The last argument turns each case's name into a test name, so a new case needs a unique one of
// letters and digits, without spaces.
INSTANTIATE_TEST_SUITE_P(
    Framing, ServerReplies,
    ::testing::Values(
        ReplyCase{"JsonIsSniffedAsText", "GET", [](ResponseWriter& w) { w.Write(kJson); }, 200,
                  "text/plain; charset=utf-8", std::to_string(kJson.size()), kJson},
        ReplyCase{"HtmlIsSniffed", "GET", [](ResponseWriter& w) { w.Write("<html><p>hi"); }, 200,
                  "text/html; charset=utf-8", "11", "<html><p>hi"},
        ReplyCase{"HandlerContentTypeStays", "GET",
                  [](ResponseWriter& w) {
                    w.Header().Set("Content-Type", "image/png");
                    w.Write("abc");
                  },
                  200, "image/png", "3", "abc"},
        ReplyCase{"NothingWrittenIsEmpty200", "GET", [](ResponseWriter&) {}, 200, std::nullopt, "0",
                  ""},
        ReplyCase{"Empty401", "GET", [](ResponseWriter& w) { w.WriteHeader(401); }, 401,
                  std::nullopt, "0", ""},
        ReplyCase{"Empty405", "GET", [](ResponseWriter& w) { w.WriteHeader(405); }, 405,
                  std::nullopt, "0", ""},
        ReplyCase{"NoContentHasNoLength", "GET",
                  [](ResponseWriter& w) {
                    // A 204 has neither a length nor a body, so both this field and the text
                    // written below are dropped.
                    w.Header().Set("Content-Length", "7");
                    w.WriteHeader(204);
                    w.Write("ignored");
                  },
                  204, std::nullopt, std::nullopt, ""},
        ReplyCase{"NotModifiedHasNoBody", "GET",
                  [](ResponseWriter& w) {
                    w.WriteHeader(304);
                    w.Write("ignored");
                  },
                  304, std::nullopt, std::nullopt, ""},
        ReplyCase{"WrongHandlerLengthIsCorrected", "GET",
                  [](ResponseWriter& w) {
                    // Both fields contradict the four bytes written. The server works out the
                    // length itself: 4, not 100.
                    w.Header().Set("Content-Length", "100");
                    w.Header().Set("Transfer-Encoding", "chunked");
                    w.Write("four");
                  },
                  200, "text/plain; charset=utf-8", "4", "four"},
        ReplyCase{"HeadKeepsTheLengthOfTheBody", "HEAD", [](ResponseWriter& w) { w.Write(kJson); },
                  200, "text/plain; charset=utf-8", std::to_string(kJson.size()), ""},
        ReplyCase{"HeadKeepsTheHandlersLength", "HEAD",
                  [](ResponseWriter& w) {
                    w.Header().Set("Content-Type", "video/mp4");
                    // With HEAD and no body written, the handler's length is all there is to go
                    // by, so it is kept. The next case sets none, and the server then leaves the
                    // field out rather than claim 0.
                    w.Header().Set("Content-Length", "123456");
                    w.WriteHeader(200);
                  },
                  200, "video/mp4", "123456", ""},
        ReplyCase{"EmptyHeadHasNoLength", "HEAD", [](ResponseWriter& w) { w.WriteHeader(405); },
                  405, std::nullopt, std::nullopt, ""},
        ReplyCase{"UnknownStatusGetsAGenericReason", "GET",
                  [](ResponseWriter& w) { w.WriteHeader(299); }, 299, std::nullopt, "0", ""}),
    [](const auto& info) { return info.param.name; });

TEST(ServerReplies, WritesAppendInOrderWhateverTheirForm) {
  ResponseWriter w;
  // Passed as a named string, so Write must leave it unchanged; the temporaries around it may be
  // consumed.
  std::string kept = "b";
  w.Write(std::string("a"));
  w.Write(kept);
  w.Write(std::string("c"));
  w.Write("d");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "abcd");
  EXPECT_EQ(kept, "b");
}

TEST(ServerReplies, HeaderFieldsCannotBreakTheFraming) {
  RunningServer server([](ResponseWriter& w, Request&) {
    // Sent as it stands, the line break would start a header field of its own. Each of its two
    // characters becomes a space instead, hence the two spaces in the expected value.
    w.Header().Set("X-Value", "a\r\nSet-Cookie: evil=1");
    // A space isn't allowed in a field name, so the whole field is left out.
    w.Header().Set("Bad Name", "v");
    w.Header().Set("Date", "Tue, 15 Nov 1994 08:12:31 GMT");
    w.Write("ok");
  });
  Client c(server.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Get("X-Value"), "a  Set-Cookie: evil=1");
  EXPECT_FALSE(reply->HasHeader("Set-Cookie"));
  EXPECT_FALSE(reply->HasHeader("Bad Name"));
  EXPECT_EQ(reply->Get("Date"), "Tue, 15 Nov 1994 08:12:31 GMT");
  EXPECT_EQ(reply->Body, "ok");
}

TEST(ServerReplies, HandlerAskingToCloseEndsTheConnection) {
  RunningServer server([](ResponseWriter& w, Request&) {
    w.Header().Set("Connection", "close");
    w.Write("bye");
  });
  Client c(server.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Get("Connection"), "close");
  EXPECT_EQ(reply->Body, "bye");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST(ServerReplies, HandlerExceptionBecomes500) {
  RunningServer server([](ResponseWriter& w, Request& r) {
    if (r.Path == "/throw") {
      w.Header().Set("X-Partial", "1");
      w.Write("half a reply");
      // Comes after a header and some body were set. The 500 reply shows neither, so nothing of a
      // reply may go out before the handler has returned.
      throw std::runtime_error("boom");
    }
    w.Write("fine");
  });
  Client c(server.Port());
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 500);
  EXPECT_EQ(reply->Body, "Internal Server Error\n");
  EXPECT_EQ(reply->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(reply->HasHeader("X-Partial"));
  ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Body, "fine");
}

// A temporary file with `size` bytes of a pattern that shows misplaced bytes.
class TempFile {
 public:
  explicit TempFile(std::size_t size) {
    // mkstemp replaces the X's in place, so the array must be writable and path_ is set only after
    // the call.
    char name[] = "/tmp/quorvel-http-XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    content_.resize(size);
    // Within a block of 4096 bytes the pattern repeats every 256; adding i / 4096 makes
    // neighbouring blocks differ. Byte 0 is 0 and byte 4096 is 1, so a block sent from the wrong
    // place shows. The whole pattern repeats after 1 MiB.
    for (std::size_t i = 0; i < size; ++i)
      content_[i] = static_cast<char>((i * 7919 + i / 4096) & 0xFF);
    std::size_t done = 0;
    while (done < size) {
      // write may take fewer bytes than offered, so each turn goes on from where the last one
      // ended.
      ssize_t n = ::write(fd, content_.data() + done, size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  int Open() const { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); }
  const std::string& Content() const { return content_; }

 private:
  std::string path_;
  std::string content_;
};

// Alike on one loop and on several.
TEST(ServerReplies, FileBodiesArriveIntact) {
  TempFile file(5 * 1024 * 1024 + 123);
  // The range leaves out 1000 bytes at either end: the file has 5243003, so 5241003 are sent, from
  // 1000 up to 5242003. A reply that began or stopped at the file's edges would differ.
  const std::uint64_t offset = 1000, length = file.Content().size() - 2000;
  for (std::size_t threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    Platform::Http::ServerOptions options;
    options.Threads = threads;
    RunningServer server(
        [&](ResponseWriter& w, Request& r) {
          if (r.Path == "/typed") w.Header().Set("Content-Type", "application/x-test");
          w.WriteFile(file.Open(), offset, length);
        },
        options);
    Client c(server.Port());
    for (const char* path : {"/sniffed", "/typed"}) {
      ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto reply = c.Read();
      ASSERT_TRUE(reply) << path;
      EXPECT_EQ(reply->Get("Content-Length"), std::to_string(length));
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes.
      EXPECT_TRUE(reply->Body == file.Content().substr(offset, length)) << path;
    }
    // Sniffing looks at the file's own first bytes.
    ASSERT_TRUE(c.Send("GET /sniffed HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Get("Content-Type"), "application/octet-stream");
    // HEAD sends the length but not the file.
    ASSERT_TRUE(c.Send("HEAD /typed HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto head = c.Read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Get("Content-Length"), std::to_string(length));
    // Here the client asks for the close, which must wait until the whole file has gone out.
    ASSERT_TRUE(c.Send("GET /typed HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    auto last = c.Read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Body.size(), length);
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

// A body of texts and pieces of files, several of one descriptor, arrives
// in the order written; large parts go out across many sends.
TEST(ServerReplies, BodyPartsArriveInTheOrderWritten) {
  TempFile big(3 * 1024 * 1024 + 7), small(300);
  const std::string middle(2 * 1024 * 1024 + 1, 'm');
  // 5 + 2097152 + 2097153 + 10 + 300 + 5 bytes, 4194625 in all.
  const std::string want = "head:" + big.Content().substr(1000, 2 * 1024 * 1024) + middle +
                           big.Content().substr(0, 10) + small.Content() + "\r\nend";
  for (std::size_t threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    Platform::Http::ServerOptions options;
    options.Threads = threads;
    RunningServer server(
        [&](ResponseWriter& w, Request&) {
          w.Header().Set("Content-Type", "application/x-test");
          const int fd = big.Open();
          w.Write("head:");
          w.WriteFile(fd, 1000, 2 * 1024 * 1024);
          w.Write(std::string(middle));
          // Reuses fd at an earlier offset than its first part. Each part must be read from its
          // own offset, and the descriptor must stay open until the last part that names it is
          // sent.
          w.WriteFile(fd, 0, 10);
          w.WriteFile(small.Open(), 0, 300);
          w.Write("\r\n");
          w.Write("end");
        },
        options);
    Client c(server.Port());
    for (int i = 0; i < 2; ++i) {  // and the connection goes on after it
      ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto reply = c.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->Get("Content-Length"), std::to_string(want.size()));
      EXPECT_TRUE(reply->Body == want);
    }
  }
}

TEST(ServerReplies, FileShorterThanAnnouncedCutsTheConnection) {
  TempFile file(1000);
  // Announces 5000 bytes from a file of 1000, so 4000 can never be sent.
  RunningServer server([&](ResponseWriter& w, Request&) { w.WriteFile(file.Open(), 0, 5000); });
  Client c(server.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The body cannot be completed, so the reply must not look complete.
  EXPECT_FALSE(c.Read());
}

}  // namespace
