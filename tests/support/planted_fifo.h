// A FIFO planted where a state file belongs. Should a reader block on it, a
// guard opens and closes its write end after a grace period, so faulty code
// ends with nothing read instead of hanging the test program.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace korvane::testing {

class PlantedFifo {
 public:
  explicit PlantedFifo(std::string path,
                       std::chrono::milliseconds grace = std::chrono::seconds(3));
  ~PlantedFifo();
  PlantedFifo(const PlantedFifo&) = delete;
  PlantedFifo& operator=(const PlantedFifo&) = delete;

  const std::string& path() const { return path_; }
  // Whether the guard had to release a blocked reader.
  bool releasedAReader() const { return released_; }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::thread guard_;
};

}  // namespace korvane::testing
