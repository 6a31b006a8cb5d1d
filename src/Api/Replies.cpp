/*
 * Writes the bare-status reply and the 503 one, whose retry header is set before the status.
 */
#include "Api/Replies.hpp"

#include <string>

namespace Api {

void EmptyReply(Platform::Http::ResponseWriter& w, int status) {
  w.WriteHeader(status);
}

void BusyReply(Platform::Http::ResponseWriter& w) {
  w.Header().Set("Retry-After", "1");
  ErrorReply(w, 503, "Service Unavailable");
}

}  // namespace Api
