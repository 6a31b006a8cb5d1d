// Write plans: the statements of one write operation (inserts with their
// associations, updates), built first, applying every in-place change to
// the records, then run in one transaction and one round trip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Database/StoreRead.hpp"
#include "Database/StoreSql.hpp"
#include "Platform/Error.hpp"

namespace Database::Store {

// "WHERE conditions required".
Platform::Error MissingWhere();
// The error of a list insertion given no elements.
Platform::Error EmptyList();

// How associated records are written along with a record: plain inserts
// them with ON CONFLICT DO NOTHING, full-save overwrites a row of the same id.
enum class Save { Plain, Full };

// A record type declares its own write rules beside its field table:
//   SavedPlainOnly       associated records of the type are always saved
//                        plain, whatever the operation asks;
//   RefusesDuplicateIds  an insertion refuses two rows of one id in one
//                        statement itself (it uses ON CONFLICT DO NOTHING,
//                        under which the database would silently keep only
//                        the first).
template <class A>
constexpr bool SavedPlainOnly() {
  if constexpr (requires { A::SavedPlainOnly; }) return A::SavedPlainOnly;
  return false;
}
template <class A>
constexpr bool RefusesDuplicateIds() {
  if constexpr (requires { A::RefusesDuplicateIds; }) return A::RefusesDuplicateIds;
  return false;
}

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
  bool Failed() const;
  // Makes the statement added last one that must change a row: when it
  // changes none, Run returns "record not found", logged as a lookup that
  // finds no row is. Statements of the plan that changed rows stay (the
  // plan's statements are planned so that none does when that row is
  // missing).
  void RequireRow();
  // The statements planned so far, in order.
  const std::vector<Query>& Statements() const;

  // Runs the statements in one round trip as one segment, which commits
  // them together or not at all. `then` (optional) runs after their commit
  // in the same round trip; its result is returned. On the first failing
  // statement nothing of the plan is stored and that error is returned.
  [[nodiscard]] std::pair<Platform::Pg::Result, Platform::Error> Run(
      Platform::Pg::Executor& conn, const std::source_location& where, const Query* then = nullptr);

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
// transactions, the first committed before the second begins. One flush
// of the database's log makes both durable, before WriteBoth returns; until
// then nothing but `second` may read what `first` wrote.
Platform::Error WriteBoth(Plan& first, Plan& second, const std::source_location& where);

template <Platform::StoredRecord R>
void PlanInsert(Plan& plan, const std::vector<R*>& rows, Save save, const std::string& onConflict,
                int depth = 0);

namespace detail {

void setReference(Platform::Uuid& ref, const Platform::Uuid& id);
void setReference(std::optional<Platform::Uuid>& ref, const Platform::Uuid& id);

template <class A>
Save saveOf(Save save) {
  return SavedPlainOnly<A>() ? Save::Plain : save;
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
  if constexpr (RefusesDuplicateIds<R>()) {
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
