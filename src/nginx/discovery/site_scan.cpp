/*
 * Finds the server blocks in nginx configuration text and turns them into one site per usable host
 * name. A dump is split into files, each file is parsed and walked, each block is analysed once,
 * and its record is then copied for its names. HTTP sites whose name another block already serves
 * over HTTPS are marked afterwards, since that needs the whole list. A certificate cache is shared
 * by the files of one scan. Files that fail to parse become warnings and do not end the scan.
 */
#include "nginx/discovery/site_scan.h"

#include <unordered_map>

#include "nginx/discovery/block_facts.h"
#include "nginx/discovery/instance_identity.h"
#include "util/files.h"
#include "util/strings.h"

namespace korvane::nginx {
namespace {

bool isUsableName(std::string_view name) {
  // Rejects names that are no single literal host: "*.example.com", a "~" pattern or one with a
  // "$" variable gets no site, though it stays in ServerNames.
  return !util::isPlaceholderServerName(name) &&
         name.find_first_of("$~*\\/\"' \t\r\n") == std::string_view::npos;
}

CertSummary summaryOf(const std::string& path, scanCache* cache) {
  if (!cache) return readCertificateSummary(path);
  auto it = cache->certs.find(path);
  // Failed reads are cached as empty summaries as well, so a path shared by many blocks is read
  // once per scan.
  if (it == cache->certs.end()) it = cache->certs.emplace(path, readCertificateSummary(path)).first;
  return it->second;
}

// The block's record before it is split into one site per name.
NginxSite blockSite(const NginxSettings& s, int block, const std::string& path,
                    const std::string& sourceHash, const nginxNode& server, scanCache* cache) {
  const blockFacts f = analyzeServerBlock(s, server.children);
  auto [mode, reason] = blockModeAndReason(f);
  NginxSite site;
  site.InstanceID = nginxInstanceID(s);
  site.BlockID = nginxBlockID(site.InstanceID, path, block);
  site.ServerNames = f.serverNames;
  site.Mode = mode;
  site.Reason = reason;
  site.ConfigPath = path;
  site.Listens = f.listenAddrs;
  // Needs the reason and mode settled above; AcmeHTTP below builds on it and on Managed.
  site.AcmeHTTPEligible = reason.empty() && mode != "redirect" && !f.hasReturn && !f.redirects &&
                          f.acmeEligibleListen();
  site.Managed = !f.managedIncludePath.empty();
  site.ManagedSnippet = f.managedIncludePath;
  site.AcmeHTTP = site.AcmeHTTPEligible && site.Managed;
  site.ListensIPv6 = f.listensIPv6Port80();
  site.ListensTLS = f.listensTLS();
  // With no path or with several, the field stays empty instead of one being picked.
  if (f.certPaths.size() == 1) site.CertPath = resolveNginxPath(s, f.certPaths[0]);
  if (f.keyPaths.size() == 1) site.KeyPath = resolveNginxPath(s, f.keyPaths[0]);
  std::string certFile = site.CertPath;
  // The snippet's certificate serves only for expiry and issuer; CertPath stays empty.
  if (certFile.empty() && site.Managed) certFile = managedSnippetCertPath(site.ManagedSnippet);
  const CertSummary cert = summaryOf(certFile, cache);
  site.CertNotAfter = cert.notAfterMs;
  site.CertIssuer = cert.issuer;
  site.BlockStart = server.start;
  site.BlockOpen = server.open;
  site.BlockEnd = server.end;
  site.SourceHash = sourceHash;
  return site;
}

struct blockWalk {
  const NginxSettings& s;
  const std::string& path;
  const std::string& sourceHash;
  scanCache* cache;
  std::vector<NginxSite>& out;
  // Numbers the server blocks of one file from 1. The number goes into the block and binding ids,
  // so a change in what is counted changes the ids of the blocks after it.
  int blocks = 0;

