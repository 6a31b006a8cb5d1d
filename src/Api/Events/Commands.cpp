/*
 * Turns one JSON frame into a Command that holds either an action with its keys or, in Error, the
 * reason for refusal.
 */
#include "Api/Events/Commands.hpp"

#include <optional>
#include <tuple>

#include "Platform/Json/Json.hpp"

namespace Events {

namespace {

struct rawCommand {
  // Optional, so that an absent field differs from an empty list.
  std::optional<std::vector<std::string>> Subscribe;
  std::optional<std::vector<std::string>> Unsubscribe;

  static constexpr auto Fields() {
    using Platform::Column;
    return std::tuple{
        Column(&rawCommand::Subscribe, "", "subscribe"),
        Column(&rawCommand::Unsubscribe, "", "unsubscribe"),
    };
  }
};

Command refused(std::string error) {
  Command c;
  c.Error = std::move(error);
  return c;
}

}  // namespace

Command ReadCommand(std::string_view frame, std::size_t maxKeyBytes) {
  constexpr std::string_view kShape =
      R"(expected {"subscribe": [association keys]} or {"unsubscribe": [association keys]})";
  rawCommand raw;
  // Equal presence means neither field or both, and either is refused; past this line exactly one
  // is set, which the dereferences below rely on.
  if (!Platform::Json::DecodeWhole(frame, raw) || raw.Subscribe.has_value() == raw.Unsubscribe.has_value())
    return refused(std::string(kShape));
  Command c;
  c.What = raw.Subscribe ? Command::Action::Subscribe : Command::Action::Unsubscribe;
  c.Keys = std::move(raw.Subscribe ? *raw.Subscribe : *raw.Unsubscribe);
  // One bad key refuses the whole frame; a key of exactly maxKeyBytes passes.
  for (const auto& key : c.Keys) {
    if (key.empty()) return refused("an association key is empty");
    if (key.size() > maxKeyBytes)
      return refused("an association key is longer than " + std::to_string(maxKeyBytes) + " bytes");
  }
  return c;
}

}  // namespace Events
