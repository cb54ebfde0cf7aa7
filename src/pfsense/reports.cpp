/*
 * Turns the saved scan state into what the agent reports: one service per device and one domain
 * entry per certificate that could be deployed. Each public function reads the state anew and
 * gives an empty result when that fails. collectPfSenseEntries and findPfSenseBinding build ids
 * with the same pfsenseBindingID, so an id that was reported can be traced back to its device and
 * certificate.
 */
#include <algorithm>
#include <map>
#include <set>

#include "agent/approval.h"
#include "config/store.h"
#include "pfsense/agent_side.h"
#include "pfsense/sections_file.h"
#include "pfsense/state.h"
#include "util/files.h"

namespace korvane::pfsense {
namespace {

constexpr const char* kInsecureWarning =
    "未校验 pfSense 的 HTTPS 证书（--insecure-skip-verify），内网中间人可截获 API Key";

std::string joinedWarnings(const std::vector<std::string>& warnings) {
  std::string out;
  for (const auto& w : warnings) out += (out.empty() ? "" : "；") + w;
  return util::truncateMessage(out);
}

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  return cutBytes(out, 200);
}

std::vector<std::string> listensOf(const CertInfo& c) {
  std::vector<std::string> out;
  if (c.WebGUI) out.push_back("webGUI");
  out.insert(out.end(), c.OtherUses.begin(), c.OtherUses.end());
  for (const auto& f : c.HAProxy) {
    // The limit of 20 holds back HAProxy names only; the webGUI and the other uses come first and
    // are not cut here.
    if (out.size() >= 20) break;
    out.push_back("HAProxy " + cutBytes(f, 64));
  }
  return out;
}

}  // namespace

std::vector<activation::ServiceReport> pfsenseServices() {
  auto devices = readPfSenseState();
  if (!devices) return {};
  std::vector<activation::ServiceReport> out;
  for (const auto& [name, d] : *devices) {
    activation::ServiceReport r;
    r.Kind = "pfsense";
    r.InstanceID = name;
    r.Version = d.Inv.Version;
    r.Config = "pfsense://" + name;
    r.Error = d.Error;
    // There is one error text per device, so the order is the priority: a scan error, then
    // unchecked TLS, then the scan's warnings.
    if (r.Error.empty() && d.InsecureTLS) r.Error = kInsecureWarning;
    if (r.Error.empty() && !d.Inv.Warnings.empty()) r.Error = joinedWarnings(d.Inv.Warnings);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<activation::DomainEntry> collectPfSenseEntries() {
  auto devices = readPfSenseState();
  if (!devices || devices->empty()) return {};
  const bool autoMode = agent::ApprovalMode() == agent::kApprovalAuto;
  std::map<std::string, std::set<std::string>> approvals;
  if (auto sections = LoadSections(config::kConfigFile)) {
    for (const auto& s : sections->valid) {
      auto refs = LoadTargetRefIDs(config::kConfigFile, s.Name);
      // If the approvals cannot be read, the device keeps an empty set: its certificates are still
      // reported, but outside automatic mode none is authorized.
      approvals[s.Name] = refs ? std::move(*refs) : std::set<std::string>{};
    }
  }
  std::vector<activation::DomainEntry> out;
  for (const auto& [name, d] : *devices) {
    auto approved = approvals.find(name);
    // A device that is in the state but has no valid section any more is left out.
    if (approved == approvals.end()) continue;
    for (const auto& c : d.Inv.Certs) {
      // The check for DNS names also protects front() below, which needs a non-empty list.
      if (!c.ParseError.empty() || c.IsCA || c.DNSNames.empty()) continue;
      activation::DomainEntry e;
      e.BindingID = pfsenseBindingID(name, c.RefID);
      e.BlockID = pfsenseBlockID(name, c.RefID);
      e.InstanceID = name;
      e.Mode = "pfsense";
      e.ConfigPath = "pfsense://" + name + "/" + printable(c.Descr);
      e.Name = c.DNSNames.front();
      e.ServerNames = c.DNSNames;
      e.Listens = listensOf(c);
      e.CertNotAfter = c.NotAfter;
      e.CertIssuer = c.Issuer;
      // A blocked certificate stays unauthorized even in automatic mode or when its refid is
      // approved.
      const bool ok = c.Blocked.empty() && (autoMode || approved->second.contains(c.RefID));
      e.SafeDeploy = e.Authorized = e.HasLocalConfig = ok;
      out.push_back(std::move(e));
    }
  }
  // Sorted by id, so the order does not depend on how the state lists its devices.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.BindingID < b.BindingID; });
  return out;
}

std::optional<PfSenseBinding> findPfSenseBinding(const std::string& bindingId) {
  auto idChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '-';
  };
  // Rejects a malformed id before any state is read.
  if (bindingId.empty() || bindingId.size() > 128 ||
      !std::all_of(bindingId.begin(), bindingId.end(), idChar))
    return std::nullopt;
  auto devices = readPfSenseState();
  if (!devices) return std::nullopt;
  // The id is not taken apart; it is rebuilt for each certificate and compared. The filters of
  // collectPfSenseEntries do not apply, so a CA or a blocked certificate can be returned as well.
  for (const auto& [name, d] : *devices)
    for (const auto& c : d.Inv.Certs)
      if (pfsenseBindingID(name, c.RefID) == bindingId) return PfSenseBinding{name, c};
  return std::nullopt;
}

}  // namespace korvane::pfsense
