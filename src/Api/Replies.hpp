// The three reply forms every handler answers with.
#pragma once

#include <string_view>
#include <utility>

#include "Platform/Http/Request.hpp"
#include "Platform/Json/Json.hpp"
#include "Platform/Sniff.hpp"

namespace Api {

// Status, then the message and a newline as plain text that must not be
// sniffed.
inline void ErrorReply(Platform::Http::ResponseWriter& w, int status, std::string_view message) {
  Platform::Http::WriteError(w, status, message);
}

// 500 "Error": the reply of every handler whose store operation failed.
inline void ServerError(Platform::Http::ResponseWriter& w) {
  ErrorReply(w, 500, "Error");
}

// 404 "Not Found".
inline void NotFound(Platform::Http::ResponseWriter& w) {
  ErrorReply(w, 404, "Not Found");
}

// 503 "Service Unavailable" with Retry-After: 1, for work the server has no
// room for now.
void BusyReply(Platform::Http::ResponseWriter& w);

// The status alone, no body and no content type.
void EmptyReply(Platform::Http::ResponseWriter& w, int status);

// Status 200 and the pretty-printed value, as text: JSON text escapes every
// control byte and starts with no signature, so this is the type sniffing
// the body would give, without the sniffing. Returns false, having written nothing, when the value
// cannot be encoded (a timestamp outside the years 0 to 9999): the handler
// then answers its own fallback.
template <class T>
bool JsonReply(Platform::Http::ResponseWriter& w, const T& value) {
  auto body = Platform::Json::MarshalIndent(value);
  if (!body) return false;
  w.Header().Set("Content-Type", std::string(Platform::Sniff::kPlainText));
  w.WriteHeader(200);
  w.Write(std::move(*body));
  return true;
}

}  // namespace Api
