// How the server reads requests: what reaches the handler, and what the
// server answers itself.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/Http/RunningServer.hpp"
#include "Platform/Http/Server.hpp"
#include "Platform/Warnings.hpp"
#include "Support/HttpClient.hpp"

namespace {

using Client = TestSupport::HttpClient;
using HttpTest::Recorder;
using HttpTest::RunningServer;
using Platform::Http::Request;
using Platform::Http::ResponseWriter;

// Two requests travel over one connection, so the second also shows that the first was consumed to
// its exact end.
TEST(ServerRequests, KeepAliveCarriesRequestsWithTheirParts) {
  Recorder rec;
  RunningServer server(rec.Handler());
  ASSERT_FALSE(server.ListenError()) << server.ListenError().message();
  Client c(server.Port());
  ASSERT_TRUE(c.Connected());

  // The path and the query are treated differently: %20 becomes a space in Path, while %41 stays
  // as sent in RawQuery. Target keeps both raw.
  ASSERT_TRUE(c.Send(
      "GET /a%20b/c?x=1&y=%41 HTTP/1.1\r\nHost: h\r\nX-Two: 2\r\nx-one: 1\r\nX-Two: 3\r\n\r\n"));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, 200);
  EXPECT_EQ(first->Body, "/a b/c");
  // Staying open is the HTTP/1.1 default, so the reply does not spell it out.
  EXPECT_FALSE(first->HasHeader("Connection"));

  ASSERT_TRUE(c.Send("POST /second HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"));
  auto second = c.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Body, "/second");

  // The handler stores a request before it writes the reply, so both are recorded once both
  // replies are in. Count takes the recorder's lock, which makes the unlocked reads below see
  // those entries.
  ASSERT_EQ(rec.Count(), 2u);
  const Request& r = rec.requests[0];
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Target, "/a%20b/c?x=1&y=%41");
  EXPECT_EQ(r.Path, "/a b/c");
  EXPECT_EQ(r.RawQuery, "x=1&y=%41");
  std::vector<std::pair<std::string, std::string>> fields(r.Header.All().begin(),
                                                          r.Header.All().end());
  // Fields keep the order and letter case they were sent in, and the repeated X-Two stays as two
  // entries instead of being joined.
  std::vector<std::pair<std::string, std::string>> sent{
      {"Host", "h"}, {"X-Two", "2"}, {"x-one", "1"}, {"X-Two", "3"}};
  EXPECT_EQ(fields, sent);
  // Only the start is compared, since the client's port differs from run to run.
  EXPECT_EQ(r.RemoteAddress.rfind("127.0.0.1:", 0), 0u) << r.RemoteAddress;
  EXPECT_EQ(rec.requests[1].Method, "POST");
  EXPECT_EQ(rec.requests[1].Body, "abc");
}

