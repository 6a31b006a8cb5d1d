// Reading: value forms, key matching, nulls, wrong types, the two decoding
// modes, string decoding and nesting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Json/Json.hpp"
#include "Platform/Json/Records.hpp"

namespace {

using namespace JsonTest;
namespace Json = Platform::Json;
using Platform::Time;
using Platform::Uuid;

// The three UTF-8 bytes of U+FFFD, kept as a std::string so that expected texts can be built by
// joining, as in kReplacement + "A".
const std::string kReplacement = "\xef\xbf\xbd";

// One body gives a value to each kind of field a Person has here: identifiers in three spellings,
// text, a nested record, lists, timestamps, a bool and a scanned text value. The second half
// writes the record out and reads it again, so a form that decodes but cannot be written back
// fails here too.
TEST(JsonRead, EachValueForm) {
  Person p;
  ASSERT_TRUE(Json::DecodeWhole(R"({
    "id": "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
    "username": "ann",
    "picture_id": "{00000000-0000-0000-0000-000000000001}",
    "picture": {"mimetype": "image/png", "owner_id": "urn:uuid:00000000000000000000000000000002"},
    "pictures": [{"data": "a"}, {"data": "b"}],
    "extra": [{}],
    "created_at": "2006-01-02T15:04:05.12+07:00",
    "accepted_at": {"Time": "2006-01-02T15:04:05Z", "Valid": true},
    "active": true,
    "level": "low"
  })",
                                p));
  EXPECT_EQ(p.ID, MakeId("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
  EXPECT_EQ(p.Username, "ann");
  EXPECT_EQ(p.PictureID, MakeId("00000000-0000-0000-0000-000000000001"));
  EXPECT_EQ(p.Picture.Mimetype, "image/png");
  EXPECT_EQ(p.Picture.OwnerID, MakeId("00000000-0000-0000-0000-000000000002"));
  ASSERT_TRUE(p.Pictures);
  ASSERT_EQ(p.Pictures->size(), 2u);
  EXPECT_EQ((*p.Pictures)[1].Data, "b");
  EXPECT_EQ(p.Extra.size(), 1u);
  // The text gives local time at +07:00, so the instant is seven hours before 15:04:05 UTC, which
  // is 1136214245. The fraction .12 is 120000000 nanoseconds.
  EXPECT_EQ(p.CreatedAt, Time(1136214245 - 7 * 3600, 120000000));
  // The offset is kept beside the instant; without it the reply could not repeat "+07:00" further
  // down.
  EXPECT_EQ(p.CreatedAt.Offset(), 7 * 3600);
  EXPECT_TRUE(p.AcceptedAt.Valid);
  EXPECT_EQ(p.AcceptedAt.Time, Time(1136214245, 0));
  EXPECT_TRUE(p.Active);
  EXPECT_EQ(p.Level.Value(), "low");

  // What was read is written back the same way, identifiers in lower case.
  auto out = Json::Marshal(p);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("\"id\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\""), std::string::npos);
  // The fraction comes back as .12, not padded to nine digits, and the time is not converted to
  // UTC.
  EXPECT_NE(out->find("\"created_at\":\"2006-01-02T15:04:05.12+07:00\""), std::string::npos);
  Person again;
  ASSERT_TRUE(Json::DecodeWhole(*out, again));
  // Comparing the two written texts covers all written fields at once: a value lost or altered by
  // the second reading would change the text.
  EXPECT_EQ(Json::Marshal(again), out);
}

// The accepted spellings are hyphenated or plain hex digits, in either case, bare, in braces or
// behind "urn:uuid:". The refused ones each miss by little: a digit short, a digit too many, a
// wrong separator, a letter that is not hex, the wrong brackets, a misspelt prefix.
TEST(JsonRead, UuidForms) {
  struct Case {
    // Pasted between the quotes of the body as it stands, so a backslash here starts a JSON
    // escape.
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", true},
      {"{6ba7b8109dad11d180b400c04fd430c8}", true},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"urn:uuid:6ba7b8109dad11d180b400c04fd430c8", true},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c\\u0038", true},  // an escape is just a character
      {"", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", false},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", false},
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
  };
  const Uuid expected = MakeId("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  for (const auto& c : cases) {
    // Runs each spelling through a plain identifier and an optional one, which must accept and
    // refuse the same texts.
    for (const char* key : {"id", "picture_id"}) {
      Person p;
      const bool ok = Json::DecodeWhole("{\"" + std::string(key) + "\":\"" + c.text + "\"}", p);
      EXPECT_EQ(ok, c.ok) << key << " " << c.text;
      if (ok) {
        // PictureID may be dereferenced here because decoding succeeded with a string for that
        // key; after a refusal it could still be absent.
        EXPECT_EQ(std::string(key) == "id" ? p.ID : *p.PictureID, expected);
      }
    }
  }
}

