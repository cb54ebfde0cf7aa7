// A TCP port on 127.0.0.1 that takes every connection and never sends a
// byte: a device or server that hangs. It counts what it took; the
// connections stay open until it goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testing {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool ok() const { return listen_ >= 0; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t accepted() const { return accepted_.load(); }

 private:
  void run();

  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<size_t> accepted_{0};
  std::vector<int> taken_;
  std::thread thread_;
};

}  // namespace korvane::testing
