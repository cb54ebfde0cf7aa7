// Connections kept open between requests: while a scope lives, the HTTP
// client's requests on the same thread share libcurl's connection cache, so
// a run of many requests to one server pays for one connect and handshake
// instead of one per request. A connection is reused only for a request of
// the same server and transport settings; all close when the scope ends. A
// scope inside another adds nothing.
#pragma once

#include <memory>

namespace korvane::util {

class KeptHttpConnections {
 public:
  KeptHttpConnections();
  ~KeptHttpConnections();
  KeptHttpConnections(const KeptHttpConnections&) = delete;
  KeptHttpConnections& operator=(const KeptHttpConnections&) = delete;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;  // null in a scope inside another
};

}  // namespace korvane::util