// Only acceptance is checked here; the decoded instants are compared in EachValueForm.
TEST(JsonRead, TimeForms) {
  struct Case {
    std::string json;
    bool ok;
  };
  // The year range applies to the instant in UTC, not to the digits as written.
  // "0000-01-01T00:00:00-00:01" is 00:01 UTC in year 0 and passes, while the same time at +00:01
  // is 23:59 UTC on the last day of year -1 and fails. A fraction may have more than nine digits,
  // but not none after the point.
  const std::vector<Case> cases = {
      {"\"2006-01-02T15:04:05Z\"", true},
      {"\"2006-01-02T15:04:05.999999999Z\"", true},
      {"\"2006-01-02T15:04:05.1234567891-03:30\"", true},
      {"\"0000-01-01T00:00:00Z\"", true},
      {"\"9999-12-31T23:59:59.999999999Z\"", true},
      {"\"0000-01-01T00:00:00-00:01\"", true},
      // Years 10000 and -1 in UTC, which no reply could write back.
      {"\"9999-12-31T23:59:59-05:00\"", false},
      {"\"0000-01-01T00:00:00+00:01\"", false},
      {"\"\"", false},
      {"\"2006-01-02\"", false},
      {"\"2006-01-02 15:04:05Z\"", false},
      {"\"2006-13-02T15:04:05Z\"", false},
      {"\"2006-01-02T15:04:05\"", false},
      {"\"2006-01-02T15:04:05.Z\"", false},
      {"1136214245", false},
      {"{}", false},
  };
  for (const auto& c : cases) {
    Person p;
    EXPECT_EQ(Json::DecodeWhole("{\"created_at\":" + c.json + "}", p), c.ok) << c.json;
  }
}

// Keys are compared after their escapes are decoded and without regard to case. That folding
// reaches past ASCII: the Kelvin sign counts as "k" and the long s as "s".
TEST(JsonRead, KeyMatching) {
  struct Case {
    std::string key;
    // The member the key must reach, held as a pointer to member so that one loop can check
    // different fields.
    std::string Person::*field;
  };
  const std::vector<Case> cases = {
      {"username", &Person::Username},
      {"Username", &Person::Username},
      {"USERNAME", &Person::Username},
      {"\\u0055sername", &Person::Username},  // escaped "U"
      {"kind", &Person::Kind},
      {"\xe2\x84\xaaind", &Person::Kind},  // U+212A KELVIN SIGN
      {"\\u212aIND", &Person::Kind},
      {"status", &Person::Status},
      {"\xc5\xbftatu\xc5\xbf", &Person::Status},  // U+017F LONG S
      {"STATUS", &Person::Status},
      // An exact match wins over an earlier field matching only by case.
      {"name", &Person::Name},
      {"NAME", &Person::NameUpper},
      {"Name", &Person::Name},
      {"nAME", &Person::Name},
  };
  for (const auto& c : cases) {
    Person p;
    ASSERT_TRUE(Json::DecodeWhole("{\"" + c.key + "\":\"v\"}", p)) << c.key;
    EXPECT_EQ(p.*c.field, "v") << c.key;
    // Counts the text fields that ended up non-empty. A count of 1, with the expected field
    // already checked, shows that the key did not also land in a second field, such as both Name
    // and NameUpper.
    int set = 0;
    for (auto f : {&Person::Username, &Person::Kind, &Person::Status, &Person::Name,
                   &Person::NameUpper, &Person::Secret})
      set += !(p.*f).empty();
    EXPECT_EQ(set, 1) << c.key;
  }
  // Near misses set nothing, and "-" reaches no field.
  for (std::string key : {"user_name", "usernamé", "username ", "\xc5\xbf", "-", "secret",
                          "file_path", "\xe2\x84\xaa"}) {
    Person p;
    // A key that matches no field is not an error: decoding must succeed and the value is skipped.
    ASSERT_TRUE(Json::DecodeWhole("{\"" + key + "\":\"v\"}", p)) << key;
    EXPECT_EQ(Json::Marshal(p), Json::Marshal(Person{})) << key;
  }
}

