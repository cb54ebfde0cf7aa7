/*
 * Reads, checks and writes the nginx registry as insertion-ordered JSON. A read goes from
 * readNginxRegistryText through parseNginxRegistryText, which alone applies the size-independent
 * checks, so text from elsewhere can be held to the same rules. A change takes NginxRegistryLock
 * first, then reads, edits the tree and writes it back under that one lock.
 */
#include "agent/nginx_registry_file.h"

#include <chrono>
#include <utility>
#include <vector>

#include "agent/locks.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/json_depth.h"
#include "util/ordered_json.h"

namespace korvane::agent {
namespace {

using nlohmann::ordered_json;

// 64 << 20 is 67,108,864 bytes, the limit handed to readFile.
constexpr size_t kMaxRegistryBytes = 64 << 20;
constexpr const char* kBindings = "bindings";
constexpr const char* kAuto = "auto";
// Another process holds the lock only for one read, change and write.
constexpr auto kRegistryLockWait = std::chrono::seconds(60);

// Stops at the first bad binding and names it: {"bindings":{"a":{"auto":1}}} fails on "a", because
// 1 is a number and not a boolean.
Status checkBindings(const ordered_json& registry) {
  auto it = registry.find(kBindings);
  if (it == registry.end() || it->is_null()) return {};
  if (!it->is_object()) return fail("\"bindings\" is not an object");
  for (const auto& [id, binding] : it->items()) {
    // A null binding passes; it still counts in registryBindingCount, and removeAutoBindings keeps
    // it.
    if (binding.is_null()) continue;
    if (!binding.is_object()) return fail("binding " + id + " is not an object");
    auto flag = binding.find(kAuto);
    if (flag != binding.end() && !flag->is_null() && !flag->is_boolean())
      return fail("binding " + id + ": \"auto\" is not a boolean");
  }
  return {};
}

// Tests each type before get<bool>(), which would throw on another type; a missing or null flag
// means not automatic.
bool isAutoBinding(const ordered_json& binding) {
  if (!binding.is_object()) return false;
  auto flag = binding.find(kAuto);
  return flag != binding.end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

std::string nginxRegistryPath() { return platform::joinPath("config", "nginx-bindings.json"); }

std::string nginxRegistryLockPath() { return nginxRegistryPath() + ".lock"; }

Result<NginxRegistryLock> NginxRegistryLock::acquire() {
  const std::string path = nginxRegistryLockPath();
  // The lock file lives in this directory, which may not exist before the first write.
  if (auto st = platform::env().createDirs(platform::dirName(path), 0700); !st) return fail(st.error());
  // The file first: while another process holds it, this process's readers
  // (the heartbeat's reports) are not kept waiting behind the in-process lock.
  auto file = platform::FileLock::acquire(path, kRegistryLockWait);
  if (!file) return fail(file.error());
  // This is a plain std::mutex, so a thread that already holds stateFilesLock() must not call
  // acquire().
  std::unique_lock inProcess(stateFilesLock());
  return NginxRegistryLock(std::move(inProcess), std::move(*file));
}

Result<std::string> readNginxRegistryText() {
  const std::string path = nginxRegistryPath();
  auto text = platform::env().readFile(path, kMaxRegistryBytes);
  if (!text) {
    // Only a missing file counts as empty; another read error goes up, so a caller cannot mistake
    // an unreadable registry for an empty one and overwrite it.
    if (platform::isNotFound(text.error())) return std::string("{}");
    return fail(text.error());
  }
  return text;
}

Result<ordered_json> parseNginxRegistryText(std::string_view text) {
  const std::string path = nginxRegistryPath();
  // Nesting is checked on the raw text, before the parser builds a tree from it.
  if (auto deep = util::checkJsonNesting(text); !deep) return failWrap("decode " + path, deep.error());
  auto parsed = util::parseOrderedJson(text);
  if (!parsed) return fail("decode " + path + ": invalid JSON");
  ordered_json registry = std::move(*parsed);
  if (!registry.is_object()) return fail("decode " + path + ": not a JSON object");
  if (auto st = checkBindings(registry); !st) return failWrap("decode " + path, st.error());
  return registry;
}

Result<ordered_json> readNginxRegistryFile() {
  auto text = readNginxRegistryText();
  if (!text) return fail(text.error());
  return parseNginxRegistryText(*text);
}

// Runs no checkBindings: a wrongly typed "auto" stored here would make the next read fail.
Status writeNginxRegistryFile(const ordered_json& registry) {
  return util::writeLocalJSON(nginxRegistryPath(), registry);
}

Status writeNginxRegistryText(std::string_view text) {
  const std::string path = nginxRegistryPath();
  if (auto st = platform::env().createDirs(platform::dirName(path), 0700); !st) return st;
  return util::replaceAtomic(path, text, 0600);
}

// Counts entries whatever they hold: {"a":{},"b":null} gives 2.
size_t registryBindingCount(const ordered_json& registry) {
  auto it = registry.find(kBindings);
  return it != registry.end() && it->is_object() ? it->size() : 0;
}

size_t removeAutoBindings(ordered_json& registry) {
  auto it = registry.find(kBindings);
  if (it == registry.end() || !it->is_object()) return 0;
  size_t removed = 0;
  // ordered_json keeps its members in a vector, so erase shifts the later ones and invalidates
  // iterators; the loop goes on from the one erase returns and asks for end() each time. With a
  // and c automatic and b not, it returns 2 and leaves b.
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
