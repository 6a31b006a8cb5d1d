/*
 * Turns plain test data into encrypted database rows: AES for most fields, RSA for the AES keys
 * and a few short texts, base64 over both. Seed gathers the settings, the parsed public key and
 * the pending password hashes in a local Prepared, publishes it through one file-level pointer and
 * runs the steps one after another on its own thread. SeedUsers must come first, because the later
 * steps load its accounts back by name to get their IDs. Some helpers return an error for the step
 * to pass to fatalIf; others, such as rsa and newKey, end the process themselves.
 */
#include "Seeder/Seeder.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "Config/Constants.hpp"
#include "Config/SeederSettings.hpp"
#include "Database/Database.hpp"
#include "Database/Operations.hpp"
#include "Models/Models.hpp"
#include "Platform/Base64.hpp"
#include "Platform/Log.hpp"
#include "Platform/Passwords.hpp"
#include "Platform/ThreadPool.hpp"
#include "Platform/Time.hpp"
#include "Platform/Uuid.hpp"
#include "Seeder/Crypto.hpp"

namespace Seeder {

namespace {

using HashResult = std::pair<std::string, Platform::Error>;

constexpr std::string_view kTestUser = "testUser";
constexpr std::string_view kSecondUser = "ATestUser2";
// SeedFriends picks from this list by position: entries 0 to 3 get pending requests, 4 and 5
// become friends. Reordering the names changes who is whose friend.
constexpr std::array<std::string_view, 11> userNames = {
    "assuredcoot",  "quotesteeve",     "blueberriessiemens", "eliteexaggerate",
    "twotrice",     "moderagged",      "duleelderly",        "stringdetailed",
    "nodesanymore", "sacredpolitical", "pajamasenergy",
};

// What Seed prepares for its steps; lives for the duration of Seed.
struct Prepared {
  Config::SeederSettings Settings;
  PublicKey DecodedPublicKey;
  // The seed password's hash for each account, computed on the hashing pool.
  std::map<std::string, std::future<HashResult>, std::less<>> Hashes;
};
// Points at Seed's local state without owning it, and is null outside the steps. It has no lock:
// only the thread running Seed touches it, and the pool's tasks work from their own copy of the
// password.
Prepared* prepared = nullptr;

// Being noreturn lets current() dereference its pointer right after the null check, so Log::Panic
// must not come back either.
[[noreturn]] void fail(const Platform::Error& err) {
  Platform::Log::Panic(err.message());
}
void fatalIf(const Platform::Error& err) {
  if (err) fail(err);
}

Prepared& current() {
  if (prepared == nullptr) fail(Platform::Error("seeder: the seeding steps run only inside Seed"));
  return *prepared;
}

// b64(RSA(msg)); the RSA step cannot fail for a well-formed key and the
// short texts sealed here, so any failure ends seeding.
std::string rsa(std::string_view msg) {
  auto [sealed, err] = EncryptWithPublicKey(msg, current().DecodedPublicKey.get());
  fatalIf(err);
  return Platform::Base64::Encode(sealed);
}

// b64(AES(key, plaintext)).
std::pair<std::string, Platform::Error> aes(const AesKey& key, std::string_view plaintext) {
  auto [sealed, err] = key.AesEncrypt(plaintext);
  if (err) return {std::string(), err};
  return {Platform::Base64::Encode(sealed), {}};
}

// For callers that have no error to return; seedConversationDetail and seedMessage use it, while
// Sealer reports through aes instead.
std::string aesOrFail(const AesKey& key, std::string_view plaintext) {
  auto [sealed, err] = aes(key, plaintext);
  fatalIf(err);
  return sealed;
}

// Seals several fields under one key, keeping the first error.
class Sealer {
 public:
  // Keeps a reference, so the key must outlive the Sealer.
  explicit Sealer(const AesKey& key) : key_(key) {}
  void operator()(std::string& field, std::string_view plaintext) {
    // After one failure the remaining calls leave their fields untouched, so callers need to check
    // Error() just once, before they store the record.
    if (err_) return;
    auto [sealed, err] = aes(key_, plaintext);
    field = std::move(sealed);
    err_ = std::move(err);
  }
  const Platform::Error& Error() const { return err_; }

