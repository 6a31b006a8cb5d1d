// Running reads and decoding their rows into records: all rows, a page, the
// first row of a lookup (with a joined record), and the loading of
// associated records for many rows in one statement per relation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Database/StoreSql.hpp"
#include "Platform/Error.hpp"
#include "Platform/Pg/Pg.hpp"

namespace Database::Store {

// Rows skipped for `page`: none for a page of 0 or less, nullopt when the
// page lies so far out that no table can reach it (20 x page beyond int64).
std::optional<std::int64_t> PageOffset(std::int64_t page);

// Database::DB, which runs each call's statements as one segment on the
// connections of the calling thread's event loop; an error when DB is not
// open.
[[nodiscard]] std::pair<Platform::Pg::Executor*, Platform::Error> Db();

// Connection::Exec with binary results, refusing first a text parameter
// that holds a NUL byte: libpq would cut the text there and the statement
// would silently use another value. The refusal is the database's own error
// for such text.
[[nodiscard]] std::pair<Platform::Pg::Result, Platform::Error> Exec(
    Platform::Pg::Executor& conn, Platform::Pg::Access access, const std::string& sql,
    const Platform::Pg::Params& params, const std::source_location& where);

// The database's own error for a text parameter holding a NUL byte, which
// libpq would cut short; ok when there is none.
Platform::Error RefuseNul(const Platform::Pg::Params& params);

// Every row of the query as records of R.
template <Platform::StoredRecord R>
[[nodiscard]] std::pair<std::vector<R>, Platform::Error> SelectAll(
    Platform::Pg::Executor& conn, const std::string& sql, const Platform::Pg::Params& params,
    const std::source_location& where) {
  auto [result, err] = Exec(conn, Platform::Pg::Access::Reads, sql, params, where);
  if (err) return {std::vector<R>{}, err};
  std::vector<R> rows(static_cast<std::size_t>(result.Rows()));
  for (int i = 0; i < result.Rows(); ++i)
    DecodeRow(result, i, 0, rows[static_cast<std::size_t>(i)]);
  return {std::move(rows), Platform::Error{}};
}

// One page of a listing: `sql` (ListSql, or another statement ending in
// PageClause) run with `key` as $1 and the page's offset as $2, each row
// read into a record by decode(result, row, record). A page too far out
// runs no statement and is empty.
template <class R, class DecodeRowOf>
[[nodiscard]] std::pair<std::vector<R>, Platform::Error> SelectPage(
    const std::string& sql, Platform::Pg::Param key, std::int64_t page,
    const std::source_location& where, DecodeRowOf decode) {
  auto offset = PageOffset(page);
  if (!offset) return {std::vector<R>{}, Platform::Error{}};
  auto [conn, err] = Db();
  if (err) return {std::vector<R>{}, err};
  Platform::Pg::Params params{std::move(key), Platform::Pg::Text(std::to_string(*offset))};
  auto [result, listErr] = Exec(*conn, Platform::Pg::Access::Reads, sql, params, where);
  if (listErr) return {std::vector<R>{}, listErr};
  std::vector<R> rows(static_cast<std::size_t>(result.Rows()));
  for (int i = 0; i < result.Rows(); ++i) decode(result, i, rows[static_cast<std::size_t>(i)]);
  return {std::move(rows), Platform::Error{}};
}

// A page of ListSql<R>: R's columns only.
template <Platform::StoredRecord R>
[[nodiscard]] std::pair<std::vector<R>, Platform::Error> SelectPage(
    const std::string& sql, Platform::Pg::Param key, std::int64_t page,
    const std::source_location& where) {
  return SelectPage<R>(
      sql, std::move(key), page, where,
      [](const Platform::Pg::Result& result, int row, R& out) { DecodeRow(result, row, 0, out); });
}

// Writes the statement log's error entry of a lookup that found no row and
// returns "record not found".
Platform::Error NotFound(const std::source_location& where, double elapsedMs,
                         const std::string& sql, const Platform::Pg::Params& params);

// Milliseconds on the steady clock, for the elapsed time of log entries.
double NowMs();

// A lookup's result, holding at least one row; "record not found" (logged)
// when there is none.
[[nodiscard]] std::pair<Platform::Pg::Result, Platform::Error> LookUp(
    Platform::Pg::Executor& conn, const std::string& sql, const Platform::Pg::Params& params,
    const std::source_location& where);

// The first row of a lookup, read into a record by decode(result, record);
// "record not found" (logged) when there is none.
template <class R, class DecodeFirst>
[[nodiscard]] std::pair<R, Platform::Error> SelectFirst(Platform::Pg::Executor& conn,
                                                        const std::string& sql,
                                                        const Platform::Pg::Params& params,
                                                        const std::source_location& where,
                                                        DecodeFirst decode) {
  auto [result, err] = LookUp(conn, sql, params, where);
  if (err) return {R{}, err};
  R record;
  decode(result, record);
  return {std::move(record), Platform::Error{}};
}

// The first row of a lookup of R's columns.
template <Platform::StoredRecord R>
[[nodiscard]] std::pair<R, Platform::Error> SelectFirst(Platform::Pg::Executor& conn,
                                                        const std::string& sql,
                                                        const Platform::Pg::Params& params,
                                                        const std::source_location& where) {
  return SelectFirst<R>(conn, sql, params, where, [](const Platform::Pg::Result& result, R& out) {
    DecodeRow(result, 0, 0, out);
  });
}

// The first row of a JoinedLookupSql<R, A>(member, ...) query, with the
// joined record put into record.*member (left empty when nothing joined).
template <Platform::StoredRecord R, Platform::StoredRecord A>
[[nodiscard]] std::pair<R, Platform::Error> SelectFirstJoined(Platform::Pg::Executor& conn,
                                                              A R::*member, const std::string& sql,
                                                              const Platform::Pg::Params& params,
                                                              const std::source_location& where) {
  return SelectFirst<R>(conn, sql, params, where,
                        [member](const Platform::Pg::Result& result, R& out) {
                          DecodeRow(result, 0, 0, out);
                          int first = static_cast<int>(ColumnNames<R>().size());
                          if (!result.IsNull(0, first)) DecodeRow(result, 0, first, out.*member);
                        });
}

namespace detail {

std::optional<Platform::Uuid> referenceOf(const Platform::Uuid& id);
std::optional<Platform::Uuid> referenceOf(const std::optional<Platform::Uuid>& id);

}  // namespace detail

// Loads the belongs-to relation `member` of every row in one query over the
// distinct non-empty references; no query when there are none. Each record
// found is attached to every row that references it; the relations of the
// loaded records stay empty.
template <Platform::StoredRecord R, Platform::StoredRecord A>
Platform::Error LoadBelongsTo(Platform::Pg::Executor& conn, const std::vector<R*>& rows,
                              A R::*member, const std::source_location& where) {
  Platform::Error error;
  Platform::ForEachField<R>([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (Platform::kIsBelongsTo<F> && std::is_same_v<typename F::Type, A>) {
      if (field.Member != member) return;
      std::vector<std::string> ids;
      std::set<Platform::Uuid> seen;
      for (R* row : rows)
        if (auto id = detail::referenceOf(row->*field.Reference); id && seen.insert(*id).second)
          ids.push_back(id->String());
      if (ids.empty()) return;
      Query q = SelectIn(Platform::KeyOf<A>(), ids);
      auto [found, err] = SelectAll<A>(conn, *q.Sql, q.Params, where);
      if (err) {
        error = err;
        return;
      }
      std::map<Platform::Uuid, const A*> byId;
      for (const auto& a : found) byId.emplace(a.ID, &a);
      for (R* row : rows) {
        auto id = detail::referenceOf(row->*field.Reference);
        if (!id) continue;
        if (auto it = byId.find(*id); it != byId.end()) row->*(field.Member) = *it->second;
      }
    }
  });
  return error;
}

// Loads the has-many relation `member` of every row in one query: each row
// gets a filled list (empty when it has no members), in the order the
// database returns them.
template <Platform::StoredRecord R, class A>
Platform::Error LoadHasMany(Platform::Pg::Executor& conn, const std::vector<R*>& rows,
                            std::optional<std::vector<A>> R::*member,
                            const std::source_location& where) {
  Platform::Error error;
  Platform::ForEachField<R>([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (Platform::kIsHasMany<F>) {
      if constexpr (std::is_same_v<typename F::Type::value_type::value_type, A>) {
        if (field.Member != member) return;
        std::vector<std::string> ids;
        std::map<Platform::Uuid, std::vector<R*>> byId;
        for (R* row : rows) {
          (row->*field.Member).emplace();
          auto& owners = byId[row->ID];
          if (owners.empty()) ids.push_back(row->ID.String());
          owners.push_back(row);
        }
        if (ids.empty()) return;
        Query q = SelectIn(Platform::ColumnFieldOf<A>(field.Reference), ids);
        auto [found, err] = SelectAll<A>(conn, *q.Sql, q.Params, where);
        if (err) {
          error = err;
          return;
        }
        for (auto& a : found)
          if (auto it = byId.find(a.*field.Reference); it != byId.end())
            for (R* row : it->second) (row->*field.Member)->push_back(a);
      }
    }
  });
  return error;
}

}  // namespace Database::Store
