#include "nginx/instance/binary_trust.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/env.h"
#include "platform/passwd.h"
#include "platform/security.h"
#include "util/trusted_file.h"

namespace korvane::nginx {
namespace {

using platform::env;

constexpr uint8_t kInheritOnly = 0x8;

// Root stands for SYSTEM, Administrators and TrustedInstaller on this
// platform; the Windows SIDs stay so a descriptor that names them reads the
// same.
bool isTrustedOwner(const std::string& sid) {
  static const std::array<std::string, 4> trusted = {
      "S-1-5-18",
      "S-1-5-32-544",
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
      platform::sidForUid(0),
  };
  for (const auto& t : trusted)
    if (sid == t) return true;
  return false;
}

// Other mode bits show as Everyone here, and Debian's "users" group (gid
// 100) is what Users is on Windows. Any other group but root's counts too:
// its members (www-data runs the nginx workers) are not administrators.
std::optional<std::string> broadGroupName(const std::string& sid) {
  struct Group {
    std::string sid;
    std::string_view name;
  };
  static const std::array<Group, 5> groups = {{
      {"S-1-1-0", "Everyone"},
      {"S-1-5-11", "Authenticated Users"},
      {"S-1-5-32-545", "Users"},
      {"S-1-5-4", "INTERACTIVE"},
      {platform::sidForGid(100), "Users"},
  }};
  for (const auto& g : groups)
    if (sid == g.sid) return std::string(g.name);
  auto gid = platform::gidForSid(sid);
  if (!gid || *gid == 0) return std::nullopt;
  auto name = platform::groupName(*gid);
  return name ? *name : "group " + std::to_string(*gid);
}

// That an entry lets an outsider write: a broad or other group by its name,
// another account as the other trust checks say it.
std::optional<std::string> outsiderMayWrite(const std::string& sid) {
  if (auto group = broadGroupName(sid)) return "允许 " + *group + " 写入";
  if (platform::uidForSid(sid) && !isTrustedOwner(sid)) return util::mayWriteInWords(sid);
  return std::nullopt;
}

Status checkSecurity(const std::string& path, const platform::SecurityInfo& info, uint32_t mask) {
  if (!isTrustedOwner(info.ownerSid))
    return fail(path + " 的所有者不是 SYSTEM/Administrators/TrustedInstaller");
  if (!info.dacl) return fail(path + " 没有访问控制列表");
  for (const auto& ace : info.dacl->aces) {
    if (ace.flags & kInheritOnly) continue;
    if (!(ace.mask & mask)) continue;
    if (auto refusal = outsiderMayWrite(ace.sid)) return fail(path + " " + *refusal);
  }
  return {};
}

}  // namespace

Status checkWindowsObject(const std::string& path, uint32_t mask) {
  auto info = env().getFileSecurity(path);
  if (!info) return failWrap(path, info.error());
  return checkSecurity(path, *info, mask);
}

Status checkNginxBinaryTrust(const std::string& path) {
  if (!platform::isAbsolutePath(path)) return fail(path + " 不是绝对路径");
  auto resolved = env().realPath(path);
  if (!resolved) return fail(resolved.error());
  if (auto st = checkWindowsObject(*resolved, kExecutableWriteMask); !st) return st;
  // Each entry on the chain has a trusted owner by the time its folder is
  // checked, so a sticky folder's others cannot swap it.
  for (std::string dir = platform::dirName(*resolved);;) {
    uint32_t mask = kDirectoryWriteMask & ~util::stickyTamedRights(dir);
    if (auto st = checkWindowsObject(dir, mask); !st) return st;
    std::string parent = platform::dirName(dir);
    if (parent == dir) return {};
    dir = std::move(parent);
  }
}

platform::Hook<Status(const std::string&)> checkNginxBinaryTrustFunc{checkNginxBinaryTrust};

namespace {

// How many interpreters in turn a script may name (the kernel's own limit).
constexpr int kInterpreterDepth = 4;

Status checkInterpreter(const std::string& script, const platform::ScriptLine& line, int depth);

// "#!/usr/bin/env name" runs what a lookup on the search path finds, which
// is then the interpreter to check; env's options are not followed.
Status checkEnvProgram(const std::string& script, const std::string& envPath,
                       const std::string& named, int depth) {
  if (named.empty() || named.starts_with('-'))
    return fail(fmt::format("{} 的解释器 {} 未指明要运行的程序", script, envPath));
  if (named.find('/') != std::string::npos)
    return checkInterpreter(script, platform::ScriptLine{named, ""}, depth + 1);
  std::string found = findOnSearchPath(named);
  if (found.empty())
    return fail(fmt::format("{} 的解释器 {} 在 PATH 中找不到 {}", script, envPath, named));
  return checkInterpreter(script, platform::ScriptLine{found, ""}, depth + 1);
}

// A script's interpreter runs with the agent's rights as the script does, so
// it is checked as the program is: by its resolved path and every folder
// above it, and, when it is a script itself, its own interpreter in turn.
Status checkInterpreter(const std::string& script, const platform::ScriptLine& line, int depth) {
  const std::string& named = line.interpreter;
  if (depth >= kInterpreterDepth) return fail(script + " 的解释器层级过多");
  if (!platform::isAbsolutePath(named)) return fail(script + " 的解释器 " + named + " 不是绝对路径");
  auto resolved = env().realPath(named);
  if (!resolved) return fail(resolved.error());
  if (auto st = checkNginxBinaryTrustFunc(*resolved); !st) return st;
  if (platform::baseName(*resolved) == "env")
    return checkEnvProgram(script, named, line.argument, depth);
  auto file = env().openRegularNoFollow(*resolved);
  if (!file) return fail(file.error());
  auto next = platform::scriptInterpreter(file->fd);
  if (!next) return failWrap(*resolved, next.error());
  if (!*next) return {};
  return checkInterpreter(*resolved, **next, depth + 1);
}

}  // namespace

std::string findOnSearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string_view dirs = path;
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string_view dir = dirs.substr(start, end - start);
    start = end + 1;
    if (!platform::isAbsolutePath(dir)) continue;
    std::string candidate = platform::joinPath(dir, name);
    auto info = env().stat(candidate);
    if (info && info->type != platform::FileType::Directory && (info->mode & 0111)) return candidate;
  }
  return "";
}

Result<platform::ProgramFile> openTrustedNginx(const std::string& path) {
  auto resolved = env().realPath(path);
  if (!resolved) return fail(resolved.error());
  if (auto st = checkNginxBinaryTrustFunc(*resolved); !st) return fail(st.error());
  auto file = env().openRegularNoFollow(*resolved);
  if (!file) return fail(file.error());
  // The file that runs is the one open here: checked through its descriptor,
  // whatever the name leads to by now.
  auto info = env().getOpenFileSecurity(*file, *resolved);
  if (!info) return failWrap(*resolved, info.error());
  if (auto st = checkSecurity(*resolved, *info, kExecutableWriteMask); !st) return fail(st.error());
  auto interpreter = platform::scriptInterpreter(file->fd);
  if (!interpreter) return failWrap(*resolved, interpreter.error());
  if (*interpreter) {
    if (auto st = checkInterpreter(*resolved, **interpreter, 0); !st) return fail(st.error());
  }
  return std::make_shared<const platform::CheckedProgram>(
      platform::CheckedProgram{std::move(file->fd), *resolved, interpreter->has_value()});
}

}  // namespace korvane::nginx
