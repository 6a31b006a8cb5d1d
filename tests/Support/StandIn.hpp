// A stand-in for a database host on 127.0.0.1, for tests of several hosts.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace TestSupport {

// A port on 127.0.0.1 for a host that is not there or does not answer.
// Listening, the kernel completes each connection but nothing ever answers
// libpq's start-up packet: a host that is reachable yet silent. Not
// listening, nothing is bound there and connections are refused.
class StandIn {
 public:
  explicit StandIn(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 16), 0);
      ::fcntl(fd_, F_SETFL, O_NONBLOCK);  // Accepted() takes what is queued, never waits
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~StandIn() {
    if (fd_ >= 0) ::close(fd_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string Port() const { return std::to_string(port_); }
  // Connections made to the silent host so far (each taken off its queue).
  int Accepted() {
    if (fd_ < 0) return 0;
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return accepted_;
      ::close(c);
      ++accepted_;
    }
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  int accepted_ = 0;
};

}  // namespace TestSupport
