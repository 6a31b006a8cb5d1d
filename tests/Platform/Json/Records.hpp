// Small records for the JSON tests, covering every value form the mapping
// supports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.hpp"
#include "Platform/Fields.hpp"
#include "Platform/Time.hpp"
#include "Platform/Uuid.hpp"

namespace JsonTest {

struct Base {
  Platform::Uuid ID;
};

// A setting that converts to and from text and accepts only two values.
class Level {
 public:
  Platform::Error Scan(std::string_view text) {
    if (text != "low" && text != "high") return Platform::Error("bad level");
    value_ = std::string(text);
    return {};
  }
  std::string Value() const { return value_; }

 private:
  std::string value_;
};

struct Picture : Base {
  Platform::Uuid OwnerID;
  std::string FilePath;  // never exchanged
  std::string Mimetype;
  std::string Data;

  static constexpr auto Fields() {
    using namespace Platform;
    return std::tuple{
        IdColumn<Picture>(&Picture::ID),
        Column(&Picture::OwnerID, "owner_id", "owner_id"),
        Column(&Picture::FilePath, "file_path", "-"),
        Column(&Picture::Mimetype, "mimetype", "mimetype"),
        Column(&Picture::Data, "", "data"),
    };
  }
};

// Only a field that is never exchanged: written as {}.
struct Hidden {
  std::string Note;
  static constexpr auto Fields() { return std::tuple{Platform::Column(&Hidden::Note, "", "-")}; }
};

struct Person : Base {
  std::string Username;
  std::string Secret;  // never exchanged
  std::string Kind;    // reachable through U+212A KELVIN SIGN
  std::string Status;  // reachable through U+017F LONG S
  std::string Name;
  std::string NameUpper;  // key "NAME": differs from "name" only in case
  std::optional<Platform::Uuid> PictureID;
  JsonTest::Picture Picture;
  std::optional<std::vector<JsonTest::Picture>> Pictures;
  std::vector<JsonTest::Picture> Extra;
  Platform::Time CreatedAt;
  Platform::NullTime AcceptedAt;
  bool Active = false;
  JsonTest::Level Level;

  static constexpr auto Fields() {
    using namespace Platform;
    using R = Person;
    return std::tuple{
        IdColumn<R>(&R::ID),
        Column(&R::Username, "username", "username"),
        Column(&R::Secret, "secret", "-"),
        Column(&R::Kind, "kind", "kind"),
        Column(&R::Status, "status", "status"),
        Column(&R::Name, "name", "name"),
        Column(&R::NameUpper, "name_upper", "NAME"),
        Column(&R::PictureID, "picture_id", "picture_id"),
        BelongsTo(&R::Picture, "picture", &R::PictureID),
        HasMany(&R::Pictures, "pictures", &Picture::OwnerID),
        Column(&R::Extra, "", "extra"),
        Column(&R::CreatedAt, "created_at", "created_at"),
        Column(&R::AcceptedAt, "accepted_at", "accepted_at"),
        Column(&R::Active, "", "active"),
        Column(&R::Level, "level", "level"),
    };
  }
};

// For the pretty layout: a nested record, lists filled, empty and never
// filled, and an object with nothing to show.
struct Album : Base {
  std::string Title;
  JsonTest::Picture Cover;
  std::optional<std::vector<JsonTest::Picture>> Pictures;
  std::optional<std::vector<JsonTest::Picture>> Drafts;
  JsonTest::Hidden Hidden;

  static constexpr auto Fields() {
    using namespace Platform;
    using R = Album;
    return std::tuple{
        IdColumn<R>(&R::ID),
        Column(&R::Title, "title", "title"),
        BelongsTo(&R::Cover, "cover", static_cast<Uuid R::*>(&R::ID)),
        HasMany(&R::Pictures, "pictures", &Picture::OwnerID),
        HasMany(&R::Drafts, "drafts", &Picture::OwnerID),
        Column(&R::Hidden, "", "hidden"),
    };
  }
};

// A record that contains itself through a list, so that input alone decides
// how deep decoding goes.
struct Node : Base {
  std::optional<std::vector<Node>> Children;
  static constexpr auto Fields();
};
constexpr auto Node::Fields() {
  using namespace Platform;
  return std::tuple{IdColumn<Node>(&Node::ID),
                    HasMany(&Node::Children, "children", static_cast<Uuid Node::*>(&Node::ID))};
}

inline Platform::Uuid MakeId(std::string_view text) {
  return *Platform::Uuid::Parse(text);
}

}  // namespace JsonTest
