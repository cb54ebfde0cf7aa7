// Runs a cpp-httplib server on 127.0.0.1 in a thread of its own.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "platform/error.h"

namespace httplib {
class Server;
}

namespace korvane::testing {

class ServerThread {
 public:
  ServerThread() = default;
  ~ServerThread();  // stops the server
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Binds 127.0.0.1 (port 0: a free port), starts serving and returns the port.
  Result<int> start(httplib::Server& server, int port);
  void stop();

 private:
  httplib::Server* server_ = nullptr;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

}  // namespace korvane::testing
