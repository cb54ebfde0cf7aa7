// Finishing a transaction that was cut off: its lock directory and the
// journal copy in it say how far it got; recovery either confirms a
// committed change over TLS or puts the old files back, then clears the lock.
#pragma once

#include <string>

#include "agent/recovered.h"
#include "nginx/instance/command.h"
#include "nginx/instance/settings.h"
#include "platform/error.h"
#include "tx/journal.h"

namespace korvane::nginx {

// The instance's interrupted transaction, under the transaction lock: what
// it found to do (nothing without lock and journal). An instance whose
// binary or configuration is not there fails. Every failure leaves the lock
// directory in place.
Result<agent::Recovered> recoverNginxWith(const NginxSettings& s, const NginxRunner& runner,
                                          const NginxVerifier& verifier);
// With the nginx runner and TLS check.
Result<agent::Recovered> RecoverNginx(const NginxSettings& s);

// The "nginx-recover" command line that recovers the instance, or removes
// its lock when the lock holds no journal.
std::string nginxRecoverCommand(const NginxSettings& s);

// At the start of the heartbeat loop: every registered instance that has a
// lock directory. Failures are logged, never returned.
void recoverNginxInstances();

// Every file the journal would write, and its backup directory, belong to
// the instance: the certificate, key or configuration file of one of its
// bindings for the journal's domain, of the domain's "nginx:" record, or
// (for a journal of the managed directory) the agent's managed files and the
// configuration files the instance's scan saw.
Status checkInstanceJournal(const tx::Journal& j, const NginxSettings& s);

}  // namespace korvane::nginx
