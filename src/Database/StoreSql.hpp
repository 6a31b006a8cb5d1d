// Statement texts, generated from the field tables once per shape and
// cached: lookups, listings, joins, deletions, selections by a list of
// values, insertions with their conflict clauses, and updates. The texts the
// operations send are listed by name in tests/Database/statements.sql.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Database/Schema.hpp"
#include "Database/StoreColumns.hpp"
#include "Platform/Warnings.hpp"

namespace Database::Store {

// Lists of up to this many rows or values get one parameter per value;
// longer ones are bound as one array parameter per column (unnest, ANY), so
// that the statement texts, each prepared on every pooled connection, stay
// few whatever lengths clients send, and no list runs into the 65535
// parameters one statement can bind.
inline constexpr std::size_t kMaxListedRows = 64;
bool BindsAsArrays(std::size_t rows);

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

}  // namespace Database::Store
