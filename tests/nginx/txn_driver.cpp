// Runs one certificate transaction against real nginx so that crash tests
// can kill it at a chosen step (held by the nginx wrapper).
//
//   txn_driver --binary B --config C --prefix P --verify-address A
//              --domain D --cert-path CP --key-path KP --chain FILE --key FILE
//
// Prints the served fingerprint and exits 0; on failure prints the reason
// code and the error on standard error and exits 1; 2 for bad arguments.
#include <cstdio>
#include <map>
#include <string>

#include "agent/deploy_errors.h"
#include "nginx/instance/command.h"
#include "nginx/instance/tls_verify.h"
#include "nginx/deploy/transaction.h"
#include "platform/env.h"

namespace {

using namespace korvane;

constexpr const char* kOptions[] = {"--binary",         "--config", "--prefix",
                                    "--verify-address", "--domain", "--cert-path",
                                    "--key-path",       "--chain",  "--key"};

bool parse(int argc, char** argv, std::map<std::string, std::string>& out) {
  for (int i = 1; i + 1 < argc; i += 2) out[argv[i]] = argv[i + 1];
  if (argc % 2 == 0) return false;
  for (const char* name : kOptions)
    if (!out.contains(name)) return false;
  return out.size() == std::size(kOptions);
}

int usage() {
  std::fputs(
      "usage: txn_driver --binary B --config C --prefix P --verify-address A --domain D "
      "--cert-path CP --key-path KP --chain FILE --key FILE\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  if (!parse(argc, argv, opt)) return usage();
  auto chain = platform::env().readFile(opt["--chain"], 1 << 20);
  auto key = platform::env().readFile(opt["--key"], 1 << 20);
  if (!chain || !key) {
    std::fprintf(stderr, "%s\n", (chain ? key.error() : chain.error()).text().c_str());
    return 2;
  }
  nginx::NginxSettings settings{opt["--binary"], opt["--config"], opt["--prefix"],
                                opt["--verify-address"]};
  db::Certificate record;
  record.Domain = opt["--domain"];
  record.PublicKey = *chain;
  record.PrivateKey = *key;
  record.CertPath = opt["--cert-path"];
  record.KeyPath = opt["--key-path"];

  auto fp = nginx::deployNginxTransaction(settings, std::nullopt, record, nginx::runNginx,
                                          nginx::verifyNginxTLS);
  if (!fp) {
    std::fprintf(stderr, "%s\n%s\n", agent::reasonCodeFor(fp.error()).c_str(),
                 fp.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", fp->c_str());
  return 0;
}
