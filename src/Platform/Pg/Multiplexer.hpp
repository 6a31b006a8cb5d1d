// Read-only statements of many callers on a few shared connections.
//
// A lookup that runs on every request (the session check, a page of a
// listing) costs the database far more in waking up, reading one message and
// answering it than in the lookup itself when each caller sends it on a
// connection of its own. Here each shared connection has a thread that sends
// every statement waiting for it at once in pipeline mode, behind one sync,
// and hands each caller its result; the database reads and answers the whole
// batch in one go.
//
// Only statements that read may run here: the statements of one batch share
// an implicit transaction, so an error in one aborts the others. Those are
// sent again in the next batch, so every caller gets the result of its own
// statement exactly as if it had run alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.hpp"
#include "Platform/Pg/Pg.hpp"

namespace Platform::Pg {

class Multiplexer final : public Executor {
 public:
  // Connects lazily: each connection is made when its first statement comes.
  Multiplexer(ConnectParams params, std::size_t connections);
  // Fails the statements still waiting with "database is closing".
  ~Multiplexer() override;
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  // As Connection::Exec: the database's error text, and the statement log's
  // error and slow entries, with the time counted from the call.
  std::pair<Result, Error> Exec(
      std::string_view sql, const Params& params = {}, Format format = Format::Binary,
      const std::source_location& where = std::source_location::current()) override;

  // Whether statements run here now.
  bool Busy() const { return running_.load(std::memory_order_relaxed) > 0; }

  class Lane;  // one shared connection and its thread

 private:
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> running_{0};
};

}  // namespace Platform::Pg