  void walk(const std::vector<nginxNode>& nodes, std::string_view context) {
    for (const auto& n : nodes) {
      // An empty context is the top level of a file, where an included file has its server blocks.
      // Requiring an opening brace leaves out plain directives called "server". The counter rises
      // even for a block that yields no sites.
      if (n.name == "server" && n.open >= 0 && (context.empty() || context == "http")) {
        auto sites = sitesOfBlock(s, ++blocks, path, sourceHash, n, cache);
        out.insert(out.end(), std::make_move_iterator(sites.begin()),
                   std::make_move_iterator(sites.end()));
        continue;
      }
      // Servers under "stream" are not HTTP, and those in "upstream" are backends, so neither is
      // entered.
      if (n.name == "stream" || n.name == "upstream") continue;
      walk(n.children, n.name);
    }
  }
};

}  // namespace

std::vector<NginxSite> sitesOfBlock(const NginxSettings& s, int block, const std::string& path,
                                    const std::string& sourceHash, const nginxNode& server,
                                    scanCache* cache) {
  NginxSite base = blockSite(s, block, path, sourceHash, server, cache);
  // Positions in ServerNames, so that the full list stays intact in each site: with names "a.com",
  // "*.b.com" and "c.com" it holds 0 and 2, giving two sites that share one block id.
  std::vector<size_t> usable;
  for (size_t i = 0; i < base.ServerNames.size(); ++i)
    if (isUsableName(base.ServerNames[i])) usable.push_back(i);
  std::vector<NginxSite> sites;
  sites.reserve(usable.size());
  for (size_t n = 0; n < usable.size(); ++n) {
    // The block's record itself becomes its last site; only the others copy it.
    const std::string& name = base.ServerNames[usable[n]];
    // Id and domain are built before the push, because name refers into base, which the last round
    // moves away.
    std::string bindingId = nginxSiteBindingID(base.InstanceID, path, block, name);
    std::string domain = util::lower(name);
    if (n + 1 < usable.size())
      sites.push_back(base);
    else
      sites.push_back(std::move(base));
    sites.back().BindingID = std::move(bindingId);
    sites.back().Domain = std::move(domain);
  }
  return sites;
}

Result<std::vector<NginxSite>> sitesFromNginxSource(const NginxSettings& s,
                                                    const std::string& path,
                                                    std::string_view text, scanCache* cache) {
  auto nodes = parseNginx(text);
  if (!nodes) return fail(nodes.error());
  const std::string sourceHash = util::digestText(text);
  std::vector<NginxSite> sites;
  blockWalk{s, path, sourceHash, cache, sites}.walk(*nodes, "");
  // Covers conflicts within this one text, for callers that scan a single source.
  return markHTTPSConflicts(std::move(sites));
}

siteScan sitesFromNginxFiles(const NginxSettings& s, const std::vector<dumpedFile>& files) {
  siteScan out;
  scanCache cache;
  for (const auto& f : files) {
    auto sites = sitesFromNginxSource(s, f.resolved, f.text, &cache);
    if (!sites) {
      // Only this file's sites are lost; the rest of the scan goes on.
      out.warnings.push_back(f.resolved + ": " + sites.error().text());
      continue;
    }
    out.sites.insert(out.sites.end(), std::make_move_iterator(sites->begin()),
                     std::make_move_iterator(sites->end()));
  }
  // A second pass over all files finds an HTTP block whose HTTPS counterpart lies in another file.
  // Sites marked by the first pass already have a reason and are left as they are.
  out.sites = markHTTPSConflicts(std::move(out.sites));
  return out;
}

Result<siteScan> sitesFromNginxDump(const NginxSettings& s, std::string_view dump) {
  auto listing = nginxDumpPaths(dump);
  if (!listing) return fail(listing.error());
  siteScan out = sitesFromNginxFiles(s, listing->files);
  // Warnings from splitting the dump go ahead of those from parsing its files.
  out.warnings.insert(out.warnings.begin(), listing->warnings.begin(), listing->warnings.end());
  return out;
}

std::vector<NginxSite> markHTTPSConflicts(std::vector<NginxSite> sites) {
  // instance id, zero byte, lower-cased name -> blocks serving it over HTTPS
  std::unordered_map<std::string, std::vector<std::string>> https;
  auto key = [](const NginxSite& site, std::string_view name) {
    // The zero byte keeps the parts apart: without it, "a" with "bc" and "ab" with "c" would give
    // the same key.
    return site.InstanceID + '\0' + util::lower(name);
  };
  // The index is complete before any site is judged, so the order of the blocks does not matter.
  for (const auto& site : sites) {
    if (site.Mode != "https" && !site.ListensTLS) continue;
    for (const auto& name : site.ServerNames) https[key(site, name)].push_back(site.BlockID);
  }
  for (auto& site : sites) {
    if (site.Mode != "http" || !site.Reason.empty()) continue;
    bool conflict = false;
    for (const auto& name : site.ServerNames) {
      auto it = https.find(key(site, name));
      if (it == https.end()) continue;
      // A block listed under its own name is no conflict, as when an "http" site also listens with
      // TLS; only a different block id counts.
      for (const auto& block : it->second) conflict = conflict || block != site.BlockID;
    }
    if (!conflict) continue;
    site.Reason = kReasonHTTPSExists;
    // Both flags were computed before the conflict was known and must be withdrawn along with the
    // new reason.
    site.AcmeHTTPEligible = false;
    site.AcmeHTTP = false;
  }
  return sites;
}

Result<siteScan> dumpAndScanNginx(const NginxSettings& s) {
  auto dump = nginxDump(s);
  if (!dump) return fail(dump.error());
  return sitesFromNginxDump(s, *dump);
}

Result<std::vector<NginxSite>> DiscoverNginx(const NginxSettings& s) {
  auto scan = dumpAndScanNginx(s);
  if (!scan) return fail(scan.error());
  // Hands on the sites alone; the scan's warnings are dropped here.
  return std::move(scan->sites);
}

// Starts out as dumpAndScanNginx and so yields warnings too. DiscoverNginx calls that function
// directly and does not go through this hook.
platform::Hook<Result<siteScan>(const NginxSettings&)> discoverNginxFunc{dumpAndScanNginx};

}  // namespace korvane::nginx
