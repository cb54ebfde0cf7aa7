/*
 * Looks up a block's last failure: at exactly 120 s it is still returned, at 121 s it is not.
 */
#include "agent/prepare.h"

namespace korvane::agent {

std::string activePrepareError(const std::map<std::string, prepareFailure>& failures,
                               const std::string& blockId, platform::TimePoint now) {
  auto it = failures.find(blockId);
  if (it == failures.end() || now - it->second.At > kPrepareErrorShown) return "";
  return it->second.Message;
}

}  // namespace korvane::agent
