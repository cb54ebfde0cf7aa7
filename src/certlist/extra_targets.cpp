/*
 * Pushes one certificate and key to each list target configured for a domain and gathers the
 * failures. Targets are handled one after another, and a failed one does not stop those after it.
 * Each deployment is handed the same storeStateAdapter, which opens the database store anew for
 * each read or write.
 */
#include "certlist/extra_targets.h"

#include <fmt/format.h>

#include "certlist/console_text.h"
#include "db/database.h"

namespace korvane::certlist {

std::vector<agent::TargetFailure> dispatchExtraTargets(const std::string& domain,
                                                       const std::string& cert,
                                                       const std::string& key) {
  auto& ops = agent::pfsenseOps();
  auto targets = ops.loadListTargetsFunc(domain);
  if (!targets) {
    colorLine(util::Color::Red, fmt::format("dispatchExtraTargets: {}", targets.error().text()));
    // A failed load comes back as one made-up failure, so the caller can tell it from a domain
    // without targets, which gives an empty list.
    return {{"pfsense", "(config-load)", "", "pfsense_unreachable", std::move(targets.error())}};
  }
  std::vector<agent::TargetFailure> failed;
  storeStateAdapter store;
  for (const auto& t : *targets) {
    auto failure = ops.deployListTargetFunc(t, cert, key, store);
    if (!failure) {
      colorLine(util::Color::Green, fmt::format("pfSense {}/{}: deploy OK\n", t.Device, t.RefID));
      continue;
    }
    colorLine(util::Color::Red,
              fmt::format("pfSense {}/{}: {}\n", t.Device, t.RefID, failure->Wrap.text()));
    failed.push_back(std::move(*failure));
  }
  return failed;
}

platform::Hook<std::vector<agent::TargetFailure>(const std::string&, const std::string&,
                                                 const std::string&)>
    dispatchExtraTargetsFunc(dispatchExtraTargets);

Result<std::string> storeStateAdapter::Get(const std::string& key) {
  auto store = db::OpenStore();
  if (!store) return fail(std::move(store.error()));
  auto v = (*store)->GetConfig(key);
  // Just the missing-record error becomes success; other errors reach the caller, so a broken
  // store is not taken for one without state.
  if (!v && db::isMissingRecord(v.error())) return std::string();
  return v;
}

Status storeStateAdapter::Save(const std::string& key, const std::string& value) {
  auto store = db::OpenStore();
  if (!store) return fail(std::move(store.error()));
  return (*store)->SaveConfig(key, value);
}

}  // namespace korvane::certlist
