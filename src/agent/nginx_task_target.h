// The nginx targets of a task: the domain's nginx binding (named, or the
// only one), else the domain's certificate-list record deployed through its
// "nginx:" section; a domain with neither ends "skipped"/"no_local_config".
#pragma once

#include "activation/records.h"
#include "agent/deploy_target.h"

namespace korvane::agent {

// Always claims: a target or the outcome that ends the task without one.
TaskClaim claimNginxTask(const activation::PendingTask& task);

}  // namespace korvane::agent
