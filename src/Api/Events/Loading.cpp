#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Api/Events/Frames.hpp"
#include "Api/Events/HubImpl.hpp"
#include "Api/Events/Shard.hpp"
#include "Api/Messages/MessageHandlers.hpp"
#include "Database/Notices.hpp"
#include "Database/Operations.hpp"
#include "Platform/Log.hpp"
#include "Platform/Loop.hpp"

namespace Events {

using Platform::Uuid;
using Platform::UuidHash;

namespace {

// Changes whose rows one statement loads at most.
constexpr std::size_t kLoadBatch = 1000;
// A commit is decoded once it is flushed, a moment before other sessions
// may see its rows (its backend has yet to leave the running
// transactions). Rows not found are asked for again after these pauses
// before they count as deleted (a rejected request); a batch waits for
// them at most their sum, so deleted rows only delay delivery a little.
constexpr std::chrono::milliseconds kUnseenPauses[] = {std::chrono::milliseconds(10),
                                                       std::chrono::milliseconds(50)};

// The ids of `wanted` that no row of `found` has.
template <class Row>
std::vector<Uuid> unseen(const std::vector<Uuid>& wanted, const std::vector<Row>& found) {
  std::unordered_set<Uuid, UuidHash> seen;
  for (const auto& row : found) seen.insert(row.ID);
  std::vector<Uuid> out;
  for (const auto& id : wanted)
    if (!seen.contains(id)) out.push_back(id);
  return out;
}

// Suspends the calling coroutine of `loop` for `pause`.
void sleepFor(asio::io_context& loop, std::chrono::milliseconds pause) {
  asio::steady_timer timer(loop, pause);
  Platform::Loop::Suspend([&](Platform::Loop::Resume resume) {
    timer.async_wait(
        [resume = std::move(resume)](boost::system::error_code) mutable { std::move(resume)(); });
  });
}

}  // namespace

// One coroutine loads batch after batch, so that events leave in the order
// their commits came.
void Hub::Impl::load() {
  if (loading || stopping) return;
  loading = true;
  Platform::Loop::Spawn(context, [this] {
    struct Done {
      bool& loading;
      ~Done() { loading = false; }
    } done{loading};
    while (!pending.empty()) {
      std::vector<Change> batch;
      while (!pending.empty() && batch.size() < kLoadBatch) {
        uncount(pending.front());
        batch.push_back(std::move(pending.front()));
        pending.pop_front();
      }
      loadBatch(std::move(batch));
    }
  });
}

std::uint64_t Hub::Impl::markFollowed(const std::vector<Change>& batch, std::vector<char>& wanted) {
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Change& c = batch[i];
    wanted[i] = c.Resync || (c.Notice.What == Database::Notice::Kind::Message
                                 ? keys.contains(c.Notice.Key)
                                 : users.contains(c.Notice.UserID));
  }
  return followings;
}

// Loads the rows that streams here follow, and only those. Their commits
// were let through once the standby had them, and become visible to other
// sessions a moment later, so a stream that begins to follow a key from
// then on finds them on its first page. One that began while the rows
// loaded may have fetched its page before: the rows followed then are
// loaded too.
void Hub::Impl::loadBatch(std::vector<Change> batch) {
  using Kind = Database::Notice::Kind;
  std::vector<char> wanted(batch.size()), asked(batch.size());
  std::uint64_t followed = markFollowed(batch, wanted);
  std::vector<Models::Message> messages;
  std::vector<Models::FriendRequest> requests;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<Uuid> messageIds;
    std::vector<Uuid> requestIds;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Change& c = batch[i];
      if (!wanted[i] || asked[i] || c.Resync) continue;
      asked[i] = 1;
      (c.Notice.What == Kind::Message ? messageIds : requestIds).push_back(c.Notice.ID);
    }
    for (std::size_t attempt = 0; !messageIds.empty() || !requestIds.empty(); ++attempt) {
      auto [moreMessages, messagesErr] = Database::GetMessagesByIDs(messageIds);
      auto [moreRequests, requestsErr] = Database::GetFriendRequestsByIDs(requestIds);
      if (messagesErr || requestsErr) {
        Platform::Log::Print("events: loading committed rows failed: " +
                             (messagesErr ? messagesErr : requestsErr).message() +
                             "; streams resync");
        return resyncAll();
      }
      messageIds = unseen(messageIds, moreMessages);
      requestIds = unseen(requestIds, moreRequests);
      std::move(moreMessages.begin(), moreMessages.end(), std::back_inserter(messages));
      std::move(moreRequests.begin(), moreRequests.end(), std::back_inserter(requests));
      if (attempt == std::size(kUnseenPauses)) break;
      if (messageIds.empty() && requestIds.empty()) break;
      sleepFor(context, kUnseenPauses[attempt]);
      if (stopping) return;
    }
    if (pass == 0 && markFollowed(batch, wanted) == followed) break;
  }
  std::unordered_map<Uuid, Models::Message*, UuidHash> messageById;
  for (auto& m : messages) {
    Messages::AsListed(m);
    messageById.emplace(m.ID, &m);
  }
  std::unordered_map<Uuid, const Models::FriendRequest*, UuidHash> requestById;
  for (const auto& r : requests) requestById.emplace(r.ID, &r);

  // An event too long for one frame goes as its hint, so that one large
  // row cannot fill a stream's queue.
  auto fits = [&](std::optional<std::string>& text) {
    return text && text->size() <= options.MaxEventBytes;
  };
  std::vector<Event> events;
  events.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Change& c = batch[i];
    const Database::Notice& n = c.Notice;
    if (c.All) {  // after every event before it
      toShards(std::move(events));
      events.clear();
      resyncAll();
      continue;
    }
    if (!asked[i] && !c.Resync) continue;  // followed by no stream here
    if (c.Resync) {
      if (n.What == Kind::Message)
        events.push_back({n.Key, {}, nullptr, true});
      else
        events.push_back({std::nullopt, n.UserID, nullptr, true});
      continue;
    }
    // Rows gone meanwhile (a rejected request) have nothing to tell.
    if (n.What == Kind::Message) {
      auto it = messageById.find(n.ID);
      if (it == messageById.end()) continue;
      const Models::Message& m = *it->second;
      auto text = MessageFrame(m);
      if (!fits(text)) {
        if (!text) continue;  // as the listing would fail
        text = MessageHintFrame(m.AssociationKey, m.ID);
      }
      events.push_back({m.AssociationKey, {}, shared(std::move(*text))});
    } else {
      auto it = requestById.find(n.ID);
      if (it == requestById.end()) continue;
      const Models::FriendRequest& r = *it->second;
      auto text = FriendRequestFrame(r);
      if (!fits(text)) {
        if (!text) continue;
        text = FriendRequestHintFrame(r.ID);
      }
      events.push_back({std::nullopt, r.UserID, shared(std::move(*text))});
    }
  }
  toShards(std::move(events));
}

void Hub::Impl::toShards(std::vector<Event> events) {
  if (events.empty()) return;
  auto all = std::make_shared<const std::vector<Event>>(std::move(events));
  std::lock_guard lock(mutex);
  for (Shard* shard : shards) asio::post(shard->loop, [shard, all] { shard->Deliver(*all); });
}

}  // namespace Events
