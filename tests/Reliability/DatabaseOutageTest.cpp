// The database going away under a mixed load and coming back, stopped,
// frozen (SIGSTOP: it hangs without a word, and the socket stays open) or
// cut off (its host drops every packet; reached over TCP): the
// server keeps running, answers what it cannot do with its handlers' error
// replies within a bound, tells the load balancer it is not ready while it
// cannot serve, serves normally again as soon as the database is back, and
// loses nothing it answered 2xx.
//
// The database is a PostgreSQL cluster of the test's own, reached through a
// Unix socket in a directory of its own, or, to be cut off, over TCP in a
// network namespace of the test's own: the machine's shared server is never
// stopped, and no packet is dropped outside that namespace.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Api/Admin/Listener.hpp"
#include "Api/Auth/SessionCookie.hpp"
#include "Api/Routes.hpp"
#include "Config/Settings.hpp"
#include "Database/Database.hpp"
#include "Platform/Http/Server.hpp"
#include "Platform/Passwords.hpp"
#include "Platform/Router/Router.hpp"
#include "Platform/Warnings.hpp"
#include "Support/HttpClient.hpp"
#include "Support/PrivateCluster.hpp"
#include "Support/Values.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestSupport::FreshId;
using TestSupport::HttpClient;
using TestSupport::Quoted;

// How long the database stays away, and the promises the server makes.
constexpr auto kOutage = 10s;
constexpr int kStatementTimeoutSeconds = 2;
constexpr int kAnswerTimeoutSeconds = 3;
constexpr auto kRecovery = 2s;  // back to normal after the database's return
constexpr auto kReadyAgain = 5s;  // readiness back after the database's return
// A reply during the outage comes within the statement deadline: the
// statement time-out and the margin after which the connection counts as
// lost (5 s, Pipe.cpp), with 3 s of slack for a loaded machine.
constexpr auto kReplyBound = std::chrono::seconds(kStatementTimeoutSeconds) + 5s + 3s;
// A database that hangs answers nothing: a reply comes within the answer
// time-out, with the same slack.
constexpr auto kHungReplyBound = std::chrono::seconds(kAnswerTimeoutSeconds) + 3s;

// The API served in-process on an ephemeral port over the private cluster.
class OutageServer {
 public:
  // `host`: the socket directory or the address of the cluster.
  explicit OutageServer(const std::string& host) {
    Config::Settings settings;
    settings.AttachmentsDir = std::filesystem::temp_directory_path();
    settings.StatementTimeout = kStatementTimeoutSeconds;
    settings.DbAnswerTimeout = kAnswerTimeoutSeconds;
    settings.DbPingInterval = 1;
    settings.DbTcpUserTimeout = 2;
    settings.DbKeepalivesIdle = 1;
    settings.DbKeepalivesInterval = 1;
    settings.DbKeepalivesCount = 2;
    settings.DbConnectionsPerLoop = 3;
    Config::SetCurrentSettings(settings);
    Platform::SetHashQueueLimit(settings.HashQueuePerCore);
    auto [pool, err] = Database::Open(
        {{{"host", host}, {"port", "5432"}, {"user", "postgres"}, {"dbname", "postgres"}}});
    if (err) throw std::runtime_error(err.message());
    if (auto merr = Database::Migrate(*pool)) throw std::runtime_error(merr.message());
    Database::DB = std::move(pool);
    Api::InitAPIEndpoints(router_);
    Platform::Http::ServerOptions options;
    options.Port = 0;
    options.DualStack = false;
    options.Threads = 2;
    // As the server does: every loop's connections from the start.
    options.OnLoopStart = [] { Database::DB->Warm(); };
    server_ = std::make_unique<Platform::Http::Server>(options, router_.AsHandler());
    if (auto lerr = server_->Listen()) throw std::runtime_error(lerr.message());
    thread_ = std::thread([this] { (void)server_->Serve(); });
    auto [admin, aerr] = Admin::Listener::Start(
        {.Api = server_.get(), .Database = Database::DB.get()}, "127.0.0.1", 0);
    if (aerr) throw std::runtime_error(aerr.message());
    admin_ = std::move(admin);
  }
  ~OutageServer() {
    admin_.reset();
    server_->Shutdown();
    thread_.join();
    server_.reset();
    Database::DB.reset();
  }
  unsigned short Port() const { return server_->Port(); }
  unsigned short AdminPort() const { return admin_->Port(); }

