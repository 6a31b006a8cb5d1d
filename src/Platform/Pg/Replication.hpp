// The committed changes of one publication, read from the write-ahead log
// by logical decoding, driven by an event loop: no thread waits on it.
//
// It opens a replication connection of its own (replication=database),
// makes a TEMPORARY logical slot with the built-in pgoutput plugin, and
// streams it in COPY BOTH mode. Transactions reach the owner whole, in the
// order they committed, each with the end of its commit record. The stream
// tells the primary what it has read (standby status updates), so the slot
// never holds WAL that was handed over; a temporary slot is dropped by the
// database when its connection ends, so a process that dies leaves none.
//
// A stream lost (the database ended it, a failover, the network, a
// refusal such as wal_level below logical) is made again in the background
// with a new slot, each failed attempt waiting longer (50 ms, doubling, at
// most 5 s). The owner hears of the loss once per outage, and again when
// changes flow once more: what committed in between is not decoded. A
// stream that hears nothing for the ping interval asks the primary for a
// reply, and one with no reply within the answer time-out counts as lost:
// a primary that hangs holds no stream (Liveness).
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Pg/ConnectParams.hpp"
#include "Platform/Pg/Pgoutput.hpp"

namespace Platform::Pg {

struct ReplicationEvents {
  // A transaction committed; in commit order.
  std::function<void(Transaction)> Committed;
  // Changes flow: the first time and after each reconnection. Everything
  // that commits from now on will be handed over.
  std::function<void()> Streaming;
  // The stream was lost or could not be made; it is being made again.
  std::function<void(const std::string& why)> Lost;
  // The decoder met something it does not expect (PgoutputDecoder); the
  // stream goes on.
  std::function<void(const std::string& what)> Surprised;
  // How far, of what it read, the stream may tell the primary it has
  // written and flushed (unset: all of it). The primary may count this
  // stream as a synchronous standby (synchronous_standby_names = '*', as
  // Patroni's strict mode sets it while it has no standby to name) and
  // then acknowledges a commit once the stream reports it, though it stands
  // on the primary alone. Called with what was read, before each status
  // update; it may answer less and find out more for the next one.
  std::function<Lsn(Lsn read)> Confirmable;
};

class ReplicationStream {
 public:
  // Starts connecting at once; every event runs on `loop`. `application`
  // names the connection in pg_stat_activity and pg_stat_replication.
  static std::shared_ptr<ReplicationStream> Start(
      boost::asio::io_context& loop, ConnectParams params, std::string publication,
      std::string application, ReplicationEvents events,
      std::chrono::seconds connectTimeout = std::chrono::seconds(10), Liveness liveness = {});
  virtual ~ReplicationStream() = default;

  // On the loop: closes the connection for good; no event comes after.
  virtual void Stop() = 0;
  // On the loop: whether changes flow now.
  virtual bool Up() const = 0;
};

}  // namespace Platform::Pg
