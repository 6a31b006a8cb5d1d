// The attachment directory failing under the server: missing, read-only or
// full. Every upload route answers its 500, nothing of a failed upload is
// stored (no row, no file, not even a partly written one), the routes that
// write no file keep working, and uploads succeed again once the directory
// is back.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/Base64.hpp"
#include "Support/ApiTest.hpp"
#include "Support/Values.hpp"

namespace {

using TestSupport::FreshId;
using TestSupport::HttpResponse;
using TestSupport::Quoted;
namespace fs = std::filesystem;

constexpr std::size_t kSmall = 1024;        // written on the request's loop
constexpr std::size_t kLarge = 300 * 1024;  // written on the writer pool
constexpr const char* kFiller = "filler";

// Fills a file on the directory's file system until the disk is full or
// `leave` bytes are left of a 1 MiB disk.
void fill(const fs::path& dir, std::size_t leave) {
  std::ofstream out(dir / kFiller, std::ios::binary);
  const std::string block(4096, 'f');
  for (std::size_t written = 0; written + block.size() + leave <= (1u << 20) && out;
       written += block.size())
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

struct DiskCase {
  const char* Name;
  std::size_t UploadBytes;
  // Breaks the directory; "" when done, else why the case cannot run here.
  std::function<std::string(const fs::path&)> Break;
  friend void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.Name; }
};

// A tmpfs of 1 MiB over the directory (only root may mount).
std::string mountTmpfs(const fs::path& dir, bool readOnly) {
  if (::mount("tmpfs", dir.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, "size=1m") != 0)
    return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  return "";
}

class DiskFaults : public TestSupport::ApiTest, public ::testing::WithParamInterface<DiskCase> {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestSupport::TestServer>(
        [](Config::Settings& s) { s.DbConnectionsPerLoop = 2; });
    account_ = server_->CreateAccount("disk-faults");
    detail_ = FreshId();
    server_->Db().Exec(
        "INSERT INTO conversation_details (id, name, two_user, message_expiry_default) VALUES (" +
        Quoted(detail_) + ", 'enc-name', 'enc-two', 'no_expiry')");
  }
  void TearDown() override {
    const fs::path dir = server_->AttachmentsDir();
    ::umount2(dir.c_str(), MNT_DETACH);  // fails harmlessly when nothing is mounted
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::permissions(dir,
                    fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
  }

  static HttpResponse post(const std::string& target, const std::string& body) {
    return authed(account_.Token, "POST", target, body);
  }

  // The three upload routes, each with `bytes` bytes of picture; their
  // message data id for the message route.
  struct Uploads {
    HttpResponse Profile, Conversation, Message;
    std::string MessageData;
  };
  static Uploads uploadAll(std::size_t bytes) {
    const std::string base64 = Platform::Base64::Encode(std::string(bytes, 'p'));
    const std::string picture =
        R"({"mimetype": "image/png", "extension": "png", "data": ")" + base64 + R"("})";
    Uploads u;
    u.MessageData = FreshId();
    u.Profile = post("/image", picture);
    u.Conversation = post("/conversations/" + detail_ + "/image", picture);
    u.Message = post("/message", R"([{"message_data": {"id": ")" + u.MessageData +
                                     R"(", "data": "", "sender_id": "s", "symmetric_key": "k",
                                     "attachment": )" +
                                     picture + R"(}, "message": [{"message_data_id": ")" +
                                     u.MessageData + R"(", "association_key": ")" + FreshId() +
                                     R"(", "symmetric_key": "w"}]}])");
    return u;
  }

  // What the uploads may have stored: rows and the pictures they name.
  static std::string stored() {
    return scalar(
        "SELECT (SELECT count(*) FROM attachments) || '/' || "
        "(SELECT count(*) FROM message_data) || '/' || (SELECT count(*) FROM messages) "
        "|| '/' || (SELECT coalesce(attachment_id::text, '-') FROM users WHERE id = " +
        Quoted(account_.Id) +
        ") || '/' || (SELECT coalesce(attachment_id::text, '-') FROM "
        "conversation_details WHERE id = " +
        Quoted(detail_) + ")");
  }
  // The files of the directory other than the filler; -1 when it is absent.
  static int files() {
    const fs::path dir = server_->AttachmentsDir();
    if (!fs::exists(dir)) return -1;
    return fileCount() - (fs::exists(dir / kFiller) ? 1 : 0);
  }

  static inline TestSupport::TestServer::Account account_;
  static inline std::string detail_;
};

TEST_P(DiskFaults, UploadsFailWholeAndEverythingElseKeepsWorking) {
  const fs::path dir = server_->AttachmentsDir();
  if (std::string why = GetParam().Break(dir); !why.empty()) GTEST_SKIP() << why;
  const std::string rowsBefore = stored();
  const int brokenFiles = files();

  Uploads u = uploadAll(GetParam().UploadBytes);
  for (const HttpResponse* reply : {&u.Profile, &u.Conversation, &u.Message})
    expectError(*reply, 500, "Error");
  EXPECT_EQ(stored(), rowsBefore) << "no row of a failed upload";
  EXPECT_EQ(files(), brokenFiles) << "no file of a failed upload, not even part of one";

  // What writes no file still works meanwhile.
  EXPECT_EQ(authed(account_.Token, "GET", "/check").Status, 200);
  const std::string text = FreshId();
  EXPECT_EQ(post("/message", R"([{"message_data": {"id": ")" + text +
                                 R"(", "data": "enc", "sender_id": "s", "symmetric_key": "k"},
                                 "message": [{"message_data_id": ")" +
                                 text + R"(", "association_key": ")" + FreshId() +
                                 R"(", "symmetric_key": "w"}]}])")
                .Status,
            204);

  // The directory back, the same uploads succeed.
  TearDown();
  const int filesBack = files();
  Uploads again = uploadAll(GetParam().UploadBytes);
  EXPECT_EQ(again.Profile.Status, 204) << again.Profile.Body;
  EXPECT_EQ(again.Conversation.Status, 204) << again.Conversation.Body;
  EXPECT_EQ(again.Message.Status, 204) << again.Message.Body;
  EXPECT_EQ(files(), filesBack + 3);
}

INSTANTIATE_TEST_SUITE_P(
    Attachments, DiskFaults,
    ::testing::Values(DiskCase{"DirectoryMissing", kSmall,
                               [](const fs::path& dir) {
                                 fs::remove_all(dir);
                                 return std::string();
                               }},
                      DiskCase{"ReadOnly", kSmall,
                               [](const fs::path& dir) {
                                 // Root writes through permission bits: only a read-only
                                 // mount stops it.
                                 if (geteuid() == 0) return mountTmpfs(dir, true);
                                 fs::permissions(dir,
                                                 fs::perms::owner_read | fs::perms::owner_exec);
                                 return std::string();
                               }},
                      DiskCase{"FullOnTheLoop", kSmall,
                               [](const fs::path& dir) {
                                 if (auto why = mountTmpfs(dir, false); !why.empty()) return why;
                                 fill(dir, 0);
                                 return std::string();
                               }},
                      // Room for a third of the picture: the write fails part way.
                      DiskCase{"FullPartWayOnTheWriterPool", kLarge,
                               [](const fs::path& dir) {
                                 if (auto why = mountTmpfs(dir, false); !why.empty()) return why;
                                 fill(dir, kLarge / 3);
                                 return std::string();
                               }}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
