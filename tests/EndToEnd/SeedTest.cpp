// Seeding runs of the built binary against databases of their own. What was
// stored is read back the way a client holding the development private key
// reads it: RSA-OAEP-SHA-256 for wrapped keys, AES-256-CBC with the IV in
// front for everything else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Config/BuiltinSeedKey.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Passwords.hpp"
#include "Platform/Uuid.hpp"
#include "Support/OpenSsl.hpp"
#include "Support/Process.hpp"
#include "Support/TestDatabase.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using Row = std::vector<std::string>;

// Non-ASCII on purpose: the password reaches bcrypt as its bytes.
const std::string kSeedPassword = "seed pass \xce\xa9 7";
const std::string kPlaceholder = "PlaceHold";
// Compared without regard to order, so only the names and their number count: a run has to store
// exactly these 13 accounts.
const std::vector<std::string> kUserNames = {
    "testUser",        "ATestUser2",      "assuredcoot",  "quotesteeve", "blueberriessiemens",
    "eliteexaggerate", "twotrice",        "moderagged",   "duleelderly", "stringdetailed",
    "nodesanymore",    "sacredpolitical", "pajamasenergy"};
// counts() puts these names straight into its SQL. The expected maps below are compared whole, so
// they must hold the same keys as this list: a table added only here makes those comparisons fail.
const char* const kTables[] = {"users",
                               "friend_requests",
                               "conversation_details",
                               "user_conversations",
                               "conversation_detail_users",
                               "messages",
                               "message_data",
                               "attachments",
                               "sessions"};
// Ten minutes, because a run is slow by nature: the stored password hashes have bcrypt cost 14,
// which is 2^14 = 16384 rounds, and the keys are wrapped with RSA.
constexpr auto kSeedTimeout = std::chrono::seconds(600);

using TestSupport::Bio;
using TestSupport::CipherCtx;
using TestSupport::Pkey;
using TestSupport::PkeyCtx;
using TestSupport::u8;

// Gives a null key when the text holds no readable PEM private key.
Pkey readPrivateKey(const std::string& pem) {
  // The BIO reads from pem's own buffer without copying it, so pem has to outlive the BIO, as it
  // does within this function.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The key file is read on the first call and the key is kept until the program ends. The static
// keeps ownership, so callers borrow the pointer and must not free it.
EVP_PKEY* developmentKey() {
  static Pkey key = [] {
    std::ifstream in(std::string(QUORVEL_SOURCE_DIR) +
                     "/tests/keys/development-seed-private-key.pem");
    std::stringstream text;
    text << in.rdbuf();
    return readPrivateKey(text.str());
  }();
  return key.get();
}

// Sentinels instead of values, so a failed step shows in the expectation.
std::string unbase64(std::string_view text) {
  // The sentinel is 12 characters long, below the 32 bytes aesOpen asks for, so bad base64
  // surfaces there as "<aes failed>".
  auto bytes = Platform::Base64::Decode(text);
  return bytes ? *bytes : "<not base64>";
}

// Unwraps one RSA-OAEP value given as base64. The failure text is 12 characters long, so a caller
// that expects a 32-byte key catches it by size and can print it.
std::string rsaOpen(std::string_view b64, EVP_PKEY* key = developmentKey()) {
  std::string sealed = unbase64(b64);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t size = 0;
  // The steps run in order and stop at the first failure, so a null context is never used. The
  // OAEP digests belong to the OAEP padding mode, which is therefore chosen first. Results are
  // compared with 1 because OpenSSL also reports errors as negative numbers, which would count as
  // true. The last call has no output buffer and only asks how much room is needed.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &size, u8(sealed), sealed.size()) != 1)
    return "<rsa failed>";
  // The size reported so far is an upper bound, the length of the modulus: 256 bytes for a
  // 2048-bit key.
  std::string out(size, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, u8(sealed),
                       sealed.size()) != 1)
    return "<rsa failed>";
  // The second call has set size to the true plaintext length, so a wrapped AES key shrinks here
  // from 256 to 32 bytes.
  out.resize(size);
  return out;
}

