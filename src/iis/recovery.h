// Recovery of interrupted IIS transactions: one journal, a registered
// binding, and at start the automatic bindings' journals.
#pragma once

#include <string>

#include "agent/service_bindings.h"
#include "platform/error.h"
#include "tx/tls_check.h"

namespace korvane::iis {

inline constexpr const char* kForeignJournal = "IIS journal does not belong to this binding";

Status recoverIISJournalWith(const tx::TlsCheck& verify, const std::string& bindingId,
                             const agent::ServiceBinding& b);
Status recoverIISJournal(const std::string& bindingId, const agent::ServiceBinding& b);
// A registered IIS binding (service-recover and start-up recovery).
Status recoverIISService(const agent::ServiceBinding& b);
// Every "<id>.json.lock" whose id is valid and not registered.
void recoverAutoIISJournals(const agent::ServiceBindingTable& registered);

}  // namespace korvane::iis
