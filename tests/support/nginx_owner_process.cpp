/*
 * Both ids come from fork: the live child sits in pause until SIGKILL, the dead one exits at once
 * and is reaped before its id is returned.
 */
#include "support/nginx_owner_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace korvane::testing {

LiveOwnerProcess::LiveOwnerProcess() : pid_(::fork()) {
  if (pid_ < 0) std::abort();
  if (pid_ == 0)
    for (;;) ::pause();
}

LiveOwnerProcess::~LiveOwnerProcess() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

int deadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace korvane::testing
