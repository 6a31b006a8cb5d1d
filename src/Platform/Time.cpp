#include "Platform/Time.hpp"

#include <array>
#include <ctime>
#include <limits>

namespace Platform {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds toward negative infinity, where C++ division rounds toward zero. Times before 1970 depend
// on it: second -1 belongs to day -1, and 86399 seconds remain, which is 23:59:59.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Collects the digits last first and pads with zeros up to `width`. The width is a minimum: 7 with
// width 2 gives "07", while a longer number is written in full.
void appendDigits(std::string& out, std::int64_t value, int width) {
  char buf[24];
  int n = 0;
  std::uint64_t v = static_cast<std::uint64_t>(value < 0 ? -value : value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out.push_back(buf[--n]);
}

struct Broken {
  CivilDate date;
  int hour, minute, second;
  int weekday;  // 0 = Sunday
};

// Knows no zone: a caller that wants local time adds the offset to `seconds` beforehand.
Broken breakDown(std::int64_t seconds) {
  std::int64_t days = floorDiv(seconds, kSecondsPerDay);
  std::int64_t rest = seconds - days * kSecondsPerDay;
  Broken b;
  b.date = CivilFromDays(days);
  b.hour = static_cast<int>(rest / 3600);
  b.minute = static_cast<int>(rest / 60 % 60);
  b.second = static_cast<int>(rest % 60);
  // The remainder lies between -6 and 6, so adding 11 keeps the sum positive. Day 0 gives 11 % 7 =
  // 4, Thursday, and day -1 gives 10 % 7 = 3, Wednesday.
  b.weekday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  return b;
}

// "YYYY<sep>MM<sep>DD<between>HH:MM:SS" of a broken-down time, with the year
// given separately (the SQL form writes years before 1 as "... BC").
void appendDateTime(std::string& out, std::int64_t year, const Broken& b, char dateSep,
                    char between) {
  appendDigits(out, year, 4);
  out.push_back(dateSep);
  appendDigits(out, b.date.month, 2);
  out.push_back(dateSep);
  appendDigits(out, b.date.day, 2);
  out.push_back(between);
  appendDigits(out, b.hour, 2);
  out.push_back(':');
  appendDigits(out, b.minute, 2);
  out.push_back(':');
  appendDigits(out, b.second, 2);
}

// Small cursor over a text for the fixed-width parsers below.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool digits(int n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool lit(std::string_view t) {
    if (s.substr(i, t.size()) == t) {
      i += t.size();
      return true;
    }
    return false;
  }
  // Fraction digits after a separator, as nanoseconds; digits beyond nine
  // are read and ignored. False when there is no digit.
  bool fraction(std::int32_t& nanos) {
    int count = 0;
    std::int64_t value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (count < 9) value = value * 10 + (s[i] - '0');
      ++count;
      ++i;
    }
    if (count == 0) return false;
    for (int k = count; k < 9; ++k) value *= 10;
    nanos = static_cast<std::int32_t>(value);
    return true;
  }
  bool done() const { return i == s.size(); }
};

}  // namespace

// Counts in years that start on 1 March, which puts the leap day last, and in eras of 400 years,
// which have 146097 days each. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of the
// era, day 306 of the year, March-based month 10, hence 1 January 1970.
CivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year within the era,
  // 0 to 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, month lengths repeat in groups of five months with 153 days, so this linear
  // formula finds the month without a table.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  return {m <= 2 ? y + 1 : y, m, d};
}

// The inverse of CivilFromDays, with the same March-based years and eras. 1970-01-01 becomes year
// 1969, era 4 and day 135080 of the era, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// `month` must be 1 to 12, since it indexes the table unchecked. 2000 is a leap year, 1900 is not.
int DaysInMonth(std::int64_t year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return days[month - 1];
}

