// A database of its own for one test suite, created on the local PostgreSQL
// server and dropped again when the suite ends.
#pragma once

#include <string>

#include "Platform/Pg/ConnectParams.hpp"

namespace TestSupport {

// Host and password of the test server, from QUORVEL_DB_HOST and
// QUORVEL_DB_PASSWORD (scripts/test sets both).
std::string DbHost();
std::string DbPassword();

class TestDatabase {
 public:
  // Creates an empty database with a unique name.
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& Name() const { return name_; }
  // Host, port 5432, user postgres, the password and this database.
  Platform::Pg::ConnectParams Params() const;
  // Runs SQL (several statements allowed) and fails the test on error.
  void Exec(const std::string& sql) const;
  // The first column of the first row of a query, "" when there is none.
  std::string Scalar(const std::string& sql) const;

 private:
  std::string name_;
};

// Runs SQL on the server's maintenance database.
void AdminExec(const std::string& sql);

}  // namespace TestSupport
