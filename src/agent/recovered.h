// What the recovery of one server's interrupted transaction did, so that
// nobody is told of a check that was never made.
#pragma once

#include <string>

namespace korvane::agent {

struct Recovered {
  enum class Kind {
    Nothing,           // no change was cut off: nothing put back, nothing checked
    Finished,          // one was finished (checks below) and its lock removed
    LockRemoved,       // a lock left before its journal was durable, removed
    StaleLockRemoved,  // the lock of a transaction recovered before, removed
  };
  Kind kind = Kind::Nothing;
  bool configTested = false;  // Finished: the server's configuration test passed
  bool tlsVerified = false;   // Finished: the expected certificate was seen served
  std::string lock;           // a lock removed: its path

  static Recovered finished(bool configTested, bool tlsVerified) {
    return {Kind::Finished, configTested, tlsVerified, {}};
  }
  static Recovered removed(Kind kind, std::string lock) { return {kind, false, false, std::move(lock)}; }
};

}  // namespace korvane::agent
