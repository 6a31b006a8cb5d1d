/*
 * Checks that quoting escapes control characters and invalid UTF-8 but keeps an accented letter,
 * and that a flag set parses a boolean option and prints its usage.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Flags.hpp"

namespace {

TEST(Flags, QuotesLikePercentQ) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"yes", "\"yes\""}, {"a\"b\\c", R"("a\"b\\c")"}, {"\t\n", R"("\t\n")"}, {"\x01", R"("\x01")"},
      {"é", "\"é\""},     {"\xff", R"("\xff")"},       {"\x7f", R"("\x7f")"}};
  for (const auto& c : cases) EXPECT_EQ(Platform::QuoteText(c.in), c.out) << c.in;
}

TEST(Flags, BooleanOptionNeverTakesTheNextArgument) {
  bool seed = false;
  Platform::FlagSet flags("prog");
  flags.Bool(&seed, "seed", "Seed database for development");
  std::string diagnostics;
  // The option's presence alone sets it, so the "false" that follows does not turn seed off.
  EXPECT_EQ(flags.Parse({"-seed", "false"}, diagnostics), Platform::FlagSet::Outcome::Parsed);
  EXPECT_TRUE(seed);
  EXPECT_EQ(diagnostics, "");
  EXPECT_EQ(flags.Usage(), "Usage of prog:\n  -seed\n    \tSeed database for development\n");
}

}  // namespace
