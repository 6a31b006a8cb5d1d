/*
 * Checks URL handling from single escapes up to whole origins, mostly with tables of input and
 * expected result. Refusals are expected as empty optionals, which keeps them apart from results
 * that are merely empty. Some tests add properties to the table, such as escaping being reversible
 * and cleaning a path twice changing nothing, so they also catch functions that disagree with each
 * other.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Url.hpp"

namespace Url = Platform::Url;

namespace {

TEST(Unescape, PathAndQueryRules) {
  // The two decoders differ only in "+". The NUL cases give their length explicitly, since a plain
  // C string would end at the NUL and lose the "x".
  struct Case {
    std::string in;
    std::optional<std::string> path, query;
  };
  const Case cases[] = {
      {"abc", "abc", "abc"},
      {"a%41%2f%2F", "aA//", "aA//"},  // either case of hex digit
      {"a+b", "a+b", "a b"},           // "+" is a space only in queries
      {"a%20b%2B", "a b+", "a b+"},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
      {"%", std::nullopt, std::nullopt},
      {"ab%4", std::nullopt, std::nullopt},
      {"%zz", std::nullopt, std::nullopt},
      {"%4g", std::nullopt, std::nullopt},
      {"%%41", std::nullopt, std::nullopt},
      {"", "", ""},
  };
  // Comparing optionals keeps "" (decoded to nothing) distinct from nullopt (a broken escape).
  for (const auto& c : cases) {
    EXPECT_EQ(Url::PathUnescape(c.in), c.path) << c.in;
    EXPECT_EQ(Url::QueryUnescape(c.in), c.query) << c.in;
  }
}

TEST(EscapePath, EscapesWhatAPathCannotHoldAndRoundTrips) {
  // Escaping works byte by byte, so the two UTF-8 bytes of one letter become two escapes, while
  // "/" stays a separator.
  EXPECT_EQ(Url::EscapePath("/a b/%/?/#/\xC3\xA9/\x01"), "/a%20b/%25/%3F/%23/%C3%A9/%01");
  const std::string kept = "/AZaz09-._~$&+,:;=@/";
  EXPECT_EQ(Url::EscapePath(kept), kept);
  // Covers every byte value, NUL and "%" included. It must use PathUnescape: "+" is left
  // unescaped, and the query rules would turn it into a space.
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(Url::PathUnescape(Url::EscapePath(all)), all);
}

TEST(ParseTarget, Forms) {
  // Path is decoded while RawPath and RawQuery stay as written. For "/a%2Fb%20c" the Path is "/a/b
  // c", where the escaped slash looks like a separator, so only RawPath can still tell them apart.
  // Origin holds the scheme and authority exactly as sent, without lowercasing, and is empty for
  // targets that start with "/". An absolute target without a path leaves Path empty instead of
  // "/".
  struct Case {
    std::string target;
    bool ok;
    std::string path, rawPath, rawQuery, origin;
  };
  const Case cases[] = {
      {"/p?q=1", true, "/p", "/p", "q=1", ""},
      {"/", true, "/", "/", "", ""},
      {"/a%2Fb%20c", true, "/a/b c", "/a%2Fb%20c", "", ""},
      {"/a?b?c", true, "/a", "/a", "b?c", ""},    // the first "?" splits
      {"/a?%zz", true, "/a", "/a", "%zz", ""},    // the query is not decoded here
      {"/a#b", true, "/a#b", "/a#b", "", ""},     // no fragments in a request
      {"//x/y", true, "//x/y", "//x/y", "", ""},  // origin-form, not an authority
      {"/p?", true, "/p", "/p", "", ""},
      {"http://host/p?q", true, "/p", "/p", "q", "http://host"},
      {"HTTP://user@host:8080/a%41", true, "/aA", "/a%41", "", "HTTP://user@host:8080"},
      {"http://[::1]/x", true, "/x", "/x", "", "http://[::1]"},
      {"http://host", true, "", "", "", "http://host"},
      {"http://host?x=1", true, "", "", "x=1", "http://host"},
      {"*", true, "*", "*", "", ""},
      {"/a%zz", false, "", "", "", ""},
      {"/a%2", false, "", "", "", ""},
      {"http://host/%", false, "", "", "", ""},
      {"", false, "", "", "", ""},
      {"abc", false, "", "", "", ""},
      {"*?x", false, "", "", "", ""},
      {"http:/p", false, "", "", "", ""},
      {"mailto:x", false, "", "", "", ""},
      {"1http://host/", false, "", "", "", ""},
      {"http://ho st/", false, "", "", "", ""},
      {"http://ho%zzst/", false, "", "", "", ""},
      {"/a\x01", false, "", "", "", ""},
      {"/a?\n", false, "", "", "", ""},
      {"/a\x7F", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto t = Url::ParseTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    // A refused target has no fields to compare.
    if (!t) continue;
    EXPECT_EQ(t->Path, c.path) << c.target;
    EXPECT_EQ(t->RawPath, c.rawPath) << c.target;
    EXPECT_EQ(t->RawQuery, c.rawQuery) << c.target;
    EXPECT_EQ(t->Origin, c.origin) << c.target;
  }
}

TEST(CleanPath, Table) {
  // ".." removes the segment before it and stops at the root: "/a/b/c/../../d" drops c, then b,
  // and gives "/a/d". A closing slash survives only if the input had one, so "/a/." becomes "/a"
  // but "/a/./" becomes "/a/".
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {".", "/"},
      {"..", "/"},
      {"//", "/"},
      {"//a", "/a"},
      {"/a//b", "/a/b"},
      {"/a///b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/./", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/../b", "/b"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/../", "/a/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/../a", "/a"},
      {"/../../a/../..", "/"},
      {"/a/b/", "/a/b/"},
      {"/.../..a/a..", "/.../..a/a.."},  // only whole "." and ".." segments count
      {"/api/v1/./signup", "/api/v1/signup"},
      {"/api/v1//signup", "/api/v1/signup"},
      {"*", "/*"},
  };
  for (const auto& [in, want] : cases) {
    std::string got = Url::CleanPath(in);
    EXPECT_EQ(got, want) << in;
    // IsCleanPath must agree with CleanPath: a path counts as clean exactly when cleaning leaves
    // it unchanged. Changing the rules of one without the other fails here.
    EXPECT_EQ(Url::IsCleanPath(in), in == want) << in;
    EXPECT_TRUE(Url::IsCleanPath(got)) << in;
    EXPECT_EQ(Url::CleanPath(got), got) << in;
  }
}

TEST(Values, QueryRules) {
  // Pairs are split before they are decoded, which is why "a%3Bb=1" yields the name "a;b" while a
  // bare ";" loses its pair. Only the first "=" separates name from value, and empty pairs between
  // "&" are skipped.
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;  // every name present
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}},
      {"a=1;b=2&c=3", {{"c", {"3"}}}},  // a pair with ";" is dropped, the others stay
      {"c=3&x=;", {{"c", {"3"}}}},
      {"a%3Bb=1", {{"a;b", {"1"}}}},  // an escaped ";" is just a character
      {"a=%zz&b=2", {{"b", {"2"}}}},  // a bad escape drops its pair only
      {"%zz=1&b=2", {{"b", {"2"}}}},
      {"q=a+b%20c%2B", {{"q", {"a b c+"}}}},
      {"a+b=1", {{"a b", {"1"}}}},
      {"a=1&a=2&b=&a=3", {{"a", {"1", "2", "3"}}, {"b", {""}}}},
      {"flag", {{"flag", {""}}}},
      {"a=", {{"a", {""}}}},
      {"&&a=1&", {{"a", {"1"}}}},
      {"=x", {{"", {"x"}}}},
      {"a=b=c", {{"a", {"b=c"}}}},
      {"page=-2&page=x", {{"page", {"-2", "x"}}}},
  };
  for (const auto& c : cases) {
    auto v = Url::Values::Parse(c.query);
    for (const auto& [name, values] : c.want) {
      // Has and All are asserted first because the next line dereferences the pointer from All.
      ASSERT_TRUE(v.Has(name)) << c.query << " " << name;
      ASSERT_NE(v.All(name), nullptr);
      EXPECT_EQ(*v.All(name), values) << c.query << " " << name;
      // Get returns the first of repeated values, so "a=1&a=2&b=&a=3" gives "1" for a.
      EXPECT_EQ(v.Get(name), values.front()) << c.query;
    }
    // Nothing beyond the expected names: probe the names the inputs could
    // have produced by mistake.
    for (const char* stray : {"a", "b", "c", "x", "q", "", "a;b", "%zz", "a b", "flag", "page"}) {
      bool expected = false;
      // The comparison binds tighter than "|=", so this collects whether any expected name equals
      // the probe.
      for (const auto& [name, values] : c.want) expected |= name == stray;
      EXPECT_EQ(v.Has(stray), expected) << c.query << " " << stray;
      if (!expected) {
        // Get returns "" both for an absent name and for one with an empty value such as "flag".
        // Has, or a null result from All, tells them apart.
        EXPECT_EQ(v.Get(stray), "");
        EXPECT_EQ(v.All(stray), nullptr);
      }
    }
  }
}

}  // namespace

TEST(Origin, AsBrowsersWriteIt) {
  // The host is lowercased and a port is dropped only when it is the default of its own scheme, so
  // 443 stays on http and 80 stays on https. Ports compare by number, as "0443" shows, yet
  // "000080" is refused. The bracketed case with a NUL passes its length of 7, so the bytes after
  // the NUL reach the check too.
  struct Case {
    std::string scheme, authority;
    std::optional<std::string> origin;
  } cases[] = {
      {"http", "127.0.0.1", "http://127.0.0.1"},
      {"http", "127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http", "Chat.Example.ORG:80", "http://chat.example.org"},
      {"http", "chat.example.org:443", "http://chat.example.org:443"},
      {"https", "chat.example.org:443", "https://chat.example.org"},
      {"https", "chat.example.org:0443", "https://chat.example.org"},
      {"https", "chat.example.org:80", "https://chat.example.org:80"},
      {"http", "[::1]", "http://[::1]"},
      {"http", "[::1]:8080", "http://[::1]:8080"},
      {"http", "[FD00::AB]:80", "http://[fd00::ab]"},
      {"http", "", std::nullopt},
      {"http", ":8080", std::nullopt},
      {"http", "host:", std::nullopt},
      {"http", "host:0", std::nullopt},
      {"http", "host:65536", std::nullopt},
      {"http", "host:+80", std::nullopt},
      {"http", "host:80x", std::nullopt},
      {"http", "host:000080", std::nullopt},
      {"http", "user@host", std::nullopt},
      {"http", "host/path", std::nullopt},
      {"http", "a:b:80", std::nullopt},
      {"http", "[::1", std::nullopt},
      {"http", "[not-v6]:80", std::nullopt},
      {"http", "[fe80::1%eth0]", std::nullopt},
      {"http", std::string("[::\0/x]", 7), std::nullopt},
      {"http", "host name", std::nullopt},
      {"ftp", "host", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + " " + c.authority);
    EXPECT_EQ(Platform::Url::OriginOf(c.scheme, c.authority), c.origin);
  }
}

TEST(Origin, ParsesWrittenOriginsIntoThatForm) {
  // The whole text must be an origin, so even a lone trailing slash is refused. Accepted texts
  // come out in the same normal form as OriginOf gives, which lets the two results be compared as
  // plain strings.
  struct Case {
    std::string text;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://chat.example.org", "https://chat.example.org"},
      {"HTTPS://Chat.Example.org:443", "https://chat.example.org"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://chat.example.org/", std::nullopt},
      {"https://chat.example.org/app", std::nullopt},
      {"https://chat.example.org?x", std::nullopt},
      {"https://user@chat.example.org", std::nullopt},
      {"chat.example.org", std::nullopt},
      {"//chat.example.org", std::nullopt},
      {"ws://chat.example.org", std::nullopt},
      {"null", std::nullopt},
      {"*", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Platform::Url::ParseOrigin(c.text), c.origin);
  }
}