// AES-256-CBC with the first 16 bytes as IV and a strict PKCS#7 check.
std::string aesOpen(std::string_view key, std::string_view b64) {
  std::string sealed = unbase64(b64);
  // The shortest valid input is 32 bytes, a 16-byte IV and one 16-byte block. Without this check a
  // shorter input would make the subtraction below wrap around, and an input of only the IV would
  // leave out empty when its last byte is read.
  if (key.size() != 32 || sealed.size() < 32 || sealed.size() % 16 != 0) return "<aes failed>";
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(sealed.size() - 16, '\0');
  int n = 0;
  // OpenSSL's own padding is off so that the single update call writes every block. With it on,
  // the last block would be held back for a final call, and the strict check below would have
  // nothing to look at.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, u8(key), u8(sealed)) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        u8(sealed) + 16, static_cast<int>(sealed.size() - 16)) != 1)
    return "<aes failed>";
  // The last byte tells how many padding bytes there are. "Test Message" has 12 bytes, so it ends
  // in four bytes of value 4; a text of exactly 16 bytes gets a whole extra block of value 16.
  unsigned char pad = static_cast<unsigned char>(out.back());
  if (pad < 1 || pad > 16) return "<bad padding>";
  // pad is at most 16 and out holds at least 16 bytes, so the start index cannot wrap below zero.
  for (std::size_t i = out.size() - pad; i < out.size(); ++i)
    if (static_cast<unsigned char>(out[i]) != pad) return "<bad padding>";
  out.resize(out.size() - pad);
  return out;
}

// Every row of a query, as text; a NULL reads as "<null>".
std::vector<Row> query(const TestSupport::TestDatabase& db, const std::string& sql) {
  // Each call opens a connection of its own and closes it on return, so no transaction or setting
  // carries over between queries.
  std::string conninfo = "host=" + TestSupport::DbHost() +
                         " port=5432 user=postgres dbname=" + db.Name() +
                         " password=" + TestSupport::DbPassword();
  // conn is declared before result so that the result is cleared first and the connection closed
  // last. A failed connection needs no check here: PQexec then returns null, whose status is not
  // PGRES_TUPLES_OK.
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
  std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn.get(), sql.c_str()), PQclear);
  std::vector<Row> rows;
  // The failure is recorded without ending the test, and the caller gets no rows. Callers that
  // index into the rows therefore assert the size first. A statement that returns no row set, such
  // as a plain INSERT, also ends up here.
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << PQerrorMessage(conn.get()) << " in: " << sql;
    return rows;
  }
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    // PQgetvalue gives an empty string for NULL, so PQgetisnull has to be asked to tell an absent
    // attachment id from an empty text column.
    Row row;
    for (int c = 0; c < PQnfields(result.get()); ++c)
      row.push_back(PQgetisnull(result.get(), r, c) ? "<null>" : PQgetvalue(result.get(), r, c));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Reads the row count of each table in kTables. The tables must exist by then, so it is called
// after a run that has migrated the database.
std::map<std::string, int> counts(const TestSupport::TestDatabase& db) {
  std::map<std::string, int> out;
  for (const char* table : kTables)
    out[table] = std::stoi(db.Scalar(std::string("SELECT count(*) FROM ") + table));
  return out;
}

// Comparing with this map shows two things at once: the tables are there, and each of them is
// empty.
const std::map<std::string, int> kNothing = {{"users", 0},
                                             {"friend_requests", 0},
                                             {"conversation_details", 0},
                                             {"user_conversations", 0},
                                             {"conversation_detail_users", 0},
                                             {"messages", 0},
                                             {"message_data", 0},
                                             {"attachments", 0},
                                             {"sessions", 0}};

