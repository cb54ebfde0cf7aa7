#include "certlist/extra_targets.h"

#include "db/database.h"

namespace korvane::certlist {

platform::Hook<std::vector<agent::TargetFailure>(const std::string&, const std::string&,
                                                 const std::string&)>
    dispatchExtraTargetsFunc([](const std::string&, const std::string&, const std::string&) {
      return std::vector<agent::TargetFailure>{};
    });

Result<std::string> storeStateAdapter::Get(const std::string& key) const {
  auto store = db::OpenStore();
  if (!store) return fail(std::move(store.error()));
  auto v = (*store)->GetConfig(key);
  if (!v && db::isMissingRecord(v.error())) return std::string();
  return v;
}

Status storeStateAdapter::Save(const std::string& key, const std::string& value) const {
  auto store = db::OpenStore();
  if (!store) return fail(std::move(store.error()));
  return (*store)->SaveConfig(key, value);
}

}  // namespace korvane::certlist
