// Fuzzes target parsing, path cleaning, query parsing and dispatch, and
// checks the template matcher against a plain backtracking matcher.
//
// Input: one byte of flags (bit 0: prefix template, bits 1-3: method), then
// a route template and a request target separated by the first "\n"; with
// no "\n" the whole rest is the target.
#include "Platform/Router/Router.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Http/Request.hpp"
#include "Platform/Router/Template.hpp"
#include "Platform/Url.hpp"

namespace Http = Platform::Http;
namespace Url = Platform::Url;

namespace {

// Aborts rather than using assert, so the checks still run in builds that define NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

Http::Handler echoVars() {
  return [](Http::ResponseWriter& w, Http::Request& r) {
    for (const auto& [name, value] : r.Vars) {
      check(!value.empty() && value.find('/') == std::string::npos);
      w.Write(name);
    }
  };
}

// Built on the first call and never deleted, so all inputs share one const router and nothing is
// torn down at exit.
const Platform::Router& tree() {
  static const Platform::Router* router = [] {
    auto* root = new Platform::Router;
    auto& api = root->PathPrefix("/api/v1/").Subrouter();
    api.Use([](Http::Handler next) { return next; });
    api.Handle("/signup", echoVars()).Methods({"POST"});
    auto& auth = api.PathPrefix("/auth/").Subrouter();
    auth.Handle("/friend_request/qr_code", echoVars()).Methods({"POST"});
    // "qr_code" also fits {requestID}, so that path matches both this route and the literal one
    // above, while DELETE is allowed only here.
    auth.Handle("/friend_request/{requestID}", echoVars()).Methods({"POST", "DELETE"});
    auth.Handle("/conversations/{detailID}/image", echoVars()).Methods({"POST"});
    auth.Handle("/f/{name}.{ext}", echoVars()).Methods({"GET"});
    // Neighbouring variables leave the split to the matcher: by the reference rule "abcxd" gives
    // a="ab", b="c", c="d", since b must keep at least one byte before the "x".
    auth.Handle("/g/{a}{b}x{c}", echoVars());
    root->PathPrefix("/u/{id}-", echoVars());
    root->PathPrefix("/files/", echoVars());
    check(root->Err().ok());
    return root;
  }();
  return *router;
}

// The reference: tokens tried left to right, each variable as long as
// possible first, like a backtracking regular-expression engine.
struct Token {
  std::string literal;
  bool var = false;
};

// Splits a template into literal runs and variables: "/f/{name}.{ext}" becomes "/f/", variable,
// ".", variable. Names are dropped because captures are compared by order. Every "{" must be
// closed: otherwise find returns npos, ++i wraps to 0 and the loop starts over, so differential
// calls this only after the template has compiled without error.
std::vector<Token> tokenize(std::string_view templ) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '{') {
      out.push_back({{}, true});
      i = templ.find('}', i);
    } else {
      if (out.empty() || out.back().var) out.push_back({{}, false});
      out.back().literal.push_back(templ[i]);
    }
  }
  return out;
}

struct Reference {
  const std::vector<Token>& tokens;
  std::string_view path;
  bool prefix;
  std::vector<std::string_view> captures;
  // Only failures are stored, because the first success ends the search. Whether a token fails at
  // a position doesn't depend on how the search got there, so each pair is explored at most once.
  std::vector<std::vector<char>> failed;  // (token, position) known to fail

  bool at(std::size_t t, std::size_t p) {
    if (t == tokens.size()) return prefix || p == path.size();
    if (failed[t][p]) return false;
    const Token& tok = tokens[t];
    if (!tok.var) {
      // Near the end of the path substr returns fewer bytes, so a literal that doesn't fit
      // compares unequal instead of reading past it.
      if (path.substr(p, tok.literal.size()) == tok.literal && at(t + 1, p + tok.literal.size()))
        return true;
    } else {
      // A variable stops at "/" and takes at least one byte: if path[p] is "/" or p is the end,
      // the loop below doesn't run.
      std::size_t end = p;
      while (end < path.size() && path[end] != '/') ++end;
      // Longest first: "{name}.{ext}" on "a.b.c" tries name up to 5 and 4, where no "." follows,
      // then succeeds at 3 with name="a.b" and ext="c".
      for (std::size_t q = end; q > p; --q) {
        if (at(t + 1, q)) {
          captures.push_back(path.substr(p, q - p));
          return true;
        }
      }
    }
    failed[t][p] = 1;
    return false;
  }
};

