// Columns of the records' field tables as SQL: quoted names, conditions,
// select lists, and the encoding of values into parameters and out of binary
// results. Every column name comes from a field table (Platform/Fields.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Platform/Fields.hpp"
#include "Platform/Pg/Pg.hpp"
#include "Platform/Time.hpp"
#include "Platform/Uuid.hpp"

namespace Database::Store {

// `name` in double quotes. Only for the identifiers of the field tables.
std::string Quote(std::string_view name);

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

}  // namespace Database::Store
