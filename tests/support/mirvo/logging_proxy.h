// A plain-HTTP forward proxy for tests: records the request line of every
// request it gets (absolute form, as clients send them to a proxy) and
// passes the request on to one fixed server on 127.0.0.1.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "support/mirvo/server_thread.h"

namespace httplib {
class Server;
}

namespace korvane::testing {

class LoggingProxy {
 public:
  static Result<std::unique_ptr<LoggingProxy>> start(int upstreamPort);
  ~LoggingProxy();
  LoggingProxy(const LoggingProxy&) = delete;
  LoggingProxy& operator=(const LoggingProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  // "POST http://host:port/path HTTP/1.1", in arrival order.
  std::vector<std::string> requestLines() const;

 private:
  LoggingProxy() = default;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int upstreamPort_ = 0;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  ServerThread thread_;
};

}  // namespace korvane::testing
