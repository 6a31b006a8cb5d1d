#include "Api/Replies.hpp"

#include <string>

namespace Api {

void ErrorReply(Platform::Http::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

void EmptyReply(Platform::Http::ResponseWriter& w, int status) { w.WriteHeader(status); }

void BusyReply(Platform::Http::ResponseWriter& w) {
  w.Header().Set("Retry-After", "1");
  ErrorReply(w, 503, "Service Unavailable");
}

}  // namespace Api
