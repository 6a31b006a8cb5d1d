/*
 * Runs throwaway PostgreSQL servers, each in a temporary directory of its own that holds its data,
 * socket and logs. Each constructor makes the directories, fills the data directory by initdb or
 * by copying a running primary, appends settings and starts the server. Shell commands carry the
 * prefix as_, which picks the user and the network namespace, so it has to be set before the
 * command that depends on it.
 */
#include "Support/PrivateCluster.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>
#include <stdexcept>

namespace TestSupport {

namespace {
const std::string kBin = "/usr/lib/postgresql/15/bin/";
}

PrivateCluster::PrivateCluster(const std::string& config) {
  makeDirs(true);
  run(kBin + "initdb -D " + dir_ + "/data -U postgres -A trust -E UTF8 --no-sync");
  configure(config);
  Start();
}

PrivateCluster::PrivateCluster(const std::string& netns, const std::string& address,
                               const std::string& peer) {
  makeDirs(true);
  run(kBin + "initdb -D " + dir_ + "/data -U postgres -A trust -E UTF8 --no-sync");
  configure("listen_addresses = '" + address + "'");
  std::ofstream(dir_ + "/data/pg_hba.conf", std::ios::app)
      << "host all all " << peer << "/32 trust\n";
  // The namespace goes in front because entering it takes root, which runuser gives up. initdb has
  // already run without it; the server start and later stops run inside.
  as_ = "ip netns exec " + netns + " " + as_;
  Start();
}

PrivateCluster::PrivateCluster(const PrivateCluster& primary, const std::string& name) {
  makeDirs(false);
  run(kBin + "pg_basebackup -D " + dir_ + "/data -h " + primary.SocketDir() +
      " -p 5432 -U postgres -R -X stream --no-sync");
  // The copy brings the primary's postgresql.conf along, so the socket directory must be set
  // again; both servers can then keep port 5432.
  configure("cluster_name = '" + name + "'\nhot_standby = on\n");
  Start();
}

void PrivateCluster::makeDirs(bool data) {
  char pattern[] = "/tmp/quorvel-cluster-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  if (data) std::filesystem::create_directory(dir_ + "/data");
  std::filesystem::create_directory(dir_ + "/sock");
  // PostgreSQL's server programs refuse to run as root, and mkdtemp opens the directory to its
  // owner alone, so the tree is handed to postgres. For a standby /data does not exist yet and is
  // skipped.
  if (geteuid() == 0) {
    passwd* pw = getpwnam("postgres");
    if (pw == nullptr) throw std::runtime_error("no user postgres");
    for (const char* sub : {"", "/data", "/sock"})
      if (std::filesystem::exists(dir_ + sub) && chown((dir_ + sub).c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("chown failed");
    as_ = "runuser -u postgres -- ";
  }
}

// The last value of a setting wins, so `config` can override the lines before it, as the
// listen_addresses of the namespace constructor does.
void PrivateCluster::configure(const std::string& config) {
  std::ofstream(dir_ + "/data/postgresql.conf", std::ios::app)
      << "listen_addresses = ''\n"
      << "unix_socket_directories = '" << dir_ << "/sock'\n"
      << "port = 5432\n"
      << config << "\n";
}

void PrivateCluster::Freeze() { signalAll(SIGSTOP); }
void PrivateCluster::Thaw() { signalAll(SIGCONT); }

void PrivateCluster::signalAll(int signal) {
  std::ifstream pidFile(dir_ + "/data/postmaster.pid");
  pid_t postmaster = 0;
  pidFile >> postmaster;
  if (postmaster <= 0) throw std::runtime_error("no postmaster.pid in " + dir_);
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks, so read after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // From "812 (a) b) S 800 1" this leaves " S 800 1": state S, parent 800.
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == postmaster) children.push_back(static_cast<pid_t>(std::stol(entry.path().filename())));
  }
  kill(postmaster, signal);
  for (pid_t child : children) kill(child, signal);
}

PrivateCluster::~PrivateCluster() {
  // Not through run, which throws on failure: a failed stop must not keep the directory from being
  // removed.
  if (running_)
    std::system(
        (as_ + kBin + "pg_ctl -D " + dir_ + "/data -m immediate -w -t 30 stop >/dev/null 2>&1")
            .c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PrivateCluster::Start() {
  run(kBin + "pg_ctl -D " + dir_ + "/data -l " + dir_ + "/log -w -t 30 start");
  running_ = true;
}

// Immediate mode skips the shutdown checkpoint, so the next Start goes through crash recovery.
void PrivateCluster::StopImmediately() {
  run(kBin + "pg_ctl -D " + dir_ + "/data -m immediate -w -t 30 stop");
  running_ = false;
}

// Each call connects anew over the socket. An error is recorded as a test failure and gives "", as
// do a NULL and a result without rows.
std::string PrivateCluster::Scalar(const std::string& sql) const {
  PGconn* c =
      PQconnectdb(("host=" + SocketDir() + " port=5432 user=postgres dbname=postgres").c_str());
  std::string out;
  if (PQstatus(c) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    auto status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
      ADD_FAILURE() << PQerrorMessage(c) << " in: " << sql;
    else if (PQntuples(r) > 0 && PQnfields(r) > 0)
      out = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

// The log is appended to, so the exception also carries the output of earlier commands.
void PrivateCluster::run(const std::string& command) const {
  std::string line = as_ + command + " >>" + dir_ + "/commands.log 2>&1";
  if (std::system(line.c_str()) != 0) {
    std::ifstream log(dir_ + "/commands.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    throw std::runtime_error("failed: " + command + "\n" + text);
  }
}

}  // namespace TestSupport
