// A stand-in for the nginx binary that passes every call on to
// /usr/sbin/nginx unless told otherwise: a chosen "test" or "reload" call can
// fail, do nothing, go on after a pause, or hold until released, so a
// deployment can be stopped or broken at a chosen step with real nginx
// behind it.
//
// The script lives in a fresh root-owned 0755 directory beside the running
// test program, since the agent runs only binaries that no other account can
// replace (the temporary directory is writable by all); a test that cannot
// get past that check skips.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace korvane::testing {

// Slow: the call goes on to nginx after a pause of kWrapperSlowPause.
enum class WrapperStep { Pass, Fail, Noop, Hold, Slow };
inline constexpr std::chrono::seconds kWrapperSlowPause{2};

class NginxWrapper {
 public:
  NginxWrapper();   // aborts the test program when no directory can be made
  ~NginxWrapper();  // releases held calls and removes the directory
  NginxWrapper(const NginxWrapper&) = delete;
  NginxWrapper& operator=(const NginxWrapper&) = delete;

  const std::string& binary() const { return binary_; }
  const std::string& dir() const { return dir_; }
  // What the nth call (counted from 1) of "test" or "reload" does; call 0
  // stands for every call. Later rules win.
  void set(std::string_view action, WrapperStep step, int call = 0) const;
  // Calls of the action so far.
  int calls(std::string_view action) const;
  // Waits until a held call of the action is waiting; false after limit.
  bool waitHeld(std::string_view action, std::chrono::milliseconds limit) const;
  // Lets held calls of the action go on (to nginx). A call still held after
  // 60 s fails with exit status 97, so a missed release shows.
  void release(std::string_view action) const;

 private:
  std::string dir_, binary_;
};

}  // namespace korvane::testing
