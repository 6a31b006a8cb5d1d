// A request router: ordered routes with path templates and method lists,
// prefix routes leading to child routers or to a handler, middleware, and
// path cleaning. It knows nothing of the routes of any application.
//
// Dispatch of one request (Router::Serve on the root router):
//  1. The decoded path must be clean (Url::IsCleanPath); otherwise the reply
//     is 301 with Location = the clean path (escaped, after the origin of an
//     absolute-form target) and "?" + the raw query when there is one.
//  2. Routes are tried in registration order and the first that matches
//     wins. A route matches when its template matches and, if it has a
//     method list, the method is one of them exactly. A prefix route with a
//     child router matches when the child finds a match by the same rules.
//  3. A route whose template matched but whose method did not marks a method
//     mismatch; a later full match clears it. No match with the mark set
//     gives 405 with an empty body, else the error reply 404
//     "404 page not found".
//  4. Each router on the way to the matched route wraps the handler in its
//     middleware, innermost router first, so the root's middleware runs
//     first; within one router the middleware added first runs first.
//     301, 404 and 405 replies pass through no middleware.
//  5. Request::Vars holds the matched route's variables before the wrapped
//     handler runs.
//
// The tree is built before serving and only read afterwards: dispatch keeps
// all of its state on its own stack, so requests may be served concurrently.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.hpp"
#include "Platform/Http/Request.hpp"
#include "Platform/Router/Template.hpp"

namespace Platform {

using Middleware = std::function<Http::Handler(Http::Handler)>;

class Router;

// One entry of a router. Made by Router::Handle or Router::PathPrefix and
// refined with the calls below during set-up.
class Route {
 public:
  // Restricts the route to these methods, compared case-sensitively after
  // being upper-cased here. Replaces an earlier list; an empty list lets no
  // method through (every request on the path is a mismatch). A route with
  // a child router checks its method before asking the child.
  Route& Methods(std::initializer_list<std::string_view> methods);

  // The child router of a prefix route, made on first call. Its templates
  // continue this route's template: the child's "/check" under "/auth/"
  // matches "/auth/check".
  Router& Subrouter();

  // The handler a prefix route leads to (Router::Handle sets it directly).
  Route& Handler(Http::Handler handler);

  // Why the route can never match (a malformed template, an empty handler,
  // both a handler and a child router); empty when it is sound.
  const Error& Err() const { return err_; }
  const std::string& Template() const { return templ_.Text(); }

  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;
  ~Route();

 private:
  friend class Router;
  Route(std::string fullTemplate, bool prefix);
  void fail(std::string why);

  RouteTemplate templ_;
  std::optional<std::vector<std::string>> methods_;
  Http::Handler handler_;
  std::unique_ptr<Router> child_;
  Error err_;
};

class Router {
 public:
  Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router();

  // A route whose template must match the whole path. The template is
  // empty or starts with "/"; in a child router it is appended to the
  // parent's template with that template's trailing "/" removed.
  Route& Handle(std::string_view templ, Http::Handler handler);
  // A route whose template need only match the start of the path; follow
  // with Subrouter() or Handler().
  Route& PathPrefix(std::string_view prefix);
  Route& PathPrefix(std::string_view prefix, Http::Handler handler);

  // Adds a middleware for every route of this router and of its children.
  // An empty middleware is recorded as an error and ignored.
  void Use(Middleware middleware);

  // Dispatches one request as described at the top of this file.
  void Serve(Http::ResponseWriter& w, Http::Request& r) const;
  // Serve as a Handler; the router must outlive it.
  Http::Handler AsHandler() const;

  // The first set-up error of this router or any router below it, in
  // registration order; empty when every route and middleware is sound.
  Error Err() const;

  // The templates of the routes that lead to a handler, this router's and
  // its children's, in registration order: what Request::Route can hold.
  std::vector<std::string> Templates() const;

 private:
  friend class Route;
  struct MatchState;

  explicit Router(std::string base);
  Route& add(std::string_view templ, bool prefix);
  // The route that serves the path and method, with the routers on the way
  // to it in `state`; null when none does.
  const Route* match(std::string_view path, std::string_view method, MatchState& state) const;

  std::string base_;  // the parent route's template, "" at the root
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Middleware> middlewares_;
  Error err_;
};

}  // namespace Platform
