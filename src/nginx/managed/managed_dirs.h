// The managed directory of an nginx instance made and kept: its folders,
// fresh snippet names, the certificate versions and what a snippet serves.
// Its layout is in nginx/discovery/managed_layout.h.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nginx/discovery/managed_layout.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::nginx {

// Creates the directory (secured for the nginx workers) when it is missing,
// then "sites" and the world-readable challenge folder.
Status ensureManagedDirs(const std::string& managedDir);

// 16 lower-case hexadecimal characters from 8 secure random bytes.
extern platform::Hook<Result<std::string>()> newSnippetIDFunc;
// A fresh "sites/<id>.conf" that is neither taken nor on disk; added to taken.
Result<std::string> allocateSnippetPath(const std::string& managedDir,
                                        std::set<std::string>& taken);

// Version directories are "v1", "v2", ... in the certificate directory of a
// snippet; a version is complete when both of its PEM files are regular files.
std::vector<int> versionDirs(const std::string& certDir);
bool versionComplete(const std::string& certDir, int version);
std::vector<int> certVersions(const std::string& certDir);
// Creates certDir (0700) and returns one above the highest version present.
Result<int> nextCertVersion(const std::string& certDir);
// Keeps the newest `keep` complete versions and removes every other one.
void pruneCertVersions(const std::string& certDir, size_t keep);

// The certificate and key that a snippet serves now; both empty when its
// certificate cannot be read, the key alone empty when only that fails.
std::pair<std::string, std::string> snippetCertificate(const std::string& snippetPath);
// Fingerprint of the first PEM block when it is a certificate; else "".
std::string leafFingerprint(const std::string& pem);

}  // namespace korvane::nginx