void differential(std::string_view templ, std::string_view path, bool prefix) {
  // Keeps the reference's table to at most 48 tokens by 257 positions.
  if (templ.size() > 48 || path.size() > 256) return;
  Platform::RouteTemplate compiled(templ, prefix);
  if (!compiled.Err().ok()) return;
  std::vector<std::string_view> got;
  std::vector<std::size_t> scratch;
  bool matched = compiled.Match(path, got, scratch);

  auto tokens = tokenize(templ);
  Reference ref{tokens, path, prefix, {}, {}};
  // One more column than the path has bytes, since a token can also be tried at the very end.
  ref.failed.assign(tokens.size(), std::vector<char>(path.size() + 1, 0));
  bool want = ref.at(0, 0);
  check(matched == want);
  if (!want) return;
  // The reference records captures innermost first.
  std::vector<std::string_view> expected(ref.captures.rbegin(), ref.captures.rend());
  check(got == expected);
}

void targetInvariants(std::string_view target) {
  auto t = Url::ParseTarget(target);
  if (!t) return;
  check(Url::PathUnescape(t->RawPath) == t->Path);
  std::string clean = Url::CleanPath(t->Path);
  check(Url::IsCleanPath(clean));
  check(Url::CleanPath(clean) == clean);
  check(Url::IsCleanPath(t->Path) == (clean == t->Path));
  // rfind from position 0 tests only the start. A Location beginning with "//" would name a host
  // instead of a path.
  check(clean.rfind("//", 0) != 0);
  check(Url::PathUnescape(Url::EscapePath(t->Path)) == t->Path);
  auto values = Url::Values::Parse(t->RawQuery);
  (void)values.Get("a");
}

void dispatch(std::string_view method, std::string_view target) {
  auto t = Url::ParseTarget(target);
  if (!t) return;
  Http::Request r;
  r.Method = std::string(method);
  r.Target = std::string(target);
  r.Path = t->Path;
  r.RawQuery = t->RawQuery;
  Http::ResponseWriter w;
  tree().Serve(w, r);
  int status = w.Status();
  check(status == 200 || status == 301 || status == 404 || status == 405);
  if (status != 301) return;
  std::string_view location = w.SentHeader().Get("Location");
  for (char c : location) {
    auto u = static_cast<unsigned char>(c);
    // Allows 0x21 to 0x7E, which rules out spaces, line breaks and raw non-ASCII bytes in the
    // header.
    check(u > 0x20 && u < 0x7F);
  }
  auto next = Url::ParseTarget(location);
  check(next.has_value());
  check(next->Path == Url::CleanPath(t->Path));
  // A query with other bytes can't come back unchanged, because the check above bars them from the
  // Location, so only a plain one is compared.
  bool plainQuery = true;
  for (char c : t->RawQuery) {
    auto u = static_cast<unsigned char>(c);
    plainQuery &= u > 0x20 && u < 0x7F;
  }
  if (plainQuery) check(next->RawQuery == t->RawQuery);
  // Following the redirect must land on a clean path, or it could lead to yet another redirect.
  check(Url::IsCleanPath(next->Path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Eight entries, one for each value of the three method bits, so the masked index is always in
  // range.
  static const char* const kMethods[] = {"GET",  "POST",    "DELETE", "PUT",
                                         "HEAD", "OPTIONS", "post",   ""};
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)Url::Values::Parse(rest);
  (void)Url::PathUnescape(rest);
  (void)Url::QueryUnescape(rest);
  check(Url::IsCleanPath(rest) == (Url::CleanPath(rest) == rest));

  std::string_view target = rest;
  std::size_t nl = rest.find('\n');
  if (nl != std::string_view::npos) {
    target = rest.substr(nl + 1);
    differential(rest.substr(0, nl), target, (flags & 1) != 0);
  }
  targetInvariants(target);
  // With flags 0x03, bit 0 asks for a prefix template and (3 >> 1) & 7 = 1 selects POST.
  dispatch(kMethods[(flags >> 1) & 7], target);
  return 0;
}
