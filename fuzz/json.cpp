// Decodes arbitrary bodies in both modes into records of every value form,
// then checks that what was decoded writes and reads back unchanged.
#include "Platform/Json/Json.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Fields.hpp"

namespace {

// Each Column's last text is the JSON key, which is why the escaping checks below can fill Name
// from a bare {"name": ...} object.
struct Item {
  Platform::Uuid ID;
  Platform::Uuid OwnerID;
  std::string Name;
  std::string Hidden;

  static constexpr auto Fields() {
    using namespace Platform;
    return std::tuple{
        IdColumn<Item>(&Item::ID),
        Column(&Item::OwnerID, "owner_id", "owner_id"),
        Column(&Item::Name, "name", "name"),
        Column(&Item::Hidden, "hidden", "-"),
    };
  }
};

struct Doc {
  Platform::Uuid ID;
  std::string Text;
  std::optional<Platform::Uuid> ItemID;
  Item Nested;
  std::optional<std::vector<Item>> Items;
  std::vector<Item> More;
  Platform::Time CreatedAt;
  Platform::NullTime AcceptedAt;
  bool Flag = false;
  std::optional<std::vector<Doc>> Children;  // input alone decides the depth

  // The return type is deduced, so nothing can call this before the definition below has been
  // seen.
  static constexpr auto Fields();
};

constexpr auto Doc::Fields() {
  using namespace Platform;
  return std::tuple{
      IdColumn<Doc>(&Doc::ID),
      Column(&Doc::Text, "text", "text"),
      Column(&Doc::ItemID, "item_id", "item_id"),
      BelongsTo(&Doc::Nested, "nested", &Doc::ItemID),
      HasMany(&Doc::Items, "items", &Item::OwnerID),
      Column(&Doc::More, "", "more"),
      Column(&Doc::CreatedAt, "created_at", "created_at"),
      Column(&Doc::AcceptedAt, "accepted_at", "accepted_at"),
      Column(&Doc::Flag, "", "Flag"),
      HasMany(&Doc::Children, "children", static_cast<Platform::Uuid Doc::*>(&Doc::ID)),
  };
}

// Aborts rather than asserts, so a failed check still ends the run in a build with NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

// Compares written texts, not values, so T needs no operator==. Expects a value that came from the
// decoder, since every write must succeed.
template <class T>
void roundTrip(const T& value) {
  namespace Json = Platform::Json;
  // Everything decoded lies within the years that can be written.
  auto compact = Json::Marshal(value);
  check(compact.has_value());
  auto pretty = Json::MarshalIndent(value);
  check(pretty.has_value());
  // Indenting the compact text must give the very bytes that MarshalIndent writes directly.
  check(Json::Indent(*compact) == *pretty);
  // Starts empty, so a field lost in writing or reading cannot be hidden by an old value.
  T again{};
  check(Json::DecodeWhole(*compact, again));
  check(Json::Marshal(again) == compact);
  T fromPretty{};
  check(Json::DecodeWhole(*pretty, fromPretty));
  check(Json::Marshal(fromPretty) == compact);
}

// The check runs one way: a body that DecodeWhole accepts must pass DecodeFirst with the same
// result, while one that only DecodeFirst accepts is no failure.
template <class T>
void decodeBoth(std::string_view body) {
  namespace Json = Platform::Json;
  T first{};
  const bool firstOk = Json::DecodeFirst(body, first);
  T whole{};
  const bool wholeOk = Json::DecodeWhole(body, whole);
  if (wholeOk) {
    check(firstOk);
    check(Json::Marshal(first) == Json::Marshal(whole));
  }
  // Covers the whole decode too, as both results were just found to write the same text.
  if (firstOk) roundTrip(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace Json = Platform::Json;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  decodeBoth<Doc>(body);
  decodeBoth<std::vector<Doc>>(body);
  decodeBoth<std::optional<std::vector<Item>>>(body);

  // Escaping: the written string reads back as the input with each invalid
  // byte replaced, and writing that again is stable.
  std::string quoted;
  // AppendString adds the surrounding quotes itself, so the result goes straight after the colon.
  Json::AppendString(quoted, body);
  Item item;
  check(Json::DecodeWhole("{\"name\":" + quoted + "}", item));
  if (quoted.find("\\ufffd") == std::string::npos) check(item.Name == body);
  std::string again;
  Json::AppendString(again, item.Name);
  Item second;
  check(Json::DecodeWhole("{\"name\":" + again + "}", second));
  // Holds without a condition, because replacement already happened in the first pass.
  check(second.Name == item.Name);

  (void)Json::Indent(body);
  return 0;
}
