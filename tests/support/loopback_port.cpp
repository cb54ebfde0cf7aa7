#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace korvane::testing {
namespace {

constexpr int kFirst = 20000;
constexpr int kLast = 32767;  // below the usual ephemeral start, 32768

bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int freeLoopbackPort() {
  // Seeded per process, so tests running side by side try different ports.
  thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> range(kFirst, kLast);
  for (int attempt = 0; attempt < 500; ++attempt)
    if (int port = range(pick); bindable(port)) return port;
  return 0;
}

}  // namespace korvane::testing
