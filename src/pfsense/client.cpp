/*
 * Sends REST calls to a device and turns the JSON answers into the agent's records. The calls go
 * through doJSON, which checks the address, repeats failed sends and server errors with a doubling
 * pause, and passes a successful body to decodeAnswer, which strips the envelope. The certificate
 * readers then take absent or null fields as empty and refuse wrong types, while the frontend list
 * skips what it cannot use. ResolveCertID finds the numeric id that reading or updating a
 * certificate needs.
 */
#include "pfsense/client.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>

#include "activation/server_address.h"
#include "util/http_client.h"
#include "pfsense/errors.h"
#include "pfsense/http.h"
#include "util/http_client.h"
#include "util/trim.h"

namespace korvane::pfsense {
namespace {

using nlohmann::json;

constexpr int kMaxDepth = 64;
// 16 times 1,048,576 bytes, or 16 MiB; doJSON applies it to successful and error replies alike.
constexpr size_t kMaxReply = 16u << 20;

// Nesting beyond kMaxDepth is refused while parsing, not after.
Result<json> parseCapped(const std::string& text) {
  bool tooDeep = false;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t, json&) {
    // Once the flag is set, the callback rejects every later event, so the parser drops the values
    // instead of building them.
    if (depth > kMaxDepth) tooDeep = true;
    return !tooDeep;
  };
  json j = json::parse(text, cb, false);
  // The flag is tested first because a rejected document also reads as discarded, and would be
  // reported as invalid JSON.
  if (tooDeep) return fail("decode: JSON nested too deeply");
  if (j.is_discarded()) return fail("decode: invalid JSON");
  return j;
}

std::string cutBody(const std::string& body) {
  std::string t = util::trimSpace(body);
  // The limit counts bytes after trimming: a body of 200 stays whole, one of 250 becomes 203 with
  // the dots.
  if (t.size() > 200) return t.substr(0, 200) + "...";
  return t;
}

// An envelope {"data", "code", "message"} with data, or none.
struct Envelope {
  json data;
  int64_t code = 0;
  std::string message;
};
// The "data" key decides, and a null value there still counts. A code or message of the wrong type
// means that the object is no envelope, so decodeAnswer hands it on whole.
std::optional<Envelope> envelopeOf(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto data = j.find("data");
  if (data == j.end()) return std::nullopt;
  Envelope e{*data};
  if (auto c = j.find("code"); c != j.end() && !c->is_null()) {
    if (!c->is_number_integer()) return std::nullopt;
    e.code = c->get<int64_t>();
  }
  if (auto m = j.find("message"); m != j.end() && !m->is_null()) {
    if (!m->is_string()) return std::nullopt;
    e.message = m->get<std::string>();
  }
  return e;
}

Status decodeAnswer(const std::string& body, json* target) {
  auto j = parseCapped(body);
  if (!j) return fail(j.error());
  if (auto env = envelopeOf(*j)) {
    // A reply can have a success status and still carry an error inside: HTTP 200 with code 404 in
    // the envelope fails here as a 404.
    if (env->code >= 400) return fail(apiError(static_cast<int>(env->code), env->message));
    *target = std::move(env->data);
    return {};
  }
  *target = std::move(*j);
  return {};
}

Result<std::string> text(const json& o, const char* key) {
  auto it = o.find(key);
  // Absent and null both read as empty text, so callers cannot tell them from a field that is
  // really empty.
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(fmt::format("decode: \"{}\" is not text", key));
  return it->get<std::string>();
}

// None when the key is absent or null.
Result<std::optional<int64_t>> integer(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) return fail(fmt::format("decode: \"{}\" is not an integer", key));
  return it->get<int64_t>();
}

Result<CertificatePayload> certificateOf(const json& o) {
  if (!o.is_object()) return fail("decode: certificate is not an object");
  CertificatePayload c;
  auto id = integer(o, "id");
  if (!id) return fail(id.error());
  c.ID = *id;
  // The first pair fixes the element type, so each further entry has to be a key with a pointer to
  // a string member. One field of the wrong type fails the whole certificate.
  for (auto [key, out] : {std::pair{"refid", &c.RefID}, {"descr", &c.Descr}, {"type", &c.Type},
                          {"crt", &c.Crt}, {"prv", &c.Prv}}) {
    auto v = text(o, key);
    if (!v) return fail(v.error());
    *out = std::move(*v);
  }
  return c;
}

