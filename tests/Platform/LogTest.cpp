#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Platform/Log.hpp"

namespace {

TEST(LogLine, LocalStampThenMessageAndOneNewline) {
  setenv("TZ", "UTC", 1);
  tzset();
  Platform::Time t(1680674828, 999000000, 0);
  EXPECT_EQ(Platform::Log::Line(t, "Listening on port :8080"),
            "2023/04/05 06:07:08 Listening on port :8080\n");
  EXPECT_EQ(Platform::Log::Line(t, "ends with a newline\n"),
            "2023/04/05 06:07:08 ends with a newline\n");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // Offsets are remembered per thread, as the zone is the process's for its
  // whole run: a fresh thread sees the new zone.
  std::thread([&] {
    EXPECT_EQ(Platform::Log::Line(t, "x"), "2023/04/05 11:37:08 x\n") << "local time, not UTC";
  }).join();
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(LogLine, ControlBytesOfValuesAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},       {"a\r\nb\tc", R"(a\r\nb\tc)"},
      {"\x1b[2J", R"(\x1b[2J)"},          {std::string("\0\x01\x1f\x7f", 4), R"(\x00\x01\x1f\x7f)"},
      {" ~\x80\xff\\n", " ~\x80\xff\\n"},  // printable, UTF-8 and a backslash kept
  };
  for (const auto& c : cases) EXPECT_EQ(Platform::Log::Escaped(c.in), c.out) << c.in;
}

}  // namespace
