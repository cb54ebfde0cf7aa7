// The nginx registry file "config/nginx-bindings.json" read and written as
// plain JSON, so that whoever changes one part of it keeps every field it
// does not know. Callers hold stateFilesLock() around a read, or around the
// whole read, change and write.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/file_lock.h"

namespace korvane::agent {

std::string nginxRegistryPath();
// The lock file beside the registry; never renamed or removed.
std::string nginxRegistryLockPath();

// Held over every change and write of the registry: an exclusive lock on
// the lock file, which the agent's other processes (commands run beside the
// daemon) take too, then this process's state-files lock.
class [[nodiscard]] NginxRegistryLock {
 public:
  static Result<NginxRegistryLock> acquire();

 private:
  NginxRegistryLock(std::unique_lock<std::mutex> inProcess, platform::FileLock file)
      : inProcess_(std::move(inProcess)), file_(std::move(file)) {}
  // Released file first, then the in-process lock.
  std::unique_lock<std::mutex> inProcess_;
  platform::FileLock file_;
};

// A missing file reads as an empty object. A file that is not a JSON object,
// or whose "bindings" is neither an object nor null, or holds a binding that
// is not an object or whose "auto" is not a boolean, fails: such a file is
// never rewritten.
Result<nlohmann::ordered_json> readNginxRegistryFile();
// The file's text as readNginxRegistryFile reads it ("{}" when missing), and
// the checks and parse it applies to that text.
Result<std::string> readNginxRegistryText();
Result<nlohmann::ordered_json> parseNginxRegistryText(std::string_view text);
Status writeNginxRegistryFile(const nlohmann::ordered_json& registry);
// Text already in the form writeNginxRegistryFile gives, written the same way.
Status writeNginxRegistryText(std::string_view text);

// The bindings of a registry that readNginxRegistryFile accepted; absent or
// null counts as none.
size_t registryBindingCount(const nlohmann::ordered_json& registry);
// Removes the automatically approved bindings; returns how many went.
size_t removeAutoBindings(nlohmann::ordered_json& registry);

}  // namespace korvane::agent