 private:
  Platform::Router router_;
  std::unique_ptr<Platform::Http::Server> server_;
  std::thread thread_;
  std::unique_ptr<Admin::Listener> admin_;
};

// A network namespace of the test's own, joined to this one by a veth pair
// with an address at each end (a /30 of 10.214.0.0/16 picked from the
// process id), for the database host. Cut drops every packet arriving
// there (nftables, in the namespace alone); Heal lets them through again.
class Island {
 public:
  // Root, ip and nft, and a namespace that commands can run in (a chroot
  // under unshare may make one, yet fail to enter it).
  static bool Possible() {
    if (geteuid() != 0 ||
        std::system("command -v ip >/dev/null && command -v nft >/dev/null") != 0)
      return false;
    const std::string probe = "qvprobe" + std::to_string(getpid());
    const bool entered = std::system(("ip netns add " + probe + " >/dev/null 2>&1 && ip netns exec " +
                                      probe + " ip link set lo up >/dev/null 2>&1")
                                         .c_str()) == 0;
    std::system(("ip netns del " + probe + " >/dev/null 2>&1").c_str());
    return entered;
  }
  Island() {
    const int pid = static_cast<int>(getpid()), n = pid % 16384;
    name_ = "qvcut" + std::to_string(pid);
    const std::string outer = "qvo" + std::to_string(pid), inner = "qvi" + std::to_string(pid);
    const std::string net = "10.214." + std::to_string(n / 64) + ".";
    Here = net + std::to_string(n % 64 * 4 + 1);
    There = net + std::to_string(n % 64 * 4 + 2);
    sh("ip netns add " + name_);
    made_ = true;
    sh("ip link add " + outer + " type veth peer name " + inner + " netns " + name_);
    sh("ip addr add " + Here + "/30 dev " + outer);
    sh("ip link set " + outer + " up");
    sh(in() + "ip addr add " + There + "/30 dev " + inner);
    sh(in() + "ip link set " + inner + " up");
    sh(in() + "ip link set lo up");
  }
  // The veth pair goes with the namespace.
  ~Island() {
    if (made_) std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str());
  }
  Island(const Island&) = delete;
  Island& operator=(const Island&) = delete;

  const std::string& Name() const { return name_; }
  void Cut() {
    sh(in() + "nft add table inet quorvel_cut");
    sh(in() + "nft 'add chain inet quorvel_cut input { type filter hook input priority 0; policy drop; }'");
  }
  void Heal() { sh(in() + "nft delete table inet quorvel_cut"); }

  std::string Here, There;  // this end's address, the namespace's

 private:
  std::string in() const { return "ip netns exec " + name_ + " "; }
  static void sh(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("failed: " + command);
  }

  std::string name_;
  bool made_ = false;
};

// What happens to the database, undone at its end.
enum class FaultKind { Stopped, Frozen, CutOff };
struct Fault {
  const char* Name;
  FaultKind Kind;
  Clock::duration ReplyBound;
};

void begin(const Fault& fault, TestSupport::PrivateCluster& cluster, Island* island) {
  switch (fault.Kind) {
    case FaultKind::Stopped: return cluster.StopImmediately();
    case FaultKind::Frozen: return cluster.Freeze();
    case FaultKind::CutOff: return island->Cut();
  }
}

void end(const Fault& fault, TestSupport::PrivateCluster& cluster, Island* island) {
  switch (fault.Kind) {
    case FaultKind::Stopped: return cluster.Start();
    case FaultKind::Frozen: return cluster.Thaw();
    case FaultKind::CutOff: return island->Heal();
  }
}

// /readyz, asked every 50 ms from its own thread.
struct Readiness {
  Clock::time_point At;
  int Status = 0;
};

enum class Op { PostMessage, Signup, Check, ListMessages };

struct Outcome {
  Op Kind;
  std::string Key;  // the message data id or the user name
  int Status = 0;
  std::string Body;
  Clock::time_point Start, End;
};

std::string messageBody(const std::string& data, const std::string& key) {
  return R"([{"message_data": {"id": ")" + data +
         R"(", "data": "enc", "sender_id": "s", "symmetric_key": "k"},
            "message": [{"message_data_id": ")" +
         data + R"(", "association_key": ")" + key + R"(", "symmetric_key": "w"}]}])";
}

std::string signupBody(const std::string& name) {
  return R"({"username": ")" + name + R"(", "password": "pw", "confirm_password": "pw",
            "asymmetric_private_key": "p", "asymmetric_public_key": "q", "symmetric_key": "s"})";
}

