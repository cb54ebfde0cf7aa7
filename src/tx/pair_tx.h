// The certificate-and-key flavour of the file-change transaction
// (file_tx.h): a chain and key written over a pair of files, with copies of
// the old pair in a backup directory beside the certificate. nginx adds its
// plan's configuration file; a PEM service writes only the pair.
#pragma once

#include <openssl/x509.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tx/file_tx.h"
#include "tx/journal.h"
#include "tx/server.h"

namespace korvane::tx {

// What goes where: the record's chain and key at its paths.
struct PairRecord {
  std::string Domain;
  std::string CertPath, KeyPath;
  std::string Chain, Key;  // PEM
};

struct PairTx {
  Server settings;
  std::string recoverCommand;  // as FileTx's
  std::function<Status(const Server&)> checkServer;
  PairRecord record;
  bool missingAllowed = false;  // the pair's files may not exist yet
  // Under the lock, after the pair is planned: further files of the change.
  // Its errors must already be NginxDeployErrors.
  std::function<Status(TxPlan&)> moreFiles;
};

// Installs the pair; returns the fingerprint now served. Every failure is
// an NginxDeployError.
Result<std::string> runPairTx(const PairTx& pair, const Runner& runner, const Verifier& verifier);

// A file of the change as it is now, to become `content`; a failure to read
// it is an NginxDeployError with the code.
Result<TxFile> snapshotFor(const std::string& path, bool missingAllowed, const std::string& content,
                           const char* code);

// Every name of the old certificate must still be covered by the new leaf.
// Returns the old leaf's fingerprint; empty (and no check) when the old
// files do not form a readable pair.
Result<std::string> preserveCertificateNames(const std::string& oldCert, const std::string& oldKey,
                                             X509* newLeaf);

// The pair's backup journals beside its certificate, newest first.
std::vector<Journal> matchingPairBackups(const std::string& certPath, const std::string& domain,
                                         const Server& settings);
// Removes the finished backups after the newest `keep` finished ones.
void prunePairBackups(const std::string& certPath, const std::string& domain, size_t keep,
                      const Server& settings);

}  // namespace korvane::tx
