// pfsense-double: the test double of a pfSense REST API as a program.
//
//   pfsense-double --port N --tls CERT KEY [--cert REFID PEMFILE]... [--no-haproxy]
//
// The API key is read from the environment variable PFSENSE_DOUBLE_API_KEY
// (default "test-api-key-0001"). Each --cert adds one certificate to the
// certificate manager, used by a frontend named "fe-<REFID>".
#include <openssl/pem.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/pfsense/pfsense_double.h"
#include "util/x509.h"

namespace {

using korvane::testing::PfSenseDouble;

constexpr char kUsage[] =
    "usage: pfsense-double --port N --tls CERT KEY [--cert REFID PEMFILE]... [--no-haproxy]\n";

struct Options {
  int port = 0;
  std::string tlsCert, tlsKey;
  std::vector<std::pair<std::string, std::string>> certs;
  bool haproxy = true;
};

// Returns false for an unknown word or a flag that lacks its values. When --port or --tls is
// repeated the last one wins, while --cert adds up.
bool parseArgs(int argc, char** argv, Options& o) {
  std::vector<std::string> a(argv + 1, argv + argc);
  for (size_t i = 0; i < a.size(); ++i) {
    // True when n more words follow the current one: with 4 words and i = 2, has(1) holds and
    // has(2) does not. A flag cut short therefore ends in the last else.
    auto has = [&](size_t n) { return i + n < a.size(); };
    if (a[i] == "--port" && has(1)) {
      o.port = std::atoi(a[++i].c_str());
    } else if (a[i] == "--tls" && has(2)) {
      o.tlsCert = a[++i];
      o.tlsKey = a[++i];
    } else if (a[i] == "--cert" && has(2)) {
      o.certs.emplace_back(a[i + 1], a[i + 2]);
      i += 2;
    } else if (a[i] == "--no-haproxy") {
      o.haproxy = false;
    } else {
      return false;
    }
  }
  // Only --tls is required. Without --port the port stays 0, and the server picks a free one.
  return !o.tlsCert.empty();
}

// A failed read gives empty text, which for the TLS files shows up in main as PEM that does not
// parse.
std::string readText(const std::string& path) {
  auto text = korvane::platform::env().readFile(path, 1 << 20);
  return text ? *text : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    std::cerr << kUsage;
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before start creates the server thread, since new threads inherit the signal mask.
  // With the signals blocked everywhere they stay pending for sigwait; otherwise their default
  // action would end the process without running destructors.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string certPem = readText(o.tlsCert), keyPem = readText(o.tlsKey);
  auto certBio = korvane::util::memBio(certPem);
  auto keyBio = korvane::util::memBio(keyPem);
  korvane::util::X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  korvane::util::EvpPkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert || !key) {
    std::cerr << "pfsense-double: cannot read " << o.tlsCert << " and " << o.tlsKey << "\n";
    return 1;
  }
  auto server = PfSenseDouble::start({cert.get(), key.get()}, o.port);
  if (!server) {
    std::cerr << "pfsense-double: " << server.error().text() << "\n";
    return 1;
  }
  // An empty variable counts as unset and leaves the default key in place.
  if (const char* k = std::getenv("PFSENSE_DOUBLE_API_KEY"); k && *k) (*server)->setAPIKey(k);
  std::vector<korvane::testing::PfFrontend> frontends;
  // The id is left at 0, so addCert numbers the certificates 0, 1, 2 in command line order. Each
  // one also gets a frontend that refers to it by refid.
  for (const auto& [refid, file] : o.certs) {
    (*server)->addCert({.refid = refid, .descr = refid, .crt = readText(file)});
    frontends.push_back({"fe-" + refid, refid, {}});
  }
  (*server)->setHAProxy(o.haproxy, frontends);
  (*server)->setObserver([](const korvane::testing::PfRequest& r, int status) {
    // The query is stored without its question mark, so it is put back here. std::endl flushes, so
    // a reader of a pipe sees each line at once.
    std::cout << r.method << " " << r.path << (r.query.empty() ? "" : "?" + r.query) << " -> "
              << status << std::endl;
  });
  // Printed once certificates, frontends and observer are set, so a caller can wait for this line
  // and take the chosen port from it.
  std::cout << "pfsense-double listening on " << (*server)->url() << std::endl;
  int signal = 0;
  // Returning after the signal destroys server, whose destructor stops the server thread.
  sigwait(&stopSignals, &signal);
  return 0;
}
