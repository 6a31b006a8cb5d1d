/*
 * Stores a byte string in a randomly named file under the attachments directory and returns the
 * bare name, not the path. A small descriptor owner closes the file on every return path.
 */
#include "Util/Files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Util/Settings.hpp"
#include "Util/Strings.hpp"

namespace Util {

namespace {

constexpr std::size_t kNameLength = 32;

// The code arrives by value, so building the message cannot disturb it.
Platform::Error osError(std::string_view what, const std::string& path, int code) {
  return Platform::Error(std::string(what) + " " + path + ": " + std::strerror(code));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  // A failing close is ignored: the data has been handed to the kernel, and
  // retrying close on Linux could close a descriptor another thread opened.
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::pair<std::string, Platform::Error> WriteFile(std::string_view contents) {
  auto [name, err] = RandomString(kNameLength);
  if (err) return {std::string(), err};

  std::string path = CurrentSettings().AttachmentsDir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;

  FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return {name, osError("open", path, errno)};

  // write may accept only part of the data, so each pass drops what was taken. Empty contents
  // leave an empty file.
  while (!contents.empty()) {
    ssize_t n = ::write(file.get(), contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The name is returned with the error because the partly written file stays on disk.
      return {name, osError("write", path, errno)};
    }
    if (n == 0) return {name, Platform::Error("write " + path + ": no progress")};
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return {name, {}};
}

}  // namespace Util