namespace {

std::int32_t lookUpOffset(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // Falls back to UTC when the library cannot represent the time.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace

std::int32_t LocalOffset(std::int64_t unixSeconds) {
  // localtime_r serialises every thread of the process on one lock, and a
  // page of records carries many timestamps. Each thread remembers the
  // offsets of a few hours: an hour whose first and last second have the
  // same offset has it throughout, as zones change offset at most once
  // within months. An hour with a change in it is looked up each time.
  constexpr std::int64_t kHour = 3600;
  struct Entry {
    // No real hour can equal this start value, so an unused entry never passes for a hit.
    std::int64_t hour = std::numeric_limits<std::int64_t>::min();
    std::int32_t offset = 0;
  };
  thread_local std::array<Entry, 64> cache{};
  constexpr std::int64_t kFar = std::int64_t{1} << 50;  // far beyond any year written
  if (unixSeconds > kFar || unixSeconds < -kFar) return lookUpOffset(unixSeconds);
  const std::int64_t hour = floorDiv(unixSeconds, kHour);
  // The unsigned cast keeps the index in range for hours before 1970. Second 1700000000 lies in
  // hour 472222 and uses slot 30; hours 64 apart share a slot and replace each other.
  Entry& entry = cache[static_cast<std::uint64_t>(hour) % cache.size()];
  if (entry.hour == hour) return entry.offset;
  const std::int32_t first = lookUpOffset(hour * kHour);
  if (first != lookUpOffset(hour * kHour + kHour - 1)) return lookUpOffset(unixSeconds);
  entry = {hour, first};
  return first;
}

Time Time::Now() {
  std::timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // localtime_r serialises every thread of the process on one lock, and the
  // current time is asked for several times per request: each thread keeps
  // the offset of the last second it looked up, which also follows a zone
  // change (daylight saving) to the second.
  thread_local std::int64_t offsetSecond = std::numeric_limits<std::int64_t>::min();
  thread_local std::int32_t offset = 0;
  if (ts.tv_sec != offsetSecond) {
    offset = LocalOffset(ts.tv_sec);
    offsetSecond = ts.tv_sec;
  }
  return {ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec), offset};
}

// Changes only the offset used for display; the instant stays the same.
Time Time::Local() const {
  // The zero timestamp stays in UTC, as values that were never set do.
  if (IsZero()) return *this;
  return {seconds_, nanos_, LocalOffset(seconds_)};
}

// The remainder has the sign of `ns`, and with nanos_ below one second a single carry is enough.
// Adding -1500000000 to 10 s and 200000000 ns gives -300000000 at second 9, which becomes
// 700000000 at second 8.
Time Time::AddNanos(std::int64_t ns) const {
  std::int64_t total = nanos_ + ns % 1000000000;
  std::int64_t secs = seconds_ + ns / 1000000000;
  if (total < 0) {
    total += 1000000000;
    --secs;
  } else if (total >= 1000000000) {
    total -= 1000000000;
    ++secs;
  }
  return {secs, static_cast<std::int32_t>(total), offset_};
}

// Clamps to the largest or smallest value instead of overflowing, and cuts off nanoseconds below a
// microsecond.
std::int64_t Time::UnixMicros() const {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000000 - 1;
  if (seconds_ > limit) return std::numeric_limits<std::int64_t>::max();
  if (seconds_ < -limit) return std::numeric_limits<std::int64_t>::min();
  return seconds_ * 1000000 + nanos_ / 1000;
}

Time Time::FromUnixMicros(std::int64_t micros) {
  // Rounding down keeps the nanoseconds non-negative: -1 microsecond becomes second -1 and
  // 999999000 ns.
  std::int64_t secs = floorDiv(micros, 1000000);
  auto nanos = static_cast<std::int32_t>((micros - secs * 1000000) * 1000);
  Time t(secs, nanos, 0);
  return t.Local();
}

std::optional<std::string> Time::Rfc3339() const {
  std::int64_t local;
  // Far outside the years written, where adding the offset would overflow.
  if (__builtin_add_overflow(seconds_, static_cast<std::int64_t>(offset_), &local))
    return std::nullopt;
  Broken b = breakDown(local);
  // The year tested is the one at this value's own offset, which near a year's end can differ from
  // the UTC year.
  if (b.date.year < 0 || b.date.year > 9999) return std::nullopt;
  std::string out;
  out.reserve(35);
  appendDateTime(out, b.date.year, b, '-', 'T');
  if (nanos_ != 0) {
    std::string frac;
    // Nine digits keep the leading zeros, then trailing ones go: 50000000 ns is written as ".05".
    appendDigits(frac, nanos_, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    int off = offset_ / 60;
    // The sign is written apart so that both divisions work on a positive number: -19800 seconds
    // are -330 minutes, written "-05:30".
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    appendDigits(out, off / 60, 2);
    out.push_back(':');
    appendDigits(out, off % 60, 2);
  }
  return out;
}

// Tests the UTC instant and ignores offset_. The range is half open: the first second of year
// 10000 is outside.
bool Time::HasFourDigitUtcYear() const {
  static const std::int64_t first = DaysFromCivil(0, 1, 1) * kSecondsPerDay;
  static const std::int64_t end = DaysFromCivil(10000, 1, 1) * kSecondsPerDay;
  return seconds_ >= first && seconds_ < end;
}

std::optional<Time> Time::ParseUtcTimestamp(std::string_view text) {
  Cursor c{text};
  int year = 0, month = 0, day = 0, hour = 0, units = 0, minute = 0, second = 0;
  if (!c.digits(4, year) || !c.lit('-') || !c.digits(2, month) || month < 1 || month > 12 ||
      !c.lit('-') || !c.digits(2, day) || day < 1 || day > DaysInMonth(year, month) ||
      !c.lit('T') || !c.digits(1, hour))
    return std::nullopt;
  if (c.digits(1, units)) hour = hour * 10 + units;
  if (hour > 23 || !c.lit(':') || !c.digits(2, minute) || minute > 59 || !c.lit(':') ||
      !c.digits(2, second) || second > 59)
    return std::nullopt;
  std::int32_t nanos = 0;
  if ((c.lit('.') || c.lit(',')) && !c.fraction(nanos)) return std::nullopt;
  if (!c.lit('Z') || !c.done()) return std::nullopt;
  return Time(DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second,
              nanos, 0);
}

std::optional<Time> Time::ParseRfc3339(std::string_view text) {
  Cursor c{text};
  // Read only once all parsed; GCC at -O3 cannot see that through the
  // short-circuits and warns they may be uninitialized.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!c.digits(4, year) || !c.lit('-') || !c.digits(2, month) || !c.lit('-') || !c.digits(2, day))
    return std::nullopt;
  if (!c.lit('T')) return std::nullopt;
  if (!c.digits(2, hour) || !c.lit(':') || !c.digits(2, minute) || !c.lit(':') ||
      !c.digits(2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  std::int32_t nanos = 0;
  if (c.lit('.') && !c.fraction(nanos)) return std::nullopt;
  std::int32_t offset = 0;
  if (c.lit('Z')) {
    offset = 0;
  } else {
    bool negative;
    if (c.lit('+'))
      negative = false;
    else if (c.lit('-'))
      negative = true;
    else
      return std::nullopt;
    int oh, om;
    if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  }
  if (!c.done()) return std::nullopt;
  std::int64_t secs = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                      second - offset;
  return Time(secs, nanos, offset);
}

// Always written in UTC, whatever offset the value carries.
std::string Time::HttpDate() const {
  Broken b = breakDown(seconds_);
  std::string out;
  out.reserve(29);
  out += kDays[b.weekday];
  out += ", ";
  appendDigits(out, b.date.day, 2);
  out.push_back(' ');
  out += kMonths[b.date.month - 1];
  out.push_back(' ');
  appendDigits(out, b.date.year, 4);
  out.push_back(' ');
  appendDigits(out, b.hour, 2);
  out.push_back(':');
  appendDigits(out, b.minute, 2);
  out.push_back(':');
  appendDigits(out, b.second, 2);
  out += " GMT";
  return out;
}

// Tries the three date forms in turn and accepts the first that fits entirely. The weekday is not
// compared with the date, and the result has offset 0.
std::optional<Time> Time::ParseHttpDate(std::string_view text) {
  auto month = [](std::string_view m) -> int {
    for (int i = 0; i < 12; ++i)
      if (m == kMonths[i]) return i + 1;
    return 0;
  };
  auto finish = [](int y, int mo, int d, int h, int mi, int s) -> std::optional<Time> {
    // Month 0 stands for an unknown name and must be refused before DaysInMonth. Second 60 is let
    // through for leap seconds and lands on the first second of the next minute.
    if (mo < 1 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || s > 60)
      return std::nullopt;
    return Time(DaysFromCivil(y, mo, d) * kSecondsPerDay + h * 3600 + mi * 60 + s, 0, 0);
  };
  int y, d, h, mi, s;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  {
    Cursor c{text};
    if (text.size() == 29 && c.i + 5 <= text.size()) {
      c.i = 5;
      if (text[3] == ',' && text[4] == ' ' && c.digits(2, d) && c.lit(' ')) {
        int mo = month(text.substr(c.i, 3));
        c.i += 3;
        if (mo && c.lit(' ') && c.digits(4, y) && c.lit(' ') && c.digits(2, h) && c.lit(':') &&
            c.digits(2, mi) && c.lit(':') && c.digits(2, s) && c.lit(" GMT") && c.done())
          return finish(y, mo, d, h, mi, s);
      }
    }
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  {
    auto comma = text.find(", ");
    // Full English weekday names have 6 letters (Sunday) to 9 (Wednesday).
    if (comma != std::string_view::npos && comma >= 6 && comma <= 9) {
      Cursor c{text, comma + 2};
      int yy;
      if (c.digits(2, d) && c.lit('-')) {
        int mo = month(text.substr(c.i, 3));
        c.i += 3;
        if (mo && c.lit('-') && c.digits(2, yy) && c.lit(' ') && c.digits(2, h) && c.lit(':') &&
            c.digits(2, mi) && c.lit(':') && c.digits(2, s) && c.lit(" GMT") && c.done())
          return finish(yy < 69 ? 2000 + yy : 1900 + yy, mo, d, h, mi, s);
      }
    }
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (text.size() == 24 && text[3] == ' ' && text[7] == ' ') {
    int mo = month(text.substr(4, 3));
    Cursor c{text, 8};
    int day = 0;
    // A day below 10 is padded with a space instead of a zero, so one digit is read after it.
    if (text[8] == ' ') {
      c.i = 9;
      if (!c.digits(1, day)) return std::nullopt;
    } else if (!c.digits(2, day)) {
      return std::nullopt;
    }
    if (mo && c.lit(' ') && c.digits(2, h) && c.lit(':') && c.digits(2, mi) && c.lit(':') &&
        c.digits(2, s) && c.lit(' ') && c.digits(4, y) && c.done())
      return finish(y, mo, day, h, mi, s);
  }
  return std::nullopt;
}

std::string Time::LogStamp() const {
  // Uses the process's zone at that instant, not the offset stored in the value.
  Broken b = breakDown(seconds_ + LocalOffset(seconds_));
  std::string out;
  out.reserve(19);
  appendDateTime(out, b.date.year, b, '/', ' ');
  return out;
}

std::string Time::SqlText() const {
  Broken b = breakDown(seconds_);
  std::int64_t year = b.date.year;
  bool bc = year <= 0;
  // The calendar here has a year 0, which SQL text calls 1 BC; year -1 becomes 2 BC.
  if (bc) year = 1 - year;
  std::string out;
  appendDateTime(out, year, b, '-', ' ');
  // PostgreSQL keeps microseconds and would round the rest, which could carry
  // an instant into the next second; the stored value is the one cut down.
  if (std::int64_t micros = nanos_ / 1000; micros != 0) {
    out.push_back('.');
    appendDigits(out, micros, 6);
  }
  out += "+00";
  if (bc) out += " BC";
  return out;
}

}  // namespace Platform
