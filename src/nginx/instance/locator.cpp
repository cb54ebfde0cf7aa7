/*
 * Gathers possible nginx executables and turns them into install records. LocateNginx walks the
 * list from nginxCandidateBinaries and passes each path to inspectNginxBinary, which opens it
 * through the trust check, runs that opened file with -V and parses the output. A refused binary
 * still yields a record, with the reason in Err.
 */
#include "nginx/instance/locator.h"

#include <algorithm>

#include "nginx/instance/binary_trust.h"
#include "platform/access_control.h"
#include "platform/env.h"
#include "platform/process.h"

namespace korvane::nginx {
namespace {

using platform::env;

// The resolved path of a candidate that is worth inspecting.
std::optional<std::string> usableCandidate(const std::string& path) {
  if (!platform::isAbsolutePath(path)) return std::nullopt;
  auto resolved = env().realPath(path);
  if (!resolved) return std::nullopt;
  // Stats the resolved path, so a link to a regular file passes while a directory or device drops
  // out.
  auto info = env().stat(*resolved);
  if (!info || info->type != platform::FileType::Regular) return std::nullopt;
  return *resolved;
}

}  // namespace

NginxSettings NginxInstall::settingsFor() const {
  return NginxSettings{Binary, Config, Prefix, kDefaultVerifyAddress};
}

std::vector<std::string> nginxCandidateBinaries() {
  std::vector<std::string> raw;
  if (auto onPath = findOnSearchPath(platform::executableFileName("nginx")); !onPath.empty())
    raw.push_back(std::move(onPath));
  for (auto& image : platform::runningNginxExecutables()) raw.push_back(std::move(image));
  raw.push_back(nginxLocationsFunc().wellKnown);
  if (auto detected = DetectNginxExecutable(); !detected.empty()) raw.push_back(std::move(detected));

  // Resolved paths name the file itself, so equal texts are the same file
  // (the file system here tells upper from lower case).
  std::vector<std::string> kept;
  // The first mention keeps its place. If the search path gives /usr/bin/nginx, a link to
  // /usr/sbin/nginx, and the well-known path is /usr/sbin/nginx itself, one entry remains.
  for (const auto& path : raw) {
    auto resolved = usableCandidate(path);
    if (resolved && std::find(kept.begin(), kept.end(), *resolved) == kept.end())
      kept.push_back(std::move(*resolved));
  }
  return kept;
}

std::vector<NginxInstall> inspectNginxBinary(const std::string& path) {
  auto program = openTrustedNginx(path);
  if (!program) {
    NginxInstall untrusted;
    untrusted.Binary = path;
    untrusted.Err = "nginx 程序位置不安全：" + program.error().text();
    return {untrusted};
  }
  auto run = nginxVersionOutputFunc(path, std::move(*program));
  // Parsed even after a failed run, because the version may have been printed before the failure;
  // a run error is recorded only when no version could be read.
  NginxInstall install = parseNginxV(run.output, path);
  if (run.error && install.Version.empty())
    install.Err = "无法执行 nginx -V：" + run.error->text();
  return {install};
}

std::vector<NginxInstall> LocateNginx() {
  std::vector<NginxInstall> installs;
  for (const auto& binary : nginxCandidateBinaries())
    for (auto& install : inspectNginxBinary(binary)) installs.push_back(std::move(install));
  return installs;
}

platform::Hook<std::vector<NginxInstall>()> locateNginxFunc{LocateNginx};

}  // namespace korvane::nginx
