// The request parser as the server's connections drive it: the header read
// first, then the framing checks (Transfer-Encoding, the target), the body's
// share of the memory budget, the body read to its end, and pipelined
// requests after it, each answered through Frame, until a reply ends the
// connection or a request is refused. The steps and limits follow
// Connection::readRequest and Connection::failRead.
//
// Input: one byte that sets how the bytes arrive (0: all at once; else
// reads of 1 to that many bytes), then the bytes the client sends. The
// same bytes arriving all at once must give the same requests and refusals,
// every request must be framed as its fields say, and the budget must be
// whole again at the end.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Http/Framing.hpp"
#include "Platform/Http/Parser.hpp"
#include "Platform/Text.hpp"
#include "Platform/Url.hpp"

namespace Http = Platform::Http;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// Reports the line of a failed check, for the crash report.
void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

constexpr std::uint32_t kHeaderLimit = 1 << 20;  // as Connection.cpp
constexpr std::uint64_t kMaxBody = 1000;
constexpr std::size_t kBudget = 1500;

// A client's bytes as a socket hands them over: reads of varying length,
// then the end of the stream.
class Client {
 public:
  Client(std::string_view bytes, unsigned maxRead) : bytes_(bytes), maxRead_(maxRead) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    if (bytes_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    std::size_t n = bytes_.size();
    if (maxRead_ != 0) {
      state_ = state_ * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (state_ >> 16) % maxRead_);
    }
    n = boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes_.data(), n));
    bytes_.remove_prefix(n);
    ec = {};
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view bytes_;
  unsigned maxRead_;
  std::uint32_t state_ = 1;
};

// A refusal's status as failRead chooses it, or 0 when the connection just
// closes.
int failStatus(const error_code& ec, const Http::RequestParser& parser) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return parser.OverBudget ? 503 : 413;
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
    return 0;
  return 400;
}

void checkRequest(const Http::Request& r, bool chunked) {
  check(!r.Method.empty());
  auto target = Platform::Url::ParseTarget(r.Target);
  check(target.has_value() && target->Path == r.Path && target->RawQuery == r.RawQuery);
  for (const auto& [name, value] : r.Header.All()) {
    check(!name.empty());
    for (char c : name + value) check(c != '\r' && c != '\n' && c != '\0');
  }
  check(r.Body.size() <= kMaxBody);
  if (!chunked) check(r.Body.size() == static_cast<std::uint64_t>(r.ContentLength));
}

// What the connection does with the bytes, as text: each request handed to
// the handler, and how the connection ends.
std::string serve(std::string_view bytes, unsigned maxRead) {
  Client client(bytes, maxRead);
  boost::beast::flat_buffer buffer;
  Http::BodyBudget budget(kBudget);
  std::string log;
  for (int n = 0; n < 64; ++n) {
    Http::RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kMaxBody);
    parser.Budget = &budget;
    std::uint64_t bodyTaken = 0;
    auto release = [&] {
      budget.Give(bodyTaken + parser.Taken);
      bodyTaken = parser.Taken = 0;
    };
    auto refuse = [&](int status) {
      release();
      check(status == 0 || status == 400 || status == 413 || status == 431 || status == 503);
      // Which refusal a malformed request gets, or whether the connection
      // just closes on a header cut short, may depend on where the reads
      // ended; that no request is served after it may not.
      log += "refused\n";
    };
    error_code ec;
    bhttp::read_header(client, buffer, parser, ec);
    if (ec) {
      refuse(failStatus(ec, parser));
      break;
    }
    Http::Request& r = parser.request;
    bool plain = true;
    for (auto value : r.Header.Values("Transfer-Encoding"))
      plain = plain && Http::EqualFold(Platform::TrimBlanks(value), "chunked");
    auto target = Platform::Url::ParseTarget(r.Target);
    if (!plain || !target) {
      refuse(400);
      break;
    }
    r.Path = std::move(target->Path);
    r.RawQuery = std::move(target->RawQuery);
    bool over = false;
    if (!parser.is_done()) {
      if (auto length = parser.content_length(); length && *length <= kMaxBody) {
        if (!budget.Take(*length)) over = true;
        bodyTaken = over ? 0 : *length;
      }
      while (!over && !parser.is_done()) {
        bhttp::read_some(client, buffer, parser, ec);
        if (ec) break;
      }
    }
    if (over) {
      refuse(503);
      break;
    }
    if (ec) {
      refuse(failStatus(ec, parser));
      break;
    }
    const bool chunked = parser.chunked();
    r.ContentLength = chunked ? -1
                              : static_cast<std::int64_t>(std::min<std::uint64_t>(
                                    parser.content_length().value_or(0), INT64_MAX));
    checkRequest(r, chunked);
    if (chunked) check(parser.Taken == r.Body.size());

    Http::RequestInfo info{parser.head, parser.keep_alive(), parser.version};
    auto writer = std::make_unique<Http::ResponseWriter>();
    writer->Write(r.Body);
    Http::Reply reply = Http::Frame(std::move(writer), info, false);
    check(reply.head.starts_with("HTTP/1.1 200 OK\r\n") && reply.head.ends_with("\r\n\r\n"));
    check(reply.sendBody == (!parser.head && !r.Body.empty()));

    log += r.Method + " " + r.Target + " " + std::to_string(r.ContentLength) + "\n";
    for (const auto& [name, value] : r.Header.All()) log += name + ": " + value + "\n";
    log += std::to_string(r.Body.size()) + ":" + r.Body + "\n";
    release();
    if (reply.close) {
      log += "closed after reply\n";
      break;
    }
    if (buffer.size() == 0) {
      // Idle: the next request, if any, starts with a fresh read.
      char probe;
      error_code end;
      std::size_t got = client.read_some(boost::asio::buffer(&probe, 1), end);
      if (end || got == 0) {
        log += "end\n";
        break;
      }
      buffer.commit(boost::asio::buffer_copy(buffer.prepare(1), boost::asio::buffer(&probe, 1)));
    }
  }
  // Every byte taken from the budget has been given back.
  check(budget.Take(kBudget));
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string whole = serve(bytes, 0);
  if (data[0] != 0) {
    const std::string split = serve(bytes, data[0]);
    if (split != whole)
      std::fprintf(stderr, "all at once:\n%s\nin pieces:\n%s", whole.c_str(), split.c_str());
    check(split == whole);
  }
  return 0;
}
