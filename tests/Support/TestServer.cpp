/*
 * Builds the whole service inside the test process: database, settings, pool, hub, routes, then a
 * server on its own thread. The pool in Database::DB and the current settings are shared by the
 * process, so a second TestServer alive at the same time would replace those of the first; Peer
 * adds an instance that shares them instead. Accounts and sessions are written straight into the
 * tables, without going through the API.
 */
#include "Support/TestServer.hpp"

#include <crypt.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "Api/Auth/SessionCookie.hpp"
#include "Api/Routes.hpp"
#include "Config/Settings.hpp"
#include "Database/Database.hpp"
#include "Platform/Passwords.hpp"

namespace TestSupport {

namespace {

// Cost 4 is bcrypt's lowest, 2^4 = 16 rounds, which keeps account creation quick. The null random
// bytes make the library draw the salt from the system.
std::string cheapHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", 4, nullptr, 0, salt, sizeof salt) == nullptr)
    throw std::runtime_error("crypt_gensalt_rn failed");
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  // crypt reports some failures as a string starting with '*', which must not be stored as a hash.
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt_rn failed");
  return hash;
}

// Until the hub's replication stream flows, commits are not delivered; a
// test that posts right after subscribing relies on it. Bounded: a hub
// that never streams fails the tests that need it, not the others.
void awaitStreaming(const Events::Hub& hub) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!hub.Listening() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

TestServer::TestServer(const std::function<void(Config::Settings&)>& adjust,
                       Events::HubOptions events) {
  std::signal(SIGPIPE, SIG_IGN);  // as the server's main does
  attachments_ = std::filesystem::temp_directory_path() / ("quorvel-files-" + db_.Name());
  std::filesystem::create_directories(attachments_);
  Config::Settings settings;
  settings.AttachmentsDir = attachments_;
  settings.MaxBodyBytes = 1 << 20;
  // Calling an empty std::function would throw, and the default argument is one.
  if (adjust) adjust(settings);
  // Before the pool opens, which takes its connection count and statement
  // time-out from the current settings.
  Config::SetCurrentSettings(settings);
  Platform::SetHashQueueLimit(settings.HashQueuePerCore);

  auto [pool, err] = Database::Open(db_.Params());
  if (err) throw std::runtime_error(err.message());
  if (auto merr = Database::Migrate(*pool)) throw std::runtime_error(merr.message());
  Database::DB = std::move(pool);

  hub_ = std::make_unique<Events::Hub>(db_.Params(), events);
  awaitStreaming(*hub_);
  router_ = std::make_unique<Platform::Router>();
  Api::InitAPIEndpoints(*router_, hub_.get());
  Platform::Http::ServerOptions options;
  // Port 0 lets the kernel pick a free port, so test programs can run side by side.
  options.Port = 0;
  options.DualStack = false;
  options.MaxBodyBytes = settings.MaxBodyBytes;
  options.Threads = 2;
  // Reads the router's templates, so it has to come after InitAPIEndpoints.
  requests_ = std::make_unique<Platform::Metrics::RequestMetrics>(router_->Templates());
  // The callback holds a bare pointer; requests_ is declared before server_ and so outlives it.
  options.OnReply = [r = requests_.get()](std::string_view route, int status,
                                          std::chrono::nanoseconds took) {
    r->Observe(route, status, took);
  };
  server_ = std::make_unique<Platform::Http::Server>(options, router_->AsHandler());
  // Listening happens before the thread starts: a failure is thrown to the test, and clients can
  // connect as soon as the constructor returns.
  if (auto lerr = server_->Listen()) throw std::runtime_error(lerr.message());
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

// The order matters: join needs Shutdown to make Serve return, and the server goes before the hub
// and pool its handlers use. db_ is destroyed after this body, so the database is dropped once
// those connections are closed.
TestServer::~TestServer() {
  server_->Shutdown();
  thread_.join();
  server_.reset();
  hub_.reset();
  Database::DB.reset();
  std::error_code ec;
  std::filesystem::remove_all(attachments_, ec);
}

// The key columns get readable text such as 'private-ann', which differs by user, so a test can
// tell whose key came back.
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

// The row is stored under the id Auth::SessionID derives from the token, while the caller gets the
// token itself. A negative offset such as -60 makes a session that has already expired by the
// database's clock.
std::string TestServer::CreateSession(const std::string& userId, long long expiresInSeconds) {
  auto token = Platform::Uuid::NewRandom().first;
  db_.Exec("INSERT INTO sessions (id, user_id, expiry) VALUES ('" +
           Auth::SessionID(token).String() + "', '" + userId + "', now() + interval '" +
           std::to_string(expiresInSeconds) + " seconds')");
  return token.String();
}

// Only the hub, router and server are its own. No OnReply is set, so its replies do not appear in
// the TestServer's Requests().
TestServer::Peer::Peer(TestServer& of, Events::HubOptions events) {
  hub_ = std::make_unique<Events::Hub>(of.Db().Params(), events);
  awaitStreaming(*hub_);
  router_ = std::make_unique<Platform::Router>();
  Api::InitAPIEndpoints(*router_, hub_.get());
  Platform::Http::ServerOptions options;
  options.Port = 0;
  options.DualStack = false;
  options.MaxBodyBytes = Config::CurrentSettings().MaxBodyBytes;
  options.Threads = 2;
  server_ = std::make_unique<Platform::Http::Server>(options, router_->AsHandler());
  if (auto err = server_->Listen()) throw std::runtime_error(err.message());
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

TestServer::Peer::~Peer() {
  server_->Shutdown();
  thread_.join();
  server_.reset();
}

}  // namespace TestSupport
