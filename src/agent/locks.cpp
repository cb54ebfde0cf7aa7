/*
 * Builds each mutex on first call, so static initialisers in other files can lock it too.
 */
#include "agent/locks.h"

namespace korvane::agent {

std::mutex& deployLock() {
  static std::mutex m;
  return m;
}
std::mutex& pfsenseTaskLock() {
  static std::mutex m;
  return m;
}
std::mutex& stateFilesLock() {
  static std::mutex m;
  return m;
}
std::mutex& challengeLock() {
  static std::mutex m;
  return m;
}

}  // namespace korvane::agent
