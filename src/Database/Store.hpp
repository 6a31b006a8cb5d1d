// The machinery every store operation is built from, driven by the records'
// field tables: SQL text generated from Fields() once per shape and cached,
// values bound as text parameters, binary results decoded into records,
// loading of associated records, and write plans (inserts with their
// associations, updates, deletions) that run in one transaction and, where
// there are several statements, in one round trip.
//
// Operations (Users.cpp, Sessions.cpp, ...) name only their conditions, their
// order and the relations they load or save; no column list is written by
// hand anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Config/Constants.hpp"
#include "Database/Database.hpp"
#include "Database/Schema.hpp"
#include "Models/Models.hpp"
#include "Platform/Error.hpp"
#include "Platform/Fields.hpp"
#include "Platform/Pg/Pg.hpp"
#include "Platform/Time.hpp"
#include "Platform/Uuid.hpp"
#include "Platform/Warnings.hpp"

namespace Database::Store {

// Rows skipped for `page`: none for a page of 0 or less, nullopt when the
// page lies so far out that no table can reach it (20 x page beyond int64).
std::optional<std::int64_t> PageOffset(std::int64_t page);

// `name` in double quotes. Only for the identifiers of the field tables.
std::string Quote(std::string_view name);

// "WHERE conditions required".
Platform::Error MissingWhere();
// The error of a list insertion given no elements.
Platform::Error EmptyList();

// Pointers to the elements of `list`, the form the planners take.
template <class R>
std::vector<R*> Pointers(std::vector<R>& list) {
  std::vector<R*> out;
  out.reserve(list.size());
  for (auto& r : list) out.push_back(&r);
  return out;
}

// A statement and its parameters; the text is shared with the cache it came
// from.
struct Query {
  std::shared_ptr<const std::string> Sql;
  Platform::Pg::Params Params;
};

// Database::DB, which runs each call's statements as one segment on the
// connections of the calling thread's event loop; an error when DB is not
// open.
std::pair<Platform::Pg::Executor*, Platform::Error> Db();

// Connection::Exec with binary results, refusing first a text parameter
// that holds a NUL byte: libpq would cut the text there and the statement
// would silently use another value. The refusal is the database's own error
// for such text.
std::pair<Platform::Pg::Result, Platform::Error> Exec(Platform::Pg::Executor& conn,
                                                      Platform::Pg::Access access,
                                                      const std::string& sql,
                                                      const Platform::Pg::Params& params,
                                                      const std::source_location& where);

// ---------------------------------------------------------------------------
// SQL text caches

// Lists of up to this many rows or values get one parameter per value;
// longer ones are bound as one array parameter per column (unnest, ANY), so
// that the statement texts, each prepared on every pooled connection, stay
// few whatever lengths clients send, and no list runs into the 65535
// parameters one statement can bind.
inline constexpr std::size_t kMaxListedRows = 64;
inline bool BindsAsArrays(std::size_t rows) {
  return rows > kMaxListedRows;
}

// The text of an array literal holding the parameters' values, NULL for a
// NULL; secret when any of them is.
Platform::Pg::Param ArrayOf(const std::vector<const Platform::Pg::Param*>& values);

// Statement texts by shape, kept for the life of the process: the shapes are
// bounded by the code and kMaxListedRows.
template <class Key>
class SqlCache {
 public:
  template <class Make>
  std::shared_ptr<const std::string> Get(const Key& key, Make&& make) {
    std::lock_guard guard(mutex_);
    auto it = texts_.find(key);
    if (it == texts_.end())
      it = texts_.emplace(key, std::make_shared<const std::string>(make())).first;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<Key, std::shared_ptr<const std::string>> texts_;
};

// ---------------------------------------------------------------------------
// Columns

template <class T>
inline constexpr bool kUnsupportedColumn = false;

// Calls f(descriptor) for every stored column of R, in declaration order.
template <Platform::StoredRecord R, class F>
void ForEachColumn(F&& f) {
  Platform::ForEachField<R>([&](const auto& field) {
    if constexpr (Platform::kIsColumn<decltype(field)>) {
      if (field.Stored()) f(field);
    }
  });
}

template <Platform::StoredRecord R>
const std::vector<std::string_view>& ColumnNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    ForEachColumn<R>([&](const auto& field) { out.push_back(field.Column); });
    return out;
  }();
  return names;
}

