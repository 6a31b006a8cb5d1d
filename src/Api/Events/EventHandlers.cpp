#include "Api/Events/EventHandlers.hpp"

#include "Api/Auth/SessionCookie.hpp"
#include "Api/Replies.hpp"

namespace Events {

Platform::Http::Handler EventStream(Hub& hub) {
  return [&hub](Platform::Http::ResponseWriter& w, Platform::Http::Request& r) {
    const Models::Session* session = Auth::CurrentSession(r);
    if (session == nullptr) return Api::ServerError(w);
    if (!hub.Available())
      return Api::ErrorReply(w, 503, "live delivery is unavailable");
    hub.Open(w, r, *session);
  };
}

}  // namespace Events
