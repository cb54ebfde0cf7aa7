#include "pfsense/ssh/ssh_remote.h"

#include <openssl/rand.h>

#include <algorithm>

#include "pfsense/errors.h"
#include "pfsense/reload_state.h"
#include "pfsense/ssh/remote_protocol.h"
#include "pfsense/ssh/ssh_client.h"
#include "pfsense/ssh/ssh_keys.h"
#include "pfsense/validate.h"
#include "util/hex.h"
#include "util/strings.h"
#include "util/trim.h"

namespace korvane::pfsense {
namespace {

std::unexpected<Error> authFailed(std::string message) {
  return fail(remoteError(reason::kAuthFailed, std::move(message)));
}

bool isAuthFailure(const Error& e) {
  return e.text().find("unable to authenticate") != std::string::npos;
}

Result<std::string> newTxID() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) return fail("secure random source unavailable");
  return util::toHex(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

bool flag(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> texts(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it != j.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::vector<std::string> warningsOf(const nlohmann::json& haproxy,
                                    const std::vector<std::string>& reconcile) {
  std::vector<std::string> w;
  if (flag(haproxy, "pendingChanges"))
    w.push_back("HAProxy has pending changes; apply or discard them on pfSense before deployment");
  if (flag(haproxy, "transparent"))
    w.push_back("HAProxy transparent client IP is enabled; applying configuration would reload "
                "the firewall. Automatic deployment is disabled");
  if (flag(haproxy, "terminateOnReload"))
    w.push_back("HAProxy terminate_on_reload is enabled; reloading certificates will disconnect "
                "existing sessions");
  if (!reconcile.empty())
    w.push_back("Unfinished deployment transactions on pfSense (" +
                cutBytes(util::joined(reconcile, ", "), 200) +
                "); reconcile manually before removing /root/brisval/tx-*.json");
  if (flag(haproxy, "sync"))
    w.push_back("HAProxy configuration sync is enabled; certificate updates will sync to the "
                "peer pfSense");
  return w;
}

CertInfo certOf(const nlohmann::json& c) {
  CertInfo info = describeCertificate(text(c, "refid"), text(c, "descr"), text(c, "type"),
                                      text(c, "crt"));
  info.HAProxy = texts(c, "haproxy");
  for (const auto& use : texts(c, "otherUses")) {
    if (use == "webGUI") {
      info.WebGUI = true;
      continue;
    }
    auto cut = cutBytes(use, 40);
    if (std::find(info.OtherUses.begin(), info.OtherUses.end(), cut) == info.OtherUses.end())
      info.OtherUses.push_back(cut);
  }
  if (info.WebGUI || !info.OtherUses.empty()) {
    std::vector<std::string> uses;
    if (info.WebGUI) uses.push_back("webGUI");
    uses.insert(uses.end(), info.OtherUses.begin(), info.OtherUses.end());
    info.Blocked = "Certificate is also used by " + util::joined(uses, ", ") +
                   "; SSH deployment supports certificates used exclusively by HAProxy";
  }
  return info;
}

std::string deployReason(const Error& e) {
  if (auto* r = e.find<RemoteError>()) return r->Reason;
  if (e.has<HostKeyMismatch>()) return reason::kHostKeyMismatch;
  if (isAuthFailure(e)) return reason::kAuthFailed;
  return reason::kUnreachable;
}

}  // namespace

Result<nlohmann::json> runRemote(const Context& ctx, const nlohmann::ordered_json& request,
                                 const SSHSettings& ssh) {
  std::optional<SSHKey> signer;
  if (ssh.PasswordAuth) {
    if (!ssh.KeyPath.empty())
      return authFailed("SSH password authentication cannot be combined with a private key");
    if (auto st = ValidateSSHPassword(ssh.Password); !st) return authFailed(st.error().text());
  } else {
    auto key = loadSigner(ssh.KeyPath);
    if (!key) return authFailed(key.error().text());
    signer = std::move(*key);
  }
  std::string program = programText(request, deviceProgram());
  DialOptions opts{ssh.Address, ssh.User, signer ? &*signer : nullptr, ssh.PasswordAuth,
                   ssh.Password};
  auto conn = dialSSH(ctx, opts, pinnedHostKey(ssh.HostKey));
  if (!conn) {
    if (ssh.PasswordAuth && isAuthFailure(conn.error()))
      return authFailed(
          "pfSense rejected the SSH username or password; verify the account and allow SSH "
          "password login on the device");
    return fail(conn.error());
  }
  auto run = (*conn)->exec(kRemoteCommand, program);
  if (!run) return fail(run.error());
  auto parsed = parseRemoteOutput(run->out);
  if (parsed) return parsed;
  if (auto c = ctx.err()) return fail(*c);
  auto* r = parsed.error().find<RemoteError>();
  std::string tail = printableTail(run->err, 160);
  if (r && r->Reason == reason::kProtocol && !tail.empty()) {
    RemoteError more = *r;
    more.Message += "；stderr：" + tail;
    return fail(remoteError(std::move(more)));
  }
  return parsed;
}

platform::Hook<Result<nlohmann::json>(const Context&, const nlohmann::ordered_json&,
                                      const SSHSettings&)>
    runRemoteFunc{runRemote};

Result<Inventory> DiscoverSSH(const Context& ctx, const SSHSettings& ssh) {
  auto data = runRemoteFunc(ctx, nlohmann::ordered_json{{"v", 1}, {"action", "inventory"}}, ssh);
  if (!data) return fail(data.error());
  auto certs = data->is_object() ? data->find("certs") : data->end();
  if (!data->is_object() || (certs != data->end() && !certs->is_array() && !certs->is_null()))
    return fail(remoteError(reason::kProtocol, "Cannot parse pfSense certificate inventory"));
  static const nlohmann::json kNone = nlohmann::json::object();
  auto hap = data->find("haproxy");
  const nlohmann::json& haproxy = hap != data->end() && hap->is_object() ? *hap : kNone;
  Inventory inv;
  inv.Version = cutBytes(util::trimSpace(text(*data, "version")), 64);
  inv.HAProxy = flag(haproxy, "installed");
  inv.WebGUI = true;
  inv.Warnings = warningsOf(haproxy, texts(*data, "reconcileRequired"));
  if (certs != data->end() && certs->is_array())
    for (const auto& c : *certs)
      if (c.is_object() && !util::trimSpace(text(c, "refid")).empty()) inv.Certs.push_back(certOf(c));
  std::sort(inv.Certs.begin(), inv.Certs.end(),
            [](const CertInfo& a, const CertInfo& b) { return a.RefID < b.RefID; });
  return inv;
}

Result<Deployed> DeploySSH(const Context& ctx, StateStore& store, const SSHSettings& ssh,
                           const DeployRequest& req) {
  const std::string& refid = req.refid;
  const std::string fresh = sha256OfCRT(req.crt);
  const std::string stateKey = reloadStateKey(req.device, refid);
  auto state = loadReloadState(store, stateKey);
  auto txid = newTxID();
  if (!txid) return fail(deployErr(reason::kApplyFailed, txid.error()));
  nlohmann::ordered_json request{{"v", 1},              {"action", "deploy"}, {"refid", refid},
                                 {"txid", *txid},       {"crt", req.crt},     {"key", req.key},
                                 {"expect", req.expect}, {"reload", req.reload},
                                 {"forceReload", state && state->sha256 == fresh && !state->ok}};
  auto data = runRemoteFunc(ctx, request, ssh);
  if (!data) {
    std::string why = deployReason(data.error());
    if (why == reason::kReloadFailed || why == reason::kVerifyMismatch ||
        why == "pfsense_rollback_failed")
      (void)saveReloadState(store, stateKey, fresh, false);
    return fail(deployErr(why, data.error()));
  }
  if (!data->is_object() || !data->contains("crt") || !(*data)["crt"].is_string())
    return fail(deployErr(reason::kProtocol, Error("Cannot parse the pfSense deployment result")));
  Deployed out;
  out.readBack.RefID = refid;
  out.readBack.Crt = text(*data, "crt");
  out.changed = flag(*data, "changed");
  if (sha256OfCRT(out.readBack.Crt) != fresh) {
    (void)saveReloadState(store, stateKey, fresh, false);
    return fail(deployErr(reason::kVerifyMismatch, Error("pfSense returned a different certificate")));
  }
  if (auto probes = data->find("probes"); probes != data->end() && probes->is_array())
    for (const auto& p : *probes)
      if (p.is_object() && flag(p, "match")) out.served = true;
  bool ok = req.reload || !flag(*data, "haproxy");
  if (auto st = saveReloadState(store, stateKey, fresh, ok); !st) return fail(st.error());
  return out;
}

Result<OfferedHostKey> ScanHostKey(const Context& ctx, const std::string& address) {
  std::optional<OfferedHostKey> seen;
  auto record = [&](const std::string& fingerprint, const std::string& type) -> Status {
    seen = OfferedHostKey{fingerprint, type};
    return fail("host key recorded");
  };
  DialOptions opts{address, "brisval-scan"};
  opts.authenticate = false;
  auto conn = dialSSH(ctx, opts, record);
  if (seen) return *seen;
  if (!conn) return fail(conn.error());
  return fail("no host key received");
}

}  // namespace korvane::pfsense