// Columns are named by their members, as Platform::ColumnFieldOf does; the
// record is the member's class unless given (Bind<Session>(&Session::ID, id)
// for the inherited ID).

// R's column of `member` in double quotes, qualified with `alias` when given.
template <class R = void, class T, class C>
std::string Col(T C::*member, std::string_view alias = {}) {
  std::string out = alias.empty() ? std::string() : std::string(alias) + ".";
  return out + Quote(Platform::ColumnOf<R>(member));
}

// "column" = $param
template <class R = void, class T, class C>
std::string Equals(T C::*member, int param, std::string_view alias = {}) {
  return Col<R>(member, alias) + " = $" + std::to_string(param);
}

// "column" <> $param
template <class R = void, class T, class C>
std::string NotEquals(T C::*member, int param, std::string_view alias = {}) {
  return Col<R>(member, alias) + " <> $" + std::to_string(param);
}

using Platform::Order;

// "column", or "column" DESC, for an ORDER BY.
template <class R = void, class T, class C>
std::string OrderBy(T C::*member, Order direction = Order::Asc, std::string_view alias = {}) {
  return Col<R>(member, alias) + (direction == Order::Desc ? " DESC" : "");
}

// A text parameter compared with or written to R's column of `member`, such
// as an id text the database parses; masked in the statement log when the
// column is flagged Secret.
template <class R = void, class T, class C>
Platform::Pg::Param Bind(T C::*member, std::string_view text) {
  return Platform::Pg::Text(std::string(text),
                            Platform::ColumnFieldOf<R>(member).Has(Platform::Secret));
}

template <class T>
Platform::Pg::Param Encode(const T& value, bool secret);

// A value of the column's own type, encoded as insertion encodes it.
template <class R = void, class T, class C>
Platform::Pg::Param Bind(T C::*member, const T& value) {
  return Encode(value, Platform::ColumnFieldOf<R>(member).Has(Platform::Secret));
}

// The record's primary key, as a parameter.
template <Platform::StoredRecord R>
Platform::Pg::Param BindKey(const R& record) {
  constexpr auto key = Platform::KeyOf<R>();
  return Encode(record.*(key.Member), key.Has(Platform::Secret));
}

// The select list of R's columns, each qualified with `alias` when given.
template <Platform::StoredRecord R>
std::string SelectList(std::string_view alias = {}) {
  std::string out;
  for (auto column : ColumnNames<R>()) {
    if (!out.empty()) out += ", ";
    if (!alias.empty()) out += std::string(alias) + ".";
    out += Quote(column);
  }
  return out;
}

// The parameter of one column value: every value as text; NULL only for an
// absent optional identifier and a nullable timestamp that is not valid.
template <class T>
Platform::Pg::Param Encode(const T& value, bool secret) {
  namespace Pg = Platform::Pg;
  if constexpr (std::is_same_v<T, Platform::Uuid>) {
    return Pg::Id(value, secret);
  } else if constexpr (std::is_same_v<T, std::optional<Platform::Uuid>>) {
    return value ? Pg::Id(*value, secret) : Pg::Null();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Pg::Text(value, secret);
  } else if constexpr (std::is_same_v<T, Platform::Time>) {
    return Pg::Text(value.SqlText(), secret);
  } else if constexpr (std::is_same_v<T, Platform::NullTime>) {
    return value.Valid ? Pg::Text(value.Time.SqlText(), secret) : Pg::Null();
  } else if constexpr (Platform::TextValue<T>) {
    return Pg::Text(value.Value(), secret);
  } else {
    static_assert(kUnsupportedColumn<T>, "no column encoding for this type");
  }
}

