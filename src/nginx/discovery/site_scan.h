// The site scan of one nginx instance: nginx names the files (nginx -T),
// each file is read from disk and parsed, and every usable host name of an
// HTTP server block becomes one NginxSite. The scan changes no file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nginx/parse/config_parser.h"
#include "nginx/parse/dump.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/instance/settings.h"
#include "nginx/discovery/site.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::nginx {

// Certificates that many blocks share are read once per scan.
struct scanCache {
  std::map<std::string, CertSummary> certs;
};

struct siteScan {
  siteScan() = default;
  // A scan that left no file out.
  siteScan(std::vector<NginxSite> found) : sites(std::move(found)) {}  // NOLINT: implicit
  std::vector<NginxSite> sites;
  std::vector<std::string> warnings;  // "path: error" per file that was left out
};

std::vector<NginxSite> sitesOfBlock(const NginxSettings& s, int block, const std::string& path,
                                    const std::string& sourceHash, const nginxNode& server,
                                    scanCache* cache = nullptr);
// The sites of one file's text; path is where the file lies, links resolved.
Result<std::vector<NginxSite>> sitesFromNginxSource(const NginxSettings& s,
                                                    const std::string& path,
                                                    std::string_view text,
                                                    scanCache* cache = nullptr);
siteScan sitesFromNginxFiles(const NginxSettings& s, const std::vector<dumpedFile>& files);
// The files that the dump names, scanned; fails when it names none.
Result<siteScan> sitesFromNginxDump(const NginxSettings& s, std::string_view dump);

// A plain-HTTP site whose name an HTTPS block of the same instance serves
// gets a reason and loses HTTP-01 eligibility.
std::vector<NginxSite> markHTTPSConflicts(std::vector<NginxSite> sites);

// Dump and scan, with the files that were left out.
Result<siteScan> dumpAndScanNginx(const NginxSettings& s);
// dumpAndScanNginx's sites alone.
Result<std::vector<NginxSite>> DiscoverNginx(const NginxSettings& s);
// dumpAndScanNginx by default.
extern platform::Hook<Result<siteScan>(const NginxSettings& s)> discoverNginxFunc;

}  // namespace korvane::nginx