 private:
  const AesKey& key_;
  Platform::Error err_;
};

AesKey newKey() {
  auto [key, err] = GenerateAesKey();
  fatalIf(err);
  return key;
}

Models::User loadUser(std::string_view name) {
  auto [user, err] = Database::GetUserByUsername(name);
  fatalIf(err);
  return user;
}

// Takes the hash that Seed queued for this name and waits for it if the pool is not done. A name
// without a queued hash is hashed on the calling thread instead.
HashResult passwordHash(std::string_view name) {
  Prepared& p = current();
  auto it = p.Hashes.find(name);
  if (it == p.Hashes.end())
    return Platform::HashPassword(p.Settings.Password, Config::kPasswordCost);
  // A future yields its value once. Moving it out and erasing the entry sends a second request for
  // the same name to the fallback above, not to a spent future.
  std::future<HashResult> pending = std::move(it->second);
  p.Hashes.erase(it);
  try {
    // get() rethrows whatever the task threw; the catch turns that into an ordinary error, so it
    // reaches fatalIf like the rest.
    return pending.get();
  } catch (const std::exception& e) {
    return {std::string(), Platform::Error(std::string("bcrypt: ") + e.what())};
  }
}

// Hash and database errors come back to the caller, but a failure in newKey or rsa ends the
// process from inside.
std::pair<Models::User, Platform::Error> createUser(std::string_view name) {
  AesKey u = newKey();
  auto [hash, hashErr] = passwordHash(name);
  if (hashErr) return {Models::User{}, hashErr};
  Models::User user;
  user.Username = name;
  user.Password = std::move(hash);
  user.AsymmetricPrivateKey = current().Settings.PrivateKeyPlaceholder;
  user.AsymmetricPublicKey = current().Settings.PublicKeyPem;
  user.SymmetricKey = rsa(u.Key);
  auto err = Database::CreateUser(user);
  return {std::move(user), std::move(err)};
}

// Writes one direction only: the row belongs to owner and describes friendUser. A friendship needs
// a second call with the two users swapped.
Platform::Error seedFriend(const Models::User& owner, const Models::User& friendUser,
                           bool accepted) {
  auto [f, keyErr] = GenerateAesKey();
  if (keyErr) return keyErr;
  // The PEM text goes under AES because it is too long for RSA-OAEP: at 2048 bits the modulus
  // alone is 256 bytes, against a limit of 190. The key f is then wrapped with RSA below.
  auto [e, encErr] = f.AesEncrypt(current().Settings.PublicKeyPem);
  if (encErr) return encErr;
  Models::FriendRequest request;
  request.UserID = owner.ID;
  request.FriendID = rsa(friendUser.ID.String());
  request.FriendUsername = rsa(friendUser.Username);
  request.FriendPublicAsymmetricKey = Platform::Base64::Encode(e);
  request.SymmetricKey = rsa(f.Key);
  if (accepted) request.AcceptedAt = Platform::NullTime{Platform::Time::Now(), true};
  return Database::CreateFriendRequest(request);
}

// "Test Conversation" has 17 bytes, so it seals to 16 + 16 * (17 / 16 + 1) = 48 bytes before
// base64; "false" seals to 32.
std::pair<Models::ConversationDetail, Platform::Error> seedConversationDetail(const AesKey& key) {
  Models::ConversationDetail detail;
  detail.Name = aesOrFail(key, "Test Conversation");
  detail.TwoUser = aesOrFail(key, "false");
  auto err = Database::CreateConversationDetail(detail);
  return {std::move(detail), std::move(err)};
}

std::pair<Models::UserConversation, Platform::Error> seedUserConversation(
    const Models::User& user, const Platform::Uuid& conversationId, const AesKey& key) {
  Models::UserConversation entry;
  entry.UserID = user.ID;
  Sealer seal(key);
  seal(entry.ConversationDetailID, conversationId.String());
  seal(entry.Admin, "true");
  if (seal.Error()) return {std::move(entry), seal.Error()};
  // Each member's entry carries the same conversation key, wrapped anew, so either entry alone is
  // enough to open the conversation's fields.
  entry.SymmetricKey = rsa(key.Key);
  auto err = Database::CreateUserConversation(entry);
  return {std::move(entry), std::move(err)};
}

std::pair<Models::ConversationDetailUser, Platform::Error> seedConversationDetailUser(
    const Models::User& user, const Models::ConversationDetail& conversation,
    const Platform::Uuid& associationKey, bool admin, const AesKey& key) {
  Models::ConversationDetailUser member;
  member.ConversationDetailID = conversation.ID;
  Sealer seal(key);
  seal(member.UserID, user.ID.String());
  seal(member.Username, user.Username);
  seal(member.Admin, admin ? "true" : "false");
  // The association key is sealed here but stored in clear on the messages: opening this record
  // tells a reader which messages are filed for the member.
  seal(member.AssociationKey, associationKey.String());
  seal(member.PublicKey, user.AsymmetricPublicKey);
  if (seal.Error()) return {std::move(member), seal.Error()};
  auto err = Database::CreateConversationDetailUser(member);
  return {std::move(member), std::move(err)};
}

// Message i of the conversation, filed once under each association key.
// ATestUser2 sends the even ones, testUser the odd ones.
Platform::Error seedMessage(const Models::User& first, const Models::User& second,
                            std::string_view key1, std::string_view key2, int i) {
  AesKey w = newKey();  // wraps the message key
  AesKey x = newKey();  // the message key
  const Models::User& sender = i % 2 == 1 ? first : second;
  Models::MessageData data;
  data.Data = aesOrFail(x, "Test Message");
  data.SenderID = aesOrFail(x, sender.ID.String());
  // Two layers: x seals the text and the sender, w seals the base64 text of x, and RSA seals w. A
  // reader undoes them in reverse, and must decode base64 again after opening this field.
  data.SymmetricKey = aesOrFail(w, Platform::Base64::Encode(x.Key));
  for (std::string_view associationKey : {key1, key2}) {
    Models::Message message;
    message.MessageData = data;  // a fresh copy: each message stores a data row of its own
    message.SymmetricKey = rsa(w.Key);
    message.AssociationKey = associationKey;
    if (auto err = Database::CreateMessage(message)) return err;
  }
  return {};
}

}  // namespace

void SeedUsers() {
  fatalIf(createUser(kTestUser).second);
  fatalIf(createUser(kSecondUser).second);
  for (std::string_view name : userNames) fatalIf(createUser(name).second);
}

// Stores 10 rows: 2 for the first pair, 4 pending ones, and 2 each for entries 4 and 5.
void SeedFriends() {
  Models::User testUser = loadUser(kTestUser);
  Models::User second = loadUser(kSecondUser);
  fatalIf(seedFriend(testUser, second, true));
  fatalIf(seedFriend(second, testUser, true));
  // The first four are requests testUser has not answered; the next two are
  // friendships, one accepted record per side.
  for (std::size_t i = 0; i <= 5; ++i) {
    Models::User other = loadUser(userNames[i]);
    bool accepted = i >= 4;
    fatalIf(seedFriend(testUser, other, accepted));
    if (accepted) fatalIf(seedFriend(other, testUser, true));
  }
}

void SeedMessages() {
  AesKey conversationKey = newKey();
  // Stored before the member records, which all refer to detail.ID.
  auto [detail, detailErr] = seedConversationDetail(conversationKey);
  fatalIf(detailErr);

  auto [key1, key1Err] = Platform::Uuid::NewRandom();
  fatalIf(key1Err);
  auto [key2, key2Err] = Platform::Uuid::NewRandom();
  fatalIf(key2Err);

  Models::User testUser = loadUser(kTestUser);
  fatalIf(seedUserConversation(testUser, detail.ID, conversationKey).second);
  Models::User second = loadUser(kSecondUser);
  fatalIf(seedUserConversation(second, detail.ID, conversationKey).second);

  fatalIf(seedConversationDetailUser(testUser, detail, key1, true, conversationKey).second);
  fatalIf(seedConversationDetailUser(second, detail, key2, false, conversationKey).second);

  const std::string key1Text = key1.String();
  const std::string key2Text = key2.String();
  // i runs from 0 to 100, so testUser sends the 50 odd messages and ATestUser2 the 51 even ones;
  // with two copies each, 202 message rows are stored.
  for (int i = 0; i <= 100; ++i) fatalIf(seedMessage(testUser, second, key1Text, key2Text, i));
}

void Seed() {
  auto [settings, settingsErr] = Config::LoadSeederSettings();
  fatalIf(settingsErr);
  // Parsed while settings still owns the PEM text, which moves into state further down.
  auto [key, keyErr] = GetPubKey(settings.PublicKeyPem);
  if (keyErr)
    fail(settings.PublicKeyFromSetting
             ? Platform::Error("setting " + std::string(Config::kSeedPublicKey) + ": " +
                               keyErr.message())
             : keyErr);
  if (!Database::DB) fail(Platform::Error("seeder: the database is not open"));

  Prepared state{std::move(settings), std::move(key), {}};
  std::vector<std::string_view> names = {kTestUser, kSecondUser};
  // The 13 names also cap the pool's size, since more threads than hashes would sit idle.
  names.insert(names.end(), userNames.begin(), userNames.end());
  // Declared after `state`, so its threads are joined before the state they
  // read goes away.
  Platform::ThreadPool hashing(
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, names.size()));
  for (std::string_view name : names) {
    std::packaged_task<HashResult()> task([password = state.Settings.Password] {
      return Platform::HashPassword(password, Config::kPasswordCost);
    });
    // The future has to be taken before the task is moved into the pool.
    state.Hashes.emplace(std::string(name), task.get_future());
    hashing.Post(std::move(task));
  }

  prepared = &state;
  Platform::Log::Print("Seeding users...");
  SeedUsers();
  Platform::Log::Print("Seeding friend connections...");
  SeedFriends();
  Platform::Log::Print("Seeding messages...");
  SeedMessages();
  // Cleared before state is destroyed on return, so a later call to a step fails in current() and
  // does not read a dead object. Failures need no such cleanup, as fail never returns.
  prepared = nullptr;
}

}  // namespace Seeder