Result<std::vector<CertificatePayload>> certificateList(const json& j) {
  std::vector<CertificatePayload> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return fail("decode: certificate list is not a list");
  for (const auto& o : j) {
    auto c = certificateOf(o);
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// "id" when it is a non-negative integer.
std::optional<int64_t> ownID(const json& o) {
  auto it = o.find("id");
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  // is_number_integer also holds for unsigned values. One above the signed maximum, such as
  // 9223372036854775808, would change its value in the conversion below, so it counts as no id.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return std::nullopt;
  int64_t id = it->get<int64_t>();
  if (id < 0) return std::nullopt;
  return id;
}

}  // namespace

Client NewClient(ClientConfig config) { return Client(std::move(config)); }

// The key travels in a header, so plain HTTP is for this machine only.
Status Client::checkAddress() const {
  auto target = activation::parseServerAddress(config_.BaseURL);
  if (!target) return fail(target.error());
  if (target->scheme != "https" && !util::isLoopbackHost(target->host))
    return fail("pfSense URL must use https://; API keys cannot be sent over plaintext HTTP");
  return {};
}

Status Client::doJSON(const Context& ctx, const std::string& method, const std::string& path,
                      const json* body, json* target) const {
  // The constructor takes any configuration, so the address is checked on each call, before the
  // key is put into a header.
  if (auto st = checkAddress(); !st) return st;
  std::string base = config_.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  util::HttpRequest req;
  req.method = method;
  req.url = base + path;
  req.headers = {"X-API-Key: " + config_.APIKey, "Accept: application/json"};
  if (body) {
    // dump throws when a string is not valid UTF-8; the exception becomes an ordinary error here,
    // as callers expect a Status.
    try {
      req.body = body->dump();
    } catch (const json::exception& e) {
      return fail(std::string("marshal: ") + e.what());
    }
    req.headers.push_back("Content-Type: application/json");
  }
  req.timeout = config_.Timeout;
  req.okLimit = req.errorLimit = kMaxReply;
  req.proxy = util::HttpProxy::None;
  req.verifyTls = config_.VerifyTLS;
  if (config_.TLS) req.caFile = config_.TLS->caFile;

  auto wait = config_.Backoff;
  // Retries counts the repeats after the first try. The defaults of 2 retries and 1000 ms give
  // three attempts, with pauses of 1000 and 2000 ms between them.
  const int attempts = config_.Retries + 1;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt >= attempts;
    auto reply = httpSend(ctx, req);
    if (!reply) {
      // An error of the context itself is final, since a further attempt would run under the same
      // context.
      if (last || isContextError(reply.error())) return fail(reply.error());
    } else if (reply->status >= 500 && !last) {
      // retried below
    } else if (reply->status < 200 || reply->status > 299) {
      // Any other status outside 200 to 299, redirects included, fails at once without a retry; a
      // 5xx gets here only on the last attempt.
      return fail(apiError(static_cast<int>(reply->status), cutBody(reply->body)));
    } else {
      return target ? decodeAnswer(reply->body, target) : Status{};
    }
    // An error from the pause ends the call instead of starting another attempt.
    if (auto st = ctx.sleep(wait); !st) return st;
    wait *= 2;
  }
}

Result<std::vector<CertSummary>> Client::ListCertificates(const Context& ctx) const {
  auto all = ListCertificateDetails(ctx);
  if (!all) return fail(all.error());
  // Building summaries from details copies just the base part of each, which drops the certificate
  // text.
  return std::vector<CertSummary>(all->begin(), all->end());
}

Result<std::vector<CertificateDetail>> Client::ListCertificateDetails(const Context& ctx) const {
  json answer;
  if (auto st = doJSON(ctx, "GET", "/api/v2/system/certificates", nullptr, &answer); !st)
    return fail(st.error());
  auto list = certificateList(answer);
  if (!list) return fail(list.error());
  // The payloads are cut down to their CertificateDetail part, so private keys in the answer do
  // not reach the caller.
  return std::vector<CertificateDetail>(list->begin(), list->end());
}

Result<CertificatePayload> Client::GetCertificateByID(const Context& ctx, int64_t id) const {
  json answer;
  if (auto st = doJSON(ctx, "GET", "/api/v2/system/certificate?id=" + std::to_string(id), nullptr,
                       &answer);
      !st)
    return fail(st.error());
  // A null answer is no error: the caller gets a record without an ID and has to look for that.
  if (answer.is_null()) return CertificatePayload{};
  return certificateOf(answer);
}

