// Writing: value forms, escaping, the pretty layout and encoding failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Platform/Json/Json.hpp"
#include "Platform/Json/Records.hpp"

namespace {

using namespace JsonTest;
namespace Json = Platform::Json;
using Platform::Time;

TEST(JsonWrite, EmptyRecordShowsEveryFieldAtItsEmptyValue) {
  // No key is left out; the nil UUID is written as such; the optional
  // reference is null while the associated record is written whole.
  const std::string nil = "\"00000000-0000-0000-0000-000000000000\"";
  // The JSON key is the last argument of each Column: file_path is absent because that argument is
  // "-", while Data appears although its other name is empty.
  const std::string picture =
      "{\"id\":" + nil + ",\"owner_id\":" + nil + ",\"mimetype\":\"\",\"data\":\"\"}";
  // Keys stand in the order of Person::Fields(), so reordering that tuple changes this text.
  // Pictures and Extra differ by type: an optional that was never filled gives null, a plain
  // vector gives []. AcceptedAt writes its Time even though Valid is false.
  EXPECT_EQ(Json::Marshal(Person{}),
            "{\"id\":" + nil +
                ",\"username\":\"\",\"kind\":\"\",\"status\":\"\",\"name\":\"\",\"NAME\":\"\","
                "\"picture_id\":null,\"picture\":" +
                picture +
                ",\"pictures\":null,\"extra\":[],\"created_at\":\"0001-01-01T00:00:00Z\","
                "\"accepted_at\":{\"Time\":\"0001-01-01T00:00:00Z\",\"Valid\":false},"
                "\"active\":false,\"level\":\"\"}");
}

TEST(JsonWrite, FilledRecordWritesEachValueForm) {
  Person p;
  p.ID = MakeId("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  p.Username = "ann";
  p.Secret = "never shown";
  p.PictureID = MakeId("00000000-0000-0000-0000-000000000001");
  p.Picture.Mimetype = "image/png";
  p.Picture.FilePath = "never shown";
  p.Pictures.emplace();  // filled, no elements
  p.Extra.resize(1);
  p.Extra[0].Data = "x";
  p.CreatedAt = Time(1136214245, 120000000, 0);                       // 2006-01-02T15:04:05.12Z
  // The offset is -27000 seconds, so 15:04:05 UTC is written as 07:34:05 with -07:30. Five
  // nanoseconds need all nine digits, .000000005, whereas CreatedAt drops its trailing zeros.
  p.AcceptedAt = {Time(1136214245, 5, -(7 * 3600 + 30 * 60)), true};  // a zone west of UTC
  p.Active = true;
  ASSERT_TRUE(p.Level.Scan("high").ok());

  auto out = Json::Marshal(p);
  ASSERT_TRUE(out);
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(*out,
            "{\"id\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\",\"username\":\"ann\",\"kind\":\"\","
            "\"status\":\"\",\"name\":\"\",\"NAME\":\"\","
            "\"picture_id\":\"00000000-0000-0000-0000-000000000001\","
            "\"picture\":{\"id\":\"" +
                nil + "\",\"owner_id\":\"" + nil +
                "\",\"mimetype\":\"image/png\",\"data\":\"\"},"
                "\"pictures\":[],\"extra\":[{\"id\":\"" +
                nil + "\",\"owner_id\":\"" + nil +
                "\",\"mimetype\":\"\",\"data\":\"x\"}],"
                "\"created_at\":\"2006-01-02T15:04:05.12Z\","
                "\"accepted_at\":{\"Time\":\"2006-01-02T07:34:05.000000005-07:30\","
                "\"Valid\":true},\"active\":true,\"level\":\"high\"}");
  // Holds on its own even if the expected text above is edited: neither Secret nor the picture's
  // FilePath, both with the key "-", may reach the output.
  EXPECT_EQ(out->find("never shown"), std::string::npos);
}

// At the top level, too, an optional list is null when never filled and [] when filled with
// nothing. The pretty form of an empty list stays on one line.
TEST(JsonWrite, TopLevelLists) {
  EXPECT_EQ(Json::Marshal(std::vector<Picture>{}), "[]");
  EXPECT_EQ(Json::MarshalIndent(std::vector<Picture>{}), "[]");
  EXPECT_EQ(Json::Marshal(std::optional<std::vector<Picture>>{}), "null");
  EXPECT_EQ(Json::Marshal(std::optional<std::vector<Picture>>{std::vector<Picture>{}}), "[]");
  EXPECT_EQ(Json::Marshal(Hidden{}), "{}");
}

struct EscapeCase {
  std::string in;
  std::string out;  // without the quotes
};

TEST(JsonWrite, Escaping) {
  const std::vector<EscapeCase> cases = {
      {"plain text", "plain text"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"/", "/"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x08\x0c\x1f", "\\u0001\\u0008\\u000c\\u001f"},
      {"\x7f", "\x7f"},
      {"<a href=\"x\">&amp;</a>", "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},  // the neighbours stay
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},          // U+FFFD itself is valid
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      // One \ufffd per byte that is not part of well-formed UTF-8.
      {"a\xffz", "a\\ufffdz"},
      {"\x80\xbf", "\\ufffd\\ufffd"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},                                   // overlong "/"
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},                        // overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},                        // encoded surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},             // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},  // no 5-byte forms
      {"\xe2\x82", "\\ufffd\\ufffd"},                                   // cut short at the end
      {"\xe2\x82z", "\\ufffd\\ufffdz"},                                 // cut short before ASCII
      {"\xf0\x9f\x98\xc3\xa9", "\\ufffd\\ufffd\\ufffd\xc3\xa9"},
  };
  for (const auto& c : cases) {
    std::string out;
    Json::AppendString(out, c.in);
    EXPECT_EQ(out, "\"" + c.out + "\"") << "input of " << c.in.size() << " bytes";
  }
}

TEST(JsonWrite, EscapesFoundAtEveryOffsetOfLongText) {
  // Long runs are scanned sixteen or eight bytes at a time: place each
  // special byte, and the plain bytes next to the special ranges, at every
  // position around those boundaries.
  const std::vector<EscapeCase> specials = {
      {"<", "\\u003c"}, {"\"", "\\\""},   {"\\", "\\\\"},      {"\x1f", "\\u001f"},
      {"&", "\\u0026"}, {">", "\\u003e"}, {"\xff", "\\ufffd"}, {"\xc3\xa9", "\xc3\xa9"},
      {" ", " "},       {"\x7f", "\x7f"},
  };
  for (const auto& s : specials) {
    // With 39 plain bytes around it, a one-byte special makes a text of 40: two blocks of sixteen
    // and one of eight. At pos 15 it ends the first block, at pos 16 it starts the second, and the
    // two-byte c3 a9 at pos 15 lies across the boundary.
    for (std::size_t pos = 0; pos < 40; ++pos) {
      const std::string before(pos, 'a');
      const std::string after(39 - pos, 'b');
      std::string out;
      Json::AppendString(out, before + s.in + after);
      EXPECT_EQ(out, "\"" + before + s.out + after + "\"") << "at " << pos;
    }
  }
}

TEST(JsonWrite, PrettyLayoutByteForByte) {
  Album a;
  a.Title = "trip";
  a.Cover.Mimetype = "image/jpeg";
  a.Pictures.emplace(2);
  a.Pictures->at(1).Data = "{[,:]}";  // structure characters inside a string
  // Drafts never filled: null. Hidden: an object with nothing to show.
  const std::string nil = "\"00000000-0000-0000-0000-000000000000\"";
  // Builds one picture with its braces at indent and its keys two spaces deeper. No comma or
  // newline follows the closing brace, so the caller adds what the place needs.
  auto picture = [&](const std::string& indent, const std::string& mimetype,
                     const std::string& data) {
    return indent + "{\n" + indent + "  \"id\": " + nil + ",\n" + indent +
           "  \"owner_id\": " + nil + ",\n" + indent + "  \"mimetype\": \"" + mimetype + "\",\n" +
           indent + "  \"data\": \"" + data + "\"\n" + indent + "}";
  };
  // The cover starts on the line of its key, so substr(2) cuts the two spaces before its opening
  // brace. List elements have lines of their own and are used whole.
  const std::string expected = "{\n  \"id\": " + nil +
                               ",\n"
                               "  \"title\": \"trip\",\n"
                               "  \"cover\": " +
                               picture("  ", "image/jpeg", "").substr(2) +
                               ",\n"
                               "  \"pictures\": [\n" +
                               picture("    ", "", "") + ",\n" + picture("    ", "", "{[,:]}") +
                               "\n"
                               "  ],\n"
                               "  \"drafts\": null,\n"
                               "  \"hidden\": {}\n"
                               "}";
  auto pretty = Json::MarshalIndent(a);
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, expected);
  EXPECT_EQ(Json::Indent(*Json::Marshal(a)), expected);

  // clear() empties the vector but leaves the optional filled, so the field becomes [] and not
  // null.
  a.Pictures->clear();  // a list filled from an empty result
  pretty = Json::MarshalIndent(a);
  ASSERT_TRUE(pretty);
  EXPECT_NE(pretty->find("\n  \"pictures\": [],\n"), std::string::npos);
  EXPECT_NE(pretty->back(), '\n');
}

TEST(JsonWrite, IndentOfTextFromElsewhere) {
  // Blanks outside strings are dropped, so an empty container closes up to [] or {}. An escaped
  // quote does not end a string, but a quote after an escaped backslash does. With }}] nothing is
  // open: each closing character still starts a new line, but the depth stays at zero and no
  // indentation is written.
  const std::vector<EscapeCase> cases = {
      {"", ""},
      {"{}", "{}"},
      {" [ ] ", "[]"},
      {"{\"a\":[1,{\"b\":null}],\"c\":{ }}",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {}\n}"},
      {"[\"a\\\"]\\\\\",\"]\"]", "[\n  \"a\\\"]\\\\\",\n  \"]\"\n]"},
      // Not JSON: laid out without failing, never past the text.
      {"}}]", "\n}\n}\n]"},
      {"\"unterminated", "\"unterminated"},
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(Json::Indent(c.in), c.out) << c.in;
}

TEST(JsonWrite, TimestampOutsideYearsZeroTo9999FailsTheEncoding) {
  struct Case {
    Time time;
    bool ok;
  };
  constexpr std::int64_t kDay = 86400;
  const std::int64_t year0 = Platform::DaysFromCivil(0, 1, 1) * kDay;
  const std::int64_t year10000 = Platform::DaysFromCivil(10000, 1, 1) * kDay;
  // The year is judged in the time's own zone: one second before year 10000 with an offset of 3600
  // reads 10000-01-01T00:59:59 and is refused. For the largest and smallest int64, adding the
  // offset would leave the type's range; these must fail too and not wrap round to an accepted
  // year.
  const std::vector<Case> cases = {
      {Time(year0, 0, 0), true},
      {Time(year0 - 1, 0, 0), false},  // year -1
      {Time(year10000 - 1, 999999999, 0), true},
      {Time(year10000, 0, 0), false},         // year 10000
      {Time(year10000 - 1, 0, 3600), false},  // year 10000 in its own zone
      {Time(std::numeric_limits<std::int64_t>::max(), 0, 3600), false},
      {Time(std::numeric_limits<std::int64_t>::min(), 0, -3600), false},
  };
  for (const auto& c : cases) {
    Person p;
    p.CreatedAt = c.time;
    EXPECT_EQ(Json::Marshal(p).has_value(), c.ok) << c.time.UnixSeconds();
    // Also deep inside a list, and pretty-printed.
    std::vector<Person> people(3);
    // Valid stays false here, yet the time still decides the outcome, because a NullTime writes
    // its Time either way.
    people[2].AcceptedAt.Time = c.time;
    EXPECT_EQ(Json::MarshalIndent(people).has_value(), c.ok);
  }
}

}  // namespace
