#include "app/fault.h"

#include <execinfo.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace korvane::app {
namespace {

constexpr int kFaultStatus = 2;

void writeErr(const char* s) {
  ssize_t ignored = ::write(STDERR_FILENO, s, std::strlen(s));
  (void)ignored;
}

void dumpStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

[[noreturn]] void onTerminate() {
  std::string what = "unknown fault";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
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
  // Load the unwinder now; backtrace() may allocate on its first call.
  void* warm[1];
  ::backtrace(warm, 1);
  std::set_terminate(onTerminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, onSignal);
}

}  // namespace korvane::app
