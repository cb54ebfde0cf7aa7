#include "iis/install.h"

#include <utility>

#include "agent/challenge_files.h"
#include "agent/nginx_hooks.h"
#include "iis/prepare.h"
#include "iis/reports.h"
#include "iis/runner.h"
#include "nginx/discovery/discovery.h"
#include "nginx/discovery/reports.h"
#include "nginx/managed/prepare_queue.h"
#include "platform/clock.h"

namespace korvane::iis {
namespace {

// Never undone: detached workers may still call them while the process ends.
template <class H, class F>
void installForGood(H& hook, F fn) {
  (void)new typename H::Override(hook, std::move(fn));
}

}  // namespace

void installIisOperations() {
  installForGood(nginx::runIISAutoDiscoveryFunc, RunIISAutoDiscovery);
  installForGood(nginx::iisServicesFunc, iisServices);
  installForGood(agent::iisDomainEntriesFunc, collectIISEntries);
  installForGood(nginx::isIISBindingFunc, isIISBinding);
  installForGood(nginx::prepareIISBindingsFunc, prepareIISBindings);
  installForGood(agent::iisChallengeDirsFunc, iisChallengeDirs);
  installForGood(agent::syncIISChallengesFunc, syncIISChallenges);
  installForGood(agent::iisPublishedChallengesFunc, iisPublishedChallenges);
  removeStaleRunDirs(platform::now());
}

}  // namespace korvane::iis
