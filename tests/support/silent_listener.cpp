/*
 * Accepts loopback connections on a background thread and holds them open without reading or
 * writing. The destructor wakes the thread through a pipe, joins it and then closes the sockets.
 * taken_ is left to the thread while it runs and so needs no lock; accepted_ is atomic because
 * tests read it meanwhile.
 */
#include "support/silent_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_port.h"

namespace korvane::testing {
namespace {

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SilentListener::SilentListener() {
  // Another process may take the port before it is bound, so up to five picks are tried.
  for (int tries = 0; tries < 5 && listen_ < 0; ++tries) {
    port_ = freeLoopbackPort();
    listen_ = listenOn(port_);
  }
  if (listen_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { run(); });
}

SilentListener::~SilentListener() {
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    // Must come before the closes below: until then the thread still polls these descriptors and
    // may add to taken_.
    thread_.join();
  }
  for (int fd : taken_) ::close(fd);
  for (int fd : {listen_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void SilentListener::run() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so pending connections cannot delay the end.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    taken_.push_back(fd);
    ++accepted_;
  }
}

}  // namespace korvane::testing
