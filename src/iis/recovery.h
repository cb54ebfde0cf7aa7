// Recovery of interrupted IIS transactions: one journal, a registered
// binding, and at start the automatic bindings' journals.
#pragma once

#include <string>

#include "agent/recovered.h"
#include "agent/service_bindings.h"
#include "platform/error.h"
#include "tx/tls_check.h"

namespace korvane::iis {

inline constexpr const char* kForeignJournal = "IIS journal does not belong to this binding";

// Nothing to do without a journal, or with one recovered before and no
// lock; a lock such a journal left is removed, and so is a lock without
// journal, as IIS was not touched yet. A lock removed is reported as such.
Result<agent::Recovered> recoverIISJournalWith(const tx::TlsCheck& verify,
                                               const std::string& bindingId,
                                               const agent::ServiceBinding& b);
Result<agent::Recovered> recoverIISJournal(const std::string& bindingId,
                                           const agent::ServiceBinding& b);
// A registered IIS binding (service-recover and start-up recovery).
Result<agent::Recovered> recoverIISService(const agent::ServiceBinding& b);
// Every "<id>.json.lock" whose id is valid and not registered.
void recoverAutoIISJournals(const agent::ServiceBindingTable& registered);

}  // namespace korvane::iis