// Settings for a run that should succeed, with the caller's entries laid over them. Passing only
// the placeholder "TenLetters" replaces "PlaceHold" and leaves the password and public key as they
// are.
std::map<std::string, std::string> seedSettings(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {
      {"QUORVEL_SEED_PASSWORD", kSeedPassword},
      {"QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER", kPlaceholder},
      {"QUORVEL_SEED_PUBLIC_KEY", ""},  // the built-in key unless a test says otherwise
  };
  // Assignment replaces a default, whereas insert would keep it and ignore the caller's value.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// Waits for the seeding run to end and hands back its exit status and output. It judges nothing
// itself, since some callers expect status 0 and others 2.
TestSupport::ProcessResult runSeed(const TestSupport::TestDatabase& db,
                                   const std::map<std::string, std::string>& settings) {
  return TestSupport::RunBinary({"-seed"}, TestSupport::ServerEnvironment(db.Name(), settings),
                                kSeedTimeout);
}

// One seeded database shared by the checks of what a run stores.
class SeededDatabase : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the slow seeding is paid for once. The tests
  // share this database and must leave its contents as they found them.
  static void SetUpTestSuite() {
    db_ = new TestSupport::TestDatabase();
    run_ = new TestSupport::ProcessResult(runSeed(*db_, seedSettings()));
  }
  static void TearDownTestSuite() {
    delete run_;
    delete db_;
  }
  // A fatal failure in SetUp makes the framework skip the test body, so after a failed run each
  // test reports the run's error output instead of misleading row mismatches.
  void SetUp() override { ASSERT_EQ(run_->ExitStatus, 0) << run_->Stderr; }

  // Username -> id text.
  static std::map<std::string, std::string> userIds() {
    std::map<std::string, std::string> ids;
    // Ids are fetched as text because the encrypted columns hold ids in text form, and the tests
    // compare the decrypted strings directly.
    for (const Row& row : query(*db_, "SELECT username, id::text FROM users")) ids[row[0]] = row[1];
    return ids;
  }

  // Pointers, because the objects may exist only between the two suite hooks. Plain static objects
  // would create a database and start a run even when no test of this suite is selected.
  static TestSupport::TestDatabase* db_;
  static TestSupport::ProcessResult* run_;
};
TestSupport::TestDatabase* SeededDatabase::db_ = nullptr;
TestSupport::ProcessResult* SeededDatabase::run_ = nullptr;

TEST_F(SeededDatabase, StoresExactlyTheSeedRecordsAfterMigrating) {
  // The 202 messages are 101 texts with one copy for each of the two members, and each copy has a
  // data row of its own.
  EXPECT_EQ(counts(*db_), (std::map<std::string, int>{{"users", 13},
                                                      {"friend_requests", 10},
                                                      {"conversation_details", 1},
                                                      {"user_conversations", 2},
                                                      {"conversation_detail_users", 2},
                                                      {"messages", 202},
                                                      {"message_data", 202},
                                                      {"attachments", 0},
                                                      {"sessions", 0}}));
  const std::string& err = run_->Stderr;
  auto at = [&](const char* line) { return err.find(line); };
  EXPECT_NE(at("Running AutoMigrate..."), std::string::npos) << err;
  EXPECT_LT(at("Running AutoMigrate..."), at(" Seeding users...\n")) << err;
  EXPECT_LT(at(" Seeding users...\n"), at(" Seeding friend connections...\n")) << err;
  EXPECT_LT(at(" Seeding friend connections...\n"), at(" Seeding messages...\n")) << err;
  // find returns npos, the largest possible size, for a missing line. The comparison just above
  // would pass if this last line were absent, so it needs its own check. An earlier missing line
  // already fails as the left side of a comparison.
  EXPECT_NE(at(" Seeding messages...\n"), std::string::npos) << err;
  EXPECT_THAT(err, Not(HasSubstr("panic")));
  EXPECT_THAT(err + run_->Stdout, Not(HasSubstr(kSeedPassword)));
}

