/*
 * Checks the time type by running fixed instants through each text form and back, so a mistake in
 * either direction shows up as a mismatch. A Time is built from Unix seconds, nanoseconds and an
 * offset in seconds, and tables pair these with expected texts. The local offset test differs: it
 * changes the process's TZ variable, compares against localtime_r, and has to put the variable
 * back before it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "Platform/Time.hpp"

namespace {

using Platform::Time;

TEST(Time, Rfc3339Forms) {
  // The offset shifts the written clock but not the instant: 06:07:08 UTC at minus 5:30 is written
  // 00:37:08. Trailing zeros of the fraction are dropped, so 500000000 ns becomes ".5".
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time(0, 0, 0), "1970-01-01T00:00:00Z"},
      {Time(1680674828, 0, 0), "2023-04-05T06:07:08Z"},
      {Time(1680674828, 123000000, 0), "2023-04-05T06:07:08.123Z"},
      {Time(1680674828, 1, 0), "2023-04-05T06:07:08.000000001Z"},
      {Time(1680674828, 0, 2 * 3600), "2023-04-05T08:07:08+02:00"},
      {Time(1680674828, 500000000, -(5 * 3600 + 30 * 60)), "2023-04-05T00:37:08.5-05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.Rfc3339().value_or("<none>"), c.text);
    auto back = Time::ParseRfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
    // Compared separately, so a lost offset is caught even if equality looks only at the instant.
    EXPECT_EQ(back->Offset(), c.t.Offset()) << c.text;
  }
}

TEST(Time, YearsOutsideFourDigitsDoNotEncode) {
  // One second past the last four-digit year lands in year 10000, which has no RFC 3339 form. Year
  // 0 still encodes, and the second before it does not.
  auto y10000 = Time::ParseRfc3339("9999-12-31T23:59:59Z")->AddSeconds(1);
  EXPECT_FALSE(y10000.Rfc3339());
  auto y0 = Time::ParseRfc3339("0000-01-01T00:00:00Z");
  ASSERT_TRUE(y0);
  EXPECT_EQ(y0->Rfc3339().value_or(""), "0000-01-01T00:00:00Z");
  EXPECT_FALSE(y0->AddSeconds(-1).Rfc3339());
}

TEST(Time, RefusedRfc3339Texts) {
  for (const char* text : {"", "2023-04-05", "2023-04-05T06:07:08", "2023-13-05T06:07:08Z",
                           "2023-02-29T06:07:08Z", "2023-04-05T24:00:00Z", "2023-04-05t06:07:08Z",
                           "2023-04-05T06:07:08.Z", "2023-04-05T06:07:08+0200",
                           "2023-04-05T06:07:08Z ", "2023-04-05T6:07:08Z"})
    EXPECT_FALSE(Time::ParseRfc3339(text)) << text;
  // 2024 is a leap year, so the same day refused for 2023 above must pass here.
  EXPECT_TRUE(Time::ParseRfc3339("2024-02-29T06:07:08Z"));
}

// The form clients send a message's expiry in, which is not RFC 3339's.
TEST(Time, UtcTimestamps) {
  // More lenient than RFC 3339 in two ways, a one-digit hour and a comma before the fraction.
  // Digits past the ninth are cut, so ",123456789999" gives 123456789 ns.
  struct Case {
    const char* text;
    std::int64_t seconds;  // -1: refused
    std::int32_t nanos;
  } cases[] = {
      {"2030-01-02T03:04:05Z", 1893553445, 0},
      {"2030-01-02T3:04:05Z", 1893553445, 0},
      {"2030-01-02T13:04:05.5Z", 1893589445, 500000000},
      {"2030-01-02T13:04:05,123456789999Z", 1893589445, 123456789},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"2023-02-29T00:00:00Z", -1, 0},
      {"2030-01-02T24:00:00Z", -1, 0},
      {"2030-01-02T03:04:05", -1, 0},
      {"2030-01-02T03:04:05+00:00", -1, 0},
      {"2030-01-02T03:04:05Z ", -1, 0},
      {"2030-01-02T03:04:05.Z", -1, 0},
      {"2030-1-02T03:04:05Z", -1, 0},
      {"", -1, 0},
  };
  for (const Case& c : cases) {
    auto t = Time::ParseUtcTimestamp(c.text);
    if (c.seconds < 0) {
      EXPECT_FALSE(t.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->UnixSeconds(), c.seconds) << c.text;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.text;
  }
}

TEST(Time, HttpDatesAndSqlText) {
  // The nanoseconds and the one-hour offset must both vanish from the HTTP date, which is in whole
  // seconds of GMT.
  Time t(784111777, 999, 3600);
  EXPECT_EQ(t.HttpDate(), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(Time::ParseHttpDate(text).value_or(Time()).UnixSeconds(), 784111777) << text;
  EXPECT_FALSE(Time::ParseHttpDate("yesterday"));

  EXPECT_EQ(Time(0, 0, 0).SqlText(), "1970-01-01 00:00:00+00");
  EXPECT_EQ(Time().SqlText(), "0001-01-01 00:00:00+00");
  EXPECT_EQ(Time(0, 5000, 0).SqlText(), "1970-01-01 00:00:00.000005+00");
  // Cut, never rounded: rounding would carry this instant into the next second.
  EXPECT_EQ(Time(0, 999999999, 0).SqlText(), "1970-01-01 00:00:00.999999+00");
  EXPECT_EQ(Time(0, 999, 0).SqlText(), "1970-01-01 00:00:00+00");
  // Year 0 is 1 BC in SQL text, as that calendar has no year zero.
  EXPECT_EQ(Time::ParseRfc3339("0000-06-01T00:00:00Z")->SqlText(), "0001-06-01 00:00:00+00 BC");
}

TEST(Time, MicrosRoundTowardNegativeInfinity) {
  // This is one nanosecond before 1970. Cutting toward zero would give 0 microseconds; rounding
  // down gives -1.
  Time t(-1, 999999999, 0);
  EXPECT_EQ(t.UnixMicros(), -1);
  EXPECT_EQ(Time::FromUnixMicros(-1), Time(-1, 999999000, 0));
  EXPECT_EQ(Time::FromUnixMicros(Time().UnixMicros()), Time());
}

}  // namespace

// The offsets each thread remembers per hour match the zone's own, also in
// the hours where the offset changes off the hour (a zone 5:45 ahead of UTC
// whose changes fall at a quarter past the hour).
TEST(Time, LocalOffsetsFollowTheZone) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned. Later only the pointer's
  // nullness is used.
  std::string before = saved ? saved : "";
  for (const char* zone : {"CET-1CEST,M3.5.0,M10.5.0/3", "XST-5:45XDT,M3.5.0,M10.5.0/3", "UTC0"}) {
    setenv("TZ", zone, 1);
    tzset();
    // A failed ASSERT leaves only this lambda, so the join and the TZ restore below still happen.
    std::thread([zone] {  // a thread that has remembered nothing yet
      // 2026-03-29 and 2026-10-25, a day before and after each change.
      for (std::int64_t day : {std::int64_t{1774742400}, std::int64_t{1792886400}})
        for (std::int64_t t = day - 86400; t < day + 86400; t += 7 * 60 + 13) {
          std::time_t tt = static_cast<std::time_t>(t);
          std::tm tm{};
          ASSERT_NE(localtime_r(&tt, &tm), nullptr);
          ASSERT_EQ(Platform::LocalOffset(t), tm.tm_gmtoff) << zone << " at " << t;
        }
    }).join();
  }
  if (saved)
    setenv("TZ", before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}
