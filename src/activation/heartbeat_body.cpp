// The heartbeat body written directly: a large host reports thousands of
// domain entries on every tick, and a JSON tree of them costs far more than
// the text itself. Keys and omissions follow toJson exactly.
#include "activation/compact_writer.h"
#include "activation/records.h"

namespace korvane::activation {
namespace {

// An empty text drops the whole member, whereas field() writes the key with "".
void putText(CompactWriter& w, const char* key, const std::string& v) {
  if (v.empty()) return;
  w.key(key);
  w.text(v);
}

void putInt(CompactWriter& w, const char* key, int64_t v) {
  // Zero means "not set" here; a count that must show its zero goes through integer() directly, as
  // certCount does.
  if (v == 0) return;
  w.key(key);
  w.integer(v);
}

void putList(CompactWriter& w, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.key(key);
  w.texts(v);
}

void field(CompactWriter& w, const char* key, const std::string& v) {
  w.key(key);
  w.text(v);
}

void flag(CompactWriter& w, const char* key, bool v) {
  w.key(key);
  w.boolean(v);
}

void write(CompactWriter& w, const ServiceReport& r) {
  w.beginObject();
  // Every member goes through field(), so empty ones are written too.
  visitServiceReport(r, [&](const char* key, const std::string& v) { field(w, key, v); });
  w.endObject();
}

// The choice of helper decides what an empty value does: name and prepareError appear as "", while
// reason or certIssuer vanish. Flags are written even when false.
void write(CompactWriter& w, const DomainEntry& r) {
  w.beginObject();
  flag(w, "safeDeploy", r.SafeDeploy);
  putText(w, "bindingId", r.BindingID);
  putText(w, "instanceId", r.InstanceID);
  putText(w, "mode", r.Mode);
  putText(w, "configPath", r.ConfigPath);
  flag(w, "authorized", r.Authorized);
  putText(w, "reason", r.Reason);
  field(w, "name", r.Name);
  flag(w, "hasLocalConfig", r.HasLocalConfig);
  flag(w, "safeNginx", r.SafeNginx);
  putText(w, "blockId", r.BlockID);
  putList(w, "serverNames", r.ServerNames);
  putList(w, "listens", r.Listens);
  flag(w, "managed", r.Managed);
  flag(w, "acmeHttp", r.AcmeHTTP);
  flag(w, "acmeHttpEligible", r.AcmeHTTPEligible);
  putInt(w, "certNotAfter", r.CertNotAfter);
  putText(w, "certIssuer", r.CertIssuer);
  field(w, "prepareError", r.PrepareError);
  w.endObject();
}

}  // namespace

// Delegates to the overload below, so a request and its separate parts yield the same text.
std::string heartbeatBody(const HeartbeatRequest& r) {
  return heartbeatBody(HeartbeatParts{r, r.Services, r.Domains, r.PublishedChallenges});
}

std::string heartbeatBody(const HeartbeatParts& parts) {
  // The head supplies only the scalar members, capabilities and system; services, domains and
  // publishedChallenges must be taken from parts, not from r.
  const HeartbeatRequest& r = parts.head;
  std::string out;
  // An estimate that spares repeated regrowth, not a limit: 1000 domains reserve 1024 + 512000 =
  // 513024 bytes, and a longer body still grows.
  out.reserve(1024 + parts.domains.size() * 512);
  CompactWriter w(out);
  w.beginObject();
  field(w, "version", r.Version);
  field(w, "platform", r.Platform);
  w.key("deployProtocolVersion");
  w.integer(r.DeployProtocolVersion);
  w.key("capabilities");
  w.texts(r.Capabilities);
  field(w, "approvalMode", r.ApprovalMode);
  w.key("system");
  w.beginObject();
  field(w, "osName", r.System.OsName);
  field(w, "arch", r.System.Arch);
  w.endObject();
  w.key("services");
  w.beginArray();
  for (const auto& s : parts.services) write(w, s);
  w.endArray();
  w.key("certCount");
  w.integer(r.CertCount);
  // Without domains the key is left out, while empty services, capabilities and
  // publishedChallenges are still written as [].
  if (!parts.domains.empty()) {
    w.key("domains");
    w.beginArray();
    for (const auto& d : parts.domains) write(w, d);
    w.endArray();
  }
  w.key("publishedChallenges");
  w.texts(parts.publishedChallenges);
  w.endObject();
  return out;
}

}  // namespace korvane::activation
