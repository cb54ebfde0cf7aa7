// The one poll loop of the tests: asks done() every step until it holds or
// the limit has passed, on the real clock whatever clock the code under test
// runs on. Returns done()'s last answer.
#pragma once

#include <chrono>
#include <thread>

namespace korvane::testing {

template <class Done>
bool waitUntil(Done&& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace korvane::testing
