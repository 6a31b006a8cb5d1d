// Every statement the store operations send, each under a name: the
// operation, and for an operation of several statements what each does to
// which table. tests/Database/statements.sql holds the list exactly as
// sent (scripts/statements writes it), so that a change to any statement
// shows in review as a diff of that file, and its test fails when the two
// differ.
//
// A statement whose text depends on the call is listed in the shapes the
// operation makes: a list of one value or row, of two, and one longer than
// Store::kMaxListedRows (bound as arrays); a write with its associations
// set (in a list, the first element's; the server leaves out the statements
// of those that are empty) and, for an update, every column it writes (the
// server leaves out the empty ones). A segment of several transactions
// (an entry "commit" between them) goes out in blocks the pool opens with
// BEGIN of its own (Pool.cpp); those are not the store's statements.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Database/StoreWrite.hpp"

namespace Database::Statements {

struct Entry {
  std::string Name;
  std::string Sql;
};
using List = std::vector<Entry>;

// Store by store, in a fixed order.
List All();

// The text of statements.sql: a header, then each entry as a "-- name"
// line and its statement ended by a semicolon, a blank line between.
std::string Render(const List& list);

// One statement under `name`.
void Add(List& list, std::string name, std::string_view sql);

// "1 row", "2 rows".
std::string Count(std::size_t n, std::string_view noun);

// The statements a plan would run, each named "`name`: <verb> <table>".
void AddPlan(List& list, std::string_view name, const Store::Plan& plan);

// A record with a value in every stored column and its associations empty,
// for the statements whose text depends on which columns are set.
template <Platform::StoredRecord R>
R Filled() {
  R record;
  Store::ForEachColumn<R>([&](const auto& field) {
    using T = typename std::remove_cvref_t<decltype(field)>::Type;
    auto& value = record.*(field.Member);
    if constexpr (std::is_same_v<T, std::string>) {
      value = "x";
    } else if constexpr (std::is_same_v<T, Platform::Uuid> ||
                         std::is_same_v<T, std::optional<Platform::Uuid>>) {
      value = Platform::Uuid::Parse("6f0c3e4a-2b1d-4c8e-9a7f-5d3b2e1c0a99").value();
    } else if constexpr (std::is_same_v<T, Platform::Time>) {
      value = Platform::Time::Now();
    } else if constexpr (std::is_same_v<T, Platform::NullTime>) {
      value = Platform::NullTime{Platform::Time::Now(), true};
    } else {
      (void)value.Scan(field.Default);
    }
  });
  return record;
}

// The parts of All, each defined beside the statements of its store.
void AddUsers(List& list);
void AddSessions(List& list);
void AddFriendRequests(List& list);
void AddConversations(List& list);
void AddMessages(List& list);
void AddNotices(List& list);

}  // namespace Database::Statements
