// HTTP-01 preparation of IIS sites: the challenge folder under the site's
// physical path gets a web.config the agent owns, which makes IIS serve its
// files as plain text; a local probe proves it; the IIS state records it.
// Afterwards the token files of the heartbeat's challenges go there.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/challenge_files.h"
#include "iis/site_entries.h"
#include "agent/prepare.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::iis {

inline constexpr const char* kPrepareLocalMode =
    "本机启用了本地审批，IIS 站点需在 Agent 切换为自动授权后才能准备 HTTP 验证";
inline constexpr const char* kPrepareNotEligible =
    "该 IIS 站点没有 80 端口的主机名绑定或站点目录不存在，不能使用 HTTP 验证";
inline constexpr const char* kPrepareGone = "该 IIS 站点已不在当前配置中";
inline constexpr const char* kForeignWebConfig = "站点已有 .well-known 配置，请改用 CNAME 委托";

// Refreshes the inventory once, then prepares each id in order.
agent::prepareResults prepareIISBindings(const std::vector<std::string>& ids);
Status prepareIISEntry(bool rewriteInstalled, const iisSiteEntry& entry);

// The "acme-challenge" folder, made level by level; a level that is a link
// or no plain directory is refused.
Result<std::string> ensureIISChallengeDir(const std::string& physicalPath);
Status ensureIISWebConfig(const std::string& folder, bool rewrite);
// CR LF lines, two blanks per level; the rewrite section only with URL Rewrite.
std::string iisChallengeWebConfig(bool rewrite);
// A directory that is no link, device, pipe or other special file, looked
// at without following links.
Result<bool> plainDirectory(const std::string& path);

// (folder, probe address, host) -> error; default probeChallengeDir with 8 attempts.
extern platform::Hook<Status(const std::string& folder, const std::string& address,
                             const std::string& host)>
    probeIISChallenge;

// binding id -> challenge folder of every prepared current site entry.
std::map<std::string, std::string> iisChallengeDirs();
// Writes the wanted token files and removes the ones no longer wanted, as
// recorded in the IIS state; failures are logged.
void syncIISChallenges(const agent::FolderChallenges& wanted);
// Recorded token names whose files are still regular files.
std::vector<std::string> iisPublishedChallenges();

}  // namespace korvane::iis
