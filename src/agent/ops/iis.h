// The IIS target: what the service claim, the heartbeat, local discovery,
// challenge publishing and HTTP-01 preparation need from the IIS library.
// Its installer fills the set at start-up; every default answers "nothing
// here": no site is claimed, reported, prepared or published, and a
// registered IIS binding is refused ("binding_invalid").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "activation/records.h"
#include "agent/challenge_files.h"
#include "agent/prepare.h"
#include "agent/service_bindings.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::agent {

inline constexpr const char* kNoIIS = "IIS is not available on this host";

struct IISOperations {
  // Service claim. A site entry named by the task in approval mode "auto"
  // (none: not claimed; an error: claimed and refused), the binding check,
  // the deployment (returns the served fingerprint) and the recoveries.
  platform::Hook<Result<std::optional<ServiceBinding>>(const std::string& domain,
                                                       const std::string& bindingId)>
      autoIISBindingFunc{
          [](const std::string&, const std::string&) -> Result<std::optional<ServiceBinding>> {
            return std::nullopt;
          }};
  platform::Hook<Status(const ServiceBinding& b)> validateIISBindingFunc{
      [](const ServiceBinding&) -> Status { return fail(kNoIIS); }};
  platform::Hook<Result<std::string>(const std::string& chain, const std::string& key,
                                     bool redirect, const ServiceBinding& b)>
      deployIISServiceFunc{
          [](const std::string&, const std::string&, bool,
             const ServiceBinding&) -> Result<std::string> { return fail(kNoIIS); }};
  platform::Hook<void(const ServiceBindingTable& registered)> recoverAutoIISJournalsFunc{
      [](const ServiceBindingTable&) {}};
  platform::Hook<Result<Recovered>(const ServiceBinding& b)> recoverIISServiceFunc{
      [](const ServiceBinding&) -> Result<Recovered> { return fail(kNoIIS); }};
  // The lock a binding's unfinished transaction leaves; start-up recovery
  // looks for it. Empty: none to look for.
  platform::Hook<std::string(const std::string& bindingId)> iisJournalLockPathFunc{
      [](const std::string&) { return std::string(); }};

  // Heartbeat: the site entries and the service reports (after nginx's).
  platform::Hook<std::vector<activation::DomainEntry>()> iisDomainEntriesFunc{
      [] { return std::vector<activation::DomainEntry>{}; }};
  platform::Hook<std::vector<activation::ServiceReport>()> iisServicesFunc{
      [] { return std::vector<activation::ServiceReport>{}; }};
  // The inventory refresh of each local discovery pass, after nginx's.
  platform::Hook<void()> runIISAutoDiscoveryFunc{[] {}};

  // Challenges. binding id -> challenge folder of every prepared site; the
  // writing and pruning of the token files (called once per
  // synchronisation, also with nothing wanted); the tokens in place.
  platform::Hook<std::map<std::string, std::string>()> iisChallengeDirsFunc{
      [] { return std::map<std::string, std::string>{}; }};
  platform::Hook<void(const FolderChallenges& wanted)> syncIISChallengesFunc{
      [](const FolderChallenges&) {}};
  platform::Hook<std::vector<std::string>()> iisPublishedChallengesFunc{
      [] { return std::vector<std::string>{}; }};

  // HTTP-01 preparation: which queued ids are IIS sites, and their
  // preparation.
  platform::Hook<bool(const std::string& id)> isIISBindingFunc{
      [](const std::string&) { return false; }};
  platform::Hook<prepareResults(const std::vector<std::string>& ids)> prepareIISBindingsFunc{
      [](const std::vector<std::string>&) { return prepareResults{}; }};
};

IISOperations& iisOps();

}  // namespace korvane::agent