// The client reaches the same port as in the IPv4 tests, through ::1. A machine without an IPv6
// loopback skips the test instead of failing it.
TEST(ServerRequests, ServesIPv6OnTheSameSocket) {
  Recorder rec;
  RunningServer server(rec.Handler());
  Client c(server.Port(), "::1");
  if (!c.Connected()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(c.Send("GET /six HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "/six");
  // The IPv6 address is put in brackets, which keeps its own colons apart from the one before the
  // port.
  EXPECT_EQ(rec.requests.at(0).RemoteAddress.rfind("[::1]:", 0), 0u);
}

// Five requests go out in one write before any reply is read. Each carries a one-byte body, so a
// server that miscounted it would find the x at the start of the next request line.
TEST(ServerRequests, PipelinedRequestsAreAnsweredInOrder) {
  Recorder rec;
  RunningServer server(rec.Handler());
  Client c(server.Port());
  std::string batch;
  for (int i = 0; i < 5; ++i)
    batch += "POST /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx";
  ASSERT_TRUE(c.Send(batch));
  for (int i = 0; i < 5; ++i) {
    auto reply = c.Read();
    ASSERT_TRUE(reply) << i;
    QUORVEL_FALSE_RESTRICT_BEGIN
    EXPECT_EQ(reply->Body, "/" + std::to_string(i));
    QUORVEL_FALSE_RESTRICT_END
  }
}

// One way of framing a request body and what the handler must see of it. contentLength is the
// declared length: 0 when there is no body, -1 when the body is chunked and its size is not known
// beforehand.
struct BodyCase {
  const char* name;
  std::string request;
  std::string body;
  std::int64_t contentLength;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the short name in its
// messages instead of the raw bytes of the whole case.
void PrintTo(const BodyCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ServerBodies, BodyAndDeclaredLength) {
  Recorder rec;
  RunningServer server(rec.Handler());
  Client c(server.Port());
  ASSERT_TRUE(c.Send(GetParam().request));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 200);
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.requests[0].Body, GetParam().body);
  EXPECT_EQ(rec.requests[0].ContentLength, GetParam().contentLength);
  // Checked for all cases, but it bites in ChunkedWithTrailer: a field arriving after the last
  // chunk must not turn up among the header fields.
  EXPECT_FALSE(rec.requests[0].Header.Has("X-Trailer"));
}

// Chunk sizes are hexadecimal and count line breaks inside the data: 4 takes "Wiki", 6 takes
// "pedia " with its space, and E takes 14 bytes, "in " plus two CRLF pairs plus "chunks.". The
// ";ext=1" after a size is ignored. ChunkedEmpty also writes the coding with a capital C, so its
// name must match without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Framing, ServerBodies,
    ::testing::Values(
        BodyCase{"NoBody", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "", 0},
        BodyCase{"ContentLength", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
                 "hello", 5},
        BodyCase{"ZeroLength", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "", 0},
        BodyCase{"Chunked",
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "4\r\nWiki\r\n6;ext=1\r\npedia \r\nE\r\nin \r\n\r\nchunks.\r\n0\r\n\r\n",
                 "Wikipedia in \r\n\r\nchunks.", -1},
        BodyCase{"ChunkedWithTrailer",
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "3\r\nabc\r\n0\r\nX-Trailer: late\r\n\r\n",
                 "abc", -1},
        BodyCase{"ChunkedEmpty",
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", "",
                 -1}),
    [](const auto& info) { return info.param.name; });

// The interim reply is exactly 25 bytes, so reading that many leaves the final reply for Read to
// take.
TEST(ServerRequests, ExpectContinueIsAnsweredBeforeTheBody) {
  Recorder rec;
  RunningServer server(rec.Handler());
  Client c(server.Port());
  ASSERT_TRUE(
      c.Send("PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The client holds the body back until it hears 100 Continue.
  EXPECT_EQ(c.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  // The header alone must not start the handler; it runs once the four body bytes are in.
  EXPECT_EQ(rec.Count(), 0u);
  ASSERT_TRUE(c.Send("data"));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 200);
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.requests[0].Body, "data");
}

// A request the server must turn down itself, with the status it answers. The reason phrase and
// the reply's body are derived from that status in the test.
struct RejectCase {
  const char* name;
  std::string request;
  int status;
};
void PrintTo(const RejectCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerRejects : public ::testing::TestWithParam<RejectCase> {};

// The server answers these itself, never calls the handler, and hangs up.
TEST_P(ServerRejects, AnswersAndCloses) {
  Recorder rec;
  // A limit of 10 bytes lets the 413 cases pass it with bodies of 11 or 12 bytes.
  RunningServer server(rec.Handler(), {.MaxBodyBytes = 10});
  Client c(server.Port());
  ASSERT_TRUE(c.Send(GetParam().request));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, GetParam().status);
  std::string line = "HTTP/1.1 " + std::to_string(GetParam().status) + " " +
                     std::string(Platform::Http::StatusText(GetParam().status));
  EXPECT_EQ(reply->StatusLine, line);
  EXPECT_EQ(reply->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply->Get("Connection"), "close");
  EXPECT_EQ(reply->Body, std::string(Platform::Http::StatusText(GetParam().status)) + "\n");
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(rec.Count(), 0u);
}

// The 413 cases pass the limit in different ways. A declared 11 is refused on its header, and with
// Expect the 413 comes in place of 100 Continue. The chunked one declares no total: 6 bytes fit,
// and the second 6 would make 12. Among the 400 cases, a length together with chunked coding is
// refused instead of one of them winning, and so is each transfer coding other than plain chunked.
INSTANTIATE_TEST_SUITE_P(
    Malformed, ServerRejects,
    ::testing::Values(
        RejectCase{"GarbageLine", "HELLO\r\n\r\n", 400},
        RejectCase{"SpaceInTarget", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        RejectCase{"BadVersion", "GET / HTTX/1.1\r\nHost: h\r\n\r\n", 400},
        RejectCase{"FieldWithoutColon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", 400},
        RejectCase{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
        RejectCase{"BadContentLength", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\nx", 400},
        RejectCase{"TwoContentLengths",
                   "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", 400},
        RejectCase{"LengthAndChunked",
                   "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "0\r\n\r\n",
                   400},
        RejectCase{"GzipEncoding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
        RejectCase{"IdentityEncoding",
                   "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 1\r\n\r\nx",
                   400},
        RejectCase{"GzipThenChunked",
                   "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
        RejectCase{"BadChunkSize",
                   "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
                   400},
        RejectCase{"BadEscapeInPath", "GET /a%zzb HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        RejectCase{"HttpTwo", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400},
        RejectCase{"DeclaredBodyTooLarge",
                   "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n0123456789a", 413},
        RejectCase{"ChunkedBodyTooLarge",
                   "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "6\r\n012345\r\n6\r\n6789ab\r\n0\r\n\r\n",
                   413},
        RejectCase{"TooLargeWithExpect",
                   "POST / HTTP/1.1\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n", 413}),
    [](const auto& info) { return info.param.name; });

// The limit is inclusive: 10 bytes pass here, where 11 are refused above. The request also has no
// Host field, which the server accepts.
TEST(ServerRequests, BodyAtTheLimitIsAccepted) {
  Recorder rec;
  RunningServer server(rec.Handler(), {.MaxBodyBytes = 10});
  Client c(server.Port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(rec.requests.at(0).Body, "0123456789");
}

// The 413 reaches a client that is still sending its large body.
TEST(ServerRequests, TooLargeReplyArrivesWhileTheClientIsStillSending) {
  Recorder rec;
  RunningServer server(rec.Handler(), {.MaxBodyBytes = 1 << 20});
  Client c(server.Port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // 0x10000 is 65536 bytes, so 16 chunks fill the limit of 1 << 20 exactly and the 17th goes past
  // it. The closing zero chunk is not sent, so the reply cannot depend on the body's end.
  std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  for (int i = 0; i < 17; ++i)
    if (!c.Send(chunk)) break;  // the server may stop reading once past the limit
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 413);
  EXPECT_EQ(reply->Body, "Request Entity Too Large\n");
  EXPECT_EQ(rec.Count(), 0u);
}

// Brackets the limit from both sides: a field of 900 KiB gets through whole, one of 1100 KiB, past
// the 1024 KiB of a mebibyte, is answered with 431.
TEST(ServerRequests, HeaderBlocksUpToOneMebibyte) {
  Recorder rec;
  RunningServer server(rec.Handler());
  {
    Client c(server.Port());
    std::string big(900 * 1024, 'v');
    ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n"));
    auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 200);
    EXPECT_EQ(rec.requests.at(0).Header.Get("X-Big").size(), big.size());
  }
  {
    Client c(server.Port());
    std::string huge(1100 * 1024, 'v');
    // The result of Send is left unchecked because the server may answer and stop reading before
    // the whole header is out; the reply is what counts.
    c.Send("GET /huge HTTP/1.1\r\nHost: h\r\nX-Big: " + huge + "\r\n\r\n");
    auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 431);
    EXPECT_EQ(reply->Body, "Request Header Fields Too Large\n");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // Just the 900 KiB request reached the handler.
  EXPECT_EQ(rec.Count(), 1u);
}

// A request's protocol version and Connection field, with what the reply must say and whether the
// server then hangs up.
struct ConnectionCase {
  const char* name;
  std::string request;
  std::optional<std::string> connection;  // the reply's Connection field
  bool closes;
};
void PrintTo(const ConnectionCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerConnection : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(ServerConnection, HonoursTheClientsChoice) {
  Recorder rec;
  RunningServer server(rec.Handler());
  Client c(server.Port());
  ASSERT_TRUE(c.Send(GetParam().request));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 200);
  // Both sides are optional, so nullopt demands that the reply has no Connection field at all, not
  // merely an empty one.
  EXPECT_EQ(reply->Get("Connection"), GetParam().connection);
  if (GetParam().closes) {
    EXPECT_TRUE(c.ClosedByPeer());
  } else {
    // A second request on the same connection shows that it was really kept open, whatever the
    // first reply said.
    ASSERT_TRUE(c.Send("GET /again HTTP/1.1\r\n\r\n"));
    auto again = c.Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Body, "/again");
  }
}

// HTTP/1.1 stays open unless the client asks to close, HTTP/1.0 closes unless it asks for
// keep-alive. The reply names the outcome in each case but the plain HTTP/1.1 one.
INSTANTIATE_TEST_SUITE_P(
    KeepAlive, ServerConnection,
    ::testing::Values(
        ConnectionCase{"Http11", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt, false},
        ConnectionCase{"Http11Close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                       "close", true},
        ConnectionCase{"Http10", "GET / HTTP/1.0\r\n\r\n", "close", true},
        ConnectionCase{"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                       "keep-alive", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