// Skipping a value still means parsing it. Nested brackets, quotes inside strings and lone
// surrogate escapes must not throw the reader off the next key, so "username" is placed between
// the skipped values.
TEST(JsonRead, UnknownKeysAreSkippedWhateverTheirValue) {
  Person p;
  ASSERT_TRUE(Json::DecodeWhole(R"({
    "a": {"b": [1, -0.5e+10, {"c": null, "d": [true, false, []]}, {}], "e": "\u00e9\ud800"},
    "username": "ann",
    "f": [[[["x"]]]],
    "g": 123456789012345678901234567890123456789012345678901234567890e-99999999999999999999,
    "h": "ignored \" } ] , :"
  })",
                                p));
  EXPECT_EQ(p.Username, "ann");

  // Every number form of the grammar is accepted, and nothing else.
  for (std::string n : {"0", "-0", "12", "1.5", "1e5", "1E+5", "1e-5", "-12.34E56", "0.0"}) {
    // The value sits under a key that is skipped, so this tests the grammar alone and not the
    // conversion to a field's type.
    Person q;
    EXPECT_TRUE(Json::DecodeWhole("{\"n\":" + n + "}", q)) << n;
  }
  for (std::string n :
       {"01",   "+1",   ".5",      "1.",       "1.e5", "1e",         "1e+",   "-",    "--1",
        "0x10", "1_0",  "NaN",     "Infinity", "tru",  "nul",        "True",  "'a'",  "\"a",
        "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{,}",  "{\"a\":1,}", "{1:2}", "[1 2]"}) {
    // A skipped value must be valid JSON as well. The list holds malformed numbers, misspelt
    // literals, an unterminated string, stray or missing commas, a missing colon or value, and a
    // key that is not a string.
    Person q;
    EXPECT_FALSE(Json::DecodeWhole("{\"n\":" + n + "}", q)) << n;
  }
  // A long run of digits overflows nothing.
  Person q;
  // The number has 100000 digits before the point and 1000 in the exponent. Accepting it shows
  // that a skipped number is checked for form and not refused for its size.
  EXPECT_TRUE(Json::DecodeWhole(
      "{\"n\":-" + std::string(100000, '9') + ".5e-" + std::string(1000, '9') + "}", q));
}

// Repeated keys are not an error. They are applied in the order they appear, and "USERNAME" counts
// as a repeat of "username" because both reach the same field.
TEST(JsonRead, RepeatedKeys) {
  Person p;
  ASSERT_TRUE(Json::DecodeWhole(R"({
    "username": "a", "USERNAME": "b",
    "picture": {"mimetype": "m1", "data": "d1"}, "picture": {"mimetype": "m2"},
    "pictures": [{"data": "x"}, {"data": "y"}], "pictures": [{"mimetype": "z"}]
  })",
                                p));
  EXPECT_EQ(p.Username, "b");
  // A nested record decodes into what the earlier occurrence left.
  EXPECT_EQ(p.Picture.Mimetype, "m2");
  // The second "picture" names only the mimetype, so the data from the first one has to survive.
  EXPECT_EQ(p.Picture.Data, "d1");
  // A list is replaced, with fresh elements.
  ASSERT_TRUE(p.Pictures);
  ASSERT_EQ(p.Pictures->size(), 1u);
  EXPECT_EQ((*p.Pictures)[0].Mimetype, "z");
  // Had the first list's element been reused, its "x" would still be here.
  EXPECT_EQ((*p.Pictures)[0].Data, "");
}

