/*
 * Pairs this host with a server: it cleans up the input, exchanges the code for credentials,
 * stores them, sets the approval mode and offers a reload command. Each step runs only if the one
 * before it succeeded, and the input checks come before any network traffic. The waiting heartbeat
 * loop is told last, when the credentials are already in the configuration.
 */
#include "cli/activation_flow.h"

#include <fmt/format.h>

#include "activation/client.h"
#include "agent/approval.h"
#include "agent/ops/certlist.h"
#include "agent/pairings.h"
#include "cli/text_space.h"
#include "config/store.h"
#include "nginx/discovery/discovery.h"
#include "platform/system.h"
#include "util/quote.h"
#include "util/trim.h"

namespace korvane::cli {

namespace {

constexpr const char* kMirvo = "third.mirvo";

std::string trimAddress(const std::string& address) {
  std::string out = util::trimSpace(address);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Must be asked before storePairing, which writes "key_id" itself; afterwards the answer would be
// true for a first pairing too.
bool pairedBefore() {
  auto keyId = config::GetThirdConfig("mirvo", "key_id");
  return keyId && !keyId->empty();
}

// One rewrite for every pairing key: a process cut off part-way must not
// leave one server's address beside another server's key. "is_init" comes
// after the credentials, marking a finished pairing.
Status storePairing(const std::string& address, const activation::ActivateResponse& creds,
                    const std::string& hostname) {
  auto st = config::UpdateConfig([&](config::IniDocument& doc) -> Status {
    doc.set(kMirvo, "api_url", address);
    doc.set(kMirvo, "key_id", creds.KeyId);
    doc.set(kMirvo, "key_secret", creds.KeySecret);
    doc.set("", "is_init", "1");
    // An empty name leaves the stored one untouched.
    if (!hostname.empty()) doc.set("", "hostname", hostname);
    return {};
  });
  if (!st) return fail(fmt::format("Failed to save api_url: {}", st.error().text()));
  return {};
}

}  // namespace

// Walks the text one character at a time, so "ab-1 2" becomes "AB-12"; punctuation stays. An error
// rune of size 1 marks a byte that is not UTF-8, while a genuine replacement character is longer
// and takes the normal branch.
std::string normalizePairCode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    util::Rune r = util::decodeRune(text.substr(i));
    if (r.code == util::kRuneError && r.size == 1) {
      out += text[i];  // not UTF-8: kept as it is
    } else if (!util::isUnicodeSpace(r.code) && !isZeroWidth(r.code)) {
      util::appendRune(out, toUpperRune(r.code));
    }
    i += r.size;
  }
  return out;
}

std::string DefaultHostname() {
  std::string name = platform::hostName();
  return name.empty() ? "unknown" : name;
}

Result<ActivationResult> RunActivationFlow(const std::string& address, const std::string& code,
                                           const std::string& hostname,
                                           const std::string& version) {
  std::string url = trimAddress(address);
  std::string pairCode = normalizePairCode(code);
  if (url.empty() || pairCode.empty()) return fail(kPairingInputMissing);
  // The key secret must never travel in clear text to another machine.
  if (auto s = activation::checkServerAddress(url); !s) return fail(std::move(s.error()));
  std::string host = util::trimSpace(hostname);
  // Filled in before the exchange, so the server and the local configuration get the same name.
  if (host.empty()) host = DefaultHostname();
  bool before = pairedBefore();

  auto creds = activation::Activate(url, pairCode, host, version);
  if (!creds) return fail(std::move(creds.error()));
  if (auto s = storePairing(url, *creds, host); !s) return fail(std::move(s.error()));
  // Gets the state from before this pairing. If it fails, the new credentials are already stored.
  if (auto s = agent::InitApprovalModeForActivation(before); !s)
    return fail(fmt::format("Failed to save approval mode: {}", s.error().text()));

  agent::ReloadOffer offer = agent::certListOps().maybeAutoSetReloadCommandFunc();
  // The window's loop, which found the host unpaired, starts now.
  agent::notePairing();
  return ActivationResult{creds->KeyId, creds->KeySecret, creds->HostId,
                          offer.nginxFound, offer.newCmd, offer.changed};
}

}  // namespace korvane::cli
