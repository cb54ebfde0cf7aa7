#include "agent/nginx_registry_file.h"

#include "platform/env.h"
#include "util/files.h"

namespace korvane::agent {
namespace {

using nlohmann::ordered_json;

constexpr size_t kMaxRegistryBytes = 64 << 20;
constexpr const char* kBindings = "bindings";
constexpr const char* kAuto = "auto";

Status checkBindings(const ordered_json& registry) {
  auto it = registry.find(kBindings);
  if (it == registry.end() || it->is_null()) return {};
  if (!it->is_object()) return fail("\"bindings\" is not an object");
  for (const auto& [id, binding] : it->items()) {
    if (binding.is_null()) continue;
    if (!binding.is_object()) return fail("binding " + id + " is not an object");
    auto flag = binding.find(kAuto);
    if (flag != binding.end() && !flag->is_null() && !flag->is_boolean())
      return fail("binding " + id + ": \"auto\" is not a boolean");
  }
  return {};
}

bool isAutoBinding(const ordered_json& binding) {
  if (!binding.is_object()) return false;
  auto flag = binding.find(kAuto);
  return flag != binding.end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

std::string nginxRegistryPath() { return platform::joinPath("config", "nginx-bindings.json"); }

Result<ordered_json> readNginxRegistryFile() {
  const std::string path = nginxRegistryPath();
  auto text = platform::env().readFile(path, kMaxRegistryBytes);
  if (!text) {
    if (platform::isNotFound(text.error())) return ordered_json::object();
    return fail(text.error());
  }
  auto registry = ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (registry.is_discarded()) return fail("decode " + path + ": invalid JSON");
  if (!registry.is_object()) return fail("decode " + path + ": not a JSON object");
  if (auto st = checkBindings(registry); !st) return failWrap("decode " + path, st.error());
  return registry;
}

Status writeNginxRegistryFile(const ordered_json& registry) {
  return util::writeLocalJSON(nginxRegistryPath(), registry);
}

size_t registryBindingCount(const ordered_json& registry) {
  auto it = registry.find(kBindings);
  return it != registry.end() && it->is_object() ? it->size() : 0;
}

size_t removeAutoBindings(ordered_json& registry) {
  auto it = registry.find(kBindings);
  if (it == registry.end() || !it->is_object()) return 0;
  size_t removed = 0;
  for (auto b = it->begin(); b != it->end();) {
    if (isAutoBinding(*b)) {
      b = it->erase(b);
      ++removed;
    } else {
      ++b;
    }
  }
  return removed;
}

}  // namespace korvane::agent
