// Field tables: one declaration per record that names, for every field in
// declaration order, its member, its column (with constraints and default)
// and its JSON key. The JSON mapping, the DDL and the SQL of the store are
// all derived from these tables.
//
// A record type R declares
//
//   static constexpr std::string_view Table = "users";   // stored records only
//   static constexpr auto Fields() { return std::tuple{ ...descriptors... }; }
//   static constexpr auto Indexes() { return std::tuple{ Index(...), ... }; }  // optional
//
// with descriptors made by Column(), BelongsTo() and HasMany() below.
// Column "" means "not stored"; JSON key "-" means "never exchanged".
//
// Code elsewhere names a column by its member (ColumnOf(&Message::CreatedAt)),
// never by its name, so that the name, the secrecy and the type of a column
// are written once, here.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "Platform/Error.hpp"
#include "Platform/Time.hpp"
#include "Platform/Uuid.hpp"

namespace Platform {

// A timestamp that may be absent; NULL in the database, {"Time","Valid"} in
// JSON.
struct NullTime {
  Platform::Time Time;
  bool Valid = false;
  static constexpr auto Fields();
};

// Column constraints and handling flags.
enum Flag : unsigned {
  NoFlags = 0,
  PrimaryKey = 1u << 0,
  NotNull = 1u << 1,
  Unique = 1u << 2,
  // Never written in the clear to any log (password hashes, key material,
  // session ids).
  Secret = 1u << 3,
  // The time of the insertion: set to the statement's time when not set, and
  // kept when a full save overwrites the row.
  CreationTime = 1u << 4,
};

template <class R, class T>
struct ColumnField {
  using Record = R;
  using Type = T;
  T R::*Member;
  std::string_view Column;  // "" when not stored
  std::string_view Json;    // "-" when never exchanged
  unsigned Flags = NoFlags;
  std::string_view Default = {};  // column default text, without quotes

  constexpr bool Stored() const { return !Column.empty(); }
  constexpr bool Exchanged() const { return Json != "-"; }
  constexpr bool Has(Flag f) const { return (Flags & f) != 0; }
};

// A record held by value that this record references through `Reference`.
template <class R, class A, class Ref>
struct BelongsToField {
  using Record = R;
  using Type = A;
  A R::*Member;
  std::string_view Json;
  Ref R::*Reference;            // Uuid or std::optional<Uuid>
  std::string_view ForeignKey;  // constraint name; "" for none of its own
  bool Exchanged() const { return Json != "-"; }
};

// Records that reference this one through their `Reference`.
template <class R, class A>
struct HasManyField {
  using Record = R;
  using Type = std::optional<std::vector<A>>;
  std::optional<std::vector<A>> R::*Member;
  std::string_view Json;
  Uuid A::*Reference;
  std::string_view ForeignKey;
  bool Exchanged() const { return Json != "-"; }
};

template <class R, class T>
constexpr ColumnField<R, T> Column(T R::*member, std::string_view column, std::string_view json,
                                   unsigned flags = NoFlags, std::string_view def = {}) {
  return {member, column, json, flags, def};
}

// The `ID` of a record, which the record inherits from its base.
template <class R, class B>
constexpr ColumnField<R, Uuid> IdColumn(Uuid B::*member, std::string_view json = "id",
                                        unsigned flags = NoFlags) {
  return {static_cast<Uuid R::*>(member), "id", json, PrimaryKey | flags};
}

template <class R, class A, class Ref>
constexpr BelongsToField<R, A, Ref> BelongsTo(A R::*member, std::string_view json,
                                              Ref R::*reference, std::string_view foreignKey = {}) {
  return {member, json, reference, foreignKey};
}

template <class R, class A>
constexpr HasManyField<R, A> HasMany(std::optional<std::vector<A>> R::*member,
                                     std::string_view json, Uuid A::*reference,
                                     std::string_view foreignKey = {}) {
  return {member, json, reference, foreignKey};
}

// --- Traits -----------------------------------------------------------------

template <class T>
concept Record = requires {
  T::Fields();
};

template <class T>
concept StoredRecord = Record<T> && requires {
  T::Table;
};

// Setting types that convert to and from text (the database's and JSON's
// form), as MessageExpiry does.
template <class T>
concept TextValue = requires(T v, const T cv, std::string_view s) {
  { cv.Value() } -> std::convertible_to<std::string>;
  { v.Scan(s) } -> std::same_as<Error>;
};

template <class T>
struct IsColumnField : std::false_type {};
template <class R, class T>
struct IsColumnField<ColumnField<R, T>> : std::true_type {};
template <class T>
struct IsBelongsTo : std::false_type {};
template <class R, class A, class Ref>
struct IsBelongsTo<BelongsToField<R, A, Ref>> : std::true_type {};
template <class T>
struct IsHasMany : std::false_type {};
template <class R, class A>
struct IsHasMany<HasManyField<R, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsColumn = IsColumnField<std::remove_cvref_t<T>>::value;
template <class T>
inline constexpr bool kIsBelongsTo = IsBelongsTo<std::remove_cvref_t<T>>::value;
template <class T>
inline constexpr bool kIsHasMany = IsHasMany<std::remove_cvref_t<T>>::value;

// Calls f(descriptor) for every field of R in declaration order.
template <Record R, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, R::Fields());
}

