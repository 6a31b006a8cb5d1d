// A PostgreSQL 15 cluster of a test's own, for faults the machine's shared
// server must never see (stopping it, replication settings).
#pragma once

#include <string>

namespace TestSupport {

// A cluster in a temporary directory, listening only on a Unix socket in a
// directory of its own (port 5432 there clashes with nothing), with trust
// authentication for user postgres. Runs as user postgres when the test
// runs as root. Removed on destruction, whatever state it is in.
class PrivateCluster {
 public:
  // `config` is appended to postgresql.conf before the first start.
  explicit PrivateCluster(const std::string& config = "");
  // Run inside the network namespace `netns` (the caller's own), listening
  // on TCP at `address` there too, and trusting connections from `peer`.
  PrivateCluster(const std::string& netns, const std::string& address, const std::string& peer);
  // A hot standby of `primary`, made from a base backup of it, streaming
  // from it under `name` (its application_name there).
  PrivateCluster(const PrivateCluster& primary, const std::string& name);
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  // Both return once the cluster accepts connections, or is down.
  void Start();
  void StopImmediately();
  std::string SocketDir() const { return dir_ + "/sock"; }
  // SIGSTOP, then SIGCONT, of the postmaster and every process it started:
  // a host that hangs without a word.
  void Freeze();
  void Thaw();

  // The first column of the first row, on database postgres; fails the
  // test on an error.
  std::string Scalar(const std::string& sql) const;

 private:
  void run(const std::string& command) const;
  void makeDirs(bool data);
  void configure(const std::string& config);
  void signalAll(int signal);

  std::string dir_;
  std::string as_;  // runs a command as postgres, in the namespace if any
  bool running_ = false;
};

}  // namespace TestSupport
