// Password hashing and verification. Cheap cost-4 hashes carry most cases;
// one test pays for real cost-14 hashing.
#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Passwords.hpp"
#include "Platform/Warnings.hpp"

namespace {

using ::testing::MatchesRegex;

// Uses EXPECT because ASSERT macros work only in functions returning void. A failure is recorded
// and the hash, empty on an error, is still returned.
std::string cheapHash(std::string_view password) {
  auto [hash, err] = Platform::HashPassword(password, 4);
  EXPECT_FALSE(err) << err.message();
  return hash;
}

// What libxcrypt itself makes of a password under any setting, so a test can
// hold a hash that libxcrypt would accept if it were handed over unchecked.
std::string libxcrypt(const std::string& password, const std::string& setting) {
  // crypt_data takes tens of kilobytes, a lot for a stack, and must be zeroed before its first
  // use, which make_unique does.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof *data);
  // On failure crypt_rn returns null, passed on here as an empty text, which must not match as a
  // stored hash either.
  return out != nullptr ? out : "";
}

TEST(Passwords, HashPasswordMakesVersion2aCost14HashesThatVerify) {
  auto [hash, err] = Platform::HashPassword("correct horse", 14);
  ASSERT_FALSE(err) << err.message();
  // Sixty characters in all: seven for version and cost, then 53 made up of 22 for the salt and 31
  // for the digest.
  EXPECT_THAT(hash, MatchesRegex(R"(\$2a\$14\$[./A-Za-z0-9]{53})"));
  EXPECT_TRUE(Platform::CheckPasswordHash("correct horse", hash));
  EXPECT_FALSE(Platform::CheckPasswordHash("correct horsf", hash));
}

TEST(Passwords, EverySaltIsFresh) {
  std::string a = cheapHash("same password");
  std::string b = cheapHash("same password");
  EXPECT_THAT(a, MatchesRegex(R"(\$2a\$04\$[./A-Za-z0-9]{53})"));
  EXPECT_NE(a.substr(7, 22), b.substr(7, 22));
  EXPECT_TRUE(Platform::CheckPasswordHash("same password", a));
  EXPECT_TRUE(Platform::CheckPasswordHash("same password", b));
}

// Published bcrypt answers: the hashes are real bcrypt, not merely
// self-consistent.
TEST(Passwords, VerifiesKnownBcryptAnswers) {
  struct Case {
    const char* Password;
    const char* Hash;
  };
  // The last password has exactly 72 characters (10 + 26 + 26 + 10) before the word "chars", so
  // its hash matches only if the rest is left out.
  const Case cases[] = {
      {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
      {"U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a"},
      {"", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"},
      {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 "
       "are ignored",
       "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Platform::CheckPasswordHash(c.Password, c.Hash)) << c.Hash;
    // The x goes in front because, added to the end of the long password, it would change only
    // bytes past the first 72 and the hash would still match.
    QUORVEL_FALSE_RESTRICT_BEGIN
    EXPECT_FALSE(Platform::CheckPasswordHash("x" + std::string(c.Password), c.Hash)) << c.Hash;
    QUORVEL_FALSE_RESTRICT_END
  }
  // Version 2b computes the same for these lengths and is accepted too.
  EXPECT_TRUE(Platform::CheckPasswordHash(
      "U*U", "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
}

TEST(Passwords, OnlyTheFirst72BytesCount) {
  const std::string password(80, 'p');
  std::string hash = cheapHash(password);
  EXPECT_TRUE(Platform::CheckPasswordHash(password.substr(0, 72), hash));
  EXPECT_TRUE(Platform::CheckPasswordHash(password.substr(0, 72) + "different tail", hash));
  // One byte short of the limit: this would match if passwords were cut at 71 bytes.
  EXPECT_FALSE(Platform::CheckPasswordHash(password.substr(0, 71), hash));

  // Far beyond libxcrypt's own phrase limit: accepted all the same.
  const std::string huge = std::string(72, 'h') + std::string(4096, 'z');
  std::string hugeHash = cheapHash(huge);
  ASSERT_FALSE(hugeHash.empty());
  EXPECT_TRUE(Platform::CheckPasswordHash(huge, hugeHash));
  EXPECT_TRUE(Platform::CheckPasswordHash(huge.substr(0, 72), hugeHash));
}

TEST(Passwords, MalformedStoredTextsNeverMatch) {
  const std::string password = "secret";
  const std::string good = cheapHash(password);
  ASSERT_TRUE(Platform::CheckPasswordHash(password, good));
  std::string withNul = good;
  // Index 40 lies in the digest, which starts at 29. The length stays 60, so a length check alone
  // does not catch the NUL.
  withNul[40] = '\0';
  std::string badCost = good;
  badCost.replace(4, 2, "99");
  std::string badSalt = good;
  // Index 10 lies in the salt (7 to 28), and ! is not in bcrypt's alphabet.
  badSalt[10] = '!';

  // The cut and the extended text have 59 and 61 characters. The first $2y$ text and the $2x$ one
  // differ from the good hash in the version alone, so their refusal rests on that prefix.
  QUORVEL_FALSE_RESTRICT_BEGIN
  const std::string texts[] = {
      "",
      "$1$abcdefgh$DyjswqxAOZRzKS0HTX5T/1",
      "abJnggxhB/yWI",
      good.substr(0, 59),
      good + "x",
      " " + good.substr(1),
      "$2y$" + good.substr(4),
      "$2x$" + good.substr(4),
      withNul,
      badCost,
      badSalt,
      std::string(60, '$'),
      // Texts libxcrypt would verify for this very password if let through.
      libxcrypt(password, "ab"),
      libxcrypt(password, "$1$abcdefgh$"),
      libxcrypt(password, "$5$abcdefghijklmnop$"),
      libxcrypt(password, "$2y$04$" + good.substr(7, 22)),
  };
  QUORVEL_FALSE_RESTRICT_END
  for (const std::string& text : texts)
    EXPECT_FALSE(Platform::CheckPasswordHash(password, text)) << "stored text: " << text;
}

TEST(Passwords, PasswordsWithANulByteAmongTheFirst72AreRefused) {
  // In the last one the NUL is byte 72, the last that counts.
  const std::string withNul[] = {std::string("ab\0cd", 5), std::string("\0", 1),
                                 std::string(71, 'a') + std::string("\0", 1)};
  for (const std::string& password : withNul) {
    EXPECT_FALSE(Platform::CanHashPassword(password));
    auto [hash, err] = Platform::HashPassword(password, 4);
    EXPECT_TRUE(err);
    EXPECT_EQ(hash, "");
  }
  auto [hash, err] = Platform::HashPassword(withNul[0], 14);
  EXPECT_TRUE(err);
  EXPECT_EQ(hash, "");
  // The part before the NUL must not stand in for the whole password.
  EXPECT_FALSE(Platform::CheckPasswordHash(withNul[0], cheapHash("ab")));
  EXPECT_FALSE(Platform::CheckPasswordHash(withNul[2], cheapHash(std::string(71, 'a'))));
}

TEST(Passwords, ANulByteAfterTheFirst72TakesNoPart) {
  const std::string first72(72, 'a');
  // The NUL is byte 73 here, the first that takes no part, so hashing goes ahead. The checks below
  // run in both directions: each password verifies against the other's hash.
  const std::string withNul = first72 + std::string("\0tail", 5);
  EXPECT_TRUE(Platform::CanHashPassword(withNul));
  auto [hash, err] = Platform::HashPassword(withNul, 4);
  ASSERT_FALSE(err);
  EXPECT_TRUE(Platform::CheckPasswordHash(first72, hash));
  EXPECT_TRUE(Platform::CheckPasswordHash(withNul, cheapHash(first72)));
}

TEST(Passwords, CostsOutsideBcryptsRangeAreErrors) {
  // 3 and 32 are the nearest values outside the range of 4 to 31.
  for (int cost : {-1, 0, 3, 32, 100}) {
    auto [hash, err] = Platform::HashPassword("pw", cost);
    EXPECT_TRUE(err) << cost;
    EXPECT_EQ(hash, "") << cost;
  }
}

// Each thread has its own work area: hashing on many threads at once must
// not mix up results.
TEST(Passwords, ConcurrentHashingKeepsResultsApart) {
  constexpr int kThreads = 8;
  // Sized up front, so each thread writes only its own element and nothing is moved meanwhile; the
  // joins come before any reading.
  std::vector<std::string> hashes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &hashes] {
      // Repeated rounds give the threads more time to overlap. The error is dropped, as a failed
      // last round leaves an empty hash that does not verify below.
      for (int round = 0; round < 4; ++round)
        hashes[t] = Platform::HashPassword("password " + std::to_string(t), 4).first;
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(Platform::CheckPasswordHash("password " + std::to_string(t), hashes[t]));
    EXPECT_FALSE(
        Platform::CheckPasswordHash("password " + std::to_string((t + 1) % kThreads), hashes[t]));
  }
}

}  // namespace