// One binary-format value into `out`; NULL gives the type's empty value. A
// setting the record type refuses (Scan) stays not set.
template <class T>
void Decode(const Platform::Pg::Result& result, int row, int col, T& out) {
  bool null = result.IsNull(row, col);
  if constexpr (std::is_same_v<T, Platform::Uuid>) {
    out = null ? Platform::Uuid{} : result.GetUuid(row, col);
  } else if constexpr (std::is_same_v<T, std::optional<Platform::Uuid>>) {
    out = null ? std::nullopt : std::optional<Platform::Uuid>(result.GetUuid(row, col));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = null ? std::string() : std::string(result.Bytes(row, col));
  } else if constexpr (std::is_same_v<T, Platform::Time>) {
    out = null ? Platform::Time() : result.GetTime(row, col);
  } else if constexpr (std::is_same_v<T, Platform::NullTime>) {
    out = null ? Platform::NullTime{} : Platform::NullTime{result.GetTime(row, col), true};
  } else if constexpr (Platform::TextValue<T>) {
    out = T{};
    if (!null) (void)out.Scan(result.Bytes(row, col));
  } else {
    static_assert(kUnsupportedColumn<T>, "no column decoding for this type");
  }
}

// The columns of R from row `row`, starting at result column `first`, in
// the order of SelectList<R>().
template <Platform::StoredRecord R>
void DecodeRow(const Platform::Pg::Result& result, int row, int first, R& out) {
  int col = first;
  ForEachColumn<R>([&](const auto& field) { Decode(result, row, col++, out.*(field.Member)); });
}

// ---------------------------------------------------------------------------
// Statement texts

// SELECT <columns> FROM "table" WHERE <condition> ORDER BY "table"."id" LIMIT 1
template <Platform::StoredRecord R>
std::string LookupSql(std::string_view condition) {
  std::string table = Quote(R::Table);
  return "SELECT " + SelectList<R>() + " FROM " + table + " WHERE " + std::string(condition) +
         " ORDER BY " + table + "." + Quote(Platform::KeyOf<R>().Column) + " LIMIT 1";
}

// A lookup of R that brings along, in the same row, the record R's
// belongs-to field `member` references: R's columns first, then A's.
// `condition` names R's columns through the alias t.
template <Platform::StoredRecord R, Platform::StoredRecord A>
std::string JoinedLookupSql(A R::*member, std::string_view condition) {
  std::string reference;
  Platform::ForEachField<R>([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (Platform::kIsBelongsTo<F> && std::is_same_v<typename F::Type, A>) {
      if (field.Member == member) reference = std::string(Platform::ColumnOf<R>(field.Reference));
    }
  });
  // The all-zero identifier references nothing, whatever rows exist.
  return "SELECT " + SelectList<R>("t") + ", " + SelectList<A>("a") + " FROM " + Quote(R::Table) +
         " AS t LEFT JOIN " + Quote(A::Table) + " AS a ON a." + Quote(Platform::KeyOf<A>().Column) +
         " = t." + Quote(reference) + " AND t." + Quote(reference) +
         " <> '00000000-0000-0000-0000-000000000000' WHERE " + std::string(condition) +
         " ORDER BY t." + Quote(Platform::KeyOf<R>().Column) + " LIMIT 1";
}

// The end of a listing's statement: WHERE <condition> ORDER BY <order>
// LIMIT 20 OFFSET $2, the condition taking the listed key as $1.
std::string PageClause(std::string_view condition, std::string_view order);

// SELECT <columns> FROM "table" <PageClause>
template <Platform::StoredRecord R>
std::string ListSql(std::string_view condition, std::string_view order) {
  return "SELECT " + SelectList<R>() + " FROM " + Quote(R::Table) + PageClause(condition, order);
}

