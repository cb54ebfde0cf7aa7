#include "app/fault.h"

#include <execinfo.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "util/diag_log.h"

namespace korvane::app {
namespace {

constexpr int kFaultStatus = 2;
std::thread::id mainThread;

void writeErr(const char* s) {
  ssize_t ignored = ::write(STDERR_FILENO, s, std::strlen(s));
  (void)ignored;
}

void dumpStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

std::string currentFault() {
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
    }
  }
  return "unknown fault";
}

// An exception nobody caught reaches here before the stack is unwound, so
// the stacks below still show where it was thrown.
[[noreturn]] void onTerminate() {
  std::string what = currentFault();
  if (std::this_thread::get_id() == mainThread) util::DiagLogPanic("[main]", what);
  std::fflush(nullptr);
  writeErr("fatal fault: ");
  writeErr(what.c_str());
  writeErr("\n\nstack of the faulting thread:\n");
  dumpStack();
  ::_exit(kFaultStatus);
}

void onSignal(int sig) {
  // Only async-signal-safe calls here.
  writeErr("fatal signal: ");
  writeErr(strsignal(sig));
  writeErr("\n");
  dumpStack();
  ::_exit(kFaultStatus);
}

}  // namespace

void installFatalFaultReport() {
  mainThread = std::this_thread::get_id();
  // Load the unwinder now; backtrace() may allocate on its first call.
  void* warm[1];
  ::backtrace(warm, 1);
  std::set_terminate(onTerminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, onSignal);
}

}  // namespace korvane::app
