// JSON for records: encoding and decoding driven by the field tables of
// Platform/Fields.hpp, streaming between the text and the record with no
// document tree in between.
//
// Value forms, the same in both directions:
//   std::string                 a string
//   Platform::Uuid              a 36-character lower-case string (the nil UUID
//                               too); read from any form Uuid::Parse accepts
//   std::optional<Uuid>         null when absent, else as a Uuid
//   Platform::Time              an RFC 3339 string (Time::Rfc3339 /
//                               Time::ParseRfc3339)
//   bool                        true or false
//   std::int64_t                a number; read only when it is a whole
//                               number within range (no fraction, no
//                               exponent)
//   TextValue types             their Value() text; read back through Scan()
//   records (incl. NullTime)    an object of the fields whose JSON key is not
//                               "-", in declaration order; a BelongsTo member
//                               is a nested object, always written whole
//   std::optional<std::vector>  null when never filled, else an array
//   std::vector                 always an array
//
// Reading an object into a record: each key selects the field with exactly
// that JSON key, else the first field whose key equals it ignoring case
// (ASCII letters, plus U+017F for "s" and U+212A for "k"); unknown keys are
// skipped whatever their value; a repeated key decodes again into the same
// field (a nested record keeps what the earlier occurrence set, a list is
// replaced); fields whose keys do not appear are left as they were.
//
// null leaves a string, Uuid, Time, bool, integer, TextValue or record unchanged,
// makes an optional Uuid absent, an optional list never-filled and a vector
// empty. Any other JSON type than the field's form fails the whole decoding,
// and so does a Uuid or time string in a wrong form, a time whose UTC year
// lies outside 0 to 9999 (no reply could write it back), a failing Scan(),
// and nesting or list elements beyond the Reader's limits. On failure the
// target may hold part of the input; callers discard it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Fields.hpp"
#include "Platform/Json/Reader.hpp"
#include "Platform/Json/Writer.hpp"
#include "Platform/Time.hpp"
#include "Platform/Uuid.hpp"

namespace Platform::Json {

// Compact JSON of `value`. nullopt only when a timestamp's year lies outside
// 0 to 9999.
template <class T>
std::optional<std::string> Marshal(const T& value);

// The same value laid out as Indent() does; equal to Indent(*Marshal(value)).
template <class T>
std::optional<std::string> MarshalIndent(const T& value);

// First-value decoding: skips leading whitespace, decodes the first JSON value
// into `target` and ignores whatever follows it. An empty or whitespace-only
// body fails.
template <class T>
bool DecodeFirst(std::string_view body, T& target);

// Whole-body decoding: the body must be exactly one JSON value with nothing
// but whitespace around it.
template <class T>
bool DecodeWhole(std::string_view body, T& target);

// --- Implementation -------------------------------------------------------

namespace Detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsOptionalVector : std::false_type {};
template <class E, class A>
struct IsOptionalVector<std::optional<std::vector<E, A>>> : std::true_type {};

// The index of the field for `key` among `keys` (exact match first, then the
// case-insensitive one); -1 when none. Keys "-" never match.
int FindField(const std::string_view* keys, std::size_t count, std::string_view key);

template <class R>
struct Table {
  static constexpr auto kFields = R::Fields();
  static constexpr std::size_t kSize = std::tuple_size_v<decltype(kFields)>;

  template <std::size_t... I>
  static constexpr std::array<std::string_view, kSize> keys(std::index_sequence<I...>) {
    return {std::get<I>(kFields).Json...};
  }
  static constexpr std::array<std::string_view, kSize> kKeys =
      keys(std::make_index_sequence<kSize>{});

  template <std::size_t I>
  static constexpr bool kExchanged = std::get<I>(kFields).Json != "-";

