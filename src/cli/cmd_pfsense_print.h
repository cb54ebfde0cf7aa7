// What the pfsense commands print: the certificate table and the listing.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "pfsense/client.h"
#include "pfsense/connections.h"
#include "pfsense/inventory.h"

namespace korvane::cli {

// With approved set: the "Locally approved" column is shown.
std::string pfsenseCertTable(const pfsense::Inventory& inv, const std::set<std::string>* approved);
std::string pfsenseSummaryText(const pfsense::PfSenseSummary& s);
std::string pfsenseCertSummaryTable(const std::vector<pfsense::CertSummary>& certs);

}  // namespace korvane::cli
