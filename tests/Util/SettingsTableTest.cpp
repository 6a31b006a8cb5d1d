// The README's settings table against the settings the server reads: the
// same names, in the same order, with the same defaults.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Config/SeederSettings.hpp"
#include "Config/Settings.hpp"

namespace {

using Row = std::pair<std::string, std::string>;  // name, default

std::vector<Row> readmeRows() {
  std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/README.md");
  std::vector<Row> rows;
  const std::regex row(R"(^\| `(QUORVEL_[A-Z_]+)` \| ([^|]+) \|)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) {
      std::string def = m[2].str();
      while (!def.empty() && def.back() == ' ') def.pop_back();
      rows.emplace_back(m[1].str(), def);
    }
  }
  return rows;
}

TEST(SettingsTable, ReadmeListsEverySettingWithItsDefault) {
  std::vector<Row> expected;
  for (const auto& spec : Config::SettingSpecs())
    expected.emplace_back(std::string(spec.Name), spec.DefaultText());
  for (const auto& spec : Config::kSeederSettingSpecs)
    expected.emplace_back(std::string(spec.Name), std::string(spec.DefaultText));
  EXPECT_EQ(readmeRows(), expected);
}

}  // namespace
