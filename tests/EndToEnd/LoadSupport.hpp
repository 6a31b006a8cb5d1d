// What the end-to-end fault tests share: the served binary's readiness, an
// account made directly in the database, and message batches.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "Api/Auth/SessionCookie.hpp"
#include "Platform/Uuid.hpp"
#include "Support/HttpClient.hpp"
#include "Support/Process.hpp"
#include "Support/TestDatabase.hpp"
#include "Support/Values.hpp"

namespace EndToEnd {

// Whether port 8080 accepts a connection within the timeout.
inline bool PortOpen(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (TestSupport::HttpClient(8080).Connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Whether the server came up: logged that it listens, and the port answers.
inline bool Serving(TestSupport::ServerProcess& server) {
  using namespace std::chrono_literals;
  return server.WaitForStderr("Listening on port :8080", 30s) && PortOpen(10s);
}

// A user and a session inserted directly; returns the session token.
inline std::string InsertAccount(const TestSupport::TestDatabase& db, const std::string& name) {
  using TestSupport::Quoted;
  const std::string id = TestSupport::FreshId();
  const auto token = Platform::Uuid::NewRandom().first;
  db.Exec(
      "INSERT INTO users (id, username, password, asymmetric_private_key, asymmetric_public_key, "
      "symmetric_key) VALUES (" +
      Quoted(id) + ", " + Quoted(name) + ", 'x', 'p', 'q', 's');" +
      "INSERT INTO sessions (id, user_id, expiry) VALUES (" +
      Quoted(Auth::SessionID(token).String()) + ", " + Quoted(id) + ", now() + interval '1 day')");
  return token.String();
}

// A batch of `count` text elements, element i carrying the data
// "<tag>-<i>" and one message under each of `keyA` and `keyB`.
inline std::string Batch(const std::string& tag, int count, const std::string& keyA,
                         const std::string& keyB) {
  std::string body = "[";
  for (int i = 0; i < count; ++i) {
    const std::string data = TestSupport::FreshId();
    if (i > 0) body += ",";
    body += R"({"message_data": {"id": ")" + data + R"(", "data": ")" + tag + "-" +
            std::to_string(i) + R"(", "sender_id": "s", "symmetric_key": "k"}, "message": [)";
    for (const std::string* key : {&keyA, &keyB}) {
      if (key != &keyA) body += ",";
      body += R"({"message_data_id": ")" + data + R"(", "association_key": ")" + *key +
              R"(", "symmetric_key": "w"})";
    }
    body += "]}";
  }
  return body + "]";
}

}  // namespace EndToEnd
