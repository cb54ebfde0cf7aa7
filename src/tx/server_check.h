// The checks of a transaction's server record before anything is locked.
#pragma once

#include "platform/error.h"
#include "tx/server.h"

namespace korvane::tx {

// Binary and Config regular files at absolute paths, a Prefix (when given)
// that is an existing directory, and a loopback IP:port to verify on. The
// words are nginx's, whose record this is; PEM services leave Prefix empty.
Status checkServerSettings(const Server& s);

}  // namespace korvane::tx
