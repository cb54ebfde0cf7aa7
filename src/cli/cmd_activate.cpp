/*
 * Implements the "activate" command. The parser fills a shared options object, the action settles
 * which source supplies the pairing code, and RunActivationFlow does the pairing. Local approval,
 * if asked for, is set only after that, and the command ends by reporting the host id, the nginx
 * installations found and the approval mode in force.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "agent/approval.h"
#include "agent/ops/nginx.h"
#include "cli/activation_flow.h"
#include "cli/command_tree.h"
#include "util/output.h"
#include "util/trim.h"

namespace korvane::cli {
namespace {

struct ActivateOptions {
  std::string url, code, hostname;
  bool codeStdin = false;
  bool requireLocalApproval = false;
};

// A pairing code is a few bytes; a longer line is the wrong input.
constexpr size_t kMaxCodeLine = 64 * 1024;

// One line of fd, read 4096 bytes at a time. Only a failure before anything
// was read is an error.
Result<std::string> readLine(int fd) {
  // Collects chunks until a newline, the end of input or an error. The returned line keeps its
  // newline, which pairCode trims, and whatever follows it in the same chunk is dropped.
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    // Input without a final newline, as from printf, still counts as a line.
    if (n <= 0 && !line.empty()) return line;
    if (n < 0) return failSys(errno, "read pairing code from stdin");
    if (n == 0) return fail("read pairing code from stdin: EOF");
    std::string_view chunk(buf, static_cast<size_t>(n));
    auto nl = chunk.find('\n');
    // Without a newline nl is npos and min picks the chunk size. Sixteen full chunks of 4096 make
    // exactly 65536 and pass; one more byte before the newline is refused.
    if (line.size() + std::min(nl, chunk.size()) > kMaxCodeLine)
      return fail("read pairing code from stdin: line too long");
    if (nl != std::string_view::npos) return line.append(chunk.substr(0, nl + 1));
    line.append(chunk);
  }
}

// The option comes before the environment variable, but --code-stdin overrides both: the line read
// replaces a code already given, even if it is blank.
Result<std::string> pairCode(const ActivateOptions& o) {
  std::string code = o.code;
  if (code.empty()) {
    const char* env = std::getenv("BRISVAL_PAIR_CODE");
    code = env ? env : "";
  }
  if (!o.codeStdin) return code;
  auto line = readLine(STDIN_FILENO);
  if (!line) return fail(std::move(line.error()));
  return util::trimSpace(*line);
}

void printNginxReports() {
  for (const auto& r : agent::nginxOps().runNginxAutoDiscoveryFunc()) {
    if (!r.Error.empty())
      util::printOut(fmt::format("nginx: {}\n", r.Error));
    else
      util::printOut(fmt::format("Found nginx {} ({})\n", r.Version, r.Config));
  }
}

Status activate(const ActivateOptions& o, const std::string& version) {
  auto code = pairCode(o);
  if (!code) return fail(std::move(code.error()));
  // No code from any source is a call without its argument.
  if (normalizePairCode(*code).empty()) return fail(usageError(kPairingInputMissing));
  auto result = RunActivationFlow(o.url, *code, o.hostname, version);
  if (!result) return fail(std::move(result.error()));
  // Has to follow RunActivationFlow, which sets an approval mode of its own. A failure here leaves
  // the host paired.
  if (o.requireLocalApproval) {
    if (auto s = agent::SetApprovalMode(agent::kApprovalLocal); !s)
      return fail(fmt::format("Failed to save approval mode: {}", s.error().text()));
  }
  util::printOut(fmt::format("Host connected (hostId={}).\n", result->HostId));
  printNginxReports();
  // The stored mode is read back instead of the flag, since local mode can be in force without the
  // flag.
  util::printOut(agent::ApprovalMode() == agent::kApprovalLocal
                     ? "Local approval enabled: authorize sites with nginx-authorize / nginx-plan "
                       "/ iis-register / pem-register, then run daemon.\n"
                     : "Auto mode: sites appear in the web console while daemon is running; "
                       "select them to enable deployment.\n");
  return {};
}

}  // namespace

void addActivateCommand(CommandTree& tree) {
  Command& cmd =
      addCommand(tree, tree.root,
                 {.name = "activate",
                  .shortHelp = "Connect this host using a one-time pairing code from the website"});
  // Parsing happens after this function has returned, so the parser's targets live in a shared
  // object that the action keeps alive.
  auto o = std::make_shared<ActivateOptions>();
  cmd.app->add_option("--url", o->url, "Brisval server URL")->required();
  cmd.app->add_option("--code", o->code, "One-time pairing code; alternatively use BRISVAL_PAIR_CODE");
  cmd.app->add_option("--hostname", o->hostname, "Host display name");
  cmd.app->add_flag("--code-stdin", o->codeStdin,
                "Read pairing code from stdin to keep it out of command history");
  cmd.app->add_flag("--require-local-approval", o->requireLocalApproval,
                "Require local site approval before remote deployment (approval_mode=local)");
  cmd.action = [o, version = tree.info.version] { return activate(*o, version); };
}

}  // namespace korvane::cli
