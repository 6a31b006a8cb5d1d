/*
 * Drives a throwaway PostgreSQL server through its command-line tools. The constructor makes the
 * directories, runs initdb, appends the settings and starts the server; Start and StopImmediately
 * then keep running_ in step for the destructor. Commands go through run(), which prefixes as_ and
 * throws on failure.
 */
#include "Support/PrivateCluster.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace TestSupport {

namespace {
const std::string kBin = "/usr/lib/postgresql/15/bin/";
}

PrivateCluster::PrivateCluster(const std::string& config) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/quorvel-cluster-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::filesystem::create_directory(dir_ + "/data");
  std::filesystem::create_directory(dir_ + "/sock");
  // initdb and the server refuse to run as root, so the directories go to postgres and as_
  // switches user for each command.
  if (geteuid() == 0) {
    passwd* pw = getpwnam("postgres");
    if (pw == nullptr) throw std::runtime_error("no user postgres");
    for (const char* sub : {"", "/data", "/sock"})
      if (chown((dir_ + sub).c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("chown failed");
    as_ = "runuser -u postgres -- ";
  }
  run(kBin + "initdb -D " + dir_ + "/data -U postgres -A trust -E UTF8 --no-sync");
  // PostgreSQL lets the last setting of a name win, so config can override the lines before it.
  // The temporary stream closes at the end of the statement, before Start() reads the file.
  std::ofstream(dir_ + "/data/postgresql.conf", std::ios::app)
      << "listen_addresses = ''\n"
      << "unix_socket_directories = '" << dir_ << "/sock'\n"
      << "port = 5432\n"
      << config << "\n";
  Start();
}

PrivateCluster::~PrivateCluster() {
  // Calls std::system directly because run() throws, which a destructor must not do.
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

void PrivateCluster::StopImmediately() {
  // Immediate mode skips the shutdown checkpoint, so the next Start() goes through crash recovery.
  run(kBin + "pg_ctl -D " + dir_ + "/data -m immediate -w -t 30 stop");
  running_ = false;
}

// Opens a new connection per call. No rows, a NULL and an error all give "", but only the error
// also fails the test.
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

void PrivateCluster::run(const std::string& command) const {
  // The calling shell opens commands.log, not the user that as_ switches to. Output accumulates
  // there, so the exception text includes earlier commands too.
  std::string line = as_ + command + " >>" + dir_ + "/commands.log 2>&1";
  if (std::system(line.c_str()) != 0) {
    std::ifstream log(dir_ + "/commands.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    throw std::runtime_error("failed: " + command + "\n" + text);
  }
}

}  // namespace TestSupport
