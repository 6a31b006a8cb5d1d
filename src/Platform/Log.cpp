#include "Platform/Log.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace Platform::Log {

namespace {
std::mutex& lock() {
  static std::mutex m;
  return m;
}
}  // namespace

std::string Line(const Time& now, std::string_view message) {
  std::string line = now.LogStamp();
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Print(std::string_view message) {
  std::string line = Line(Time::Now(), message);
  std::lock_guard guard(lock());
  WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

void Panic(std::string_view message) {
  std::string text = "panic: ";
  text.append(message);
  text += "\n\n";
  {
    std::lock_guard guard(lock());
    WriteAll(STDERR_FILENO, text);
    void* frames[64];
    int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
  }
  std::_Exit(2);
}

}  // namespace Platform::Log