// DELETE FROM "table" WHERE <condition>
template <Platform::StoredRecord R>
std::string DeleteSql(std::string_view condition) {
  return "DELETE FROM " + Quote(R::Table) + " WHERE " + std::string(condition);
}

// "column" = $1 for one value, "column" IN ($1, ..., $n) for several.
std::string InCondition(std::string_view column, std::size_t values);

// SELECT <columns> FROM "table" WHERE "column" = $1, or IN ($1, ..., $n),
// or = ANY($1::type[]) for long lists, for R's `column` (a descriptor of its
// field table); the values are texts the database reads (an unreadable one
// fails the statement).
template <Platform::StoredRecord R, class T>
Query SelectIn(const Platform::ColumnField<R, T>& column, const std::vector<std::string>& values) {
  static SqlCache<std::pair<std::string_view, std::size_t>> cache;
  bool arrays = BindsAsArrays(values.size());
  bool secret = column.Has(Platform::Secret);
  Query q;
  q.Sql = cache.Get({column.Column, arrays ? 0 : values.size()}, [&] {
    std::string condition =
        arrays ? Quote(column.Column) + " = ANY($1::" + std::string(ColumnType<T>()) + "[])"
               : InCondition(column.Column, values.size());
    return "SELECT " + SelectList<R>() + " FROM " + Quote(R::Table) + " WHERE " + condition;
  });
  for (const auto& v : values) q.Params.push_back(Platform::Pg::Text(v, secret));
  if (arrays) {
    std::vector<const Platform::Pg::Param*> all;
    for (const auto& p : q.Params) all.push_back(&p);
    q.Params = {ArrayOf(all)};
  }
  return q;
}

// ON CONFLICT DO NOTHING: a clash on any unique column leaves the stored row.
const std::string& ConflictDoNothing();
// No conflict handling: a clash is the database's error.
const std::string& ConflictFails();

// ON CONFLICT ("id") DO UPDATE SET each listed column = excluded.column, the
// columns being names from R's field table (ColumnOf).
template <Platform::StoredRecord R>
const std::string& ConflictUpdate(const std::vector<std::string_view>& columns) {
  // Texts of this kind live as long as the process: their number is fixed
  // by the operations' code.
  static std::mutex mutex;
  static std::map<std::vector<std::string_view>, std::string> texts;
  std::lock_guard guard(mutex);
  auto it = texts.find(columns);
  if (it == texts.end()) {
    std::string text = " ON CONFLICT (" + Quote(Platform::KeyOf<R>().Column) + ") DO UPDATE SET ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) text += ", ";
      text += Quote(columns[i]) + " = excluded." + Quote(columns[i]);
    }
    it = texts.emplace(columns, std::move(text)).first;
  }
  return it->second;
}

// The full-save clause: every inserted column but the primary key and the
// creation time takes the new value.
template <Platform::StoredRecord R>
const std::string& ConflictUpdateAll() {
  static const std::string& text = ConflictUpdate<R>([] {
    std::vector<std::string_view> columns;
    ForEachColumn<R>([&](const auto& field) {
      if (!field.Has(Platform::PrimaryKey) && !field.Has(Platform::CreationTime))
        columns.push_back(field.Column);
    });
    return columns;
  }());
  return text;
}