// --- Columns by member --------------------------------------------------------

namespace detail {
template <class R, class C>
using RecordOf = std::conditional_t<std::is_void_v<R>, C, R>;
}  // namespace detail

// The descriptor of the stored column of R whose member is `member`. R is
// the member's class unless given, which the inherited ID needs:
// ColumnFieldOf<Session>(&Session::ID). A member that is not a stored column
// of R does not compile where the lookup is evaluated at compile time, and
// throws std::logic_error otherwise.
template <class R = void, class T, class C>
constexpr ColumnField<detail::RecordOf<R, C>, T> ColumnFieldOf(T C::*member) {
  using Rec = detail::RecordOf<R, C>;
  static_assert(std::is_base_of_v<C, Rec>, "the member is not one of the record's");
  static_assert(Record<Rec>, "name the record whose inherited member this is");
  ColumnField<Rec, T> out{};
  bool found = false;
  ForEachField<Rec>([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (kIsColumn<F>) {
      if constexpr (std::is_same_v<typename F::Type, T>) {
        if (field.Member == member && field.Stored()) {
          out = field;
          found = true;
        }
      }
    }
  });
  if (!found) throw std::logic_error("not a stored column of the record");
  return out;
}

// The name of that column.
template <class R = void, class T, class C>
constexpr std::string_view ColumnOf(T C::*member) {
  return ColumnFieldOf<R>(member).Column;
}

// The primary-key column of R.
template <Record R>
constexpr ColumnField<R, Uuid> KeyOf() {
  ColumnField<R, Uuid> out{};
  bool found = false;
  ForEachField<R>([&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (kIsColumn<F>) {
      if constexpr (std::is_same_v<typename F::Type, Uuid>) {
        if (!found && field.Has(PrimaryKey)) {
          out = field;
          found = true;
        }
      }
    }
  });
  if (!found) throw std::logic_error("the record has no primary key");
  return out;
}

// --- Indexes ------------------------------------------------------------------

enum class Order { Asc, Desc };

// One key of an index or of an ordering: a column by its member, and its
// direction.
template <class R, class T>
struct OrderKey {
  using Record = R;
  T R::*Member;
  Order Direction = Order::Asc;
};

template <class R, class T>
constexpr OrderKey<R, T> Desc(T R::*member) {
  return {member, Order::Desc};
}

namespace detail {
template <class R, class T>
constexpr OrderKey<R, T> orderKey(T R::*member) {
  return {member, Order::Asc};
}
template <class R, class T>
constexpr OrderKey<R, T> orderKey(OrderKey<R, T> key) {
  return key;
}
}  // namespace detail

// An index over its keys in order, named idx_<table>_<its columns joined by
// "_">.
template <class... K>
struct IndexField {
  std::tuple<K...> Keys;
};

// Index(&Message::AssociationKey, Desc(&Message::CreatedAt))
template <class... K>
constexpr auto Index(K... keys) {
  return IndexField<decltype(detail::orderKey(keys))...>{{detail::orderKey(keys)...}};
}

// --- Empty values (the rules the store's updates and association saves use)

template <class T>
bool IsEmptyValue(const T& value);

inline bool IsEmptyValueOf(const std::string& v) {
  return v.empty();
}
inline bool IsEmptyValueOf(const Uuid& v) {
  return v.IsNil();
}
inline bool IsEmptyValueOf(const std::optional<Uuid>& v) {
  return !v.has_value();
}
inline bool IsEmptyValueOf(const Time& v) {
  return v.IsZero();
}
inline bool IsEmptyValueOf(bool v) {
  return !v;
}
inline bool IsEmptyValueOf(const NullTime& v) {
  return !v.Valid && v.Time.IsZero();
}

template <Record R>
bool IsEmptyRecord(const R& record) {
  bool empty = true;
  ForEachField<R>([&](const auto& field) {
    if (empty && !IsEmptyValue(record.*(field.Member))) empty = false;
  });
  return empty;
}

template <class T>
bool IsEmptyValue(const T& value) {
  if constexpr (TextValue<T>) {
    return value.Value().empty();
  } else if constexpr (Record<T> && !std::is_same_v<T, NullTime>) {
    return IsEmptyRecord(value);
  } else if constexpr (requires {
                         value.has_value();
                         value->size();
                       }) {
    return !value.has_value();  // a list that was never filled
  } else {
    return IsEmptyValueOf(value);
  }
}

constexpr auto NullTime::Fields() {
  return std::tuple{Column(&NullTime::Time, "", "Time"), Column(&NullTime::Valid, "", "Valid")};
}

}  // namespace Platform
