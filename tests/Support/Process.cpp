/*
 * Starts a server binary with fork and execve, its standard output and error on two pipes, and
 * gathers what it writes and how it ends. No thread reads the pipes: output moves into out_ and
 * err_ only while a method that calls drain is running. The waiting methods therefore alternate a
 * short drain with a non-blocking waitpid, so a child that writes a lot does not stall on a full
 * pipe. Once the child is reaped, exited_ is set and pid_ must not be signalled or waited for
 * again, because the kernel may reuse the number.
 */
#include "Support/Process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Support/TestDatabase.hpp"

extern char** environ;

namespace TestSupport {

namespace {

// Starts from the test's own environment and lets `env` win. With TZ=CET inherited, {"TZ", "UTC"}
// yields TZ=UTC and {"TZ", ""} drops the variable.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first '=' only, so "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty())
      all.erase(k);
    else
      all[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// Returns the pid; the caller owns both descriptors and must reap the child. A program that cannot
// be executed shows up as exit status 127, not as an exception.
int spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          int& outFd, int& errFd, const std::string& copy = "") {
  int out[2], err[2];
  // The copies dup2 makes on 1 and 2 do not inherit close-on-exec, so they survive the exec while
  // the original pipe ends close.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // All strings and pointer arrays are built before the fork: in the child of a multi-threaded
  // process, allocating could hang on a lock another thread held.
  std::vector<std::string> envStrings = mergedEnvironment(env);
  std::vector<char*> argv, envp;
  std::string program = copy.empty() ? std::string(QUORVEL_BINARY) : copy;
  std::vector<std::string> argStrings = args;
  // {"-x"} becomes {"quorvel", "-x"}, while a first argument without a dash is taken as argv[0]
  // itself.
  if (argStrings.empty() || argStrings[0].empty() || argStrings[0][0] == '-')
    argStrings.insert(argStrings.begin(), "quorvel");
  // The pointers lead into argStrings and envStrings, which must not change from here on.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, its reads would never see end of file.
  close(out[1]);
  close(err[1]);
  outFd = out[0];
  errFd = err[0];
  // drain reads until a read brings nothing; on a blocking pipe that last read would hang.
  fcntl(outFd, F_SETFL, O_NONBLOCK);
  fcntl(errFd, F_SETFL, O_NONBLOCK);
  return pid;
}

void fill(ProcessResult& r, int status) {
  if (WIFEXITED(status)) r.ExitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.Signal = WTERMSIG(status);
}

}  // namespace

std::map<std::string, std::string> ServerEnvironment(const std::string& dbName,
                                                     std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env = {
      {"QUORVEL_DB_HOST", DbHost()},
      {"QUORVEL_DB_PASSWORD", DbPassword()},
      {"QUORVEL_DB_NAME", dbName},
      {"TZ", "UTC"},
  };
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

ServerProcess::ServerProcess(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::string& program) {
  pid_ = spawn(args, env, outFd_, errFd_, program);
}

ServerProcess::~ServerProcess() {
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// The timeout bounds only the wait for the first event; after that both pipes are emptied without
// waiting.
void ServerProcess::drain(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    for (;;) {
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) break;
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    }
  }
}

// Searches everything collected so far, so text written before the call counts too.
bool ServerProcess::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    drain(20);
    if (err_.find(needle) != std::string::npos) return true;
    int status;
    if (!exited_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      fill(result_, status);
    }
    if (exited_) {
      // The child may have written between the last drain and its exit.
      drain(0);
      return err_.find(needle) != std::string::npos;
    }
  }
  return false;
}

ProcessResult ServerProcess::Wait(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    drain(20);
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      fill(result_, status);
      break;
    }
    // On a timeout fill is not called, so ExitStatus stays -1 and Signal 0 although SIGKILL was
    // sent; TimedOut tells the case apart.
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      exited_ = true;
      result_.TimedOut = true;
    }
  }
  // Read what is left until both pipes close.
  for (int i = 0; i < 50; ++i) {
    std::size_t before = out_.size() + err_.size();
    drain(10);
    if (out_.size() + err_.size() == before) break;
  }
  result_.Stdout = out_;
  result_.Stderr = err_;
  return result_;
}

void ServerProcess::Signal(int signal) {
  if (!exited_) kill(pid_, signal);
}

ProcessResult ServerProcess::Stop(int signal, std::chrono::seconds timeout) {
  if (!exited_) kill(pid_, signal);
  return Wait(timeout);
}

std::string ServerProcess::Stderr() {
  drain(0);
  return err_;
}

ProcessResult RunBinary(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env,
                        std::chrono::seconds timeout) {
  ServerProcess p(args, env);
  return p.Wait(timeout);
}

}  // namespace TestSupport