TEST_F(SeededDatabase, AccountsCarryTheSeedPasswordPlaceholderAndKeys) {
  // The indexes row[0] to row[7] follow this column list, so a new column belongs at its end.
  auto rows = query(*db_,
                    "SELECT username, password, email, asymmetric_private_key, "
                    "asymmetric_public_key, symmetric_key, attachment_id::text, "
                    "message_expiry_default FROM users");
  std::vector<std::string> names;
  std::set<std::string> symmetricKeys;
  for (const Row& row : rows) {
    names.push_back(row[0]);
    EXPECT_THAT(row[1], ::testing::StartsWith("$2a$14$")) << row[0];
    // A bcrypt string has 7 characters of prefix, 22 of salt and 31 of hash, 60 in all.
    EXPECT_EQ(row[1].size(), 60u) << row[0];
    EXPECT_EQ(row[2], "") << row[0];
    EXPECT_EQ(row[3], kPlaceholder) << row[0];
    EXPECT_EQ(row[4], Config::BuiltinPublicKey) << row[0];
    std::string key = rsaOpen(row[5]);
    // The unwrapped text is printed on failure, which shows whether unwrapping failed or gave a
    // key of the wrong length.
    EXPECT_EQ(key.size(), 32u) << row[0] << ": " << key;
    symmetricKeys.insert(key);
    EXPECT_EQ(row[6], "<null>") << row[0];
    EXPECT_EQ(row[7], "no_expiry") << row[0];
  }
  EXPECT_THAT(names, UnorderedElementsAreArray(kUserNames));
  // The set drops duplicates, so equal sizes mean that no two accounts share a key.
  EXPECT_EQ(symmetricKeys.size(), rows.size()) << "every account has a key of its own";

  // Each check is a cost-14 bcrypt run: all of them at once.
  std::vector<char> matches(rows.size()), wrongMatches(rows.size());
  // Each thread writes only its own elements and reads rows, which nobody changes, so no lock is
  // needed. The results are vectors of char because vector<bool> packs neighbours into shared
  // bytes, and parallel writes to those would race.
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < rows.size(); ++i)
    threads.emplace_back([&, i] {
      matches[i] = Platform::CheckPasswordHash(kSeedPassword, rows[i][1]);
      // Only the first account gets the wrong-password check, to save bcrypt runs. The other
      // entries keep their initial 0, which the loop below reads as false.
      if (i == 0) wrongMatches[i] = Platform::CheckPasswordHash(kSeedPassword + "x", rows[i][1]);
    });
  // All threads must have ended before the results are read and before the vectors they refer to
  // go away.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(matches[i]) << rows[i][0];
    EXPECT_FALSE(wrongMatches[i]) << rows[i][0];
  }
}

TEST_F(SeededDatabase, FriendRequestsFollowTheTable) {
  struct Expected {
    const char* Owner;
    const char* Friend;
    bool Accepted;
  };
  // The order matters, because row i of the query, sorted by creation time, is compared with entry
  // i. An accepted friendship takes two rows, one in each direction: three such pairs and four
  // open requests make the ten.
  const Expected table[] = {
      {"testUser", "ATestUser2", true},
      {"ATestUser2", "testUser", true},
      {"testUser", "assuredcoot", false},
      {"testUser", "quotesteeve", false},
      {"testUser", "blueberriessiemens", false},
      {"testUser", "eliteexaggerate", false},
      {"testUser", "twotrice", true},
      {"twotrice", "testUser", true},
      {"testUser", "moderagged", true},
      {"moderagged", "testUser", true},
  };
  auto ids = userIds();
  auto rows = query(*db_,
                    "SELECT u.username, f.friend_id, f.friend_username, f.friend_image_path, "
                    "f.friend_public_asymmetric_key, f.symmetric_key, f.accepted_at IS NOT NULL "
                    "FROM friend_requests f JOIN users u ON u.id = f.user_id "
                    "ORDER BY f.created_at");
  // Fatal, because the loop below uses the row number as an index into table.
  ASSERT_EQ(rows.size(), std::size(table));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Expected& want = table[i];
    SCOPED_TRACE("friend request #" + std::to_string(i + 1));
    EXPECT_EQ(row[0], want.Owner);
    EXPECT_EQ(rsaOpen(row[1]), ids[want.Friend]);
    EXPECT_EQ(rsaOpen(row[2]), want.Friend);
    EXPECT_EQ(row[3], "");
    // The row's own AES key. With a 2048-bit RSA key and SHA-256, OAEP holds at most 256 - 2*32 -
    // 2 = 190 bytes. That is enough for an id or a name but not for a PEM public key, which is
    // therefore sealed with this key.
    std::string f = rsaOpen(row[5]);
    ASSERT_EQ(f.size(), 32u) << f;
    EXPECT_EQ(aesOpen(f, row[4]), Config::BuiltinPublicKey);
    // PostgreSQL writes booleans as "t" and "f" in text results.
    EXPECT_EQ(row[6], want.Accepted ? "t" : "f");
  }
}

