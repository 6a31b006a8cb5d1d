#include "Database/Notices.hpp"

#include <charconv>

#include "Database/Statements.hpp"
#include "Database/Store.hpp"
#include "Models/FriendRequest.hpp"
#include "Models/Message.hpp"

namespace Database {

namespace {

using Models::FriendRequest;
using Models::Message;
using Platform::Error;
using Platform::Pg::RowChange;

constexpr std::uint32_t kTextOid = 25;
constexpr std::uint32_t kUuidOid = 2950;

struct Published {
  std::string_view Table;
  std::string_view Id;
  std::string_view Other;  // the association key, or the list owner
  std::uint32_t OtherType;
};

const Published& messages() {
  static const Published p{Message::Table, Platform::ColumnOf<Message>(&Message::ID),
                           Platform::ColumnOf(&Message::AssociationKey), kTextOid};
  return p;
}

const Published& friendRequests() {
  static const Published p{FriendRequest::Table,
                           Platform::ColumnOf<FriendRequest>(&FriendRequest::ID),
                           Platform::ColumnOf(&FriendRequest::UserID), kUuidOid};
  return p;
}

// What the publication must hold: each table with its columns, in the
// catalog's plain form (names sorted) or as DDL.
std::string wantedTables(bool ddl) {
  std::string list;
  for (const Published* p : {&friendRequests(), &messages()}) {  // by table name
    std::string a(p->Id), b(p->Other);
    if (b < a) std::swap(a, b);
    if (!list.empty()) list += ", ";
    list += ddl ? Store::Quote(p->Table) + " (" + Store::Quote(a) + ", " + Store::Quote(b) + ")"
                : std::string(p->Table) + " (" + a + ", " + b + ")";
  }
  return list;
}

bool columnsAre(const Platform::Pg::Relation& r, const Published& p) {
  return r.Columns.size() == 2 && r.Find(p.Id) >= 0 && r.Find(p.Other) >= 0 &&
         r.Columns[static_cast<std::size_t>(r.Find(p.Id))].Type == kUuidOid &&
         r.Columns[static_cast<std::size_t>(r.Find(p.Other))].Type == p.OtherType;
}

}  // namespace

std::optional<Notice> ReadNotice(const RowChange& change, std::string& surprise) {
  const auto& rel = *change.Of;
  const Published* p = rel.Name == messages().Table         ? &messages()
                       : rel.Name == friendRequests().Table ? &friendRequests()
                                                            : nullptr;
  if (p == nullptr) {
    surprise = "a change of table " + rel.Name + ", which live delivery does not follow";
    return std::nullopt;
  }
  if (!columnsAre(rel, *p))
    surprise = "table " + rel.Name + " published with other columns than " + std::string(p->Id) +
               " and " + std::string(p->Other);
  if (p == &messages() && change.What == RowChange::Kind::Update) return std::nullopt;
  const auto* id = change.Value(p->Id);
  const auto* other = change.Value(p->Other);
  std::optional<Platform::Uuid> parsedId;
  if (id != nullptr && *id) parsedId = Platform::Uuid::Parse(**id);
  if (!parsedId || other == nullptr || !*other) {
    surprise = "a change of " + rel.Name + " without its " + std::string(p->Id) + " and " +
               std::string(p->Other);
    return std::nullopt;
  }
  Notice n;
  n.ID = *parsedId;
  if (p == &messages()) {
    n.Key = **other;
    return n;
  }
  auto user = Platform::Uuid::Parse(**other);
  if (!user) {
    surprise = "a friend request whose " + std::string(p->Other) + " is no uuid";
    return std::nullopt;
  }
  n.What = Notice::Kind::FriendRequest;
  n.UserID = *user;
  return n;
}

namespace {

// Whether the publication publishes inserts and updates only, and its tables
// with their columns, as wantedTables(false) writes them.
constexpr const char* kFound =
    "SELECT p.pubinsert AND p.pubupdate AND NOT p.pubdelete AND NOT p.pubtruncate, "
    "coalesce((SELECT string_agg(t.tablename || ' (' || (SELECT string_agg(a, ', ' ORDER BY a COLLATE \"C\") "
    "FROM unnest(t.attnames) AS a) || ')', ', ' ORDER BY t.tablename COLLATE \"C\") "
    "FROM pg_publication_tables t WHERE t.pubname = p.pubname), '') "
    "FROM pg_publication p WHERE p.pubname = $1";

// Only physical standbys count: a logical stream, such as a hub's own, may
// match synchronous_standby_names = '*' without holding a copy of anything.
// A commit is visible once the snapshot no longer counts its transaction as
// running (the commit log says committed earlier, while the backend still
// waits for the standby). A decoded commit is recent: its epoch is the one
// that puts it nearest the snapshot's xmax, which it may pass (xmax follows
// the last transaction that ended, not the last that began). An id that
// would need an epoch before the first counts as visible.
constexpr const char* kSync =
    "WITH s AS (SELECT pg_snapshot_xmax(pg_current_snapshot())::text::bigint AS xmax), "
    "w AS (SELECT t, (s.xmax >> 32 << 32) | t AS wide, s.xmax FROM unnest($1::bigint[]) t, s) "
    "SELECT current_setting('synchronous_standby_names') <> '', "
    "coalesce(min(coalesce(r.flush_lsn, '0/0')), '0/0')::text, "
    "(SELECT coalesce(string_agg(t::text, ','), '') FROM w WHERE NOT pg_visible_in_snapshot("
    "(CASE WHEN wide <= xmax + 2147483648 THEN wide WHEN wide >= 4294967296 "
    "THEN wide - 4294967296 END)"
    "::text::xid8, pg_current_snapshot())) FROM pg_stat_replication r "
    "WHERE r.sync_state IN ('sync', 'quorum') AND NOT EXISTS (SELECT 1 FROM "
    "pg_replication_slots s WHERE s.active_pid = r.pid AND s.slot_type = 'logical')";

std::string createPublication() {
  return "CREATE PUBLICATION " + Store::Quote(kEventsPublication) + " FOR TABLE " +
         wantedTables(true) + " WITH (publish = 'insert, update')";
}

}  // namespace

// The publication's definition as the catalog shows it, compared with what
// it must be; set again only when they differ, so that a restart changes
// nothing.
Error MigratePublication(Platform::Pg::Executor& conn) {
  using Platform::Pg::Format;
  using Platform::Pg::Text;
  const std::string name = Store::Quote(kEventsPublication);
  const std::string tables = wantedTables(true);
  auto [found, err] = conn.Exec(kFound, {Text(std::string(kEventsPublication))}, Format::Text);
  if (err) return err;
  if (found.Rows() == 0) return conn.Exec(createPublication(), {}, Format::Text).second;
  if (found.Bytes(0, 0) != "t")
    if (auto e = conn.Exec("ALTER PUBLICATION " + name + " SET (publish = 'insert, update')", {},
                           Format::Text)
                     .second)
      return e;
  if (found.Bytes(0, 1) != wantedTables(false))
    return conn.Exec("ALTER PUBLICATION " + name + " SET TABLE " + tables, {}, Format::Text).second;
  return {};
}

std::pair<SyncState, Error> GetSyncState(const std::vector<std::uint32_t>& xids) {
  std::string list = "{";
  for (std::size_t i = 0; i < xids.size(); ++i) {
    if (i != 0) list += ',';
    list += std::to_string(xids[i]);
  }
  list += '}';
  auto [conn, err] = Store::Db();
  if (err) return {SyncState{}, err};
  auto [r, qerr] = conn->Exec(kSync, {Platform::Pg::Text(std::move(list))},
                              Platform::Pg::Format::Text, Platform::Pg::Access::Reads);
  if (qerr) return {SyncState{}, qerr};
  SyncState s;
  s.Configured = r.Bytes(0, 0) == "t";
  s.Flushed = Platform::Pg::ParseLsn(r.Bytes(0, 1)).value_or(0);
  for (std::string_view rest = r.Bytes(0, 2); !rest.empty();) {
    auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    std::uint32_t xid = 0;
    std::from_chars(item.data(), item.data() + item.size(), xid);
    s.Invisible.push_back(xid);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return {s, Error{}};
}

void Statements::AddNotices(List& list) {
  Add(list, "GetSyncState", kSync);
  Add(list, "MigratePublication: select pg_publication", kFound);
  Add(list, "MigratePublication, none yet: create publication", createPublication());
}

}  // namespace Database
