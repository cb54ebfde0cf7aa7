/*
 * Turns inventory and summary values of the pfSense commands into text and returns it; nothing is
 * printed here. Small cell helpers each produce one column or field, and the certificate table and
 * the per-connection listing are built from them. The listing ends with the same table that can
 * also be asked for on its own.
 */
#include "cli/cmd_pfsense_print.h"

#include <fmt/format.h>

#include "util/console_table.h"
#include "util/json_time.h"
#include "util/local_time.h"
#include "util/shown_text.h"
#include "util/strings.h"

namespace korvane::cli {
namespace {

// Zero and negative times mean no known date and give "-". Milliseconds are cut to whole seconds
// first, so 1999 becomes second 1.
std::string formatMillis(int64_t ms) {
  if (ms <= 0) return "-";
  return util::formatLocal(ms / 1000, "%Y-%m-%d");
}

// Device texts are shown with their control characters escaped.
std::string shown(std::string_view text) { return util::escapeControls(text); }

// Takes the list by value, because each part is escaped in place before joining.
std::string shownList(std::vector<std::string> parts) {
  for (auto& p : parts) p = shown(p);
  return util::joined(parts, ", ");
}

// The order of the tests decides the text: a parse error hides the CA note, and a CA is marked as
// skipped even when it has DNS names. The blocked note is added to whichever text was chosen.
std::string domainsCell(const pfsense::CertInfo& c) {
  std::string text;
  if (!c.ParseError.empty()) {
    text = "(" + shown(c.ParseError) + ")";
  } else if (c.IsCA) {
    text = "(CA certificate; skipped)";
  } else if (!c.DNSNames.empty()) {
    text = shownList(c.DNSNames);
  } else {
    text = "(No DNS names; skipped)";
  }
  if (!c.Blocked.empty()) text += " (automatic deployment blocked: shared with other services)";
  return text;
}

// The webGUI comes first, then the HAProxy uses, then the others; no use at all gives an empty
// cell.
std::string usedBy(const pfsense::CertInfo& c) {
  std::vector<std::string> uses;
  if (c.WebGUI) uses.push_back("webGUI");
  uses.insert(uses.end(), c.HAProxy.begin(), c.HAProxy.end());
  uses.insert(uses.end(), c.OtherUses.begin(), c.OtherUses.end());
  return shownList(uses);
}

// A missing or unreadable time gives empty text, which makes the summary leave out its lastScan
// field.
std::string lastScan(const std::string& scannedAt) {
  if (scannedAt.empty()) return {};
  auto t = util::parseTimeJSON(scannedAt);
  if (!t) return {};
  return util::formatLocal(*t, "%Y-%m-%d %H:%M");
}

}  // namespace

std::string pfsenseCertTable(const pfsense::Inventory& inv, const std::set<std::string>* approved) {
  std::vector<std::string> headers = {"refid", "Name", "Domains", "Expires", "Used by"};
  if (approved) headers.push_back("Locally approved");
  std::vector<std::vector<std::string>> rows;
  for (const auto& c : inv.Certs) {
    std::vector<std::string> row = {shown(c.RefID), shown(c.Descr), domainsCell(c),
                                    formatMillis(c.NotAfter), usedBy(c)};
    // Needs the same condition as the extra header above, so that rows and headers keep the same
    // number of cells.
    if (approved) row.push_back(approved->contains(c.RefID) ? "true" : "false");
    rows.push_back(std::move(row));
  }
  return util::renderTable(headers, rows);
}

std::string pfsenseSummaryText(const pfsense::PfSenseSummary& s) {
  // With an invalid configuration, the error line is the whole entry: no settings, no table.
  if (!s.ConfigError.empty())
    return fmt::format("{}: invalid configuration ({})\n\n", s.Name, shown(s.ConfigError));
  std::string out = fmt::format("{}  {}  verifyTLS={}  reloadHAProxy={}", s.Name, s.URL, s.VerifyTLS,
                                s.HAProxyReload);
  if (!s.Device.Inv.Version.empty()) out += "  version=" + shown(s.Device.Inv.Version);
  if (auto scan = lastScan(s.Device.ScannedAt); !scan.empty()) out += "  lastScan=" + scan;
  out += "\n";
  if (!s.Device.Error.empty()) out += "  error: " + shown(s.Device.Error) + "\n";
  // The table follows even after a device error. The pointer is never null here, so the approval
  // column is present in each listing.
  out += pfsenseCertTable(s.Device.Inv, &s.Approved);
  return out + "\n";
}

// The id is optional, so a certificate without one shows "(no id)" rather than a number.
std::string pfsenseCertSummaryTable(const std::vector<pfsense::CertSummary>& certs) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& c : certs)
    rows.push_back({c.ID ? std::to_string(*c.ID) : "(no id)", shown(c.RefID), shown(c.Descr),
                    shown(c.Type)});
  return util::renderTable({"id", "refid", "descr", "type"}, rows);
}

}  // namespace korvane::cli
