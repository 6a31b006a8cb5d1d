// A plain POSIX socket HTTP/1.1 client for the tests: it sends what it is
// given, byte for byte, and reads replies framed by Content-Length.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace TestSupport {

struct HttpResponse {
  int Status = 0;  // 0 when no whole reply came
  std::string StatusLine;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The first value of a field (names fold case); nullopt when absent.
  std::optional<std::string> Get(std::string_view name) const;
  // The first value of a field, "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// One client connection; requests on it are sent one after another. Every
// receive waits at most the timeout, so a stuck exchange fails the test
// instead of hanging it.
class HttpClient {
 public:
  // Connects at once unless told not to (see Connect). `host` is an IPv4 or
  // IPv6 address.
  explicit HttpClient(unsigned short port, const char* host = "127.0.0.1", bool connectNow = true);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool Connect();
  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  void SetTimeout(std::chrono::seconds timeout);

  // Sends a request with Host, Content-Length (when there is a body or the
  // method is POST/PUT) and the given headers, and reads the reply.
  HttpResponse Send(const std::string& method, const std::string& target,
                    const std::string& body = "",
                    const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Sends raw bytes and reads one reply (HEAD replies: `head` = true).
  HttpResponse SendRaw(std::string_view bytes, bool head = false);

  // Sends raw bytes; false when the connection would not take them all.
  bool Send(std::string_view bytes);
  // One reply; the body is framed by Content-Length, absent for 1xx, 204,
  // 304 and replies to HEAD. nullopt when the connection ends first or the
  // head is malformed.
  std::optional<HttpResponse> Read(bool toHead = false);
  // Reads exactly `n` bytes (fewer when the connection ends first).
  std::string ReadExactly(std::size_t n);
  // Whether the server closes the connection without sending anything more.
  bool ClosedByPeer();
  // Bytes received but not yet read as a reply.
  const std::string& Pending() const { return buffer_; }

 private:
  bool fill();

  unsigned short port_;
  const char* host_;
  bool v6_ = false;
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// "session_token=<token>"
std::pair<std::string, std::string> SessionCookieHeader(const std::string& token);

}  // namespace TestSupport
