#include "Api/Events/EventHandlers.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "Api/Auth/SessionCookie.hpp"
#include "Api/Replies.hpp"
#include "Config/Settings.hpp"
#include "Platform/Text.hpp"
#include "Platform/Url.hpp"

namespace Events {

namespace {

// A browser sends the page's origin with every handshake, and the session
// cookie along with it from any page of the same site (a sibling
// subdomain, another port), or from any page at all in old browsers. Only
// the server's own pages and those listed may use it; a client that is no
// browser sends no Origin.
bool originAllowed(const Platform::Http::Request& r, const std::string& scheme,
                   const std::vector<std::string>& allowed) {
  auto origins = r.Header.Values("Origin");
  if (origins.empty()) return true;
  if (origins.size() != 1) return false;
  std::string_view origin = Platform::TrimBlanks(origins.front());
  if (std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) return true;
  auto hosts = r.Header.Values("Host");
  if (hosts.size() != 1) return false;
  auto own = Platform::Url::OriginOf(scheme, Platform::TrimBlanks(hosts.front()));
  return own && *own == origin;
}

}  // namespace

Platform::Http::Handler EventStream(Hub& hub) {
  const auto& settings = Config::CurrentSettings();
  // Behind a TLS front (the cookie is Secure) the browser's page is https.
  std::string scheme = settings.CookieSecure ? "https" : "http";
  return [&hub, scheme, allowed = settings.AllowedOriginList()](Platform::Http::ResponseWriter& w,
                                                                Platform::Http::Request& r) {
    const Models::Session* session = Auth::CurrentSession(r);
    if (session == nullptr) return Api::ServerError(w);
    if (!originAllowed(r, scheme, allowed)) return Api::ErrorReply(w, 403, "Forbidden");
    if (!hub.Available())
      return Api::ErrorReply(w, 503, "live delivery is unavailable");
    hub.Open(w, r, *session);
  };
}

}  // namespace Events