// A record with its fields set to something other than their defaults, so that a field wrongly
// cleared or wrongly kept shows up. The tests below call it twice, once for the record to decode
// into and once for the expected result.
Person filledPerson() {
  Person p;
  p.ID = MakeId("00000000-0000-0000-0000-0000000000aa");
  p.Username = "ann";
  p.Kind = "k";
  p.PictureID = MakeId("00000000-0000-0000-0000-0000000000bb");
  p.Picture.Mimetype = "image/png";
  // Fills the optional list with two default elements, which makes "never filled" distinguishable
  // from what was there before.
  p.Pictures.emplace(2);
  p.Extra.resize(2);
  p.CreatedAt = Time(1136214245, 0);
  p.AcceptedAt = {Time(1136214245, 0), true};
  p.Active = true;
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
  // returning Person cannot do.
  EXPECT_TRUE(p.Level.Scan("high").ok());
  return p;
}

TEST(JsonRead, OnlyKeysThatAppearChangeAnExistingRecord) {
  Person p = filledPerson();
  ASSERT_TRUE(Json::DecodeWhole(R"({"username":"bob","picture":{"data":"d"}})", p));
  Person expected = filledPerson();
  expected.Username = "bob";
  // The nested record follows the same rule: its mimetype stays "image/png" because the body names
  // only its data.
  expected.Picture.Data = "d";
  EXPECT_EQ(Json::Marshal(p), Json::Marshal(expected));
}

// For a plain field, null means "leave as it is": identifier, text, nested record, timestamps,
// bool and level keep the values from filledPerson. Only the optional identifier and the lists
// have an empty state that null selects, and those are the three lines changed in the expected
// record.
TEST(JsonRead, Null) {
  Person p = filledPerson();
  ASSERT_TRUE(Json::DecodeWhole(R"({
    "id": null, "username": null, "picture_id": null, "picture": null, "pictures": null,
    "extra": null, "created_at": null, "accepted_at": null, "active": null, "level": null
  })",
                                p));
  Person expected = filledPerson();
  expected.PictureID.reset();  // an optional identifier becomes absent
  expected.Pictures.reset();   // a list becomes never filled
  expected.Extra.clear();      // a plain vector becomes empty
  EXPECT_EQ(Json::Marshal(p), Json::Marshal(expected));

  // A null element is an element at its empty value.
  ASSERT_TRUE(Json::DecodeWhole(R"({"pictures":[null,{"data":"x"}]})", p));
  // The list was reset by the nulls above, so decoding has to create it again. The null counts
  // towards its size.
  ASSERT_EQ(p.Pictures->size(), 2u);
  EXPECT_EQ((*p.Pictures)[0].Data, "");
}

// A body that is just null succeeds in both modes, with whitespace around it allowed. Unlike null
// for a plain field, it empties a list that held something.
TEST(JsonRead, TopLevelNullLeavesTheTargetEmpty) {
  for (const char* body : {"null", " null ", "\tnull\r\n"}) {
    Person p;
    EXPECT_TRUE(Json::DecodeFirst(body, p));
    EXPECT_TRUE(Json::DecodeWhole(body, p));
    EXPECT_EQ(Json::Marshal(p), Json::Marshal(Person{}));
    // Starts with three elements so that an empty list afterwards can only come from the decoding.
    std::vector<Picture> list(3);
    EXPECT_TRUE(Json::DecodeWhole(body, list));
    EXPECT_TRUE(list.empty());
    // An optional list has to end up absent, not present with no elements.
    std::optional<std::vector<Picture>> optional(std::vector<Picture>(3));
    EXPECT_TRUE(Json::DecodeFirst(body, optional));
    EXPECT_FALSE(optional);
  }
}

