// JSON output of the nginx commands: the encoder's usual form, indented by
// two spaces, with "<", ">", "&", U+2028, U+2029 escaped and bytes that are
// not UTF-8 written as U+FFFD.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nginx/discovery/site.h"

namespace korvane::cli {

std::string indentedJSON(const nlohmann::ordered_json& value);
// indentedJSON and a line end, on standard output.
void writeJSON(const nlohmann::ordered_json& value);
// What nginx-scan prints (without the line end): indentedJSON of the sites'
// toJson list, written straight from the sites.
std::string sitesText(const std::vector<nginx::NginxSite>& sites);

}  // namespace korvane::cli