void throughFault(const Fault& fault) {
  std::unique_ptr<Island> island;
  if (fault.Kind == FaultKind::CutOff) island = std::make_unique<Island>();
  auto own = island ? std::make_unique<TestSupport::PrivateCluster>(island->Name(), island->There,
                                                                    island->Here)
                    : std::make_unique<TestSupport::PrivateCluster>();
  TestSupport::PrivateCluster& cluster = *own;
  OutageServer server(island ? island->There : cluster.SocketDir());

  const std::string userId = FreshId();
  const auto token = Platform::Uuid::NewRandom().first;
  cluster.Scalar(
      "INSERT INTO users (id, username, password, asymmetric_private_key, asymmetric_public_key, "
      "symmetric_key) VALUES (" +
      Quoted(userId) + ", 'loaded', 'x', 'p', 'q', 's');" +
      "INSERT INTO sessions (id, user_id, expiry) VALUES (" +
      Quoted(Auth::SessionID(token).String()) + ", " + Quoted(userId) +
      ", now() + interval '1 hour')");
  const auto cookie = TestSupport::SessionCookieHeader(token.String());
  const std::string key = FreshId();

  // One thread per kind of request, each one request at a time, briefly
  // pausing between them; every request on a connection of its own.
  std::atomic<bool> stop{false};
  const Op kinds[] = {Op::PostMessage, Op::PostMessage, Op::Signup, Op::Check, Op::ListMessages};
  std::vector<std::vector<Outcome>> outcomes(std::size(kinds));
  std::vector<Readiness> readiness;
  std::vector<std::jthread> load;
  // Whatever ends the test, the load stops first and is joined.
  struct StopLoad {
    std::atomic<bool>& Stop;
    ~StopLoad() { Stop = true; }
  } stopLoad{stop};
  for (std::size_t t = 0; t < std::size(kinds); ++t) {
    load.emplace_back([&, t] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        Outcome o{kinds[t], "", 0, "", Clock::now(), {}};
        HttpClient client(server.Port());
        client.SetTimeout(60s);
        TestSupport::HttpResponse reply;
        switch (o.Kind) {
          case Op::PostMessage:
            o.Key = FreshId();
            reply = client.Send("POST", "/api/v1/auth/message", messageBody(o.Key, key), {cookie});
            break;
          case Op::Signup:
            o.Key = "outage-" + std::to_string(i);
            reply = client.Send("POST", "/api/v1/signup", signupBody(o.Key));
            break;
          case Op::Check: reply = client.Send("GET", "/api/v1/auth/check", "", {cookie}); break;
          case Op::ListMessages:
            reply = client.Send("GET", "/api/v1/auth/messages/" + key, "", {cookie});
            break;
        }
        o.Status = reply.Status;
        o.Body = reply.Body;
        o.End = Clock::now();
        outcomes[t].push_back(std::move(o));
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  load.emplace_back([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      HttpClient client(server.AdminPort());
      client.SetTimeout(5s);
      readiness.push_back({Clock::now(), client.Send("GET", "/readyz").Status});
      std::this_thread::sleep_for(50ms);
    }
  });

  std::this_thread::sleep_for(2s);
  const auto stopped = Clock::now();
  begin(fault, cluster, island.get());
  std::this_thread::sleep_for(kOutage);
  end(fault, cluster, island.get());
  const auto back = Clock::now();  // pg_ctl returns once it accepts connections
  std::this_thread::sleep_for(kRecovery + 3s);
  stop = true;
  for (auto& t : load) t.join();

  // Ready before, not ready while the database could not be asked, and
  // ready again soon after its return, for good.
  bool readyBefore = false, downDuring = false;
  std::optional<Clock::duration> readyAgain;
  for (const Readiness& r : readiness) {
    if (r.At < stopped) readyBefore = readyBefore || r.Status == 200;
    if (r.At >= stopped && r.At < back) downDuring = downDuring || r.Status == 503;
    if (r.At >= back && r.Status == 200 && !readyAgain) readyAgain = r.At - back;
    if (r.At >= back + kReadyAgain) {
      EXPECT_EQ(r.Status, 200);
    }
  }
  EXPECT_TRUE(readyBefore);
  EXPECT_TRUE(downDuring) << "readiness fell while the database could not serve";
  ASSERT_TRUE(readyAgain);
  EXPECT_LE(*readyAgain, kReadyAgain);

  std::vector<Outcome> all;
  for (auto& list : outcomes) all.insert(all.end(), list.begin(), list.end());

  // The errors each handler answers when the database cannot be asked: a
  // session that cannot be checked is refused (401), a failed store is 500,
  // and signup answers a name it cannot check as invalid (422).
  auto allowedFailure = [](const Outcome& o) {
    switch (o.Kind) {
      case Op::Signup: return o.Status == 422 || o.Status == 500;
      default: return o.Status == 401 || o.Status == 500;
    }
  };
  int before = 0, during = 0, after = 0, failedDuring = 0;
  std::map<int, int> duringStatuses;
  std::optional<Clock::duration> firstOkAfterReturn;
  for (const Outcome& o : all) {
    SCOPED_TRACE("kind " + std::to_string(static_cast<int>(o.Kind)) + " " + o.Key);
    ASSERT_NE(o.Status, 0) << "every request gets an answer";
    const bool ok = o.Status >= 200 && o.Status < 300;
    EXPECT_LE(o.End - o.Start, fault.ReplyBound);
    if (o.End < stopped) {
      ++before;
      EXPECT_TRUE(ok) << o.Status << " " << o.Body;
    } else if (o.Start > back + kRecovery) {
      ++after;
      EXPECT_TRUE(ok) << "served normally after the database's return: " << o.Status << " "
                      << o.Body;
    } else {
      ++during;
      // The figures of the outage itself: asked and answered while it lasted.
      if (o.Start >= stopped && o.End <= back) ++duringStatuses[o.Status];
      if (!ok) {
        ++failedDuring;
        EXPECT_TRUE(allowedFailure(o)) << o.Status << " " << o.Body;
      }
    }
    if (ok && o.Start >= back && (!firstOkAfterReturn || o.End - back < *firstOkAfterReturn))
      firstOkAfterReturn = o.End - back;
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
  EXPECT_GT(failedDuring, 0) << "the outage was seen";
  ASSERT_TRUE(firstOkAfterReturn);
  EXPECT_LE(*firstOkAfterReturn, kRecovery);
  std::string statuses;
  QUORVEL_FALSE_RESTRICT_BEGIN
  for (auto [status, n] : duringStatuses)
    statuses += " " + std::to_string(status) + "x" + std::to_string(n);
  QUORVEL_FALSE_RESTRICT_END
  ::testing::Test::RecordProperty(
      std::string(fault.Name) + "_first_2xx_after_return_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*firstOkAfterReturn).count()));
  std::cout << fault.Name << ": requests: " << before << " before, " << during
            << " around the outage (while it lasted:" << statuses << "), " << after
            << " after; first 2xx "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*firstOkAfterReturn).count()
            << " ms after the database's return, ready again after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*readyAgain).count()
            << " ms\n";

  // Everything answered 2xx is stored.
  int posted = 0, signedUp = 0;
  for (const Outcome& o : all) {
    if (o.Status < 200 || o.Status >= 300) continue;
    if (o.Kind == Op::PostMessage) {
      ++posted;
      EXPECT_EQ(cluster.Scalar("SELECT count(*) FROM message_data WHERE id = " + Quoted(o.Key)),
                "1")
          << o.Key;
      EXPECT_EQ(
          cluster.Scalar("SELECT count(*) FROM messages WHERE message_data_id = " + Quoted(o.Key)),
          "1")
          << o.Key;
    } else if (o.Kind == Op::Signup) {
      ++signedUp;
      EXPECT_EQ(cluster.Scalar("SELECT count(*) FROM users WHERE username = " + Quoted(o.Key)), "1")
          << o.Key;
    }
  }
  EXPECT_GT(posted, 0);
  EXPECT_GT(signedUp, 0);
}

TEST(DatabaseOutage, ServerAnswersThroughItAndRecoversWithoutLosingAcknowledgedWrites) {
  const Fault faults[] = {
      {"stopped", FaultKind::Stopped, kReplyBound},
      {"frozen", FaultKind::Frozen, kHungReplyBound},
      {"cut off", FaultKind::CutOff, kHungReplyBound},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.Name);
    if (fault.Kind == FaultKind::CutOff && !Island::Possible()) {
      std::cout << "cut off: not run, it needs root, ip, nft and a network namespace it can enter\n";
      continue;
    }
    throughFault(fault);
  }
}

}  // namespace
