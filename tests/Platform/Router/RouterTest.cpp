/*
 * Exercises the router in-process, without a socket: a test registers routes, sends hand-built
 * requests through Serve, and compares status, body, headers and path variables with what it
 * expects. Handlers and middlewares made by the fixture append their names to a shared trace, so
 * the tests can also check which of them ran and in what order. A trace is only meaningful right
 * after the request that filled it, because the next run clears it. The last test does without
 * that fixture, since it serves one router from several threads and the trace has no lock.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Platform/Router/Router.hpp"
#include "Platform/Url.hpp"

namespace Http = Platform::Http;
using Vars = std::map<std::string, std::string, std::less<>>;

namespace {

// Values taken after Serve has returned. The variables come from the request and not from the
// response, because matching stores them there.
struct Outcome {
  int status = 0;
  std::string body;
  Http::Headers headers;
  Vars vars;
};

// Target keeps the raw text while Path and RawQuery come from the parser, so "/a%2F%2Fb" arrives
// with the path "/a//b". The router is taken by const reference: serving must not need to change
// it, which the concurrency test relies on.
Outcome serve(const Platform::Router& router, std::string method, std::string target) {
  Http::Request r;
  r.Method = std::move(method);
  r.Target = target;
  auto t = Platform::Url::ParseTarget(target);
  // EXPECT is used because ASSERT can't appear in a function that returns a value. It doesn't stop
  // on failure, hence the separate check before the optional is dereferenced.
  EXPECT_TRUE(t.has_value()) << target;
  if (t) {
    r.Path = t->Path;
    r.RawQuery = t->RawQuery;
  }
  Http::ResponseWriter w;
  router.Serve(w, r);
  return {w.Status(), w.Body(), w.SentHeader(), r.Vars};
}

// Handlers and middlewares that record, in order, what ran.
class Recording : public ::testing::Test {
 protected:
  // The handler captures the fixture, so it must not outlive it. Writing without setting a status
  // is what gives the 200 that the tests expect from a matched route.
  Http::Handler named(std::string name) {
    return [this, name](Http::ResponseWriter& w, Http::Request&) {
      trace.push_back(name);
      w.Write(name);
    };
  }
  // There are two nested steps: the outer lambda wraps the next handler, and the inner one runs
  // per request. Only the inner one records, so the trace shows requests passing through and not
  // the moment at which the chain is built.
  Platform::Middleware mark(std::string name) {
    return [this, name](Http::Handler next) -> Http::Handler {
      return [this, name, next](Http::ResponseWriter& w, Http::Request& r) {
        trace.push_back(name);
        next(w, r);
      };
    };
  }
  Outcome run(std::string method, std::string target) {
    // Without this, entries from an earlier request would stay in front and break the exact
    // comparisons of the trace.
    trace.clear();
    return serve(root, std::move(method), std::move(target));
  }

  // Unsynchronized, so handlers that write to it may only be served from one thread at a time.
  std::vector<std::string> trace;
  Platform::Router root;
};

// A tree shaped like a service's: an API router with a logging middleware,
// an authenticated router below it, and a file route beside them.
class ApiTree : public Recording {
 protected:
  ApiTree() {
    auto& api = root.PathPrefix("/api/v1/").Subrouter();
    api.Use(mark("log"));
    api.Handle("/signup", named("signup")).Methods({"POST"});
    api.Handle("/logout", named("logout")).Methods({"GET"});
    auto& auth = api.PathPrefix("/auth/").Subrouter();
    auth.Use(mark("session"));
    auth.Handle("/check", named("check")).Methods({"GET"});
    auth.Handle("/friend_request", named("createRequest")).Methods({"POST"});
    // Must stay ahead of the variable route below: "/friend_request/{requestID}" also accepts POST
    // and would take "qr_code" as an ID. DELETE on the same path still falls through to "reject"
    // with requestID set to "qr_code".
    auth.Handle("/friend_request/qr_code", named("qrCode")).Methods({"POST"});
    auth.Handle("/friend_request/{requestID}", named("accept")).Methods({"POST"});
    auth.Handle("/friend_request/{requestID}", named("reject")).Methods({"DELETE"});
    auth.Handle("/conversations", named("listConversations")).Methods({"GET"});
    auth.Handle("/conversations", named("createConversation")).Methods({"POST"});
    auth.Handle("/conversations", named("updateConversation")).Methods({"PUT"});
    auth.Handle("/conversations/{detailID}/image", named("conversationImage")).Methods({"POST"});
    auth.Handle("/messages/{associationKey}", named("messages")).Methods({"GET"});
    // Registered on the root and not on the API router, so neither "log" nor "session" wraps it.
    // With no Methods call, it accepts any method.
    root.PathPrefix("/files/", named("files"));
  }
};

TEST_F(ApiTree, SetsUpWithoutErrors) {
  // Mistakes made while registering are kept in the router instead of being thrown, so they have
  // to be asked for.
  EXPECT_TRUE(root.Err().ok()) << root.Err().message();
}

TEST_F(ApiTree, Dispatch) {
  struct Case {
    std::string method, target;
    int status;
    std::vector<std::string> trace;  // middleware, then the handler
    Vars vars;
  };
  // Expected trace for rows that reach no handler. It also proves that no middleware ran for them.
  const std::vector<std::string> none;
  const Case cases[] = {
      {"POST", "/api/v1/signup", 200, {"log", "signup"}, {}},
      {"GET", "/api/v1/logout", 200, {"log", "logout"}, {}},
      {"GET", "/api/v1/auth/check", 200, {"log", "session", "check"}, {}},
      {"GET", "/api/v1/auth/check?x=1", 200, {"log", "session", "check"}, {}},
      {"GET", "http://host/api/v1/auth/check", 200, {"log", "session", "check"}, {}},
      // Wrong method: 405 before any middleware, so nothing is logged.
      {"GET", "/api/v1/signup", 405, none, {}},
      {"POST", "/api/v1/auth/check", 405, none, {}},
      {"HEAD", "/api/v1/auth/check", 405, none, {}},
      {"OPTIONS", "/api/v1/auth/check", 405, none, {}},
      {"HEAD", "/api/v1/signup", 405, none, {}},
      {"OPTIONS", "/api/v1/signup", 405, none, {}},
      {"get", "/api/v1/auth/check", 405, none, {}},
      {"DELETE", "/api/v1/auth/conversations", 405, none, {}},
      // A mismatch deep in the tree outlives the later routes that do not match.
      {"PUT", "/api/v1/auth/friend_request/123", 405, none, {}},
      // Same path, told apart by the method; a literal registered first wins.
      {"GET", "/api/v1/auth/conversations", 200, {"log", "session", "listConversations"}, {}},
      {"POST", "/api/v1/auth/conversations", 200, {"log", "session", "createConversation"}, {}},
      {"PUT", "/api/v1/auth/conversations", 200, {"log", "session", "updateConversation"}, {}},
      {"POST", "/api/v1/auth/friend_request", 200, {"log", "session", "createRequest"}, {}},
      {"POST", "/api/v1/auth/friend_request/qr_code", 200, {"log", "session", "qrCode"}, {}},
      {"DELETE",
       "/api/v1/auth/friend_request/qr_code",
       200,
       {"log", "session", "reject"},
       {{"requestID", "qr_code"}}},
      {"POST",
       "/api/v1/auth/friend_request/123",
       200,
       {"log", "session", "accept"},
       {{"requestID", "123"}}},
      {"POST",
       "/api/v1/auth/conversations/d-1/image",
       200,
       {"log", "session", "conversationImage"},
       {{"detailID", "d-1"}}},
      {"GET",
       "/api/v1/auth/messages/a%20b.c",
       200,
       {"log", "session", "messages"},
       {{"associationKey", "a b.c"}}},
      // Not found.
      {"POST", "/api/v1/signup/", 404, none, {}},  // a trailing "/" is significant
      {"POST", "/API/v1/signup", 404, none, {}},   // so is case
      {"POST", "/api/v1/Signup", 404, none, {}},
      {"POST", "/api/v1/auth/friend_request/", 404, none, {}},  // a variable needs text
      {"GET", "/api/v1/auth/messages/a%2Fb", 404, none, {}},    // "%2F" is a "/"
      {"GET", "/api/v1/auth/messages/", 404, none, {}},
      {"POST", "/api/v1/auth/conversations/d-1/image/", 404, none, {}},
      {"GET", "/api/v1/", 404, none, {}},
      {"GET", "/api/v1", 404, none, {}},
      {"GET", "/", 404, none, {}},
      {"GET", "/files", 404, none, {}},
      // The file route takes any method and has no middleware.
      {"GET", "/files/abc", 200, {"files"}, {}},
      {"DELETE", "/files/", 200, {"files"}, {}},
      {"BREW", "/files/a/b", 200, {"files"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Outcome o = run(c.method, c.target);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(trace, c.trace);
    // Checked for failures too: PUT on "/friend_request/123" fits a template with a variable but
    // ends in 405, and the request must then hold no leftover requestID.
    EXPECT_EQ(o.vars, c.vars);
    // Rows with status 200 list at least the handler, so back() is valid here; on the empty trace
    // of the other rows it would be undefined behavior.
    if (c.status == 200) {
      EXPECT_EQ(o.body, c.trace.back());
    }
  }
}

TEST_F(ApiTree, NotFoundAndMethodNotAllowedReplies) {
  Outcome missing = run("GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // The exact count makes an additional header a failure. It is an ASSERT, so a wrong count ends
  // the test here.
  ASSERT_EQ(missing.headers.All().size(), 2u);
  EXPECT_EQ(missing.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.headers.Get("X-Content-Type-Options"), "nosniff");

  Outcome wrongMethod = run("GET", "/api/v1/signup");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.body, "");
  // A 405 carries no headers at all, so not even an Allow header listing the accepted methods.
  EXPECT_TRUE(wrongMethod.headers.All().empty());
}

TEST_F(ApiTree, UncleanPathsRedirectWithoutMiddleware) {
  // Pairs of request target and expected Location. The query is carried over untouched, even the
  // malformed "%zz", while the path is decoded, cleaned and escaped again: "/a%2F%2Fb" becomes
  // "/a//b", then "/a/b". A pair with equal sides expects no redirect.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1//signup", "/api/v1/signup"},
      {"/api/v1/./signup", "/api/v1/signup"},
      {"/api/v1/auth/../signup?x=1&y=%zz", "/api/v1/signup?x=1&y=%zz"},
      {"/api/v1/auth/check/", "/api/v1/auth/check/"},  // already clean: not a redirect
      {"/nowhere/../a%20b//c/", "/a%20b/c/"},
      {"/x/%2E%2E/files/y", "/files/y"},  // cleaning works on the decoded path
      {"/a%2F%2Fb", "/a/b"},
      {"/%3F/./%23", "/%3F/%23"},  // re-escaped, so "?" and "#" stay in the path
      {"/..", "/"},
      {"//evil.example/x", "/evil.example/x"},  // never a network-path reference
      {"http://host//api/v1/signup?q", "http://host/api/v1/signup?q"},
      {"http://host", "http://host/"},
      {"*", "/%2A"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    Outcome o = run("POST", target);
    if (target == location) {
      // Any other status will do: "/api/v1/auth/check/" has no route and its trailing slash is not
      // something to clean away.
      EXPECT_NE(o.status, 301);
      continue;
    }
    EXPECT_EQ(o.status, 301);
    EXPECT_EQ(o.headers.Get("Location"), location);
    EXPECT_EQ(o.headers.All().size(), 1u);
    EXPECT_EQ(o.body, "");
    // Has to come before the next run, which clears the trace and fills it again.
    EXPECT_TRUE(trace.empty());
    // Following the redirect leads somewhere without another redirect.
    EXPECT_NE(run("POST", location).status, 301);
  }
}

TEST_F(Recording, RedirectKeepsTheQueryOutOfHeaderSyntax) {
  // A request built by other means than the parser may carry any bytes.
  Http::Request r;
  // Fills the request directly instead of going through serve, which would parse the target. No
  // route is registered, so the redirect is decided by the path alone.
  r.Method = "GET";
  r.Path = "//a";
  r.Target = "//a?x";
  r.RawQuery = "x=1\r\nSet-Cookie: y=2 \x80";
  Http::ResponseWriter w;
  root.Serve(w, r);
  EXPECT_EQ(w.Status(), 301);
  // CR, LF, the space and byte 0x80 become %0D, %0A, %20 and %80, while "=", ":" and "-" stay as
  // they are. A raw CR LF would end the Location header and start a new one. The query comes from
  // RawQuery, not from the "?x" in Target.
  EXPECT_EQ(w.SentHeader().Get("Location"), "/a?x=1%0D%0ASet-Cookie:%20y=2%20%80");
}

TEST_F(Recording, FirstMatchWinsAndALaterMatchClearsAMismatch) {
  // For GET "/x" the first route fits the path but not the method, the second one answers, and the
  // third is never used although it fits as well.
  root.Handle("/x", named("postX")).Methods({"POST"});
  root.Handle("/x", named("getX")).Methods({"GET"});
  root.Handle("/x", named("getXAgain")).Methods({"GET"});
  auto& sub = root.PathPrefix("/p/").Subrouter();
  sub.Use(mark("sub"));
  sub.Handle("/q", named("postQ")).Methods({"POST"});
  root.Handle("/p/q", named("getQ")).Methods({"GET"});
  // Takes any method but only one segment. It therefore rescues DELETE "/x" from the earlier
  // mismatches, yet can't match "/p/q", where DELETE stays a 405.
  root.Handle("/{any}", named("any"));

  EXPECT_EQ(run("GET", "/x").status, 200);
  EXPECT_EQ(trace, std::vector<std::string>{"getX"});
  // The child router marks a mismatch; the root's later route still wins,
  // without the child's middleware.
  EXPECT_EQ(run("GET", "/p/q").status, 200);
  EXPECT_EQ(trace, std::vector<std::string>{"getQ"});
  EXPECT_EQ(run("POST", "/p/q").status, 200);
  EXPECT_EQ(trace, (std::vector<std::string>{"sub", "postQ"}));
  EXPECT_EQ(run("DELETE", "/x").status, 200);
  EXPECT_EQ(trace, std::vector<std::string>{"any"});
  EXPECT_EQ(run("DELETE", "/p/q").status, 405);
}

TEST_F(Recording, MiddlewareRunsOutermostFirstAndSeesTheVariables) {
  root.Use(mark("root1"));
  root.Use(mark("root2"));
  auto& api = root.PathPrefix("/api/").Subrouter();
  api.Use(mark("api"));
  auto& user = api.PathPrefix("/users/{id}/").Subrouter();
  user.Use([this](Http::Handler next) -> Http::Handler {
    return [this, next](Http::ResponseWriter& w, Http::Request& r) {
      // Reads "n" although that variable belongs to a route below this router. The whole path must
      // therefore be matched and its variables stored before the first middleware runs.
      trace.push_back("user:" + r.Vars["id"] + "/" + r.Vars["n"]);
      next(w, r);
    };
  });
  user.Handle("/posts/{n}", named("post")).Methods({"GET"});

  Outcome o = run("GET", "/api/users/7/posts/8");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(trace, (std::vector<std::string>{"root1", "root2", "api", "user:7/8", "post"}));
  EXPECT_EQ(o.vars, (Vars{{"id", "7"}, {"n", "8"}}));

  // The path fits and only the method is wrong, so none of the middlewares on the three routers
  // may run.
  EXPECT_EQ(run("POST", "/api/users/7/posts/8").status, 405);
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(run("GET", "/api/users/7/posts").status, 404);
  EXPECT_TRUE(trace.empty());
}

TEST_F(Recording, Templates) {
  struct Case {
    std::string templ;
    bool prefix;
    std::string path;
    bool match;
    Vars vars;
  };
  // Variables take as much as they can, need at least one character and stop at "/". With
  // "/{a}x{b}y", the path "/axbxcy" gives a = "axb" and b = "c". For "/axbxy" the same choice
  // would leave b empty, so a falls back to "a" and b becomes "bx".
  const Case cases[] = {
      {"/a.b", false, "/a.b", true, {}},
      {"/a.b", false, "/axb", false, {}},  // "." is literal
      {"/a+b*", false, "/a+b*", true, {}},
      {"/a+b*", false, "/aab", false, {}},
      {"/Check", false, "/check", false, {}},
      {"/f/{name}.{ext}", false, "/f/a.b.c", true, {{"name", "a.b"}, {"ext", "c"}}},
      {"/f/{name}.{ext}", false, "/f/abc", false, {}},
      {"/f/{name}.{ext}", false, "/f/.c", false, {}},
      {"/f/{name}.{ext}", false, "/f/a.", false, {}},
      {"/v{n}", false, "/v2", true, {{"n", "2"}}},
      {"/v{n}", false, "/v", false, {}},
      {"/v{n}", false, "/w2", false, {}},
      {"/{a}-{b}/x", false, "/1-2-3/x", true, {{"a", "1-2"}, {"b", "3"}}},
      {"/{a}{b}", false, "/xyz", true, {{"a", "xy"}, {"b", "z"}}},
      {"/{a}{b}", false, "/x", false, {}},
      {"/{a}x{b}y", false, "/axbxcy", true, {{"a", "axb"}, {"b", "c"}}},
      {"/{a}x{b}y", false, "/axbxy", true, {{"a", "a"}, {"b", "bx"}}},
      {"/{a}/{b}", false, "/1/2", true, {{"a", "1"}, {"b", "2"}}},
      {"/{a}/{b}", false, "/1/2/3", false, {}},
      {"/{a}/{b}", false, "/1/", false, {}},
      {"/a/{b}.json", false, "/a/x.json.json", true, {{"b", "x.json"}}},
      {"", false, "/", false, {}},
      {"/", false, "/", true, {}},
      {"/", false, "/a", false, {}},
      // A prefix is anchored at the start only, also inside a segment.
      {"/fi", true, "/files/x", true, {}},
      {"/fi", true, "/f", false, {}},
      {"/files/", true, "/files", false, {}},
      {"/files/", true, "/files/", true, {}},
      {"", true, "/anything", true, {}},
      {"/u/{id}", true, "/u/7/x", true, {{"id", "7"}}},
      {"/u/{id}x", true, "/u/7xx/y", true, {{"id", "7x"}}},
      {"/u/{id}x", true, "/u/x/y", false, {}},
      {"/u/{id}/", true, "/u/7", false, {}},
      {"/u/{a}.{b}", true, "/u/1.2.3", true, {{"a", "1.2"}, {"b", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templ + (c.prefix ? " (prefix) " : " ") + c.path);
    // A fresh router per row, since routes left from earlier rows could match first.
    Platform::Router router;
    if (c.prefix)
      router.PathPrefix(c.templ, named("h"));
    else
      router.Handle(c.templ, named("h"));
    ASSERT_TRUE(router.Err().ok()) << router.Err().message();
    Outcome o = serve(router, "GET", c.path);
    // The paths in the table are already clean, so a redirect can't get in the way and a row that
    // doesn't match ends in 404.
    EXPECT_EQ(o.status, c.match ? 200 : 404);
    EXPECT_EQ(o.vars, c.vars);
  }
}

TEST_F(Recording, ChildTemplatesContinueTheParentsTemplate) {
  // With or without a trailing slash on the parent, exactly one slash joins the two: "/api" and
  // "/x" give "/api/x", "/v2/" and "/y" give "/v2/y". The child's slash still counts, so "/apix"
  // is not found.
  auto& noSlash = root.PathPrefix("/api").Subrouter();
  noSlash.Handle("/x", named("x"));
  auto& slash = root.PathPrefix("/v2/").Subrouter();
  slash.Handle("/y", named("y"));
  slash.PathPrefix("/deep/").Subrouter().Handle("/z", named("z"));
  ASSERT_TRUE(root.Err().ok()) << root.Err().message();

  EXPECT_EQ(run("GET", "/api/x").status, 200);
  EXPECT_EQ(run("GET", "/apix").status, 404);
  EXPECT_EQ(run("GET", "/v2/y").status, 200);
  EXPECT_EQ(run("GET", "/v2/deep/z").status, 200);
  EXPECT_EQ(trace, std::vector<std::string>{"z"});
  // The route for "z" sits below "/deep/", and its template can't be reached by leaving that part
  // out.
  EXPECT_EQ(run("GET", "/v2/z").status, 404);
}

TEST_F(Recording, SetUpErrorsAreReportedAndTheRouteNeverMatches) {
  const char* const broken[] = {"x",        "/{",          "/}",     "/{}",     "/a}b",
                                "/{a}/{a}", "/{a:[0-9]+}", "/{a/b}", "/{a{b}}", "/x{"};
  for (const char* templ : broken) {
    SCOPED_TRACE(templ);
    Platform::Router router;
    // This reference is used after another route has been added, so adding routes must not move or
    // invalidate existing ones.
    Platform::Route& route = router.Handle(templ, named("broken"));
    // Matches "/x" from the second place, so its name in the trace shows that the broken route was
    // skipped and that it doesn't disable its neighbors.
    router.Handle("/{a}", named("fallback"));
    EXPECT_FALSE(route.Err().ok());
    EXPECT_FALSE(router.Err().ok());
    // The message has to quote the offending template, so that a mistake can be found among many
    // routes.
    EXPECT_NE(router.Err().message().find(templ), std::string::npos) << router.Err().message();
    // Cleared by hand because run serves the fixture's root, not this local router.
    trace.clear();
    serve(router, "GET", "/x");
    EXPECT_EQ(trace, std::vector<std::string>{"fallback"});
  }

  struct Setup {
    const char* what;
    // A plain function pointer, which only lambdas without captures convert to. That is why the
    // handler is passed in as an argument.
    void (*build)(Platform::Router&, Http::Handler);
  };
  const Setup setups[] = {
      {"empty handler", [](Platform::Router& r, Http::Handler) { r.Handle("/x", nullptr); }},
      {"no handler", [](Platform::Router& r, Http::Handler) { r.PathPrefix("/x"); }},
      {"handler and child",
       [](Platform::Router& r, Http::Handler h) { r.PathPrefix("/x", h).Subrouter(); }},
      {"child and handler",
       [](Platform::Router& r, Http::Handler h) {
         Platform::Route& route = r.PathPrefix("/x");
         route.Subrouter();
         route.Handler(h);
       }},
      {"relative child template",
       [](Platform::Router& r, Http::Handler h) { r.PathPrefix("/x").Subrouter().Handle("y", h); }},
      {"empty middleware", [](Platform::Router& r, Http::Handler) { r.Use(nullptr); }},
  };
  for (const auto& s : setups) {
    SCOPED_TRACE(s.what);
    Platform::Router router;
    s.build(router, named("h"));
    EXPECT_FALSE(router.Err().ok());
    // "/xy" begins with the prefix "/x" and is also what "/x" and the relative "y" would form if
    // simply joined. A faulty route that was still active in either way would answer here.
    EXPECT_EQ(serve(router, "GET", "/xy").status, 404);
  }
}

TEST_F(Recording, MethodLists) {
  // The listed names are accepted in any case and stand for the uppercase methods, but the
  // request's method is compared exactly, so "post" gets a 405.
  root.Handle("/lower", named("lower")).Methods({"post", "Put"});
  // An empty list allows no method at all, unlike leaving out the Methods call, which allows any,
  // even the empty string.
  root.Handle("/none", named("none")).Methods({});
  root.Handle("/any", named("any"));
  EXPECT_EQ(run("POST", "/lower").status, 200);
  EXPECT_EQ(run("PUT", "/lower").status, 200);
  EXPECT_EQ(run("post", "/lower").status, 405);
  EXPECT_EQ(run("GET", "/none").status, 405);
  for (const char* method : {"GET", "HEAD", "OPTIONS", "FOO", ""})
    EXPECT_EQ(run(method, "/any").status, 200) << method;
}

TEST_F(Recording, MiddlewareThatDropsTheHandlerGetsAServerError) {
  // Returns an empty handler instead of wrapping the one it was given. The router must answer 500
  // itself, as there is nothing left to call.
  root.Use([](Http::Handler) { return Http::Handler{}; });
  root.Handle("/x", named("x"));
  Outcome o = run("GET", "/x");
  EXPECT_EQ(o.status, 500);
  EXPECT_TRUE(trace.empty());
}

TEST(RouterConcurrency, RequestsDoNotShareMatchState) {
  Platform::Router root;
  // All routes are registered before the threads start; from then on the router is only served
  // from.
  auto& sub = root.PathPrefix("/t/").Subrouter();
  sub.Handle("/{a}/x", [](Http::ResponseWriter& w, Http::Request& r) { w.Write(r.Vars["a"]); })
      .Methods({"GET"});
  sub.Handle("/{a}/{b}", [](Http::ResponseWriter& w, Http::Request& r) {
    w.Write(r.Vars["a"] + "+" + r.Vars["b"]);
  });
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Values never repeat across threads: thread 2 uses 200000 to 201999. A variable leaking
        // from another request would thus show up as a wrong body.
        std::string a = std::to_string(t * 100000 + i);
        bool get = i % 2 == 0;
        // GET ends at the first route and returns "200000". POST fits that route's path but not
        // its method and goes on to the second one, where b is "x", giving "200001+x".
        Outcome o = serve(root, get ? "GET" : "POST", "/t/" + a + "/x");
        // Each thread writes only its own element of a vector that is never resized, so no lock is
        // needed.
        if (o.body != (get ? a : a + "+x")) ++failures[t];
      }
    });
  }
  // Joining first makes the counters complete before they are read, and keeps the router and the
  // vector alive while threads use them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
