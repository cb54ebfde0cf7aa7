#include "cli/activation_flow.h"

#include <fmt/format.h>

#include "activation/client.h"
#include "agent/approval.h"
#include "agent/ops/certlist.h"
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

bool pairedBefore() {
  auto keyId = config::GetThirdConfig("mirvo", "key_id");
  return keyId && !keyId->empty();
}

Status save(std::string_view section, std::string_view key, std::string_view value) {
  if (auto s = config::SetConfig(section, key, value); !s)
    return fail(fmt::format("Failed to save {}: {}", key, s.error().text()));
  return {};
}

// "is_init" goes last among the pairing keys: it marks a finished pairing.
Status storePairing(const std::string& address, const activation::ActivateResponse& creds,
                    const std::string& hostname) {
  if (auto s = save(kMirvo, "api_url", address); !s) return s;
  if (auto s = save(kMirvo, "key_id", creds.KeyId); !s) return s;
  if (auto s = save(kMirvo, "key_secret", creds.KeySecret); !s) return s;
  if (auto s = save("", "is_init", "1"); !s) return s;
  if (!hostname.empty()) return save("", "hostname", hostname);
  return {};
}

}  // namespace

std::string normalizePairCode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    util::Rune r = util::decodeRune(text.substr(i));
    if (r.code == util::kRuneError && r.size == 1) {
      out += text[i];  // not UTF-8: kept as it is
    } else if (!util::isUnicodeSpace(r.code) && !isZeroWidth(r.code)) {
      appendRune(out, toUpperRune(r.code));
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
  if (url.empty() || pairCode.empty()) return fail("URL and pairing code are required");
  // The key secret must never travel in clear text to another machine.
  if (auto s = activation::checkServerAddress(url); !s) return fail(std::move(s.error()));
  std::string host = util::trimSpace(hostname);
  if (host.empty()) host = DefaultHostname();
  bool before = pairedBefore();

  auto creds = activation::Activate(url, pairCode, host, version);
  if (!creds) return fail(std::move(creds.error()));
  if (auto s = storePairing(url, *creds, host); !s) return fail(std::move(s.error()));
  if (auto s = agent::InitApprovalModeForActivation(before); !s)
    return fail(fmt::format("Failed to save approval mode: {}", s.error().text()));

  agent::ReloadOffer offer = agent::certListOps().maybeAutoSetReloadCommandFunc();
  return ActivationResult{creds->KeyId, creds->KeySecret, creds->HostId,
                          offer.nginxFound, offer.newCmd, offer.changed};
}

}  // namespace korvane::cli
