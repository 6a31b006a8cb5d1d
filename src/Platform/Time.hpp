// Points in time with nanoseconds and a zone offset, and the text forms the
// system exchanges: RFC 3339, the HTTP date, log-line stamps.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

class Time {
 public:
  // Seconds from 1970-01-01T00:00:00Z to 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroSeconds = -62135596800;

  // The zero timestamp: year 1, January 1, 00:00:00 UTC.
  Time() = default;
  // `offset` is the zone offset in seconds east of UTC that the value carries.
  Time(std::int64_t unixSeconds, std::int32_t nanos, std::int32_t offset = 0)
      : seconds_(unixSeconds), nanos_(nanos), offset_(offset) {}

  // The current time in the process's local zone.
  static Time Now();
  // The same instant carried in the process's local zone.
  Time Local() const;
  Time Utc() const { return {seconds_, nanos_, 0}; }

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  std::int64_t UnixSeconds() const { return seconds_; }
  std::int32_t Nanos() const { return nanos_; }
  std::int32_t Offset() const { return offset_; }
  // Microseconds since 1970 (the database's precision), rounded toward
  // negative infinity; saturates far outside the database's range.
  std::int64_t UnixMicros() const;
  static Time FromUnixMicros(std::int64_t micros);  // local zone

  Time AddSeconds(std::int64_t s) const { return {seconds_ + s, nanos_, offset_}; }
  Time AddNanos(std::int64_t ns) const;

  // Same instant, whatever the zones.
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

  // RFC 3339 with the fraction's trailing zeros removed, "Z" for a zero
  // offset. nullopt when the year lies outside 0 to 9999.
  std::optional<std::string> Rfc3339() const;
  // Parses RFC 3339 (fraction optional, "Z" or a numeric offset).
  static std::optional<Time> ParseRfc3339(std::string_view text);
  // "YYYY-MM-DDTH[H]:MM:SS[(.|,)digits]Z", a UTC time with a one- or
  // two-digit hour and either separator before the fraction (not RFC 3339's
  // form); the day must exist and nothing may follow the "Z". Fraction
  // digits beyond nine are read and ignored. The time carries offset 0.
  static std::optional<Time> ParseUtcTimestamp(std::string_view text);
  // Whether the instant's year in UTC lies within 0 to 9999, so that
  // Utc().Rfc3339() can write it.
  bool HasFourDigitUtcYear() const;

  // "Mon, 02 Jan 2006 15:04:05 GMT" (fractions dropped).
  std::string HttpDate() const;
  // Accepts the three HTTP date forms (IMF-fixdate, RFC 850, asctime).
  static std::optional<Time> ParseHttpDate(std::string_view text);

  // Local "YYYY/MM/DD HH:MM:SS" as log lines and the statement log write it.
  std::string LogStamp() const;

  // The text PostgreSQL reads unambiguously whatever the session's zone,
  // e.g. "2006-01-02 15:04:05.123456+00" (years before 1 as "... BC"), cut
  // to whole microseconds, the precision the database keeps.
  std::string SqlText() const;

 private:
  std::int64_t seconds_ = kZeroSeconds;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};
CivilDate CivilFromDays(std::int64_t days);
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
int DaysInMonth(std::int64_t year, int month);

// Offset in seconds east of UTC of the process's local zone at that instant.
std::int32_t LocalOffset(std::int64_t unixSeconds);

}  // namespace Platform