// There is no conversion between types: a number is not taken for text, nor "true" or 1 for a
// bool. One bad value fails the whole call, however deep it sits and whatever was decoded before
// it, so callers have to check the result before using the record.
TEST(JsonRead, WrongTypeFailsTheWholeDecoding) {
  const std::vector<std::string> bodies = {
      // text
      R"({"username":1})",
      R"({"username":true})",
      R"({"username":{}})",
      R"({"username":[]})",
      // identifier and optional identifier: only strings
      R"({"id":1})",
      R"({"id":{}})",
      R"({"id":[]})",
      R"({"id":false})",
      R"({"picture_id":7})",
      R"({"picture_id":[]})",
      // timestamp
      R"({"created_at":1})",
      R"({"created_at":{}})",
      // nullable timestamp is an object
      R"({"accepted_at":"2006-01-02T15:04:05Z"})",
      R"({"accepted_at":[]})",
      R"({"accepted_at":{"Valid":"true"}})",
      R"({"accepted_at":{"Time":"yesterday"}})",
      // records
      R"({"picture":[]})",
      R"({"picture":"x"})",
      R"({"picture":1})",
      R"({"picture":{"data":2}})",
      // lists
      R"({"pictures":{}})",
      R"({"pictures":"x"})",
      R"({"pictures":[1]})",
      R"({"extra":{}})",
      R"({"extra":[[]]})",
      // bool only true/false
      R"({"active":"true"})",
      R"({"active":1})",
      R"({"active":{}})",
      // a text value whose Scan refuses the text, or not a string
      R"({"level":"medium"})",
      R"({"level":""})",
      R"({"level":"LOW"})",
      R"({"level":1})",
      // the whole body
      R"([])",
      R"("text")",
      R"(12)",
      R"(true)",
      // a failure after good fields still fails
      R"({"username":"ann","id":""})",
  };
  for (const auto& body : bodies) {
    Person p;
    EXPECT_FALSE(Json::DecodeWhole(body, p)) << body;
    // The second mode gets a record of its own, so nothing left by the failed first call can
    // influence it.
    Person q;
    EXPECT_FALSE(Json::DecodeFirst(body, q)) << body;
  }
  // A list as the target has the same strictness: an object in place of the array fails, and so
  // does an array in place of an element.
  std::vector<Picture> list;
  EXPECT_FALSE(Json::DecodeWhole("{}", list));
  EXPECT_FALSE(Json::DecodeWhole("[[]]", list));
}

// DecodeFirst stops at the end of the first complete value and ignores what follows, even bytes
// that are not JSON. DecodeWhole allows nothing but whitespace after it. Both fail when no
// complete value is there.
TEST(JsonRead, FirstValueAndWholeBody) {
  struct Case {
    std::string body;
    bool first;
    bool whole;
  };
  // The body with the zero byte passes its length, 18 characters of object plus 2 bytes, because a
  // std::string built from the literal alone would stop at the zero and lose the garbage being
  // tested.
  const std::vector<Case> cases = {
      {R"({"username":"ann"})", true, true},
      {" \t\r\n{\"username\":\"ann\"} \n", true, true},
      {R"({"username":"ann"} garbage)", true, false},
      {R"({"username":"ann"}{"username":"bob"})", true, false},
      {R"({"username":"ann"}})", true, false},
      {std::string("{\"username\":\"ann\"}\x00\xff", 20), true, false},
      {"nullx", true, false},
      {"", false, false},
      {" \r\n\t ", false, false},
      {"garbage", false, false},
      {R"({"username":"ann")", false, false},
      {R"({"username":"ann",)", false, false},
      {R"({"username")", false, false},
      {"\xef\xbb\xbf{}", false, false},  // a byte order mark is not whitespace
      {"\f{}", false, false},
  };
  for (const auto& c : cases) {
    Person first;
    EXPECT_EQ(Json::DecodeFirst(c.body, first), c.first) << c.body;
    // Some bodies accepted in this mode, such as "nullx", carry no name, so the check is limited
    // to those that do.
    if (c.first && c.body.find("ann") != std::string::npos) {
      EXPECT_EQ(first.Username, "ann");
    }
    Person whole;
    EXPECT_EQ(Json::DecodeWhole(c.body, whole), c.whole) << c.body;
  }
  std::vector<Picture> list;
  // The second "[" is never closed. DecodeFirst must not look that far, while DecodeWhole below
  // has to fail on it.
  EXPECT_TRUE(Json::DecodeFirst(R"([{"data":"a"},{"data":"b"}] [)", list));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_FALSE(Json::DecodeWhole(R"([{"data":"a"},{"data":"b"}] [)", list));
}

