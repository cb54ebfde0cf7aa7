// Process ids to put in a transaction journal: one of a process that is
// still running this test program, one of a process that has gone.
#pragma once

namespace korvane::testing {

// A forked child that waits until it is destroyed, then is killed and reaped.
class LiveOwnerProcess {
 public:
  LiveOwnerProcess();  // aborts the test program when fork fails
  ~LiveOwnerProcess();
  LiveOwnerProcess(const LiveOwnerProcess&) = delete;
  LiveOwnerProcess& operator=(const LiveOwnerProcess&) = delete;

  int pid() const { return pid_; }

 private:
  int pid_;
};

// The id of a process that has ended and been reaped.
int deadPid();

}  // namespace korvane::testing
