/*
 * Builds requests as text, writes them to a blocking socket and parses replies out of buffer_.
 * Both reading paths, Read and ReadExactly, take bytes from the front of buffer_ and call fill()
 * when it runs short, so what arrives beyond one reply stays there for the next. Socket timeouts
 * bound the waits, and a timeout looks the same to fill() as a closed connection.
 */
#include "Support/HttpClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace TestSupport {

namespace {

// The four-iterator std::equal also compares lengths, so "Host" does not match "Hosts". The casts
// matter because tolower is undefined for negative char values.
bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::optional<std::string> HttpResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (sameName(k, name)) return v;
  return std::nullopt;
}

std::string HttpResponse::Header(std::string_view name) const {
  return Get(name).value_or("");
}

bool HttpResponse::HasHeader(std::string_view name) const {
  return Get(name).has_value();
}

std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers)
    if (sameName(k, name)) out.push_back(v);
  return out;
}

HttpClient::HttpClient(unsigned short port, const char* host, bool connectNow)
    : port_(port), host_(host) {
  v6_ = std::string_view(host).find(':') != std::string_view::npos;
  // The socket exists even when connectNow is false, so a test can set options through Fd() before
  // calling Connect().
  fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetTimeout(std::chrono::seconds(30));
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connectNow) Connect();
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpClient::Connect() {
  if (v6_) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port_);
    ::inet_pton(AF_INET6, host_, &a.sin6_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    ::inet_pton(AF_INET, host_, &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  return connected_;
}

// A timeout of zero means no limit at all to the kernel, not an immediate return.
void HttpClient::SetTimeout(std::chrono::seconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

HttpResponse HttpClient::Send(const std::string& method, const std::string& target,
                              const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // An empty POST or PUT still states "Content-Length: 0", while an empty GET states nothing.
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return SendRaw(req, method == "HEAD");
}

HttpResponse HttpClient::SendRaw(std::string_view bytes, bool head) {
  // The result is ignored on purpose of reading on: a server may answer and close before it has
  // taken all the bytes, and that reply still counts.
  Send(bytes);
  return Read(head).value_or(HttpResponse{});
}

bool HttpClient::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test program.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string HttpClient::ReadExactly(std::size_t n) {
  while (buffer_.size() < n && fill()) {
  }
  std::string out = buffer_.substr(0, std::min(n, buffer_.size()));
  buffer_.erase(0, out.size());
  return out;
}

std::optional<HttpResponse> HttpClient::Read(bool toHead) {
  std::size_t end;
  // The head may arrive in pieces, so the search covers the whole buffer again after each fill.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  HttpResponse r;
  std::size_t lineEnd = head.find("\r\n");
  r.StatusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters: 9 up to and including the space, then the three digits read
  // from offset 9.
  if (r.StatusLine.size() < 12) return std::nullopt;
  r.Status = std::atoi(r.StatusLine.c_str() + 9);
  // For "HTTP/1.1 200 OK\r\nA: b", lineEnd is 15 and start 17; the next search finds nothing, so
  // "A: b" runs to the end of the head and the loop stops after it.
  while (lineEnd != std::string::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.Headers.emplace_back(line.substr(0, colon), value);
  }
  // An interim 1xx reply is returned as a reply of its own; the final one takes another Read.
  bool bodiless = toHead || r.Status < 200 || r.Status == 204 || r.Status == 304;
  if (!bodiless) {
    // Without a Content-Length the body stays empty and any bytes that follow remain in buffer_.
    if (auto length = r.Get("Content-Length")) {
      std::size_t n = std::strtoull(length->c_str(), nullptr, 10);
      r.Body = ReadExactly(n);
      if (r.Body.size() != n) return std::nullopt;
    }
  }
  return r;
}

bool HttpClient::ClosedByPeer() {
  // Unread bytes mean the server did send something more.
  if (!buffer_.empty()) return false;
  char c;
  for (;;) {
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as closed. A timeout or a received byte gives false, and that byte is
    // consumed without entering buffer_.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
}

bool HttpClient::fill() {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::pair<std::string, std::string> SessionCookieHeader(const std::string& token) {
  return {"Cookie", "session_token=" + token};
}

}  // namespace TestSupport