  static constexpr std::size_t exchangedCount() {
    std::size_t n = 0;
    for (auto key : kKeys) n += key != "-";
    return n;
  }
};

// --- Size estimate, so that Marshal allocates about once ------------------

template <class T>
std::size_t estimate(const T& value, std::size_t depth, bool pretty);

// The per-record functions stay out of line: a value's nesting becomes call
// depth, and inlining would make every level's frame hold all its fields'.
template <class R, std::size_t... I>
[[gnu::noinline]] std::size_t estimateFields(const R& record, std::size_t depth, bool pretty,
                                             std::index_sequence<I...>) {
  std::size_t n = 0;
  auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if constexpr (Table<R>::template kExchanged<J>) {
      constexpr auto field = std::get<J>(Table<R>::kFields);
      // "key": value, and in the pretty layout a line break, indentation and
      // a space.
      n += field.Json.size() + 4 + (pretty ? 2 * depth + 4 : 0) +
           estimate(record.*(field.Member), depth + 1, pretty);
    }
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  return n;
}

template <class T>
std::size_t estimate(const T& value, std::size_t depth, bool pretty) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.size() + 2;
  } else if constexpr (std::is_same_v<T, Uuid> || std::is_same_v<T, std::optional<Uuid>>) {
    return 38;
  } else if constexpr (std::is_same_v<T, Time>) {
    return 37;  // the longest form, with nanoseconds and an offset
  } else if constexpr (std::is_same_v<T, bool>) {
    return 5;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return 20;
  } else if constexpr (TextValue<T>) {
    return 16;
  } else if constexpr (Record<T>) {
    return 2 + (pretty ? 2 * depth + 1 : 0) +
           estimateFields(value, depth, pretty, std::make_index_sequence<Table<T>::kSize>{});
  } else if constexpr (IsOptionalVector<T>::value) {
    return value ? estimate(*value, depth, pretty) : 4;
  } else if constexpr (IsVector<T>::value) {
    std::size_t n = 2 + (pretty ? 2 * depth + 1 : 0);
    for (const auto& element : value)
      n += 1 + (pretty ? 2 * depth + 3 : 0) + estimate(element, depth + 1, pretty);
    return n;
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON form");
  }
}

// --- Writing ---------------------------------------------------------------

template <class T>
bool writeValue(Writer& w, const T& value);

template <class R, std::size_t... I>
[[gnu::noinline]] bool writeFields(Writer& w, const R& record, std::index_sequence<I...>) {
  auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if constexpr (Table<R>::template kExchanged<J>) {
      constexpr auto field = std::get<J>(Table<R>::kFields);
      w.Key(field.Json);
      return writeValue(w, record.*(field.Member));
    } else {
      return true;
    }
  };
  return (one(std::integral_constant<std::size_t, I>{}) && ...);
}

template <class T>
bool writeValue(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(value);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    w.Id(value);
  } else if constexpr (std::is_same_v<T, std::optional<Uuid>>) {
    if (value)
      w.Id(*value);
    else
      w.Null();
  } else if constexpr (std::is_same_v<T, Time>) {
    auto text = value.Rfc3339();
    if (!text) return false;
    w.PlainString(*text);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.Int(value);
  } else if constexpr (TextValue<T>) {
    w.String(value.Value());
  } else if constexpr (Record<T>) {
    if constexpr (Table<T>::exchangedCount() == 0) {
      w.Raw("{}");
    } else {
      w.BeginObject();
      if (!writeFields(w, value, std::make_index_sequence<Table<T>::kSize>{})) return false;
      w.EndObject();
    }
  } else if constexpr (IsOptionalVector<T>::value) {
    if (!value) {
      w.Null();
      return true;
    }
    return writeValue(w, *value);
  } else if constexpr (IsVector<T>::value) {
    if (value.empty()) {
      w.Raw("[]");
      return true;
    }
    w.BeginArray();
    for (const auto& element : value) {
      w.Element();
      if (!writeValue(w, element)) return false;
    }
    w.EndArray();
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON form");
  }
  return true;
}

template <class T>
std::optional<std::string> marshal(const T& value, bool pretty) {
  std::string out;
  out.reserve(estimate(value, 0, pretty));
  Writer w(out, pretty);
  if (!writeValue(w, value)) return std::nullopt;
  return out;
}

// --- Reading ---------------------------------------------------------------

template <class T>
bool decodeValue(Reader& r, T& target);