Status Client::UpdateCertificate(const Context& ctx, int64_t id, const std::string& crt,
                                 const std::string& prv) const {
  json body = {{"id", id}, {"crt", crt}, {"prv", prv}};
  return doJSON(ctx, "PATCH", "/api/v2/system/certificate", &body, nullptr);
}

Result<std::string> Client::Version(const Context& ctx) const {
  json answer;
  if (auto st = doJSON(ctx, "GET", "/api/v2/system/version", nullptr, &answer); !st)
    return fail(st.error());
  if (!answer.is_object()) return std::string();
  auto version = text(answer, "version");
  auto base = text(answer, "base");
  if (!version || !base) return fail(!version ? version.error() : base.error());
  std::string v = util::trimSpace(*version);
  // The base text stands in when the version is blank, and the result is cut to 64 bytes.
  if (v.empty()) v = util::trimSpace(*base);
  return v.substr(0, 64);
}

Result<std::vector<Frontend>> Client::HAProxyFrontends(const Context& ctx) const {
  json answer;
  if (auto st = doJSON(ctx, "GET", "/api/v2/services/haproxy/frontends", nullptr, &answer); !st)
    return fail(st.error());
  std::vector<Frontend> out;
  if (answer.is_null()) return out;
  if (!answer.is_array()) return fail("decode: frontend list is not a list");
  // Unlike text(), this reads a value of the wrong type as empty, so one odd frontend does not
  // fail the whole list.
  auto textOf = [](const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? util::trimSpace(it->get<std::string>()) : std::string();
  };
  for (const auto& o : answer) {
    if (!o.is_object()) continue;
    Frontend f;
    f.Name = textOf(o, "name");
    // The main certificate comes first and the additional ones follow; a reference named in both
    // places appears twice.
    if (auto ref = textOf(o, "ssloffloadcert"); !ref.empty()) f.CertRef.push_back(ref);
    if (auto extra = o.find("ha_certificates"); extra != o.end() && extra->is_array())
      for (const auto& c : *extra)
        if (c.is_object())
          if (auto ref = textOf(c, "ssl_certificate"); !ref.empty()) f.CertRef.push_back(ref);
    out.push_back(std::move(f));
  }
  return out;
}

Status Client::ApplyHAProxy(const Context& ctx) const {
  // An empty object still sends a body and its content type; a null pointer would send neither.
  json body = json::object();
  return doJSON(ctx, "POST", "/api/v2/services/haproxy/apply", &body, nullptr);
}

Result<std::string> Client::WebGUICertRef(const Context& ctx) const {
  json answer;
  if (auto st = doJSON(ctx, "GET", "/api/v2/system/webgui/settings", nullptr, &answer); !st)
    return fail(st.error());
  if (!answer.is_object()) return std::string();
  return text(answer, "sslcertref");
}

Result<int64_t> ResolveCertID(const Context& ctx, const Client& client, const std::string& refid) {
  json answer;
  if (auto st = client.doJSON(ctx, "GET", "/api/v2/system/certificates", nullptr, &answer); !st)
    return fail(st.error());
  if (answer.is_null()) answer = json::array();
  if (!answer.is_array()) return fail("decode: certificate list is not a list");
  // A certificate without an id of its own must not resolve to another
  // one's (a missing id would read as 0, the first certificate).
  std::map<int64_t, size_t> holders;
  std::optional<int64_t> found;
  size_t matches = 0;
  for (const auto& o : answer) {
    if (!o.is_object()) return fail("decode: certificate is not an object");
    auto id = ownID(o);
    // Ids are counted for certificates with other refids too, as the check at the end needs to
    // know whether the id found belongs to one certificate alone.
    if (id) ++holders[*id];
    auto r = o.find("refid");
    if (r == o.end() || !r->is_string() || r->get<std::string>() != refid) continue;
    ++matches;
    if (!id) return fail(restProtocolError("certificate " + refid + " has no integer id"));
    found = id;
  }
  // This has to come before found is dereferenced, which has a value only after a match.
  if (matches == 0) return fail(apiError(404, "no cert with refid " + refid));
  if (matches > 1)
    return fail(restProtocolError("certificate " + refid + " is listed more than once"));
  // If refid "a" and refid "b" both carry id 3, "a" matches once but holders[3] is 2. An update by
  // that id could then reach the wrong certificate, so it is refused.
  if (holders[*found] > 1)
    return fail(restProtocolError(
        fmt::format("certificate id {} is shared by several certificates", *found)));
  return *found;
}

}  // namespace korvane::pfsense