TEST_F(SeededDatabase, ConversationAndMembersOpenWithTheConversationKey) {
  auto ids = userIds();
  auto details = query(*db_,
                       "SELECT id::text, name, two_user, attachment_id::text, "
                       "message_expiry_default FROM conversation_details");
  ASSERT_EQ(details.size(), 1u);
  const Row& detail = details[0];

  auto entries = query(*db_,
                       "SELECT u.username, c.conversation_detail_id, c.admin, c.symmetric_key "
                       "FROM user_conversations c JOIN users u ON u.id = c.user_id "
                       "ORDER BY c.created_at");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0][0], "testUser");
  EXPECT_EQ(entries[1][0], "ATestUser2");
  // The conversation key comes from testUser's entry and opens every AES-sealed value in the rest
  // of this test.
  std::string k = rsaOpen(entries[0][3]);
  ASSERT_EQ(k.size(), 32u) << k;
  EXPECT_EQ(rsaOpen(entries[1][3]), k) << "both entries wrap the same conversation key";
  EXPECT_NE(entries[0][3], entries[1][3]) << "each wrapping is a fresh RSA encryption";
  for (const Row& entry : entries) {
    // The entry refers to its conversation only by an encrypted id, so the link can be checked
    // only after decryption.
    EXPECT_EQ(aesOpen(k, entry[1]), detail[0]) << entry[0];
    EXPECT_EQ(aesOpen(k, entry[2]), "true") << entry[0];
  }
  EXPECT_EQ(entries[0][2], entries[1][2]) << "one key and IV: equal plaintexts seal equally";

  EXPECT_EQ(aesOpen(k, detail[1]), "Test Conversation");
  EXPECT_EQ(aesOpen(k, detail[2]), "false");
  EXPECT_EQ(detail[3], "<null>");
  EXPECT_EQ(detail[4], "no_expiry");

  auto members = query(*db_,
                       "SELECT conversation_detail_id::text, user_id, username, admin, "
                       "association_key, public_key FROM conversation_detail_users");
  ASSERT_EQ(members.size(), 2u);
  // The member rows come in no fixed order and their names are encrypted, so each row is filed
  // under its decrypted name.
  std::map<std::string, Row> byName;
  for (const Row& m : members) {
    EXPECT_EQ(m[0], detail[0]);
    EXPECT_EQ(aesOpen(k, m[5]), Config::BuiltinPublicKey);
    byName[aesOpen(k, m[2])] = m;
  }
  // These checks come before the lookups because operator[] would add an empty row for a missing
  // name, and indexing into that row would be out of bounds.
  ASSERT_EQ(byName.count("testUser"), 1u);
  ASSERT_EQ(byName.count("ATestUser2"), 1u);
  const Row& t = byName["testUser"];
  const Row& a = byName["ATestUser2"];
  EXPECT_EQ(aesOpen(k, t[1]), ids["testUser"]);
  EXPECT_EQ(aesOpen(k, a[1]), ids["ATestUser2"]);
  EXPECT_EQ(aesOpen(k, t[3]), "true");
  EXPECT_EQ(aesOpen(k, a[3]), "false");
  EXPECT_EQ(t[3], entries[0][2]) << "testUser's admin flag seals like the entries' flags";

  auto k1 = Platform::Uuid::Parse(aesOpen(k, t[4]));
  auto k2 = Platform::Uuid::Parse(aesOpen(k, a[4]));
  // Both optionals are dereferenced below, so text that is not a UUID has to end the test here.
  ASSERT_TRUE(k1 && k2);
  EXPECT_NE(*k1, *k2);
  EXPECT_EQ(aesOpen(k, t[4]), k1->String()) << "association keys are stored as lower-case text";
  // The upper four bits of byte 6 hold a UUID's version: a byte 0x4f shifted right by 4 gives 4.
  EXPECT_EQ(k1->Bytes[6] >> 4, 4) << "version 4";
}

