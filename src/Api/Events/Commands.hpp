// What a client of the events stream may send: one JSON object per text
// frame, {"subscribe": [keys]} or {"unsubscribe": [keys]}.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Events {

struct Command {
  enum class Action { Subscribe, Unsubscribe };
  Action What = Action::Subscribe;
  std::vector<std::string> Keys;  // as listed, duplicates kept
  // Empty when the frame was a command; else the text its error frame
  // carries.
  std::string Error;
};

// Reads one text frame: exactly one JSON object (keys matched as every
// request body's are: exactly, else ignoring case; others skipped) holding
// one of "subscribe" and "unsubscribe", whose value is a list of non-empty
// strings of at most maxKeyBytes bytes each.
Command ReadCommand(std::string_view frame, std::size_t maxKeyBytes);

}  // namespace Events