template <class R, std::size_t... I>
bool decodeField(Reader& r, R& record, int index, std::index_sequence<I...>) {
  bool ok = false;
  auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if constexpr (Table<R>::template kExchanged<J>) {
      constexpr auto field = std::get<J>(Table<R>::kFields);
      ok = decodeValue(r, record.*(field.Member));
    }
  };
  (void)((static_cast<int>(I) == index ? (one(std::integral_constant<std::size_t, I>{}), true)
                                       : false) ||
         ...);
  return ok;
}

template <class R>
[[gnu::noinline]] bool decodeRecord(Reader& r, R& record) {
  if (!r.BeginObject()) return false;
  bool first = true;
  for (;;) {
    std::string_view key;
    bool done = false;
    if (!r.NextMember(first, key, done)) return false;
    if (done) return true;
    const int index = FindField(Table<R>::kKeys.data(), Table<R>::kSize, key);
    if (index < 0) {
      if (!r.SkipValue()) return false;
    } else if (!decodeField(r, record, index, std::make_index_sequence<Table<R>::kSize>{})) {
      return false;
    }
  }
}

template <class V>
[[gnu::noinline]] bool decodeElements(Reader& r, V& list) {
  if (!r.BeginArray()) return false;
  bool first = true;
  for (;;) {
    bool done = false;
    if (!r.NextElement(first, done)) return false;
    if (done) return true;
    if (!r.Charge(sizeof(typename V::value_type))) return false;
    list.emplace_back();
    if (!decodeValue(r, list.back())) return false;
  }
}

template <class T>
bool decodeValue(Reader& r, T& target) {
  const Kind kind = r.Peek();
  if (kind == Kind::Null) {
    if (!r.ReadNull()) return false;
    if constexpr (std::is_same_v<T, std::optional<Uuid>> || IsOptionalVector<T>::value)
      target.reset();
    else if constexpr (IsVector<T>::value)
      target.clear();
    return true;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    return kind == Kind::String && r.ReadString(target);
  } else if constexpr (std::is_same_v<T, Uuid> || std::is_same_v<T, std::optional<Uuid>>) {
    std::string_view text;
    if (kind != Kind::String || !r.ReadStringView(text)) return false;
    auto id = Uuid::Parse(text);
    if (!id) return false;
    target = *id;
    return true;
  } else if constexpr (std::is_same_v<T, Time>) {
    std::string_view text;
    if (kind != Kind::String || !r.ReadStringView(text)) return false;
    // Only a time that replies can write back is taken, whatever zone it
    // is given in.
    auto time = Time::ParseRfc3339(text);
    if (!time || !time->HasFourDigitUtcYear()) return false;
    target = *time;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return kind == Kind::Bool && r.ReadBool(target);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return kind == Kind::Number && r.ReadInteger(target);
  } else if constexpr (TextValue<T>) {
    std::string_view text;
    if (kind != Kind::String || !r.ReadStringView(text)) return false;
    return target.Scan(text).ok();
  } else if constexpr (Record<T>) {
    return kind == Kind::Object && decodeRecord(r, target);
  } else if constexpr (IsOptionalVector<T>::value) {
    if (kind != Kind::Array) return false;
    if (target)
      target->clear();
    else
      target.emplace();
    return decodeElements(r, *target);
  } else if constexpr (IsVector<T>::value) {
    if (kind != Kind::Array) return false;
    target.clear();
    return decodeElements(r, target);
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON form");
  }
}

}  // namespace Detail

template <class T>
std::optional<std::string> Marshal(const T& value) {
  return Detail::marshal(value, false);
}

template <class T>
std::optional<std::string> MarshalIndent(const T& value) {
  return Detail::marshal(value, true);
}

template <class T>
bool DecodeFirst(std::string_view body, T& target) {
  Reader r(body);
  if (r.Peek() == Kind::End) return false;
  return Detail::decodeValue(r, target);
}

template <class T>
bool DecodeWhole(std::string_view body, T& target) {
  Reader r(body);
  if (r.Peek() == Kind::End) return false;
  return Detail::decodeValue(r, target) && r.AtEnd();
}

}  // namespace Platform::Json