// INSERT INTO "table" (<columns>) VALUES ($1, ...), ... <onConflict>, or
// for long lists INSERT ... SELECT * FROM unnest($1::type[], ...), which
// keeps the rows in element order.
template <Platform::StoredRecord R>
std::shared_ptr<const std::string> InsertSql(std::size_t rows, const std::string& onConflict) {
  static SqlCache<std::pair<std::size_t, const std::string*>> cache;
  bool arrays = BindsAsArrays(rows);
  return cache.Get({arrays ? 0 : rows, &onConflict}, [&] {
    const auto& columns = ColumnNames<R>();
    std::string sql = "INSERT INTO " + Quote(R::Table) + " (" + SelectList<R>() + ") ";
    if (arrays) {
      sql += "SELECT * FROM unnest(";
      std::size_t c = 0;
      ForEachColumn<R>([&](const auto& field) {
        using T = typename std::remove_cvref_t<decltype(field)>::Type;
        if (c > 0) sql += ", ";
        sql += "$" + std::to_string(++c) + "::" + std::string(ColumnType<T>()) + "[]";
      });
      return sql + ")" + onConflict;
    }
    sql += "VALUES ";
    std::size_t n = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      sql += r == 0 ? "(" : ", (";
      for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c > 0) sql += ", ";
        QUORVEL_FALSE_RESTRICT_BEGIN
        sql += "$" + std::to_string(++n);
        QUORVEL_FALSE_RESTRICT_END
      }
      sql += ")";
    }
    return sql + onConflict;
  });
}

// The parameters of InsertSql: row by row, or one array per column.
Platform::Pg::Params InsertParams(Platform::Pg::Params rowMajor, std::size_t rows,
                                  std::size_t columns);

// UPDATE "table" SET <the columns of `mask`> WHERE "id" = $k [AND "id" = $k+1]
template <Platform::StoredRecord R>
std::shared_ptr<const std::string> UpdateSql(std::uint64_t mask, bool recordIdCondition) {
  static_assert(std::tuple_size_v<decltype(R::Fields())> <= 64);
  static SqlCache<std::pair<std::uint64_t, bool>> cache;
  return cache.Get({mask, recordIdCondition}, [&] {
    const auto& columns = ColumnNames<R>();
    std::string sql = "UPDATE " + Quote(R::Table) + " SET ";
    int n = 0;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if ((mask & (std::uint64_t{1} << c)) == 0) continue;
      if (n > 0) sql += ", ";
      sql += Quote(columns[c]) + " = $" + std::to_string(++n);
    }
    const std::string key = Quote(Platform::KeyOf<R>().Column);
    sql += " WHERE " + key + " = $" + std::to_string(++n);
    if (recordIdCondition) sql += " AND " + key + " = $" + std::to_string(++n);
    return sql;
  });
}

// ---------------------------------------------------------------------------
// Reading

