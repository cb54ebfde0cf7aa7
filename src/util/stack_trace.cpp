/*
 * Renders the calling thread's stack as text, one frame to a line, with C++ names made readable
 * where the symbol text holds one.
 */
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "util/diag_log.h"

namespace korvane::util {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

std::string demangleFrame(const std::string& frame) {
  auto open = frame.find('(');
  auto plus = frame.find('+', open == std::string::npos ? 0 : open);
  // "app(_Z3foov+0x1a)" gives "_Z3foov"; "app(+0x1a)" names no function and is returned as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  std::string mangled = frame.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, FreeDeleter> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
  if (status != 0 || !name) return frame;
  return frame.substr(0, open + 1) + name.get() + frame.substr(plus);
}

std::string currentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // One malloc block holds the pointers and their strings, so one free is enough; null leaves the
  // raw addresses to print.
  std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(frames, n));
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    out += symbols ? demangleFrame(symbols.get()[i]) : fmt::format("{}", frames[i]);
    out += '\n';
  }
  return out;
}

}  // namespace korvane::util
