// The settings read from the environment: which database hosts (and lists
// of them) are taken, and the connection parameters made of them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "Config/SeederSettings.hpp"
#include "Config/Settings.hpp"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Sets the variables a load needs and returns the settings with their error. The database name is
// removed, so the default "quorvel" shows in the parameter tests. The other variables stay as the
// caller left them, so a test sets its own one first and then calls this. Nothing is restored
// afterwards: host and password stay in the process environment.
std::pair<Config::Settings, Platform::Error> loadWithHost(const std::string& host) {
  setenv("QUORVEL_DB_HOST", host.c_str(), 1);
  setenv("QUORVEL_DB_PASSWORD", "pw", 1);
  unsetenv("QUORVEL_DB_NAME");
  return Config::LoadSettings();
}

TEST(Settings, DatabaseHostForms) {
  struct Case {
    std::string host;
    bool taken;
  } cases[] = {
      {"localhost", true},
      {"db.example.org", true},
      {"my_db-1", true},  // container names
      {"127.0.0.1", true},
      {"[::1]", true},
      {"[fe80::1%eth0]", true},
      {"/var/run/postgresql", true},
      {"/tmp/dir with blank", true},
      {"[]", false},
      {"[::1", false},
      {"::1", false},  // an IPv6 address is written in brackets
      {"[127.0.0.1]", false},
      {"[fe80::1%]", false},
      {"a b", false},
      {"host/x", false},
      {"host:5432", false},
      // Several hosts: names and addresses, no socket directory, no blanks.
      {"db1,db2", true},
      {"10.0.0.1,10.0.0.2,10.0.0.3", true},
      {"[fd00::1],[fd00::2]", true},
      {"[fe80::1%eth0],db.example.org,127.0.0.1", true},
      {"db1,db1", true},
      {"db1,", false},
      {",db1", false},
      {"db1,,db2", false},
      {",", false},
      {"db1, db2", false},
      {"db1,fd00::2", false},
      {"db1,[fd00::2", false},
      {"db1,host:5432", false},
      {"db1,999.1.1.1", false},
      {"/tmp,/var/run", false},
      {"/var/run/postgresql,db1", false},
      {"db1,/var/run/postgresql", false},
      {"/tmp/\nx", false},
      {"-db", false},
      {"db-", false},
      {"a..b", false},
      {".", false},
      {"db.", false},
      {std::string(64, 'a'), false},
      {"999.1.1.1", false},
      {"1.2.3", false},
      {"user@db", false},
  };
  for (const Case& c : cases) {
    // The cases share the same source lines, so the traced host tells which of them failed.
    SCOPED_TRACE(c.host);
    auto [settings, err] = loadWithHost(c.host);
    EXPECT_EQ(err.ok(), c.taken) << err.message();
    if (!c.taken) {
      // Any failing setting would make the load fail. Looking for the variable's name shows that
      // it was the host that got refused.
      EXPECT_NE(err.message().find("setting QUORVEL_DB_HOST"), std::string::npos);
    }
  }
  // The limit is 63 characters for each part between dots, not for the whole name: these 63 + 1 +
  // 63 = 127 characters are taken, while the single part of 64 in the table is refused.
  EXPECT_TRUE(loadWithHost(std::string(63, 'a') + "." + std::string(63, 'b')).second.ok());
}