TEST_F(SeededDatabase, MessagesAlternateSendersUnderBothAssociationKeys) {
  auto ids = userIds();
  auto members = query(*db_, "SELECT username, association_key FROM conversation_detail_users");
  auto entries = query(*db_, "SELECT symmetric_key FROM user_conversations LIMIT 1");
  ASSERT_EQ(members.size(), 2u);
  ASSERT_EQ(entries.size(), 1u);
  std::string k = rsaOpen(entries[0][0]);
  std::map<std::string, std::string> keyOf;  // username -> association key text
  // Names and association keys are both sealed with the conversation key, and the messages are
  // found through the decrypted association keys.
  for (const Row& m : members) keyOf[aesOpen(k, m[0])] = aesOpen(k, m[1]);
  ASSERT_EQ(keyOf.size(), 2u);

  // The text stops inside an open quote. Each use appends an association key, the closing quote
  // and the ordering.
  const std::string sql =
      "SELECT m.symmetric_key, m.expiry IS NULL, m.expiry_raw, d.id::text, d.data, d.sender_id, "
      "d.symmetric_key, d.attachment_id IS NULL FROM messages m "
      "JOIN message_data d ON d.id = m.message_data_id WHERE m.association_key = '";
  // Both lists are sorted by creation time, so index i should name the two copies of the same
  // message. The loop below relies on this pairing.
  auto forT = query(*db_, sql + keyOf["testUser"] + "' ORDER BY m.created_at");
  auto forA = query(*db_, sql + keyOf["ATestUser2"] + "' ORDER BY m.created_at");
  ASSERT_EQ(forT.size(), 101u);
  ASSERT_EQ(forA.size(), 101u);

  std::set<std::string> dataIds;
  for (std::size_t i = 0; i < 101; ++i) {
    SCOPED_TRACE("message i=" + std::to_string(i));
    // Even numbers come from ATestUser2 and odd ones from testUser. With i running from 0 to 100,
    // ATestUser2 sends 51 messages and testUser 50.
    const std::string& sender = i % 2 == 1 ? ids["testUser"] : ids["ATestUser2"];
    std::string w;
    for (const Row* copy : {&forT[i], &forA[i]}) {
      const Row& m = *copy;
      // Three layers are opened in turn: RSA gives the wrapping key, that key opens the base64
      // text of the data key, and the data key opens the message and its sender.
      std::string wrapping = rsaOpen(m[0]);
      ASSERT_EQ(wrapping.size(), 32u) << wrapping;
      // The first copy sets the key that the second copy is then compared with.
      if (w.empty()) w = wrapping;
      EXPECT_EQ(wrapping, w) << "both copies wrap the same key";
      EXPECT_EQ(m[1], "t");
      EXPECT_EQ(m[2], "");
      EXPECT_EQ(m[7], "t");
      // The data key was turned into base64 before it was sealed, so it needs a second decoding
      // after the AES step.
      std::string x = unbase64(aesOpen(w, m[6]));
      ASSERT_EQ(x.size(), 32u) << x;
      EXPECT_EQ(aesOpen(x, m[4]), "Test Message");
      EXPECT_EQ(aesOpen(x, m[5]), sender);
      dataIds.insert(m[3]);
    }
    EXPECT_NE(forT[i][0], forA[i][0]) << "each copy has its own RSA wrapping";
    EXPECT_EQ(forT[i][4], forA[i][4]) << "both data rows hold the same contents";
    EXPECT_EQ(forT[i][5], forA[i][5]);
    EXPECT_EQ(forT[i][6], forA[i][6]);
  }
  EXPECT_EQ(dataIds.size(), 202u) << "every message has a data row of its own";
}

