// mirvo-double: the test double of the certificate-management server as a
// program, for trying the agent by hand and for demos.
//
//   mirvo-double --port N --code CODE [--task DOMAIN --cert-dir DIR] [--https CERT KEY]
//                [--interval SECONDS]
//
// The task's certificate is DIR/cert.pem (the leaf first; certificates after
// it are sent as the chain), DIR/key.pem and, when present, DIR/chain.pem.
#include <openssl/rand.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/mirvo/mirvo_double.h"
#include "util/cert_info.h"
#include "util/files.h"

namespace {

using korvane::Result;
using korvane::testing::MirvoDouble;

struct Options {
  int port = 0;
  int64_t interval = 0;  // 0: the double's default
  std::string code, task, certDir;
  std::optional<MirvoDouble::Tls> tls;
};

constexpr char kUsage[] =
    "usage: mirvo-double --port N --code CODE [--task DOMAIN --cert-dir DIR] [--https CERT KEY]"
    " [--interval SECONDS]\n";

// Fills o from the arguments and returns false when the usage text should be shown. An unknown
// option and an option lacking its value both end in the last branch, because a failed next makes
// its condition false and no later name matches.
bool parseArgs(int argc, char** argv, Options& o) {
  std::vector<std::string> a(argv + 1, argv + argc);
  for (size_t i = 0; i < a.size(); ++i) {
    // Takes the following argument as the value and moves i onto it, so the loop's own step then
    // reaches the next option. "--https CERT KEY" calls it twice and moves i by two.
    auto next = [&](std::string& out) {
      if (i + 1 >= a.size()) return false;
      out = a[++i];
      return true;
    };
    std::string port, cert, key, interval;
    if (a[i] == "--port" && next(port)) {
      o.port = std::atoi(port.c_str());
    } else if (a[i] == "--interval" && next(interval)) {
      o.interval = std::atoll(interval.c_str());
    } else if (a[i] == "--code" && next(o.code)) {
    } else if (a[i] == "--task" && next(o.task)) {
    } else if (a[i] == "--cert-dir" && next(o.certDir)) {
    } else if (a[i] == "--https" && next(cert) && next(key)) {
      o.tls = MirvoDouble::Tls{cert, key};
    } else {
      return false;
    }
  }
  // The code is required; the task and its directory must be given together or not at all.
  return !o.code.empty() && o.task.empty() == o.certDir.empty();
}

// Each byte gives two digits, so randomHex(4) returns 8 characters and randomHex(16) returns 32.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// The first PEM certificate of text, and what follows it.
std::pair<std::string, std::string> splitLeaf(const std::string& pem) {
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  auto end = pem.find(kEnd);
  // Without an end marker the whole text counts as the leaf, and addTask reports the problem when
  // it parses it.
  if (end == std::string::npos) return {pem, ""};
  end += kEnd.size();
  // Takes the newline along with the leaf, so the rest starts directly at the next certificate, or
  // is empty when there is none.
  if (end < pem.size() && pem[end] == '\n') ++end;
  return {pem.substr(0, end), pem.substr(end)};
}

// Reads the certificate files and queues them as one task. A missing cert.pem or key.pem is an
// error, as is a leaf that doesn't parse; nothing is added to the server in those cases.
korvane::Status addTask(MirvoDouble& server, const Options& o) {
  auto& env = korvane::platform::env();
  auto certText = env.readFile(o.certDir + "/cert.pem", 1 << 20);
  if (!certText) return korvane::fail(certText.error());
  auto key = env.readFile(o.certDir + "/key.pem", 1 << 20);
  if (!key) return korvane::fail(key.error());
  auto [leaf, rest] = splitLeaf(*certText);
  auto chain = env.readFile(o.certDir + "/chain.pem", 1 << 20);
  // Certificates following the leaf in cert.pem come first, then those of chain.pem. A chain.pem
  // that can't be read adds nothing.
  std::string ic = rest + (chain ? *chain : "");
  auto cert = korvane::util::ParseCertificate(leaf);
  if (!cert) return korvane::fail(cert.error());

  korvane::activation::PendingTask task;
  task.TaskId = 1;
  task.CertId = 1;
  task.Domain = o.task;
  // Computed from the leaf that is sent, so the announced fingerprint and the delivered
  // certificate agree.
  task.ExpectedFingerprint = korvane::util::certificateFingerprint(cert->get());
  server.addTask(task, {leaf, *key, ic});
  std::cout << "task 1 for " << o.task << " (fingerprint " << task.ExpectedFingerprint << ")\n";
  return {};
}

std::string clockText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // "HH:MM:SS" needs 9 bytes with its terminator.
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Observer that prints one line per handled request. The activation path is shown as "no token"
// because describe does not check tokens there.
void logRequest(const korvane::testing::RecordedRequest& r, int status) {
  std::string token = r.path == korvane::testing::kActivatePath ? "no token"
                      : r.tokenValid ? "token ok, key " + r.keyId
                                     : "token refused: " + r.tokenProblem;
  // Long bodies are cut to 300 bytes for display, while the size printed beside them is that of
  // the full body.
  std::string body = r.body.size() > 300 ? r.body.substr(0, 300) + "..." : r.body;
  // std::endl flushes each entry, so the log stays current when output goes to a pipe or file.
  std::cout << clockText() << " " << r.method << " " << r.path << " -> " << status << " ("
            << token << ", " << r.body.size() << " bytes) " << body << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    std::cerr << kUsage;
    // Exit status 2 means bad usage; 1 means the server or its task could not be set up.
    return 2;
  }
  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = MirvoDouble::start(o.port, o.tls);
  if (!server) {
    std::cerr << "mirvo-double: " << server.error().text() << "\n";
    return 1;
  }
  // A new key id and secret are made at each run, so credentials from an earlier run are not
  // accepted after a restart.
  korvane::activation::ActivateResponse creds{"key-" + randomHex(4), randomHex(16), 1};
  (*server)->acceptCode(o.code, creds);
  if (o.interval != 0) (*server)->setHeartbeatInterval(o.interval);
  if (!o.task.empty()) {
    if (auto added = addTask(**server, o); !added) {
      std::cerr << "mirvo-double: " << added.error().text() << "\n";
      return 1;
    }
  }
  (*server)->setObserver(logRequest);
  std::cout << "mirvo-double listening on " << (*server)->url() << "\n"
            << "pairing code " << o.code << " -> key id " << creds.KeyId << ", host id 1"
            << std::endl;

  int signal = 0;
  // Waits until SIGINT or SIGTERM is pending. Returning from main then destroys the server, which
  // stops its thread.
  sigwait(&stopSignals, &signal);
  std::cout << "mirvo-double stopping" << std::endl;
  return 0;
}