// Compares whole messages, so the wording counts: a message names the element at fault and then
// repeats the full value. An escape byte must show up as the four characters \x1b in both places,
// not raw.
TEST(Settings, AHostListTakesOneToSixteenHostsAndNamesWhatIsWrong) {
  const auto hosts = [](int n) {
    std::string list;
    for (int i = 1; i <= n; ++i) {
      // The comma goes before each name but the first, so hosts(3) is "db1,db2,db3". A comma at
      // the end would be an empty host, and the list would be refused for that instead of its
      // length.
      if (i > 1) list += ',';
      list += "db";
      list += std::to_string(i);
    }
    return list;
  };
  struct Case {
    std::string host;
    std::string error;  // "" when taken; else the whole message
  } cases[] = {
      {hosts(2), ""},
      {hosts(16), ""},
      {hosts(17),
       "setting QUORVEL_DB_HOST lists 17 hosts, more than 16, got \"" + hosts(17) + "\""},
      {"db1,,db2", "setting QUORVEL_DB_HOST has an empty host in its list, got \"db1,,db2\""},
      {"db1,a b,db3",
       "setting QUORVEL_DB_HOST lists \"a b\", which is no host name, IPv4 address or IPv6 "
       "address in brackets, got \"db1,a b,db3\""},
      {"db1,\x1b[31m",
       "setting QUORVEL_DB_HOST lists \"\\x1b[31m\", which is no host name, IPv4 "
       "address or IPv6 address in brackets, got \"db1,\\x1b[31m\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto [settings, err] = loadWithHost(c.host);
    // A load that succeeds has an empty message, so this one comparison covers the taken cases as
    // well as the refused ones.
    EXPECT_EQ(err.message(), c.error);
  }
}

// The pairs are compared as a vector, so their order counts and an extra pair fails the test. With
// a single host, target_session_attrs must therefore be absent. An IPv6 address loses its
// brackets; a socket directory is passed on unchanged.
TEST(Settings, DatabaseParamsAreLibpqKeywordsInOrder) {
  struct Case {
    std::string host, libpqHost;
  } cases[] = {
      {"db.example.org", "db.example.org"},
      {"[::1]", "::1"},
      {"/var/run/postgresql", "/var/run/postgresql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto [settings, err] = loadWithHost(c.host);
    ASSERT_TRUE(err.ok()) << err.message();
    // Replaces the loaded "pw" directly in the settings; the parameters are made from the fields
    // when DatabaseParams() is called, so the change shows up there.
    settings.DbPassword = "p@ss:w/rd?#%";  // as it is, nothing encoded
    EXPECT_EQ(settings.DatabaseParams().Values, (Pairs{{"host", c.libpqHost},
                                                       {"port", "5432"},
                                                       {"user", "postgres"},
                                                       {"password", "p@ss:w/rd?#%"},
                                                       {"dbname", "quorvel"}}));
  }
}

// Several hosts become libpq's host list, in the order given, with one port
// for all of them, and only a primary is taken.
TEST(Settings, SeveralHostsAreOneLibpqHostListThatWantsThePrimary) {
  struct Case {
    std::string host, libpqHost;
  } cases[] = {
      {"db1,db2,db3", "db1,db2,db3"},
      {"10.0.0.3,[fd00::1],db.example.org", "10.0.0.3,fd00::1,db.example.org"},
      {"[fe80::1%eth0],[::1]", "fe80::1%eth0,::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto [settings, err] = loadWithHost(c.host);
    ASSERT_TRUE(err.ok()) << err.message();
    // The brackets are taken off each element, not just off the ends of the text:
    // "[fe80::1%eth0],[::1]" becomes "fe80::1%eth0,::1", with the zone kept. The sixth pair is
    // what sets a list apart from a single host.
    EXPECT_EQ(settings.DatabaseParams().Values, (Pairs{{"host", c.libpqHost},
                                                       {"port", "5432"},
                                                       {"user", "postgres"},
                                                       {"password", "pw"},
                                                       {"dbname", "quorvel"},
                                                       {"target_session_attrs", "read-write"}}));
  }
}

// The accepted spellings are a fixed set, not a comparison that ignores case: "TRUE", "True" and
// "true" are taken, "tRUE" is not. Unset and empty both load as false.
TEST(Settings, CookieSecureTakesTheCommandLinesBooleanForms) {
  struct Case {
    const char* value;  // nullptr: unset
    bool taken, secure;
  } cases[] = {
      {nullptr, true, false}, {"", true, false},      {"1", true, true},
      {"t", true, true},      {"T", true, true},      {"TRUE", true, true},
      {"true", true, true},   {"True", true, true},   {"0", true, false},
      {"f", true, false},     {"F", true, false},     {"FALSE", true, false},
      {"false", true, false}, {"False", true, false}, {"yes", false, false},
      {"on", false, false},   {"tRUE", false, false}, {" true", false, false},
      {"2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv("QUORVEL_COOKIE_SECURE", c.value, 1);
    else
      unsetenv("QUORVEL_COOKIE_SECURE");
    // The host is a valid one, so an error here can come from the cookie setting.
    auto [settings, err] = loadWithHost("localhost");
    EXPECT_EQ(err.ok(), c.taken) << err.message();
    if (c.taken) {
      EXPECT_EQ(settings.CookieSecure, c.secure);
    } else {
      // c.value can be appended here because the nullptr row is a taken one and does not reach
      // this branch.
      EXPECT_EQ(err.message(), std::string("setting QUORVEL_COOKIE_SECURE must be true or false "
                                           "(1, t, T, TRUE, True, 0, f, F, FALSE, False also do), "
                                           "got \"") +
                                   c.value + "\"");
    }
  }
  // The environment belongs to the whole process, and the last case leaves a refused value in it.
  // Without this, every later load in the same run would fail.
  unsetenv("QUORVEL_COOKIE_SECURE");
}

TEST(Settings, AdminAddressFormsAndTheEmptyOneThatTurnsTheListenerOff) {
  struct Case {
    const char* value;  // nullptr: unset
    bool taken;
    std::string kept;  // AdminAddr afterwards
    std::string address;
    unsigned short port;
  } cases[] = {
      {nullptr, true, "127.0.0.1:9090", "127.0.0.1", 9090},
      {"", true, "", "", 0},
      {"0.0.0.0:1", true, "0.0.0.0:1", "0.0.0.0", 1},
      {"10.1.2.3:65535", true, "10.1.2.3:65535", "10.1.2.3", 65535},
      {"[::1]:9191", true, "[::1]:9191", "::1", 9191},
      {"[::]:9090", true, "[::]:9090", "::", 9090},
      {"::1:9090", false, "", "", 0},  // an IPv6 address is written in brackets
      {"localhost:9090", false, "", "", 0},
      {"127.0.0.1", false, "", "", 0},
      {"127.0.0.1:", false, "", "", 0},
      {":9090", false, "", "", 0},
      {"127.0.0.1:0", false, "", "", 0},
      {"127.0.0.1:65536", false, "", "", 0},
      {"127.0.0.1:+90", false, "", "", 0},
      {"127.0.0.1:90x", false, "", "", 0},
      {"[127.0.0.1]:9090", false, "", "", 0},
      {"[fe80::1%eth0]:9090", false, "", "", 0},
      {" 127.0.0.1:9090", false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv("QUORVEL_ADMIN_ADDR", c.value, 1);
    else
      unsetenv("QUORVEL_ADMIN_ADDR");
    auto [settings, err] = loadWithHost("localhost");
    EXPECT_EQ(err.ok(), c.taken) << err.message();
    if (!c.taken) {
      // With a start position of 0, rfind can match at index 0 and nowhere else, so this checks
      // that the message begins with the text.
      EXPECT_EQ(err.message().rfind("setting QUORVEL_ADMIN_ADDR must be", 0), 0u) << err.message();
      continue;
    }
    EXPECT_EQ(settings.AdminAddr, c.kept);
    // An empty address has no endpoint to split into address and port, so AdminEndpoint() is
    // called just for the others.
    if (!c.kept.empty()) {
      EXPECT_EQ(settings.AdminEndpoint(), std::make_pair(c.address, c.port));
    }
  }
  unsetenv("QUORVEL_ADMIN_ADDR");
}

TEST(Settings, AllowedOriginsAreOriginsAsBrowsersWriteThem) {
  using List = std::vector<std::string>;
  struct Case {
    const char* value;  // nullptr: unset
    std::string error;  // "" when taken; else the whole message
    List origins;
  } cases[] = {
      {nullptr, "", {}},
      {"", "", {}},
      {"https://chat.example.org", "", {"https://chat.example.org"}},
      {"HTTPS://Chat.Example.org:443, http://localhost:3000,http://[::1]:8080",
       "",
       {"https://chat.example.org", "http://localhost:3000", "http://[::1]:8080"}},
      {"https://chat.example.org,",
       "setting QUORVEL_ALLOWED_ORIGINS has an empty origin in its list, got "
       "\"https://chat.example.org,\"",
       {}},
      {"https://chat.example.org/",
       "setting QUORVEL_ALLOWED_ORIGINS lists \"https://chat.example.org/\", which is no origin: "
       "http:// or https://, a host and an optional port, nothing after them, got "
       "\"https://chat.example.org/\"",
       {}},
      {"http://a.example,*",
       "setting QUORVEL_ALLOWED_ORIGINS lists \"*\", which is no origin: http:// or https://, a "
       "host and an optional port, nothing after them, got \"http://a.example,*\"",
       {}},
      {"null",
       "setting QUORVEL_ALLOWED_ORIGINS lists \"null\", which is no origin: http:// or https://, "
       "a host and an optional port, nothing after them, got \"null\"",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv("QUORVEL_ALLOWED_ORIGINS", c.value, 1);
    else
      unsetenv("QUORVEL_ALLOWED_ORIGINS");
    auto [settings, err] = loadWithHost("localhost");
    EXPECT_EQ(err.message(), c.error);
    if (c.error.empty()) {
      // Unset and empty both give an empty list, not a list with one empty origin.
      EXPECT_EQ(settings.AllowedOriginList(), c.origins);
    }
  }
  unsetenv("QUORVEL_ALLOWED_ORIGINS");
}

// The README's settings table against the settings the server reads: the
// same names, in the same order, with the same defaults.
using Row = std::pair<std::string, std::string>;  // name, default

// Collects the table rows in file order. A file that cannot be opened gives no lines and so an
// empty result, which shows up as a mismatch in the comparison below.
std::vector<Row> readmeRows() {
  std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/README.md");
  std::vector<Row> rows;
  // The name must stand in backticks in the first cell and consist of capitals and underscores; a
  // name with a digit would not match and its row would be missed. The second group runs up to the
  // next bar, leaving one blank to the pattern, so further padding ends up in the group and is
  // trimmed below.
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
  for (const auto& row : Config::SettingRows())
    expected.emplace_back(std::string(row.Name), row.DefaultText());
  // Comparing the vectors catches a missing row, an extra one, a changed default and a different
  // order. A new setting needs its README row at the same position.
  EXPECT_EQ(readmeRows(), expected);
}

}  // namespace