// The user name is unique, so the very first insert of a repeated run fails. The row counts before
// and after must match, which also keeps the shared database usable for the other tests in
// whatever order they run.
TEST_F(SeededDatabase, SecondRunStopsAtTestUserAndStoresNothing) {
  auto before = counts(*db_);
  auto second = runSeed(*db_, seedSettings());
  EXPECT_EQ(second.ExitStatus, 2) << second.Stderr;
  EXPECT_THAT(second.Stderr, HasSubstr("Seeding users..."));
  EXPECT_THAT(second.Stderr, HasSubstr("panic: "));
  EXPECT_THAT(second.Stderr, HasSubstr("unique"));
  EXPECT_THAT(second.Stderr, Not(HasSubstr("Seeding friend connections...")));
  EXPECT_EQ(counts(*db_), before);
}

// A setting that is missing or unusable stops seeding before anything is
// stored (migration has run, so the tables exist and are empty).
struct BadSettings {
  // Becomes the last part of the test's name, so it must be unique among the cases and made of
  // letters and digits.
  const char* Name;
  // Laid over the working settings by seedSettings, so a case lists only what it changes.
  std::map<std::string, std::string> Settings;
  const char* Named;  // the setting the message must name
};

class SeedSettingsTest : public ::testing::TestWithParam<BadSettings> {};

TEST_P(SeedSettingsTest, FailBeforeAnythingIsStored) {
  // Each case gets a new database, because the final check needs one that no other run has filled.
  TestSupport::TestDatabase db;
  auto run = runSeed(db, seedSettings(GetParam().Settings));
  EXPECT_EQ(run.ExitStatus, 2) << run.Stderr;
  EXPECT_THAT(run.Stderr, HasSubstr("panic: "));
  // When there is no panic, find returns npos, and substr would throw on it. Limiting it to the
  // length gives an empty string, so the test fails at the expectation below instead.
  auto panicLine = run.Stderr.substr(std::min(run.Stderr.find("panic: "), run.Stderr.size()));
  // Only the rest of the panic's own line is searched, so a setting named elsewhere in the log
  // does not count.
  EXPECT_THAT(panicLine.substr(0, panicLine.find('\n')), HasSubstr(GetParam().Named));
  EXPECT_THAT(run.Stderr, Not(HasSubstr("Seeding users...")));
  EXPECT_THAT(run.Stderr, Not(HasSubstr(kSeedPassword)));
  EXPECT_EQ(counts(db), kNothing);
}

// A fresh RSA key and its SubjectPublicKeyInfo PEM text.
std::pair<Pkey, std::string> rsaKeyPair(int bits) {
  Pkey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  char* data = nullptr;
  // data points into the BIO's buffer and has no terminating zero, so the text is copied by length
  // before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return {std::move(key), std::string(data, static_cast<std::size_t>(size))};
}

// The built-in key with only its two label lines changed; the base64 body between them stays the
// same.
const std::string kPkcs1 = [] {
  std::string pem(Config::BuiltinPublicKey);
  // The label must be present: replace throws when find returns npos.
  auto relabel = [&](const std::string& from, const std::string& to) {
    pem.replace(pem.find(from), from.size(), to);
  };
  relabel("BEGIN PUBLIC KEY", "BEGIN RSA PUBLIC KEY");
  relabel("END PUBLIC KEY", "END RSA PUBLIC KEY");
  return pem;
}();