TEST(JsonRead, StringDecoding) {
  struct Case {
    std::string json;  // the string's content in the body
    std::string text;  // what it decodes to
  };
  const std::vector<Case> cases = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xc3\xa9\xe2\x82\xac"},
      {R"(\u0000)", std::string("\0", 1)},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\uD83D\uDE00)", "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98\x80\x7f", "\xf0\x9f\x98\x80\x7f"},
      // Unpaired surrogate escapes become U+FFFD; the escape after one is
      // read on its own.
      {R"(\ud800)", kReplacement},
      {R"(\udc00x)", kReplacement + "x"},
      {R"(\ud800\u0041)", kReplacement + "A"},
      {R"(\ud800\ud800\udc00)", kReplacement + "\xf0\x90\x80\x80"},
      {R"(\ude00\ud83d)", kReplacement + kReplacement},
      {R"(\ud800\n)", kReplacement + "\n"},
      // Each byte that is not part of well-formed UTF-8 becomes U+FFFD.
      {"a\xff", "a" + kReplacement},
      {"\xc0\xaf", kReplacement + kReplacement},
      {"\xed\xa0\x80", kReplacement + kReplacement + kReplacement},
      {"\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"\xe2\x82", kReplacement + kReplacement},
      {"\xe2\x82\\n", kReplacement + kReplacement + "\n"},
      {"\xef\xbf\xbd", kReplacement},
  };
  for (const auto& c : cases) {
    for (const char* key : {"username", "us\\u0065rname"}) {  // keys decode the same way
      Person p;
      // Bad bytes and lone surrogates are repaired, not refused, so each of these bodies must
      // decode.
      ASSERT_TRUE(Json::DecodeWhole("{\"" + std::string(key) + "\":\"" + c.json + "\"}", p))
          << c.json;
      EXPECT_EQ(p.Username, c.text) << c.json;
    }
  }
  // Raw control characters, bad escapes and unterminated strings fail.
  for (std::string bad :
       {std::string("\x01", 1), std::string("\0", 1), std::string("\n"), std::string("\x1f"),
        std::string("\\x"), std::string("\\u12"), std::string("\\u12G4"), std::string("\\"),
        std::string("\\U0041"), std::string("\\ud800\\u")}) {
    // Strings are checked equally strictly whether they are stored or skipped.
    for (const char* key : {"username", "unknown"}) {
      Person p;
      // The lone backslash fails here because it escapes the closing quote, which leaves the
      // string without an end.
      EXPECT_FALSE(Json::DecodeWhole("{\"" + std::string(key) + "\":\"" + bad + "\"}", p)) << bad;
      // The same text with neither closing quote nor brace, so the input ends inside the string.
      EXPECT_FALSE(Json::DecodeWhole("{\"" + std::string(key) + "\":\"" + bad, p)) << bad;
    }
  }
}

TEST(JsonRead, SpecialBytesAtEveryOffsetOfLongText) {
  // Long runs are scanned a word at a time.
  struct Case {
    std::string json;
    std::string text;
    bool ok;
  };
  // The entries are what a fast scan has to stop for or must let through: a quote, a backslash, a
  // two-byte character, an invalid byte, the highest control character (refused), and 0x7f and
  // "<>&", which pass unchanged.
  const std::vector<Case> specials = {
      {R"(\")", "\"", true},        {R"(\\)", "\\", true}, {"\xc3\xa9", "\xc3\xa9", true},
      {"\xff", kReplacement, true}, {"\x1f", "", false},   {"\x7f", "\x7f", true},
      {"<>&", "<>&", true},
  };
  for (const auto& s : specials) {
    // The filler is 23 characters in total, so the special one visits each place from first to
    // last. 24 places cover each position within an eight-byte word three times.
    for (std::size_t pos = 0; pos < 24; ++pos) {
      const std::string before(pos, 'a');
      const std::string after(23 - pos, 'b');
      for (const char* key : {"username", "skipped"}) {
        Person p;
        // Storing and skipping must agree on which strings are valid; the text itself can be
        // compared only for "username".
        const bool ok = Json::DecodeWhole(
            "{\"" + std::string(key) + "\":\"" + before + s.json + after + "\"}", p);
        EXPECT_EQ(ok, s.ok) << s.json << " at " << pos;
        if (ok && std::string(key) == "username") {
          EXPECT_EQ(p.Username, before + s.text + after);
        }
      }
    }
  }
}

