#include "Attachments/Files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Attachments/Names.hpp"
#include "Config/Settings.hpp"
#include "Platform/Loop.hpp"
#include "Platform/Metrics.hpp"
#include "Platform/ThreadPool.hpp"

namespace Attachments {

namespace {

constexpr std::size_t kNameLength = 32;

// Writes up to this size go straight from the calling loop: the page cache
// takes them in microseconds. Larger ones may wait on the disk, so they run
// on a small pool of their own while the request's coroutine suspends.
constexpr std::size_t kInlineWriteBytes = 64 * 1024;
constexpr std::size_t kWriterThreads = 4;

// Never destroyed: a request may still be writing while the process exits.
Platform::ThreadPool& writerPool() {
  static Platform::ThreadPool* pool = new Platform::ThreadPool(kWriterThreads);
  return *pool;
}

Platform::Error osError(std::string_view what, const std::string& path, int code) {
  return Platform::Error(std::string(what) + " " + path + ": " + std::strerror(code));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // On a network file system (an attachment directory shared by several
  // servers) the data reach the file server when the file is closed, and a
  // failure there (no space, no quota) shows only as close's error. The
  // descriptor is gone either way: retrying close on Linux could close one
  // another thread opened since.
  int Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

Platform::Error writeAll(const std::string& path, std::string_view contents) {
  FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return osError("open", path, errno);

  // A write that fails (a full disk) leaves no part of the file behind:
  // nothing refers to it, and it would hold the disk's last space.
  auto failed = [&](Platform::Error err) {
    ::unlink(path.c_str());
    return err;
  };
  while (!contents.empty()) {
    ssize_t n = ::write(file.get(), contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(osError("write", path, errno));
    }
    if (n == 0) return failed(Platform::Error("write " + path + ": no progress"));
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  if (file.Close() != 0) return failed(osError("close", path, errno));
  return {};
}

Platform::Metrics::Counter& bytesWritten() {
  static auto* c = new Platform::Metrics::Counter;  // read until the process ends
  return *c;
}

}  // namespace

bool WritesOffLoop(std::size_t size) {
  return size > kInlineWriteBytes;
}

std::pair<std::string, Platform::Error> WriteFile(std::string_view contents) {
  auto [name, err] = RandomString(kNameLength);
  if (err) return {std::string(), err};

  std::string path = Config::CurrentSettings().AttachmentsDir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;

  Platform::Error result;
  if (WritesOffLoop(contents.size())) {
    Platform::Loop::Offload(writerPool(), [&] { result = writeAll(path, contents); });
  } else {
    result = writeAll(path, contents);
  }
  if (result.ok()) bytesWritten().Add(contents.size());
  return {name, result};
}

std::uint64_t BytesWritten() {
  return bytesWritten().Value();
}

}  // namespace Attachments
