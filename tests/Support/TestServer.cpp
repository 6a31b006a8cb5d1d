#include "Support/TestServer.hpp"

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "Api/Auth/SessionCookie.hpp"
#include "Api/Routes.hpp"
#include "Config/Settings.hpp"
#include "Database/Database.hpp"
#include "Platform/Passwords.hpp"

namespace TestSupport {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string cheapHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", 4, nullptr, 0, salt, sizeof salt) == nullptr)
    throw std::runtime_error("crypt_gensalt_rn failed");
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt_rn failed");
  return hash;
}

}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : Headers)
    if (lower(k) == lower(name)) return v;
  return "";
}

bool HttpResponse::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : Headers)
    if (lower(k) == lower(name)) return true;
  return false;
}

std::vector<std::string> HttpResponse::HeaderValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers)
    if (lower(k) == lower(name)) out.push_back(v);
  return out;
}

HttpClient::HttpClient(unsigned short port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to the test server");
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) close(fd_);
}

HttpResponse HttpClient::Send(const std::string& method, const std::string& target,
                              const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return SendRaw(req, method == "HEAD");
}

HttpResponse HttpClient::SendRaw(const std::string& bytes, bool head) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return read(head);
}

bool HttpClient::Closed() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return false;
  char c;
  return recv(fd_, &c, 1, MSG_PEEK) == 0;
}

HttpResponse HttpClient::read(bool head) {
  auto fill = [&]() {
    char buf[65536];
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return false;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  HttpResponse r;
  std::size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return r;
  std::string head_ = buffered_.substr(0, end);
  buffered_.erase(0, end + 4);
  auto lineEnd = head_.find("\r\n");
  std::string status = head_.substr(0, lineEnd);
  r.Status = std::atoi(status.substr(9, 3).c_str());
  std::size_t pos = lineEnd == std::string::npos ? head_.size() : lineEnd + 2;
  while (pos < head_.size()) {
    auto e = head_.find("\r\n", pos);
    if (e == std::string::npos) e = head_.size();
    std::string line = head_.substr(pos, e - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.Headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  if (head || r.Status == 204 || r.Status == 304 || r.Status / 100 == 1) return r;
  if (lower(r.Header("Transfer-Encoding")) == "chunked") {
    for (;;) {
      std::size_t le;
      while ((le = buffered_.find("\r\n")) == std::string::npos)
        if (!fill()) return r;
      std::size_t size = std::strtoul(buffered_.substr(0, le).c_str(), nullptr, 16);
      buffered_.erase(0, le + 2);
      while (buffered_.size() < size + 2)
        if (!fill()) return r;
      r.Body += buffered_.substr(0, size);
      buffered_.erase(0, size + 2);
      if (size == 0) return r;
    }
  }
  std::size_t length = r.HasHeader("Content-Length")
                           ? std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10)
                           : 0;
  while (buffered_.size() < length)
    if (!fill()) break;
  r.Body = buffered_.substr(0, length);
  buffered_.erase(0, std::min(length, buffered_.size()));
  return r;
}

TestServer::TestServer(const std::function<void(Config::Settings&)>& adjust) {
  std::signal(SIGPIPE, SIG_IGN);  // as the server's main does
  auto [pool, err] = Database::Open(db_.Params());
  if (err) throw std::runtime_error(err.message());
  if (auto merr = Database::Migrate(*pool)) throw std::runtime_error(merr.message());
  Database::DB = std::move(pool);

  attachments_ = std::filesystem::temp_directory_path() / ("quorvel-files-" + db_.Name());
  std::filesystem::create_directories(attachments_);
  Config::Settings settings;
  settings.AttachmentsDir = attachments_;
  settings.MaxBodyBytes = 1 << 20;
  if (adjust) adjust(settings);
  Config::SetCurrentSettings(settings);
  Platform::SetHashQueueLimit(settings.HashQueuePerCore);

  router_ = std::make_unique<Platform::Router>();
  Api::InitAPIEndpoints(*router_);
  Platform::Http::ServerOptions options;
  options.Port = 0;
  options.DualStack = false;
  options.MaxBodyBytes = settings.MaxBodyBytes;
  options.Threads = 2;
  server_ = std::make_unique<Platform::Http::Server>(options, router_->AsHandler());
  if (auto lerr = server_->Listen()) throw std::runtime_error(lerr.message());
  thread_ = std::thread([this] { server_->Serve(); });
}

TestServer::~TestServer() {
  server_->Shutdown();
  thread_.join();
  server_.reset();
  Database::DB.reset();
  std::error_code ec;
  std::filesystem::remove_all(attachments_, ec);
}

TestServer::Account TestServer::CreateAccount(const std::string& username,
                                              const std::string& password) {
  Account a;
  a.Username = username;
  a.Password = password;
  a.Id = Platform::Uuid::NewRandom().first.String();
  db_.Exec(
      "INSERT INTO users (id, username, password, asymmetric_private_key, "
      "asymmetric_public_key, symmetric_key) VALUES ('" +
      a.Id + "', '" + username + "', '" + cheapHash(password) + "', 'private-" + username +
      "', 'public-" + username + "', 'symmetric-" + username + "')");
  a.Token = CreateSession(a.Id);
  return a;
}

std::string TestServer::CreateSession(const std::string& userId, long long expiresInSeconds) {
  auto token = Platform::Uuid::NewRandom().first;
  db_.Exec("INSERT INTO sessions (id, user_id, expiry) VALUES ('" +
           Auth::SessionID(token).String() + "', '" + userId + "', now() + interval '" +
           std::to_string(expiresInSeconds) + " seconds')");
  return token.String();
}

std::pair<std::string, std::string> SessionCookieHeader(const std::string& token) {
  return {"Cookie", "session_token=" + token};
}

}  // namespace TestSupport
