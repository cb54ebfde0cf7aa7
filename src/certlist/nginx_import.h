// Filling the certificate list from nginx configuration files: a plain text
// scan for server blocks, their first server name and certificate paths,
// one record per new domain (from a source, else the local files, else a
// placeholder), and the report of the domains found to the paired server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/certificate.h"
#include "platform/error.h"

namespace korvane::certlist {

struct ServerBlockFacts {
  std::vector<std::string> names;
  std::string certPath, keyPath;
};

std::string stripNginxComments(const std::string& text);
std::vector<std::string> extractServerBlocks(const std::string& text);
ServerBlockFacts parseServerBlock(const std::string& body);
// The one argument of a directive, starting at text[at], read as nginx reads
// it: quotes keep blanks and ";" inside, a backslash escapes a quote or a
// backslash. Empty when it is not one argument followed by ";".
std::string readNginxArgument(std::string_view text, size_t at);
std::string findNginxPrefix(const std::string& file);
std::string resolveNginxCertPath(const std::string& file, const std::string& value);
Result<db::Certificate> getCertificateInfoFromLocal(const std::string& domain,
                                                    const std::string& certPath,
                                                    const std::string& keyPath);

// The eight locations of the set-up flow's import.
const std::vector<std::string>& defaultNginxLocations();
std::vector<std::string> discoverNginxPaths();

void findNginxConfigs(const std::vector<std::string>& paths);
void parseNginxConfig(const std::string& file);
void uploadDiscoveredDomainsToServer();
// The domains found by the last import run, in order, repeats kept.
std::vector<std::string> discoveredDomains();

Status ScanDefaultNginxPaths();
Status ScanCustomNginxPaths(const std::vector<std::string>& paths);
void reportNginxDetection();
// Typed paths, then the console manager; its error is printed and returned.
Status FindNginxPathCmd();

// Pieces of text split at every single blank (empty pieces kept).
std::vector<std::string> splitAtBlanks(const std::string& text);

}  // namespace korvane::certlist
