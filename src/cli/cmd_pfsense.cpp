/*
 * Implements the pfsense command group: adding, listing and removing connections, listing
 * certificates, and preparing SSH access. Adding splits into two routes, SSH when --ssh is given
 * and the REST API otherwise, and both test the connection and print what was found. On the SSH
 * route the device's host key is settled before a password is read, so that order must be kept.
 * Secrets come from a hidden prompt or from stdin, not from arguments. Prompts go to standard
 * error and results to standard output.
 */
#include "cli/cmd_pfsense.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "cli/cmd_pfsense_print.h"
#include "cli/stdin.h"
#include "config/store.h"
#include "pfsense/device_ops.h"
#include "pfsense/errors.h"
#include "pfsense/sections_file.h"
#include "pfsense/validate.h"
#include "util/output.h"
#include "util/quote.h"
#include "util/shown_text.h"
#include "util/trim.h"

namespace korvane::cli {

// resolveHostKey calls through this object instead of naming the lookup function directly.
platform::Hook<Result<std::string>(const std::string&)> savedHostKeyFunc{
    pfsense::SavedPfSenseHostKey};
// Shared by resolveHostKey and sshScan, so replacing the target changes both the first-use
// confirmation and the ssh-scan command.
platform::Hook<Result<pfsense::ScannedHostKey>(const pfsense::Context&, const std::string&)>
    scanHostKeyFunc{pfsense::ScanPfSenseHostKey};

namespace {

using namespace std::chrono_literals;
using pfsense::Context;
using pfsense::PfSenseAddOptions;

// The printf example works because readAPIKey takes one line from stdin when stdin is not a
// console.
constexpr const char* kAddExamples =
    "  sudo korvane pfsense add --name gw --url https://192.168.1.1\n"
    "  sudo korvane pfsense add --name gw --ssh admin@192.168.1.1:22 --password-auth\n"
    "  printf '%s\\n' \"$KEY\" | korvane pfsense add --name gw --url https://192.168.1.1 "
    "--insecure-skip-verify\n"
    "  # pfSense without the REST API (e.g. 2.4.4): ssh-keygen, ssh-scan, then\n"
    "  sudo korvane pfsense add --name gw --ssh admin@192.168.1.1:22 --host-key SHA256:...";
constexpr size_t kAPIKeyMax = 4096;
constexpr size_t kPasswordMax = 4098;
constexpr size_t kAnswerMax = 64;

// Gets the key from a hidden prompt on a console, or else from one line of stdin, and trims
// surrounding whitespace in both cases.
Result<std::string> readAPIKey() {
  if (stdinIsConsoleFunc()) {
    util::printErr("Paste pfSense REST API Key (input hidden): ");
    auto line = readHiddenLineFunc();
    // Hidden input does not echo the Enter key, so the line break is written here, before the
    // error check, to keep any later message off the prompt line.
    util::printErr("\n");
    if (!line) return failWrap("Failed to read API key", line.error());
    return util::trimSpace(*line);
  }
  auto line = util::stdinReader().readLine(kAPIKeyMax);
  if (!line) return failWrap("Failed to read API key", line.error());
  std::string key = util::trimSpace(*line);
  // Catches a blank piped line, such as one from an unset shell variable.
  if (key.empty())
    return fail("No API key received. Enter it at the prompt or through stdin, never as a command argument.");
  return key;
}

// Unlike the API key, the password is not trimmed, because spaces may belong to it. From a pipe,
// just one line end is removed: "ab \r\n" becomes "ab " with its space kept.
Result<std::string> readSSHPassword() {
  std::string password;
  if (stdinIsConsoleFunc()) {
    util::printErr("Enter pfSense SSH password (input hidden; press Enter when done): ");
    auto line = readHiddenLineFunc();
    util::printErr("\n");
    if (!line) return fail("Failed to read SSH password");
    password = std::move(*line);
  } else {
    auto line = util::stdinReader().readLine(kPasswordMax);
    if (!line) return fail("Failed to read SSH password");
    password = std::move(*line);
    // The "\n" has to go first, since it hides a "\r" before it.
    if (password.ends_with('\n')) password.pop_back();
    if (password.ends_with('\r')) password.pop_back();
  }
  // Applies to both input paths, and runs before addSSH opens the connection that uses the
  // password.
  if (auto st = pfsense::ValidateSSHPassword(password); !st) return fail(st.error());
  return password;
}

// Only an exact "yes" continues; the rest of the input stays unread.
Status confirmDevice() {
  const Error cancelled("Device confirmation cancelled; no password sent or configuration saved");
  StdinReader& in = util::stdinReader();
  std::string answer;
  for (;;) {
    // Bounds the answer before the next byte is read: after 64 bytes with no line break the
    // confirmation is cancelled, and a 65th byte is not consumed.
    if (answer.size() >= kAnswerMax) return fail(cancelled);
    auto c = in.readByte();
    // A read error and the end of input both cancel, so "yes" without a line break before the
    // input ends is not accepted.
    if (!c || !*c) return fail(cancelled);
    if (**c == '\n') break;
    answer += **c;
  }
  // Trimming lets "yes\r" from a Windows-style line end pass, while "y", "Yes" and an empty line
  // all cancel.
  if (util::trimSpace(answer) != "yes") return fail(cancelled);
  return {};
}

// Finds the host key fingerprint to pin, in order of preference: the one given on the command
// line, the one saved for this address, then one scanned from the device and confirmed by the
// operator.
Result<std::string> resolveHostKey(const Context& ctx, const PfSenseAddOptions& o) {
  const std::string given = util::trimSpace(o.hostKey);
  // Key login always ends here, even with no --host-key, when the empty string goes to the
  // validator. The saved and scanned fingerprints are therefore for password login alone.
  if (!given.empty() || !o.passwordAuth) {
    if (auto st = pfsense::ValidateHostKeyFingerprint(given); !st) return fail(st.error());
    return given;
  }
  auto target = pfsense::ParseSSHTarget(o.ssh);
  if (!target) return fail(target.error());
  auto saved = savedHostKeyFunc(target->address);
  if (!saved) return fail(saved.error());
  // An empty string means that nothing is saved for the address, as opposed to a failed lookup,
  // which returned above.
  if (!saved->empty()) {
    util::printErr("Using the saved pfSense device fingerprint (no login key required).\n");
    return *saved;
  }
  // Stops before the device is contacted, as nobody could answer the question below.
  if (!stdinIsConsoleFunc())
    return fail("First connection requires an interactive terminal to confirm the device "
                "fingerprint, or an explicitly verified --host-key");
  auto scanned = scanHostKeyFunc(ctx, target->address);
  if (!scanned) return fail(scanned.error());
  // The scanned value is held to the same format check as a typed one before it is shown or
  // returned.
  if (auto st = pfsense::ValidateHostKeyFingerprint(scanned->fingerprint); !st)
    return fail(st.error());
  util::printErr(fmt::format("First connection to pfSense {}\nDevice fingerprint ({}): {}\n",
                             scanned->address, scanned->keyType, scanned->fingerprint));
  util::printErr("This identifies the device; it is NOT a login key. No key setup is required.\n"
                 "Only continue if this is your pfSense. Verify this fingerprint with the device "
                 "administrator if unsure.\n"
                 "Trust this device and continue? Type yes (default: no): ");
  // Returning the fingerprint depends on this answer; a refusal leaves before addSSH asks for a
  // password.
  if (auto st = confirmDevice(); !st) return fail(st.error());
  return scanned->fingerprint;
}

// First line of the report on both routes; r.updated tells a replaced connection from a new one.
std::string addedLine(const pfsense::PfSenseAddResult& r) {
  return fmt::format("{} pfSense {} ({}); found {} certificates.\n", r.updated ? "Updated" : "Added",
                     util::quoteText(r.name), r.url, r.inventory.Certs.size());
}

// Takes the options by value because it fills in hostKey below. Conflicting options and a
// malformed target are rejected first, so those mistakes cost neither a network call nor a prompt.
Status addSSH(PfSenseAddOptions o) {
  if (!o.url.empty() || o.insecureSkipVerify)
    return fail(usageError("--ssh cannot be combined with --url / --insecure-skip-verify"));
  if (auto t = pfsense::ParseSSHTarget(o.ssh); !t) return fail(t.error());
  if (o.passwordAuth && !o.key.empty())
    return fail(usageError("--password-auth cannot be combined with --key"));
  // This 30 s limit is for settling the host key and is not reused for the connection test.
  auto pin = resolveHostKey(Context().withTimeout(30s), o);
  if (!pin) return fail(pin.error());
  // Stored in the options so that the connection below receives the fingerprint just settled, also
  // when it came from the saved value or the scan.
  o.hostKey = *pin;
  std::string password;
  if (o.passwordAuth) {
    auto read = readSSHPassword();
    if (!read) return fail(read.error());
    password = std::move(*read);
  }
  // Created after the password has been read, so time spent typing does not use up the 90 s.
  Context ctx = Context().withTimeout(90s);
  util::printOut("Testing SSH connection (reading certificate manager)...\n");
  auto added = o.passwordAuth ? pfsense::AddPfSenseSSHPassword(ctx, password, o)
                              : pfsense::AddPfSenseSSH(ctx, o);
  if (!added) return fail(added.error());
  std::string out = addedLine(*added);
  // Version and warnings are text reported by the device, so control characters are escaped before
  // they reach the terminal.
  if (!added->inventory.Version.empty())
    out += "pfSense version: " + util::escapeControls(added->inventory.Version) + "\n";
  if (!added->inventory.HAProxy)
    out += "Note: HAProxy package not detected; deployment will update the certificate manager only.\n";
  for (const auto& w : added->inventory.Warnings) out += "Note: " + util::escapeControls(w) + "\n";
  out += pfsenseCertTable(added->inventory, nullptr);
  out += o.passwordAuth ? "SSH password saved in local permission-protected config/conf.ini for "
                          "automatic renewal; not uploaded to the platform.\n"
                        : "SSH private key stays in the local config/ directory.\n";
  out += "Refresh the host page in a few minutes and select certificates to enable.\n";
  util::printOut(out);
  return {};
}

// Checks the arguments and name common to both routes, then picks the route. SSH options are
// checked in addSSH, the REST ones here.
Status add(const Command& cmd, const PfSenseAddOptions& o) {
  // Refuses stray words, for example a password typed after --password-auth, which is a flag and
  // takes no value.
  if (!cmd.args->empty())
    return fail(usageError(
        "Unexpected arguments. Enter passwords at the prompt, never on the command line."));
  if (auto st = pfsense::ValidateName(o.name); !st) return failWrap("--name", st.error());
  if (!o.ssh.empty()) return addSSH(o);
  // Reached only when --ssh is empty, so the flag has no login to apply to.
  if (o.passwordAuth) return fail(usageError("--password-auth requires --ssh"));
  if (o.url.empty()) return fail(usageError("Provide --url (REST API) or --ssh (older pfSense)"));
  // Used purely as a check, ahead of the key prompt, so a bad address is reported before the
  // operator has to paste a key.
  if (auto url = pfsense::NormalizeURL(o.url); !url) return failWrap("--url", url.error());
  auto key = readAPIKey();
  if (!key) return fail(key.error());
  // Starts after the key has been read, for the same reason as the limit in addSSH.
  Context ctx = Context().withTimeout(60s);
  util::printOut("Testing connection (reading certificate manager)...\n");
  auto added = pfsense::AddPfSense(ctx, *key, o);
  if (!added) return fail(added.error());
  std::string out = addedLine(*added);
  if (!added->inventory.Version.empty())
    out += "pfSense version: " + util::escapeControls(added->inventory.Version) + "\n";
  if (o.insecureSkipVerify)
    out += "Warning: pfSense HTTPS certificate verification is disabled. Use only on a trusted network.\n";
  if (!added->inventory.HAProxy)
    out += "Note: HAProxy API not detected; deployment will update the certificate manager only.\n";
  out += pfsenseCertTable(added->inventory, nullptr);
  out += "API key saved only in local config/conf.ini. Refresh the host page in a few minutes and "
         "select certificates to enable.\n";
  util::printOut(out);
  return {};
}

Status list() {
  auto all = pfsense::ListPfSense();
  if (!all) return fail(all.error());
  // Having no connections is a success with a hint, not an error.
  if (all->empty()) {
    util::printOut("No pfSense connections yet. Run korvane pfsense add --help for SSH and REST API options.\n");
    return {};
  }
  std::string out;
  for (const auto& s : *all) out += pfsenseSummaryText(s);
  util::printOut(out);
  return {};
}

// Reads the certificates live from the device, using the connection stored in the configuration
// section named by target.
Status listCerts(const std::string& target) {
  if (target.empty()) return fail(usageError("--target is required (e.g. edge-fw)"));
  auto section = pfsense::LoadSection(config::kConfigFile, target);
  if (!section) return fail(section.error());
  // The stored transport decides the route. SSH returns a whole inventory and REST a plain
  // certificate list, hence the two table functions.
  if (section->Transport == pfsense::kTransportSSH) {
    auto inv = pfsense::sshOps().discoverSSH(Context().withTimeout(45s), section->SSH);
    if (!inv) return fail(pfsense::Describe(inv.error()));
    util::printOut(pfsenseCertTable(*inv, nullptr));
    return {};
  }
  // Built by hand from the section. The 15 s deadline passed with the call is separate from these
  // values and can end it before the retries are used up: two waits of 10 s would already exceed
  // it.
  pfsense::ClientConfig c;
  c.BaseURL = section->APIURL;
  c.APIKey = section->APIKey;
  c.VerifyTLS = section->VerifyTLS;
  c.Timeout = 10s;
  c.Retries = 3;
  c.Backoff = 1s;
  auto certs = pfsense::NewClient(c).ListCertificates(Context().withTimeout(15s));
  if (!certs) return fail(pfsense::Describe(certs.error()));
  util::printOut(pfsenseCertSummaryTable(*certs));
  return {};
}

// Without rotate an existing key is kept and its public line printed again, so the command also
// serves to look the key up later.
Status sshKeygen(const std::string& name, bool rotate) {
  auto key = pfsense::EnsurePfSenseSSHKey(name, rotate);
  if (!key) return fail(key.error());
  const std::string path = pfsense::PfSenseSSHKeyPath(name);
  std::string out = key->generated
                        ? fmt::format("Generated SSH key {} (private key stays on this host).\n", path)
                        : fmt::format("SSH key already exists: {} (use --rotate to replace it).\n", path);
  out += "In pfSense System > User Manager, edit the deployment user (e.g. admin), paste the "
         "following line into Authorized SSH Keys and save.\n"
         "Enable Secure Shell in System > Advanced > Admin Access:\n\n" +
         key->publicLine + "\n";
  util::printOut(out);
  return {};
}

// Prints the fingerprint and how to compare it on the device's own console. Nothing here stores
// it; the operator passes it on with --host-key.
Status sshScan(const std::string& address) {
  auto key = scanHostKeyFunc(Context().withTimeout(20s), address);
  if (!key) return failWrap("Cannot read SSH host key for " + address, key.error());
  util::printOut(fmt::format("SSH host key for {} ({}):\n\n{}\n\n", key->address, key->keyType,
                             key->fingerprint) +
                 "On the pfSense console, choose 8 (Shell) and run the command below. Verify the "
                 "fingerprint before registering it with pfsense add --host-key:\n"
                 "  for f in /etc/ssh/ssh_host_*_key.pub; do ssh-keygen -lf $f; done\n");
  return {};
}

}  // namespace

// Builds the group and its subcommands. Each action runs after this function has returned, so
// option values live in shared pointers that the actions copy.
void addPfSenseCommands(CommandTree& tree) {
  Command& group = addCommand(
      tree, tree.root,
      {.name = "pfsense",
       .shortHelp = "Connect pfSense through this Agent (REST API v2, or SSH for older pfSense); "
                    "credentials stay on this host"});
  CLI::App& g = *group.app;

  const std::string addHelp =
      "Test and save a pfSense connection; passwords and API keys are read from stdin";
  Command& addCmd = addCommand(tree, g,
                               {.name = "add", .shortHelp = addHelp,
                                .longHelp = addHelp + "\n\nExamples:\n" + kAddExamples});
  auto o = std::make_shared<PfSenseAddOptions>();
  CLI::App& a = *addCmd.app;
  a.add_option("--name", o->name, "local name, e.g. gw (lowercase letters, digits, '-')")->required();
  a.add_option("--url", o->url, "pfSense address, e.g. https://192.168.1.1");
  a.add_flag("--insecure-skip-verify", o->insecureSkipVerify,
             "do not verify the pfSense HTTPS certificate (self-signed webGUI)");
  a.add_flag("--no-haproxy-reload", o->noHAProxyReload,
             "only replace the certificate; do not apply HAProxy");
  a.add_option("--ssh", o->ssh,
               "older pfSense without the REST API: user@host[:port], e.g. admin@192.168.1.1:22");
  a.add_option("--host-key", o->hostKey,
               "with --ssh: pinned fingerprint SHA256:...; password login can omit it for "
               "interactive first-use confirmation");
  a.add_flag("--password-auth", o->passwordAuth,
             "with --ssh: prompt for the SSH login password instead of using a key (never put the "
             "password in argv)");
  a.add_option("--key", o->key,
               "with --ssh: private key file (default config/pfsense-<name>.key from pfsense ssh-keygen)");
  // Captures addCmd by reference to reach its leftover arguments, so the tree must keep that
  // Command at the same address until the action runs.
  addCmd.action = [&addCmd, o] { return add(addCmd, *o); };

  Command& listCmd = addCommand(
      tree, g, {.name = "list", .shortHelp = "List configured pfSense connections and their certificates (no secrets)"});
  listCmd.action = list;

  // Separate from the name used by ssh-keygen, so neither command's --name writes into the other's
  // value.
  auto removeName = std::make_shared<std::string>();
  Command& removeCmd = addCommand(
      tree, g, {.name = "remove", .shortHelp = "Remove a pfSense connection and its stored API key"});
  removeCmd.app->add_option("--name", *removeName, "name given to pfsense add")->required();
  removeCmd.action = [removeName]() -> Status {
    // The removal message is printed only after this succeeds; a failure is returned as it is.
    if (auto st = pfsense::RemovePfSense(*removeName); !st) return st;
    util::printOut(fmt::format("Removed pfSense {} and its stored credentials.\n",
                               util::quoteText(*removeName)));
    return {};
  };

  auto target = std::make_shared<std::string>();
  Command& certsCmd = addCommand(
      tree, g, {.name = "list-certs", .shortHelp = "List certs (id/refid) visible to the configured pfSense target"});
  // Not marked as required: listCerts tests for an empty value itself and answers with a usage
  // error that shows an example.
  certsCmd.app->add_option("--target", *target, "name of [third.pfsense.<name>] section in conf.ini");
  certsCmd.action = [target] { return listCerts(*target); };

  auto keyName = std::make_shared<std::string>();
  // Starts as false, so replacing a key takes an explicit --rotate.
  auto rotate = std::make_shared<bool>(false);
  Command& keygenCmd = addCommand(
      tree, g,
      {.name = "ssh-keygen",
       .shortHelp = "Create (or show) the SSH key this Agent uses for an older pfSense; prints the public key"});
  keygenCmd.app->add_option("--name", *keyName, "name to be used with pfsense add")->required();
  keygenCmd.app->add_flag("--rotate", *rotate, "replace an existing key");
  keygenCmd.action = [keyName, rotate] { return sshKeygen(*keyName, *rotate); };

  auto address = std::make_shared<std::string>();
  Command& scanCmd = addCommand(
      tree, g,
      {.name = "ssh-scan",
       .shortHelp = "Show the SSH host key fingerprint of a pfSense (no login) to pin it with pfsense add --host-key"});
  scanCmd.app->add_option("--address", *address, "pfSense SSH address, e.g. 192.168.1.1:22")->required();
  scanCmd.action = [address] { return sshScan(*address); };
}

}  // namespace korvane::cli