TEST(JsonRead, LongStrings) {
  // Attachments arrive as megabytes of base64 inside one string.
  std::string base64;
  // Builds 8 MiB by cycling through the 64 base64 characters, which puts a "/" at every 64th
  // place, 131072 of them in all.
  for (std::size_t i = 0; base64.size() < (8u << 20); ++i)
    base64.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64]);
  Picture pic;
  ASSERT_TRUE(Json::DecodeWhole("{\"data\":\"" + base64 + "\"}", pic));
  EXPECT_EQ(pic.Data, base64);

  // The same with every "/" escaped as some encoders do.
  std::string escaped;
  for (char c : base64) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  // Each of the 131072 slashes is now an escape, so the reader has to break off its run every 63
  // characters and still produce the same text. The target is the same Picture, whose old data is
  // replaced and not appended to.
  ASSERT_TRUE(Json::DecodeWhole("{\"data\":\"" + escaped + "\"}", pic));
  EXPECT_EQ(pic.Data, base64);
  auto out = Json::Marshal(pic);
  ASSERT_TRUE(out);
  // Finding the unescaped text in the output shows that the writer leaves "/" and "+" as they are.
  EXPECT_NE(out->find(base64), std::string::npos);
}

// Returns depth openings, the inner text and depth closings: nested(2, "[", "]", "1") is "[[1]]".
std::string nested(std::size_t depth, const std::string& open, const std::string& close,
                   const std::string& inner = "") {
  std::string s;
  // The exact final length, so that the 100000 levels used below are built without reallocating.
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonRead, DeepNestingFailsCleanly) {
  // Skipped values: the record's object is one level, so the skipped value
  // may hold kMaxDepth - 1 more.
  const std::size_t skipMax = Json::Reader::kMaxDepth - 1;
  // Arrays and objects must count alike, one level for each, so the same limit is tried with both.
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    Person p;
    EXPECT_TRUE(Json::DecodeWhole(
        "{\"junk\":" + nested(skipMax, open, close, "1") + ",\"username\":\"ann\"}", p));
    EXPECT_EQ(p.Username, "ann");
    // One level more than fits. The text is well formed, so the depth is the only ground for
    // refusing it.
    EXPECT_FALSE(Json::DecodeWhole("{\"junk\":" + nested(skipMax + 1, open, close, "1") + "}", p));
    EXPECT_FALSE(Json::DecodeWhole("{\"junk\":" + nested(100000, open, close, "1") + "}", p));
  }
  Person p;
  // A million unclosed brackets. They would fail for lacking an end anyway; what matters is that
  // the call returns instead of recursing until the stack runs out. The three calls try this in a
  // skipped value, in place of a record and in place of a list.
  EXPECT_FALSE(Json::DecodeFirst("{\"junk\":" + std::string(1000000, '['), p));
  EXPECT_FALSE(Json::DecodeFirst(std::string(1000000, '['), p));
  std::vector<Picture> list;
  EXPECT_FALSE(Json::DecodeFirst(std::string(1000000, '['), list));

  // Records that contain themselves: each node is an object and an array,
  // the innermost array empty.
  const std::size_t nodes = Json::Reader::kMaxDecodeDepth / 2;
  const std::string open = "{\"children\":[";
  Node root;
  // With two nodes the text would be {"children":[{"children":[]}]}, that is, two levels of depth
  // for each node.
  ASSERT_TRUE(Json::DecodeWhole(nested(nodes, open, "]}"), root));
  // Starts at 1 for the root and follows the first child down. The innermost node has a list, but
  // an empty one, which ends the loop.
  std::size_t depth = 1;
  for (const Node* n = &root; n->Children && !n->Children->empty(); n = &n->Children->front())
    ++depth;
  EXPECT_EQ(depth, nodes);
  auto out = Json::Marshal(root);
  ASSERT_TRUE(out);
  Node again;
  // A record at the depth limit can be written and its output read again, so the reader takes back
  // what it let in.
  EXPECT_TRUE(Json::DecodeWhole(*out, again));
  // The "{}" puts one more object inside the innermost array, one level past the deepest text
  // accepted above.
  EXPECT_FALSE(Json::DecodeWhole(nested(nodes, open, "]}", "{}"), root));
  EXPECT_FALSE(Json::DecodeWhole(nested(100000, open, "]}"), root));
}