// Every row of the query as records of R.
template <Platform::StoredRecord R>
std::pair<std::vector<R>, Platform::Error> SelectAll(Platform::Pg::Executor& conn,
                                                     const std::string& sql,
                                                     const Platform::Pg::Params& params,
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
std::pair<std::vector<R>, Platform::Error> SelectPage(const std::string& sql,
                                                      Platform::Pg::Param key, std::int64_t page,
                                                      const std::source_location& where,
                                                      DecodeRowOf decode) {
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
std::pair<std::vector<R>, Platform::Error> SelectPage(const std::string& sql,
                                                      Platform::Pg::Param key, std::int64_t page,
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
std::pair<Platform::Pg::Result, Platform::Error> LookUp(Platform::Pg::Executor& conn,
                                                        const std::string& sql,
                                                        const Platform::Pg::Params& params,
                                                        const std::source_location& where);

// The first row of a lookup; "record not found" (logged) when there is none.
template <Platform::StoredRecord R>
std::pair<R, Platform::Error> SelectFirst(Platform::Pg::Executor& conn, const std::string& sql,
                                          const Platform::Pg::Params& params,
                                          const std::source_location& where) {
  auto [result, err] = LookUp(conn, sql, params, where);
  if (err) return {R{}, err};
  R record;
  DecodeRow(result, 0, 0, record);
  return {std::move(record), Platform::Error{}};
}

// The first row of a JoinedLookupSql<R, A>(member, ...) query, with the
// joined record put into record.*member (left empty when nothing joined).
template <Platform::StoredRecord R, Platform::StoredRecord A>
std::pair<R, Platform::Error> SelectFirstJoined(Platform::Pg::Executor& conn, A R::*member,
                                                const std::string& sql,
                                                const Platform::Pg::Params& params,
                                                const std::source_location& where) {
  auto [result, err] = LookUp(conn, sql, params, where);
  if (err) return {R{}, err};
  R record;
  DecodeRow(result, 0, 0, record);
  int first = static_cast<int>(ColumnNames<R>().size());
  if (!result.IsNull(0, first)) DecodeRow(result, 0, first, record.*member);
  return {std::move(record), Platform::Error{}};
}

namespace detail {

inline std::optional<Platform::Uuid> referenceOf(const Platform::Uuid& id) {
  if (id.IsNil()) return std::nullopt;
  return id;
}
inline std::optional<Platform::Uuid> referenceOf(const std::optional<Platform::Uuid>& id) {
  if (!id || id->IsNil()) return std::nullopt;
  return id;
}
inline void setReference(Platform::Uuid& ref, const Platform::Uuid& id) {
  ref = id;
}
inline void setReference(std::optional<Platform::Uuid>& ref, const Platform::Uuid& id) {
  ref = id;
}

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

// ---------------------------------------------------------------------------
// Writing

// How associated records are written along with a record: plain inserts
// them with ON CONFLICT DO NOTHING, full-save overwrites a row of the same id.
enum class Save { Plain, Full };

// Associated records of these types are always saved plain, whatever the
// operation asks: a nested User must never overwrite an account, and stored
// message data is never overwritten (nor its attachment).
template <class A>
inline constexpr bool kSavedPlainOnly = false;
template <>
inline constexpr bool kSavedPlainOnly<Models::User> = true;
template <>
inline constexpr bool kSavedPlainOnly<Models::MessageData> = true;

// Insertions of these types refuse two rows of one id in one statement
// themselves: they use ON CONFLICT DO NOTHING, under which the database
// would silently keep only the first.
template <class A>
inline constexpr bool kRefusesDuplicateIds = false;
template <>
inline constexpr bool kRefusesDuplicateIds<Models::MessageData> = true;

// Nested associations deeper than this are refused rather than followed:
// records nest only through the conversation/member cycle, and no client
// needs more than a level or two of it.
inline constexpr int kMaxNesting = 8;

// The statements of one write operation, built first (applying every
// in-place change to the records) and then run together.
class Plan {
 public:
  void Add(std::shared_ptr<const std::string> sql, Platform::Pg::Params params);
  // Marks the plan failed; the first failure wins. A refused statement is
  // written to the statement log with the error when the plan runs.
  void Fail(Platform::Error error, std::shared_ptr<const std::string> sql = nullptr,
            Platform::Pg::Params params = {});
  bool Failed() const { return !error_.ok(); }
  // Makes the statement added last one that must change a row: when it
  // changes none, Run returns "record not found", logged as a lookup that
  // finds no row is. Statements of the plan that changed rows stay (the
  // plan's statements are planned so that none does when that row is
  // missing).
  void RequireRow() {
    if (!statements_.empty()) required_.push_back(statements_.size() - 1);
  }

  // Runs the statements in one round trip as one segment, which commits
  // them together or not at all. `then` (optional) runs after their commit
  // in the same round trip; its result is returned. On the first failing
  // statement nothing of the plan is stored and that error is returned.
  std::pair<Platform::Pg::Result, Platform::Error> Run(Platform::Pg::Executor& conn,
                                                       const std::source_location& where,
                                                       const Query* then = nullptr);

 private:
  friend Platform::Error WriteBoth(Plan& first, Plan& second, const std::source_location& where);
  std::vector<Query> statements_;
  std::vector<std::size_t> required_;  // indexes into statements_
  Platform::Error error_;
  std::optional<Query> refused_;
};

// Runs the plan on a connection of DB.
Platform::Error Write(Plan& plan, const std::source_location& where);

// Write(first), then Write(second) when the first succeeded, with the same
// outcomes and partial states, in one round trip: one segment holding both
// transactions, the first committed before the second begins.
Platform::Error WriteBoth(Plan& first, Plan& second, const std::source_location& where);

template <Platform::StoredRecord R>
void PlanInsert(Plan& plan, const std::vector<R*>& rows, Save save, const std::string& onConflict,
                int depth = 0);

namespace detail {

template <class A>
Save saveOf(Save save) {
  return kSavedPlainOnly<A> ? Save::Plain : save;
}

template <Platform::StoredRecord A>
const std::string& associationConflict(Save save) {
  return save == Save::Full ? ConflictUpdateAll<A>() : ConflictDoNothing();
}

// Unset defaults that insertion fills in the record: an expiry setting
// without a value gets its column default, an unset creation time the time
// of the statement.
template <Platform::StoredRecord R>
void fillDefaults(R& record, const Platform::Time& now) {
  ForEachColumn<R>([&](const auto& field) {
    using T = typename std::remove_cvref_t<decltype(field)>::Type;
    auto& value = record.*(field.Member);
    if constexpr (Platform::TextValue<T>) {
      if (Platform::IsEmptyValue(value) && !field.Default.empty()) (void)value.Scan(field.Default);
    } else if constexpr (std::is_same_v<T, Platform::Time>) {
      if (field.Has(Platform::CreationTime) && value.IsZero()) value = now;
    }
  });
}

template <Platform::StoredRecord R>
void appendValues(const R& record, Platform::Pg::Params& params) {
  ForEachColumn<R>([&](const auto& field) {
    params.push_back(Encode(record.*(field.Member), field.Has(Platform::Secret)));
  });
}

// Belongs-to associations of the rows, field by field: the non-empty ones of
// all rows in one statement, then their ids copied into the references.
template <Platform::StoredRecord R>
void planBelongsTo(Plan& plan, const std::vector<R*>& rows, Save save, int depth) {
  Platform::ForEachField<R>([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (Platform::kIsBelongsTo<F>) {
      using A = typename F::Type;
      std::vector<R*> owners;
      std::vector<A*> associated;
      for (R* row : rows) {
        if (Platform::IsEmptyRecord(row->*(field.Member))) continue;
        owners.push_back(row);
        associated.push_back(&(row->*(field.Member)));
      }
      if (associated.empty()) return;
      Save s = saveOf<A>(save);
      PlanInsert<A>(plan, associated, s, associationConflict<A>(s), depth + 1);
      for (R* row : owners) setReference(row->*(field.Reference), (row->*(field.Member)).ID);
    }
  });
}

// Has-many members of the rows in one statement: each member references its
// row; of members sharing a non-zero id only the first is kept.
template <Platform::StoredRecord R>
void planHasMany(Plan& plan, const std::vector<R*>& rows, Save save, int depth) {
  Platform::ForEachField<R>([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (Platform::kIsHasMany<F>) {
      using A = typename F::Type::value_type::value_type;
      std::vector<A*> members;
      std::set<Platform::Uuid> seen;
      for (R* row : rows) {
        auto& list = row->*(field.Member);
        if (!list) continue;
        for (A& member : *list) {
          member.*(field.Reference) = row->ID;
          if (!member.ID.IsNil() && !seen.insert(member.ID).second) continue;
          members.push_back(&member);
        }
      }
      if (members.empty()) return;
      Save s = saveOf<A>(save);
      // Full-save rewrites the whole member row; plain only moves it to its
      // new owner.
      const std::string& conflict =
          s == Save::Full ? ConflictUpdateAll<A>()
                          : ConflictUpdate<A>({Platform::ColumnOf<A>(field.Reference)});
      PlanInsert<A>(plan, members, s, conflict, depth + 1);
    }
  });
}

Platform::Error duplicateIdError(std::string_view table, const Platform::Uuid& id);

}  // namespace detail

// Plans the insertion of `rows` in one statement with `onConflict`:
// BeforeCreate on each, belongs-to associations first (saved per `save`),
// defaults filled in the records, then has-many members last.
template <Platform::StoredRecord R>
void PlanInsert(Plan& plan, const std::vector<R*>& rows, Save save, const std::string& onConflict,
                int depth) {
  if (depth > kMaxNesting) {
    plan.Fail(Platform::Error(

        "associated records nested more than " + std::to_string(kMaxNesting) + " levels deep"));
    return;
  }
  for (R* row : rows) {
    if (auto err = row->BeforeCreate()) {
      plan.Fail(err);
      return;
    }
  }
  detail::planBelongsTo(plan, rows, save, depth);
  Platform::Time now = Platform::Time::Now();
  Platform::Pg::Params params;
  params.reserve(rows.size() * ColumnNames<R>().size());
  for (R* row : rows) {
    detail::fillDefaults(*row, now);
    detail::appendValues(*row, params);
  }
  params = InsertParams(std::move(params), rows.size(), ColumnNames<R>().size());
  auto sql = InsertSql<R>(rows.size(), onConflict);
  if constexpr (kRefusesDuplicateIds<R>) {
    std::set<Platform::Uuid> seen;
    for (R* row : rows) {
      if (!seen.insert(row->ID).second) {
        plan.Fail(detail::duplicateIdError(R::Table, row->ID), sql, std::move(params));
        return;
      }
    }
  }
  plan.Add(std::move(sql), std::move(params));
  detail::planHasMany(plan, rows, save, depth);
}

namespace detail {

// One UPDATE of exactly `columns` (not empty) with the record's values, where
// the primary key equals `condition` and, when `byRecordId`, the record's ID.
template <Platform::StoredRecord R>
void planColumnUpdate(Plan& plan, const R& record, const std::vector<std::string_view>& columns,
                      Platform::Pg::Param condition, bool byRecordId) {
  std::uint64_t mask = 0;
  std::size_t index = 0;
  Platform::Pg::Params params;
  ForEachColumn<R>([&](const auto& field) {
    for (auto column : columns) {
      if (column != field.Column) continue;
      mask |= std::uint64_t{1} << index;
      params.push_back(Encode(record.*(field.Member), field.Has(Platform::Secret)));
      break;
    }
    ++index;
  });
  params.push_back(std::move(condition));
  if (byRecordId) params.push_back(BindKey(record));
  plan.Add(UpdateSql<R>(mask, byRecordId), std::move(params));
}

}  // namespace detail

// Plans the update of one record: belongs-to associations first (saved per
// `save`, references set), then one UPDATE of the non-empty columns but the
// primary key (minus those the record's BeforeUpdate removes) where the
// primary key equals `condition` and, when the record's ID is set, that ID;
// no UPDATE when no column is left. Has-many members last, as for insertion.
template <Platform::StoredRecord R>
void PlanUpdate(Plan& plan, R& record, Save save, Platform::Pg::Param condition) {
  std::vector<R*> rows{&record};
  detail::planBelongsTo(plan, rows, save, 0);
  std::vector<std::string_view> columns;
  ForEachColumn<R>([&](const auto& field) {
    if (!field.Has(Platform::PrimaryKey) && !Platform::IsEmptyValue(record.*(field.Member)))
      columns.push_back(field.Column);
  });
  if constexpr (requires { record.BeforeUpdate(record, columns); })
    record.BeforeUpdate(record, columns);
  if (!columns.empty())
    detail::planColumnUpdate(plan, record, columns, std::move(condition), !record.ID.IsNil());
  detail::planHasMany(plan, rows, save, 0);
}

// Plans one UPDATE of exactly `columns` (names from R's field table,
// ColumnOf) of the row of record.ID, with the record's values, empty ones
// included; no association is saved. For writes that must not touch any
// other column of a row that concurrent requests change too.
template <Platform::StoredRecord R>
void PlanColumnUpdate(Plan& plan, const R& record, const std::vector<std::string_view>& columns) {
  detail::planColumnUpdate(plan, record, columns, BindKey(record), false);
}

}  // namespace Database::Store
