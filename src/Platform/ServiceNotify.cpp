/*
 * Sends the state text as a single datagram to the Unix socket named in the environment, and turns
 * a failing step into an Error that says which step it was. An unset or empty variable counts as
 * success.
 */
#include "Platform/ServiceNotify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Platform {

Error NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == 0) return {};
  const std::size_t length = std::strlen(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof(address.sun_path))
    return Error(std::string("notify: unusable NOTIFY_SOCKET \"") + path + "\"");
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = 0;  // the abstract namespace
  // A filesystem path is counted with its closing zero, while each byte of an abstract name is
  // significant, so "/run/n" adds 7 and "@abc" adds 4.
  const auto addressLength =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (path[0] == '/' ? 1 : 0));

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("notify: socket: ") + std::strerror(errno));
  ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), addressLength);
  // Saved first because close may overwrite errno.
  int sendErrno = errno;
  ::close(fd);
  if (sent < 0 || static_cast<std::size_t>(sent) != state.size())
    return Error(std::string("notify: send to ") + path + ": " +
                 (sent < 0 ? std::strerror(sendErrno) : "short write"));
  return {};
}

}  // namespace Platform
