// The time texts of records: the expiry setting, RFC 3339 timestamps and
// HTTP dates. What is accepted writes back to text that reads as the same
// value, and that text is stable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Models/MessageExpiry.hpp"
#include "Platform/Time.hpp"

using Platform::Time;

namespace {

// Reports the line of a failed check, for the crash report.
void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

void expiry(std::string_view text) {
  Models::MessageExpiry e;
  check(e.Scan("one_day").ok());
  bool known = false;
  for (auto value : Models::MessageExpiryValues) known = known || value == text;
  Platform::Error err = e.Scan(text);
  check(err.ok() == known);
  check(e.IsSet());
  check(e.Value() == (known ? std::string(text) : "one_day"));
  Models::MessageExpiry again;
  check(again.Scan(e.Value()).ok() && again == e);
}

void rfc3339(std::string_view text) {
  auto t = Time::ParseRfc3339(text);
  if (!t) return;
  check(t->Nanos() >= 0 && t->Nanos() < 1000000000);
  (void)t->UnixMicros();
  (void)t->SqlText();
  (void)t->HttpDate();
  auto written = t->Rfc3339();
  if (!written) return;
  auto back = Time::ParseRfc3339(*written);
  check(back.has_value() && *back == *t && back->Offset() == t->Offset());
  check(back->Rfc3339() == written);
  if (t->HasFourDigitUtcYear()) {
    auto utc = t->Utc().Rfc3339();
    check(utc.has_value());
    auto fromUtc = Time::ParseRfc3339(*utc);
    check(fromUtc.has_value() && *fromUtc == *t);
  }
}

void httpDate(std::string_view text) {
  auto t = Time::ParseHttpDate(text);
  if (!t) return;
  check(t->Nanos() == 0);
  std::string written = t->HttpDate();
  auto back = Time::ParseHttpDate(written);
  check(back.has_value() && *back == *t);
  check(back->HttpDate() == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  expiry(input);
  rfc3339(input);
  httpDate(input);
  return 0;
}
