// The pairings made in this process. The loop beside the window ends at once
// on a host not yet paired; the pairing its wizard makes starts it again.
#pragma once

#include <cstdint>

#include "platform/cancel.h"

namespace korvane::agent {

// Called once a pairing has stored everything the loop reads.
void notePairing();
uint64_t pairingsMade();

// Until a pairing after the `seen`th has been made (true), or the token
// fires (false).
bool waitForPairing(const platform::CancelToken& token, uint64_t seen);

}  // namespace korvane::agent