// "{}" is three bytes of text and a whole record in memory: a document may
// make list elements worth kMaxDecodedBytes, counted across all its lists.
TEST(JsonRead, ListElementsAreBoundedByTheirMemory) {
  // The number of whole elements that the budget pays for, at sizeof(Picture) each.
  const std::size_t fit = Json::Reader::kMaxDecodedBytes / sizeof(Picture);
  // Writes a list of n empty objects: objects(3) is "[{},{},{}]".
  auto objects = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "{}" : ",{}";
    return text + "]";
  };
  std::vector<Picture> list;
  ASSERT_TRUE(Json::DecodeWhole(objects(fit), list));
  EXPECT_EQ(list.size(), fit);
  EXPECT_FALSE(Json::DecodeWhole(objects(fit + 1), list));

  // Two lists of one record share the budget.
  const std::string half = objects(fit / 2 + 1);
  Album album;
  EXPECT_TRUE(Json::DecodeWhole("{\"pictures\":" + half + "}", album));
  // Each list would pass alone, so this fails only if the count carries on from one list to the
  // next. The earlier decoding into the same album must not count, as the budget belongs to a
  // document.
  EXPECT_FALSE(Json::DecodeWhole("{\"pictures\":" + half + ",\"drafts\":" + half + "}", album));
}

// Replies as clients see them: identifiers, absent references, escapes.
TEST(JsonRead, RepliesReadAndWrittenBack) {
  // An empty string is not a way to say "no identifier"; it is refused, and the same record is
  // then used for a valid one.
  Person p;
  EXPECT_FALSE(Json::DecodeWhole(R"({"id":""})", p));
  ASSERT_TRUE(Json::DecodeWhole(R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"})", p));
  auto out = Json::MarshalIndent(p);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("\"id\": \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\""), std::string::npos);
  // An absent optional reference: null, beside a full object of empty values.
  EXPECT_NE(out->find("\"picture_id\": null,\n  \"picture\": {\n    \"id\": "
                      "\"00000000-0000-0000-0000-000000000000\""),
            std::string::npos);
  // The indented text ends with its closing brace, so a caller that wants a final line break has
  // to add it.
  EXPECT_NE(out->back(), '\n');

  p.Username = "a<b&c";
  ASSERT_TRUE(p.Level.Scan("low").ok());  // an empty level would not read back
  out = Json::Marshal(p);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("\"username\":\"a\\u003cb\\u0026c\""), std::string::npos);
  Person back;
  ASSERT_TRUE(Json::DecodeWhole(*out, back));
  EXPECT_EQ(back.Username, "a<b&c");
}

}  // namespace

namespace {

struct Counted {
  // Starts at 7 rather than 0, so that the null case can tell a field left alone from one set to
  // zero.
  std::int64_t Count = 7;
  // Ties the key "count" to the member; Marshal and DecodeWhole both work from it.
  static constexpr auto Fields() {
    return std::tuple{Platform::Column(&Counted::Count, "", "count")};
  }
};

// Whole numbers only: what a reply writes is read back, and nothing is
// rounded or cut.
TEST(JsonRead, Integers) {
  // The range is exactly that of a signed 64-bit integer: 9223372036854775807 is taken and one
  // more is refused, while the negative side reaches 9223372036854775808. A fraction or an
  // exponent is refused even when the value would be whole, as in 1.0 and 1e2. The count of a
  // refused case is not looked at.
  struct Case {
    std::string text;
    bool taken;
    std::int64_t count;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"-17", true, -17},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"null", true, 7},
      {"9223372036854775808", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"01", false, 0},
      {"+1", false, 0},
      {"\"1\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Counted counted;
    EXPECT_EQ(Json::DecodeWhole("{\"count\": " + c.text + "}", counted), c.taken);
    if (c.taken) {
      EXPECT_EQ(counted.Count, c.count);
      // The output is the plain decimal form, so "-0" comes back as 0, and after null the
      // untouched 7 is written.
      EXPECT_EQ(Json::Marshal(counted), "{\"count\":" + std::to_string(c.count) + "}");
    }
  }
}

}  // namespace
