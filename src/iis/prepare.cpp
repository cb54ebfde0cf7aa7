/*
 * Makes an IIS site able to answer HTTP-01 challenges. After one discovery run, prepareIISBindings
 * looks up the entry of each id, and prepareIISEntry takes it through its steps: make the
 * challenge folder, write its web.config, probe it, record it in the IIS state. The first failing
 * step ends that entry but not the batch. The record comes last, so only a probed folder is stored
 * as prepared.
 */
#include "iis/prepare.h"

#include <fmt/format.h>

#include "agent/approval.h"
#include "agent/challenge_probe.h"
#include "iis/reports.h"
#include "iis/state.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/paths.h"

namespace korvane::iis {
namespace {

constexpr const char* kWebConfig = "web.config";

Status writeWebConfig(const std::string& path, const std::string& content) {
  if (auto st = util::replaceAtomicACL(path, content, 0644, platform::newFileInherit); !st)
    return fail(Error::wrapIn("写入 IIS 验证配置失败：", st.error()));
  return {};
}

// Keyed by binding id, so preparing again replaces the old record. iisPreparedActive later
// compares the stored folder with the site's current one.
Status recordPreparation(const iisSiteEntry& entry, const std::string& folder) {
  return updateIISState([&](iisState& s) -> Status {
    s.Prepared[entry.BindingID] = {entry.BlockID, entry.Site, entry.Host, folder, platform::now()};
    return {};
  });
}

}  // namespace

platform::Hook<Status(const std::string& folder, const std::string& address, const std::string& host)>
    probeIISChallenge{[](const std::string& folder, const std::string& address, const std::string& host) {
      return agent::probeChallengeDir(folder, address, host, agent::kProbeAttempts);
    }};

Result<bool> plainDirectory(const std::string& path) {
  auto info = platform::env().lstat(path);
  if (!info) return fail(info.error());
  return info->type == platform::FileType::Directory;
}

std::string iisChallengeWebConfig(bool rewrite) {
  std::string out;
  auto line = [&out](int level, std::string_view text) {
    out.append(static_cast<size_t>(level) * 2, ' ');
    out += text;
    out += "\r\n";
  };
  line(0, R"(<?xml version="1.0" encoding="UTF-8"?>)");
  line(0, kWebConfigMarker);
  line(0, "<configuration>");
  line(1, "<system.webServer>");
  line(2, "<staticContent>");
  // IIS rejects a mimeMap for an extension that a higher level already maps, so the inherited maps
  // go before the two below are added.
  line(3, "<clear />");
  // "." stands for names without an extension, which is what ACME token files have; unmapped, they
  // would be answered with 404.
  line(3, R"(<mimeMap fileExtension="." mimeType="text/plain" />)");
  line(3, R"(<mimeMap fileExtension=".*" mimeType="text/plain" />)");
  line(2, "</staticContent>");
  line(2, "<handlers>");
  line(3, "<clear />");
  line(3, R"(<add name="BrisvalAcmeStatic" path="*" verb="GET,HEAD" modules="StaticFileModule" )"
          R"(resourceType="File" requireAccess="Read" />)");
  line(2, "</handlers>");
  // IIS fails the request on a section it does not know, so this one needs the URL Rewrite module.
  // The empty rule list keeps inherited rules off challenge requests.
  if (rewrite) {
    line(2, "<rewrite>");
    line(3, "<rules>");
    line(4, "<clear />");
    line(3, "</rules>");
    line(2, "</rewrite>");
  }
  line(1, "</system.webServer>");
  line(0, "</configuration>");
  return out;
}

Result<std::string> ensureIISChallengeDir(const std::string& physicalPath) {
  auto& env = platform::env();
  if (!platform::isAbsolutePath(physicalPath)) return fail("IIS 站点物理路径不是绝对路径");
  const std::string root = util::cleanPath(physicalPath);
  // stat follows links, unlike the lstat in plainDirectory: the site root may be a link, the two
  // levels below it may not.
  auto info = env.stat(root);
  if (!info || info->type != platform::FileType::Directory)
    return fail(fmt::format("IIS 站点物理路径不存在：{}", root));
  std::string dir = root;
  for (const char* level : {".well-known", "acme-challenge"}) {
    dir = platform::joinPath(dir, level);
    auto plain = plainDirectory(dir);
    if (!plain && platform::isNotFound(plain.error())) {
      if (auto st = env.createDir(dir, 0755); !st) return fail(Error::wrapIn("创建验证目录失败：", st.error()));
      continue;
    }
    if (!plain) return fail(plain.error());
    if (!*plain) return fail(fmt::format("验证目录 {} 不是普通目录（可能是链接），请改用 CNAME 委托", dir));
  }
  return dir;
}

Status ensureIISWebConfig(const std::string& folder, bool rewrite) {
  const std::string content = iisChallengeWebConfig(rewrite);
  const std::string path = platform::joinPath(folder, kWebConfig);
  auto info = platform::env().lstat(path);
  if (!info) {
    if (platform::isNotFound(info.error())) return writeWebConfig(path, content);
    return fail(info.error());
  }
  // Tested before the content, so an existing web.config without our marker is not overwritten.
  if (!iisWebConfigOwned(path)) return fail(kForeignWebConfig);
  // One byte more than expected is enough to tell a longer file from an equal one. An equal file
  // is left alone, as a write makes IIS reload the configuration.
  auto current = platform::env().readRegularNoFollow(path, content.size() + 1);
  if (current && current->second == content) return {};
  return writeWebConfig(path, content);
}

Status prepareIISEntry(bool rewriteInstalled, const iisSiteEntry& entry) {
  if (agent::ApprovalMode() != agent::kApprovalAuto) return fail(kPrepareLocalMode);
  if (!entry.Reason.empty()) return fail(fmt::format("该站点不能使用 HTTP 验证：{}", entry.Reason));
  if (!entry.AcmeHTTPEligible) return fail(kPrepareNotEligible);
  auto folder = ensureIISChallengeDir(entry.PhysicalPath);
  if (!folder) return fail(folder.error());
  if (auto st = ensureIISWebConfig(*folder, rewriteInstalled); !st) return st;
  // A failed probe leaves the folder and web.config on disk but unrecorded; a later run finds and
  // reuses them.
  if (auto st = probeIISChallenge(*folder, entry.HTTPProbe, entry.Host); !st) return st;
  return recordPreparation(entry, *folder);
}

agent::prepareResults prepareIISBindings(const std::vector<std::string>& ids) {
  agent::prepareResults out;
  if (ids.empty()) return out;
  RunIISAutoDiscovery();
  for (const auto& id : ids) {
    // Read again for each id. After a failed scan the entries come from the last stored inventory,
    // as the refresh returns no error.
    auto current = currentIISEntry(id);
    if (!current) {
      out[id] = {"", Error(kPrepareGone)};
      continue;
    }
    auto st = prepareIISEntry(current->state.Inventory.RewriteInstalled, current->entry);
    out[id] = {current->entry.BlockID, st ? std::nullopt : std::optional<Error>(st.error())};
  }
  return out;
}

}  // namespace korvane::iis
