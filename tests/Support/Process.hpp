// Runs the built server binary as a child process and collects what it
// wrote and how it ended.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace TestSupport {

struct ProcessResult {
  int ExitStatus = -1;  // -1 when killed by a signal or timed out
  int Signal = 0;
  std::string Stdout;
  std::string Stderr;
  bool TimedOut = false;
};

// Environment for the binary: the test database's settings plus `extra`
// (an empty value removes a variable).
std::map<std::string, std::string> ServerEnvironment(const std::string& dbName,
                                                     std::map<std::string, std::string> extra = {});

// Runs the binary (argv[0] = "quorvel" unless given) to completion.
ProcessResult RunBinary(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env,
                        std::chrono::seconds timeout = std::chrono::seconds(60));

// A running server process; killed (SIGKILL) when destroyed if still alive.
class ServerProcess {
 public:
  // `program`: another copy of the binary (empty: the built one).
  ServerProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::string& program = "");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until `needle` appears on standard error; false on exit or timeout.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout);
  // Sends a signal without waiting.
  void Signal(int signal);
  // Sends a signal and waits for the exit.
  ProcessResult Stop(int signal, std::chrono::seconds timeout = std::chrono::seconds(40));
  // Waits for the process to end by itself.
  ProcessResult Wait(std::chrono::seconds timeout);
  std::string Stderr();

 private:
  void drain(int timeoutMs);
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  bool exited_ = false;
  ProcessResult result_;
};

}  // namespace TestSupport
