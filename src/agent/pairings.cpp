#include "agent/pairings.h"

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace korvane::agent {
namespace {

std::atomic<uint64_t> made{0};

// Short beside the first heartbeat's seconds: it follows the pairing at once.
constexpr std::chrono::milliseconds kLookAgain{200};

}  // namespace

void notePairing() { ++made; }

uint64_t pairingsMade() { return made; }

bool waitForPairing(const platform::CancelToken& token, uint64_t seen) {
  while (made == seen)
    if (platform::waitFor(token, kLookAgain)) return false;
  return true;
}

}  // namespace korvane::agent
