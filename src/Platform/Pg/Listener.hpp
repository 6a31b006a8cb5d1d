// A database connection of its own that LISTENs on one channel, driven by an
// event loop: no thread waits on it. Notifications reach the owner in
// batches as they arrive, in the order their transactions committed.
//
// A connection lost (the database ended it, a failover, the network) is made
// again in the background, each failed attempt waiting longer (50 ms,
// doubling, at most 2 s). The owner hears of the loss once per outage, and
// again when LISTEN holds once more: what was notified in between is gone.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Pg/ConnectParams.hpp"

namespace Platform::Pg {

struct ListenerEvents {
  // The payloads of the notifications that came together, in their order.
  std::function<void(std::vector<std::string> payloads)> Notified;
  // LISTEN took effect: the first time and after each reconnection.
  std::function<void()> Listening;
  // The connection was lost or could not be made; it is being made again.
  std::function<void(const std::string& why)> Lost;
};

class Listener {
 public:
  // Starts connecting at once; every event runs on `loop`. `application`
  // names the connection in pg_stat_activity.
  static std::shared_ptr<Listener> Start(boost::asio::io_context& loop, ConnectParams params,
                                         std::string channel, std::string application,
                                         ListenerEvents events,
                                         std::chrono::seconds connectTimeout = std::chrono::seconds(10));
  virtual ~Listener() = default;

  // On the loop: closes the connection for good; no event comes after.
  virtual void Stop() = 0;
  // On the loop: whether LISTEN holds now.
  virtual bool Up() const = 0;
};

}  // namespace Platform::Pg