// Each case changes one setting and expects the panic to name that same setting. The placeholders
// of 8 and 10 letters lie on either side of the nine in "PlaceHold", and "Placehol9" has the right
// length, so its digit alone is what rules it out.
INSTANTIATE_TEST_SUITE_P(
    Seed, SeedSettingsTest,
    ::testing::Values(
        BadSettings{"PasswordMissing", {{"QUORVEL_SEED_PASSWORD", ""}}, "QUORVEL_SEED_PASSWORD"},
        BadSettings{"PlaceholderMissing",
                    {{"QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER", ""}},
                    "QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER"},
        BadSettings{"PlaceholderOfEightLetters",
                    {{"QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER", "EightLtr"}},
                    "QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER"},
        BadSettings{"PlaceholderOfTenLetters",
                    {{"QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER", "TenLetters"}},
                    "QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER"},
        BadSettings{"PlaceholderWithADigit",
                    {{"QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER", "Placehol9"}},
                    "QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER"},
        BadSettings{"PlaceholderWithANonAsciiLetter",
                    {{"QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER", "Plac\xc3\xa9ho"}},
                    "QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER"},
        BadSettings{"PublicKeyNotPem",
                    {{"QUORVEL_SEED_PUBLIC_KEY", "not a key"}},
                    "QUORVEL_SEED_PUBLIC_KEY"},
        BadSettings{
            "PublicKeyPkcs1", {{"QUORVEL_SEED_PUBLIC_KEY", kPkcs1}}, "QUORVEL_SEED_PUBLIC_KEY"},
        BadSettings{"PublicKeyOf1024Bits",
                    {{"QUORVEL_SEED_PUBLIC_KEY", rsaKeyPair(1024).second}},
                    "QUORVEL_SEED_PUBLIC_KEY"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A team's own key replaces the built-in one everywhere: stored verbatim as
// the accounts' public key, and every wrapped secret opens only with its
// private half.
TEST(SeedPublicKey, SettingReplacesTheBuiltinKey) {
  auto [key, pem] = rsaKeyPair(2048);
  ASSERT_TRUE(key);
  // If the two keys were equal, the checks below could not tell which one the run had used.
  ASSERT_NE(pem, Config::BuiltinPublicKey);

  TestSupport::TestDatabase db;
  auto run = runSeed(db, seedSettings({{"QUORVEL_SEED_PUBLIC_KEY", pem}}));
  ASSERT_EQ(run.ExitStatus, 0) << run.Stderr;
  EXPECT_EQ(counts(db)["messages"], 202);

  for (const Row& row : query(db, "SELECT asymmetric_public_key, symmetric_key FROM users")) {
    EXPECT_EQ(row[0], pem);
    EXPECT_EQ(rsaOpen(row[1], key.get()).size(), 32u);
    // OAEP checks its own structure on decryption, so a wrong key gives an error and thus the
    // sentinel, not random bytes.
    EXPECT_EQ(rsaOpen(row[1]), "<rsa failed>") << "the development key must not open it";
  }
  auto friends =
      query(db, "SELECT friend_public_asymmetric_key, symmetric_key FROM friend_requests");
  ASSERT_EQ(friends.size(), 10u);
  // Two steps in one: the private key unwraps the row's AES key, which then opens the friend's
  // public key. If the first step fails, its 12-character sentinel is refused as an AES key and
  // the comparison fails.
  for (const Row& row : friends) EXPECT_EQ(aesOpen(rsaOpen(row[1], key.get()), row[0]), pem);
  // Either entry will do, since both wrap the same conversation key.
  auto entry = query(db, "SELECT symmetric_key FROM user_conversations LIMIT 1");
  ASSERT_EQ(entry.size(), 1u);
  std::string k = rsaOpen(entry[0][0], key.get());
  for (const Row& row : query(db, "SELECT public_key FROM conversation_detail_users"))
    EXPECT_EQ(aesOpen(k, row[0]), pem);
}

}  // namespace
