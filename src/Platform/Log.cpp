#include "Platform/Log.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <shared_mutex>

namespace Platform::Log {

namespace {

// A thread's line buffer is kept up to this size between lines.
constexpr std::size_t kKeptLineBytes = 4096;

// The kernel writes at most PIPE_BUF bytes in one piece to a pipe, a file
// or a terminal alike, so lines that short need only keep out the longer
// ones, which take turns. Many threads log a line per request: sharing the
// lock spares them waiting for one another. Waiting longer lines go first.
class LineLock {
 public:
  LineLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Never destroyed: threads may log while the process exits.
LineLock& lock() {
  static LineLock* l = new LineLock;
  return *l;
}

void writeLine(std::string_view line) {
  if (line.size() <= PIPE_BUF) {
    std::shared_lock guard(lock());
    WriteAll(STDERR_FILENO, line);
  } else {
    std::lock_guard guard(lock());
    WriteAll(STDERR_FILENO, line);
  }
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

void AppendEscaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
      continue;
    }
    out.push_back('\\');
    switch (c) {
      case '\r': out.push_back('r'); break;
      case '\n': out.push_back('n'); break;
      case '\t': out.push_back('t'); break;
      default:
        out.push_back('x');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
}

std::string Escaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendEscaped(out, value);
  return out;
}

void Print(std::string_view message) {
  std::timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Formatting the local stamp takes localtime_r's process-wide lock, so
  // each thread keeps the stamp of the last second it logged in, in front of
  // a line buffer it reuses.
  thread_local std::string line;
  thread_local std::int64_t stampSecond = std::numeric_limits<std::int64_t>::min();
  thread_local std::size_t stampLength = 0;
  if (ts.tv_sec != stampSecond) {
    line = Time(ts.tv_sec, 0).LogStamp();
    line.push_back(' ');
    stampLength = line.size();
    stampSecond = ts.tv_sec;
  }
  line.resize(stampLength);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  writeLine(line);
  if (line.capacity() > kKeptLineBytes) {
    line.resize(stampLength);
    line.shrink_to_fit();
  }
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
