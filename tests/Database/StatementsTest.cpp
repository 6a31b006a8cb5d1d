// The statements the store sends stay exactly as statements.sql lists them,
// so that any change to the SQL shows as a diff of that file in review.
// scripts/statements writes the file anew after an intended change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "Database/Statements.hpp"

namespace {

const std::string kPath = std::string(QUORVEL_SOURCE_DIR) + "/tests/Database/statements.sql";

TEST(Statements, AreExactlyAsListed) {
  const auto list = Database::Statements::All();
  const std::string text = Database::Statements::Render(list);
  if (std::getenv("QUORVEL_WRITE_STATEMENTS") != nullptr) {
    std::ofstream(kPath, std::ios::binary) << text;
    GTEST_SKIP() << "wrote " << kPath;
  }
  std::ifstream in(kPath, std::ios::binary);
  ASSERT_TRUE(in) << kPath << " is missing: run scripts/statements";
  std::stringstream listed;
  listed << in.rdbuf();

  // Name by name first, to point at the statement that changed.
  std::map<std::string, std::string> byName;
  for (const auto& e : list) {
    EXPECT_TRUE(byName.emplace(e.Name, e.Sql).second) << "two statements named " << e.Name;
    EXPECT_NE(listed.str().find("\n-- " + e.Name + "\n" + e.Sql + ";\n"), std::string::npos)
        << e.Name << " is not listed as sent:\n"
        << e.Sql;
  }
  EXPECT_EQ(listed.str(), text) << "run scripts/statements and review the diff";
}

}  // namespace
