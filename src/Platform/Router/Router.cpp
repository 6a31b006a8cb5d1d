/*
 * Builds a tree of routers during set-up and searches it depth first for each request. Every route
 * is made by add, which joins its template to those above it, so match tests the whole path at
 * each level instead of passing down a remainder. Set-up mistakes are stored, not thrown, and
 * match silently passes over a faulty route; Err is what brings them to light. Serve turns the
 * outcome of match into a redirect, an error reply or a call of the handler wrapped in its
 * middleware.
 */
#include "Platform/Router/Router.hpp"

#include <algorithm>

#include "Platform/Url.hpp"

namespace Platform {

namespace {

// The raw query goes back unchanged, except for bytes that no URL may hold
// and that must not reach a header field.
void appendQuery(std::string& out, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : query) {
    auto u = static_cast<unsigned char>(c);
    // A line feed becomes "%0A" and a space "%20". The percent sign itself is left alone, so
    // escapes already in the query are not doubled.
    if (u <= 0x20 || u >= 0x7F) {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
}

void redirectToClean(Http::ResponseWriter& w, const Http::Request& r) {
  std::string location;
  // A target starting with "/" leaves the origin out, and so does one that fails to parse; the
  // client then resolves Location against the host it asked.
  if (!r.Target.empty() && r.Target[0] != '/')
    if (auto t = Url::ParseTarget(r.Target)) location = t->Origin;
  location += Url::EscapePath(Url::CleanPath(r.Path));
  if (!r.RawQuery.empty()) {
    location.push_back('?');
    appendQuery(location, r.RawQuery);
  }
  w.Header().Set("Location", std::move(location));
  w.WriteHeader(301);
}

}  // namespace

// Made afresh by each Serve call, which lets match stay const and run on several threads. The
// search stops at the leaf, so on success the captures are those of the leaf's template.
struct Router::MatchState {
  bool methodMismatch = false;
  std::vector<const Router*> routers;      // from the root to the leaf's own
  std::vector<std::string_view> captures;  // of the template tried last
  std::vector<std::size_t> scratch;
};

Route::Route(std::string fullTemplate, bool prefix) : templ_(fullTemplate, prefix) {
  err_ = templ_.Err();
}

Route::~Route() = default;

// Keeps the first failure only, so a template error found in the constructor is not replaced by a
// later one.
void Route::fail(std::string why) {
  if (err_.ok()) err_ = Error("route \"" + templ_.Text() + "\": " + why);
}

Route& Route::Methods(std::initializer_list<std::string_view> methods) {
  std::vector<std::string> list;
  list.reserve(methods.size());
  for (std::string_view m : methods) {
    std::string upper(m);
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    list.push_back(std::move(upper));
  }
  // An unset list accepts every method while a set but empty one accepts none, hence the optional.
  methods_ = std::move(list);
  return *this;
}

// The child gets this route's full template as its base and so needs no link back to its parent.
// Whichever of Subrouter and Handler is called second records the conflict.
Router& Route::Subrouter() {
  if (!child_) {
    child_.reset(new Router(templ_.Text()));
    if (handler_) fail("has both a handler and a child router");
  }
  return *child_;
}

Route& Route::Handler(Http::Handler handler) {
  if (!handler) fail("empty handler");
  if (child_) fail("has both a handler and a child router");
  handler_ = std::move(handler);
  return *this;
}

Router::Router() = default;
Router::Router(std::string base) : base_(std::move(base)) {}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

// Trailing slashes of the base go first: "/auth/" and "/check" give "/auth/check", and an empty
// template under "/auth/" gives "/auth".
Route& Router::add(std::string_view templ, bool prefix) {
  std::string_view base = base_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto route = std::unique_ptr<Route>(new Route(std::string(base) + std::string(templ), prefix));
  // Checked on the route's own text: "/api" + "x" would pass as "/apix".
  if (!templ.empty() && templ[0] != '/') route->fail("template must be empty or start with \"/\"");
  // Routes are held by pointer, so the reference returned here stays valid while more routes are
  // added.
  routes_.push_back(std::move(route));
  return *routes_.back();
}

Route& Router::Handle(std::string_view templ, Http::Handler handler) {
  return add(templ, false).Handler(std::move(handler));
}

Route& Router::PathPrefix(std::string_view prefix) {
  return add(prefix, true);
}

Route& Router::PathPrefix(std::string_view prefix, Http::Handler handler) {
  return add(prefix, true).Handler(std::move(handler));
}

void Router::Use(Middleware middleware) {
  if (!middleware) {
    if (err_.ok()) err_ = Error("router \"" + base_ + "\": empty middleware");
    return;
  }
  middlewares_.push_back(std::move(middleware));
}

Error Router::Err() const {
  if (!err_.ok()) return err_;
  for (const auto& route : routes_) {
    if (!route->err_.ok()) return route->err_;
    // Checked here and not in add, because PathPrefix returns a route whose handler or child is
    // only set by a later call.
    if (!route->handler_ && !route->child_)
      return Error("route \"" + route->templ_.Text() + "\": leads to no handler");
    if (route->child_)
      if (Error e = route->child_->Err(); !e.ok()) return e;
  }
  return {};
}

std::vector<std::string> Router::Templates() const {
  std::vector<std::string> out;
  for (const auto& route : routes_) {
    if (route->child_) {
      // The child's templates already include the prefix, so they are taken over unchanged.
      auto below = route->child_->Templates();
      out.insert(out.end(), below.begin(), below.end());
    } else if (route->handler_) {
      out.push_back(route->templ_.Text());
    }
  }
  return out;
}

const Route* Router::match(std::string_view path, std::string_view method,
                           MatchState& state) const {
  for (const auto& route : routes_) {
    if (!route->err_.ok() || (!route->handler_ && !route->child_)) continue;
    if (!route->templ_.Match(path, state.captures, state.scratch)) continue;
    if (route->methods_ && std::find(route->methods_->begin(), route->methods_->end(), method) ==
                               route->methods_->end()) {
      // The mark outlives backtracking out of a child router: with only GET registered on a path,
      // a POST there ends in 405 even if the route lies several levels down.
      state.methodMismatch = true;
      continue;
    }
    state.routers.push_back(this);
    // A match wins over any mismatch marked before it: the mark is read
    // only when nothing matched.
    if (!route->child_) return route.get();
    if (const Route* leaf = route->child_->match(path, method, state)) return leaf;
    // A prefix route whose child finds nothing does not claim the path: this router is taken off
    // again, so its middleware is not counted twice, and the next sibling is tried.
    state.routers.pop_back();
  }
  return nullptr;
}

void Router::Serve(Http::ResponseWriter& w, Http::Request& r) const {
  if (!Url::IsCleanPath(r.Path)) return redirectToClean(w, r);

  MatchState state;
  if (const Route* leaf = match(r.Path, r.Method, state)) {
    // The captures view r.Path: copy them before anything may change it.
    r.Vars.clear();
    // Route and Vars are set before the handler is wrapped and called, so middleware can read
    // both.
    r.Route = leaf->templ_.Text();
    const auto& names = leaf->templ_.Names();
    for (std::size_t i = 0; i < names.size(); ++i)
      r.Vars.emplace(names[i], std::string(state.captures[i]));
    // Wrapping works on a copy, leaving the shared route untouched. With A and B on the root and C
    // on the child, the loops build A(B(C(handler))). Each middleware is called anew for every
    // matched request, so state that must last longer cannot live in the handler it returns.
    Http::Handler handler = leaf->handler_;
    for (auto router = state.routers.rbegin(); router != state.routers.rend(); ++router)
      for (auto it = (*router)->middlewares_.rbegin(); it != (*router)->middlewares_.rend(); ++it)
        handler = (*it)(std::move(handler));
    // Only a middleware that hands back an empty handler gets here.
    if (!handler) return Http::WriteError(w, 500, "Internal Server Error");
    handler(w, r);
    return;
  }
  if (state.methodMismatch) {
    w.WriteHeader(405);
    return;
  }
  Http::WriteError(w, 404, "404 page not found");
}

// Holds the router's address, so the router must not be moved from once this handler is in use.
Http::Handler Router::AsHandler() const {
  return [this](Http::ResponseWriter& w, Http::Request& r) { Serve(w, r); };
}

}  // namespace Platform
