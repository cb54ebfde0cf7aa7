// The approval mode: who may authorise a site for deployment. "auto" lets the
// server's console enable sites that discovery found deployable; "local"
// deploys only what was authorised on the host.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace korvane::agent {

inline constexpr std::string_view kApprovalAuto = "auto";
inline constexpr std::string_view kApprovalLocal = "local";

// "auto" only when the stored value is exactly "auto"; anything else,
// including an unreadable configuration, is "local".
std::string ApprovalMode();
// Switching to "local" also removes the automatically approved nginx
// bindings, every time, so ones made since the last switch go too.
Status SetApprovalMode(std::string_view mode);
// At pairing, when no valid mode is stored: "local" for a host paired before
// or one that already has nginx bindings, else "auto".
Status InitApprovalModeForActivation(bool pairedBefore);
// At loop start: any stored value but "auto" or "local" becomes "local".
void MigrateApprovalMode();

Status purgeAutoBindings();
// True also when the registry cannot be read.
bool registryHasBindings();

}  // namespace korvane::agent
