/*
 * Creates the FIFO and starts a thread that, once the grace period is over, tries the write end
 * about every 20 ms until the destructor sets stop_ and joins it.
 */
#include "support/planted_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace korvane::testing {

PlantedFifo::PlantedFifo(std::string path, std::chrono::milliseconds grace)
    : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    std::perror(("mkfifo " + path_).c_str());
    std::abort();
  }
  guard_ = std::thread([this, grace] {
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() < deadline) continue;
      // Succeeds only while a reader waits: it then sees the end of input.
      int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        // Set before the close, so a reader that has seen the end of input finds releasedAReader()
        // already true.
        released_ = true;
        ::close(fd);
      }
    }
  });
}

PlantedFifo::~PlantedFifo() {
  stop_ = true;
  guard_.join();
  ::unlink(path_.c_str());
}

}  // namespace korvane::testing
