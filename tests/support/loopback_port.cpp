#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <random>
#include <string>

namespace korvane::testing {
namespace {

constexpr int kFirst = 20000;
constexpr int kLast = 32767;  // below the usual ephemeral start, 32768
// A server may bind its port long after the pick (haproxy binds at the first
// deployment); the last picks stay reserved against every other test program
// until this many later picks of this one.
constexpr size_t kHeld = 64;
constexpr const char* kReservations = "/tmp/korvane-test-ports";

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

// An advisory lock on a file named for the port; -1 when another program
// holds it. The lock ends with the descriptor, also when a program dies.
int reserve(int port) {
  ::mkdir(kReservations, 01777);
  const std::string path = std::string(kReservations) + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int freeLoopbackPort() {
  static std::mutex mu;
  static std::deque<int> held;
  std::lock_guard lock(mu);
  // Seeded per process, so programs running side by side try different ports.
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> range(kFirst, kLast);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int port = range(pick);
    const int fd = reserve(port);
    if (fd < 0) continue;
    if (!bindable(port)) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
    if (held.size() > kHeld) {
      ::close(held.front());
      held.pop_front();
    }
    return port;
  }
  return 0;
}

}  // namespace korvane::testing
