/*
 * Gives each TestDatabase a database of its own on the server named by the environment. Every
 * statement goes through run, which opens a connection and closes it again, so no SET, temporary
 * table or open transaction carries over to the next call. Errors surface as exceptions, except in
 * the destructor, which records a test failure instead.
 */
#include "Support/TestDatabase.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "Platform/Uuid.hpp"

namespace TestSupport {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0)
    throw std::runtime_error(std::string(name) + " is not set; run the tests with scripts/test");
  return v;
}

std::string conninfo(const std::string& db) {
  return "host=" + DbHost() + " port=5432 user=postgres dbname=" + db +
         " password=" + DbPassword();
}

// libpq hands back an object even for a failed connection; its message is copied before PQfinish
// frees it.
PGconn* connect(const std::string& db) {
  PGconn* c = PQconnectdb(conninfo(db).c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string err = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("cannot connect to test database: " + err);
  }
  return c;
}

std::string run(const std::string& db, const std::string& sql, bool scalar) {
  PGconn* c = connect(db);
  // Several statements in one PQexec share an implicit transaction, so CREATE DATABASE and DROP
  // DATABASE have to be sent alone.
  PGresult* r = PQexec(c, sql.c_str());
  auto status = PQresultStatus(r);
  std::string out;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string err = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    throw std::runtime_error("SQL failed: " + err + "in: " + sql);
  }
  // An SQL NULL also reads as "". The value lives in the result, hence the copy before PQclear.
  if (scalar && PQntuples(r) > 0 && PQnfields(r) > 0) out = PQgetvalue(r, 0, 0);
  PQclear(r);
  PQfinish(c);
  return out;
}

}  // namespace

std::string DbHost() { return env("QUORVEL_DB_HOST"); }
std::string DbPassword() { return env("QUORVEL_DB_PASSWORD"); }

void AdminExec(const std::string& sql) { run("postgres", sql, false); }

TestDatabase::TestDatabase() {
  auto [id, err] = Platform::Uuid::NewRandom();
  std::string hex = id.String();
  // Skips the hyphen at position 8, leaving 12 hex digits.
  name_ = "quorvel_test_" + hex.substr(0, 8) + hex.substr(9, 4);
  AdminExec("CREATE DATABASE \"" + name_ + "\"");
}

// A server's replication connection ends with the server, but its WAL
// sender (and the temporary slot that keeps the database from being
// dropped) goes a moment later.
TestDatabase::~TestDatabase() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    try {
      AdminExec("DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
      return;
    } catch (const std::exception& e) {
      // Only an error naming a replication slot is retried, every 20 ms for up to 10 s.
      if (std::string(e.what()).find("replication slot") == std::string::npos ||
          std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << e.what();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

Platform::Pg::ConnectParams TestDatabase::Params() const {
  return {{{"host", DbHost()},
           {"port", "5432"},
           {"user", "postgres"},
           {"password", DbPassword()},
           {"dbname", name_}}};
}

void TestDatabase::Exec(const std::string& sql) const { run(name_, sql, false); }

std::string TestDatabase::Scalar(const std::string& sql) const { return run(name_, sql, true); }

}  // namespace TestSupport
