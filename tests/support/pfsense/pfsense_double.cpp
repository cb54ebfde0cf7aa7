/*
 * Answers HTTPS requests as the device would, from certificates and settings held in memory. The
 * registered methods all lead to handle, which records the request, takes the next scripted reply
 * for that method and path if there is one, and otherwise lets route compute the answer. The
 * test's threads and the server's share this state under mu_, so settings can change while the
 * server runs. The lock is not held during a scripted delay or while the observer runs.
 */
#include "support/pfsense/pfsense_double.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

// Wraps data in the API's outer object, where code alone decides between success and error: 404
// gives status "error" and response_id "ERROR", and a nullptr passed as data becomes JSON null.
// The HTTP status is set separately, so the two can differ.
std::string envelope(int code, const Json& data, const std::string& message = "") {
  Json j;
  j["code"] = code;
  j["status"] = code < 400 ? "ok" : "error";
  j["response_id"] = code < 400 ? "SUCCESS" : "ERROR";
  j["message"] = message;
  j["data"] = data;
  return j.dump();
}

// The private key is included only when a single certificate is read; the list and the answer to
// an update leave it out.
Json certJson(const PfCert& c, bool withKey) {
  Json j;
  j["id"] = c.id;
  j["refid"] = c.refid;
  j["descr"] = c.descr;
  j["type"] = c.type;
  j["crt"] = c.crt;
  if (withKey) j["prv"] = c.prv;
  return j;
}

bool sameName(std::string_view a, std::string_view b) {
  // Header names are compared without regard to case, and names of different length are unequal.
  // The characters are taken as unsigned because tolower is undefined for negative values other
  // than EOF.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

}  // namespace

std::optional<std::string> PfRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return std::nullopt;
}

Result<std::unique_ptr<PfSenseDouble>> PfSenseDouble::start(Tls tls, int port) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<PfSenseDouble> d(new PfSenseDouble());
  auto server = std::make_unique<httplib::SSLServer>(tls.cert, tls.key);
  if (!server->is_valid()) return fail("cannot load the double's TLS certificate");
  d->server_ = std::move(server);
  // The handler keeps a plain pointer. It stays valid when the unique_ptr is moved to the caller,
  // since the object itself does not move, and the destructor stops the thread before the members
  // go.
  auto handler = [raw = d.get()](const httplib::Request& req, httplib::Response& res) {
    raw->handle(req, res);
  };
  d->server_->Get(".*", handler);
  d->server_->Post(".*", handler);
  d->server_->Patch(".*", handler);
  d->server_->Put(".*", handler);
  d->server_->Delete(".*", handler);
  auto bound = d->thread_.start(*d->server_, port);
  if (!bound) return fail(std::move(bound.error()));
  d->port_ = *bound;
  return d;
}

// Waking the sleepers comes before stopping the thread; otherwise a handler in a long scripted
// delay could hold up the stop until the delay ran out. The flag is set under mu_ so that a
// handler about to wait cannot miss it.
PfSenseDouble::~PfSenseDouble() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  thread_.stop();
}

std::string PfSenseDouble::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void PfSenseDouble::setAPIKey(std::string key) {
  std::lock_guard lock(mu_);
  apiKey_ = std::move(key);
}

void PfSenseDouble::addCert(PfCert cert) {
  std::lock_guard lock(mu_);
  // An id of 0 means unset and becomes the current count: the first certificate gets 0, the second
  // 1. Other ids are kept as given and not checked for duplicates; lookups take the first match.
  if (cert.id == 0) cert.id = static_cast<int64_t>(certs_.size());
  certs_.push_back(std::move(cert));
}

void PfSenseDouble::setVersion(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

void PfSenseDouble::setHAProxy(bool installed, std::vector<PfFrontend> frontends) {
  std::lock_guard lock(mu_);
  haproxy_ = installed;
  frontends_ = std::move(frontends);
}

void PfSenseDouble::setWebGUICert(std::string refid) {
  std::lock_guard lock(mu_);
  webgui_ = std::move(refid);
}

void PfSenseDouble::setRESTInstalled(bool installed) {
  std::lock_guard lock(mu_);
  rest_ = installed;
}

// Only stores the text. The next successful PATCH ties it to the certificate it updated, and
// cert() still returns what was really stored.
void PfSenseDouble::readBackAfterUpdate(std::string crt) {
  std::lock_guard lock(mu_);
  readBack_ = std::move(crt);
}

// Replies for one key are used up in the order they were added, one per request. The path must
// match exactly and without a query; a times of 0 adds nothing.
void PfSenseDouble::script(const std::string& method, const std::string& path, PfScript reply,
                           int times) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < times; ++i) scripts_[method + " " + path].push_back(reply);
}

void PfSenseDouble::failStatus(const std::string& method, const std::string& path, int status,
                               int times) {
  script(method, path, PfScript{.status = status}, times);
}

// The body is given ready made so that handle sends it unchanged: code 500 here arrives as HTTP
// 200 with a 500 inside.
void PfSenseDouble::failInEnvelope(const std::string& method, const std::string& path, int code,
                                   std::string message) {
  script(method, path, PfScript{.status = 200, .body = envelope(code, Json{{"a", 1}}, message)});
}

std::vector<PfRequest> PfSenseDouble::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::optional<PfCert> PfSenseDouble::cert(const std::string& refid) const {
  std::lock_guard lock(mu_);
  for (const auto& c : certs_)
    if (c.refid == refid) return c;
  return std::nullopt;
}

void PfSenseDouble::setObserver(std::function<void(const PfRequest&, int)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

// Takes mu_ itself, so the caller must not hold it. The wait gives the lock up, which lets other
// requests be served meanwhile, and ends early when the double is stopping.
void PfSenseDouble::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

void PfSenseDouble::handle(const httplib::Request& req, httplib::Response& res) {
  PfRequest r;
  r.method = req.method;
  r.path = req.path;
  // The query is cut from the raw target, still encoded: "/x?id=3" gives "id=3".
  auto q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  r.body = req.body;
  r.headers.assign(req.headers.begin(), req.headers.end());

  std::optional<PfScript> scripted;
  {
    std::lock_guard lock(mu_);
    // Recorded before any delay, so a test can see a request that is still waiting for its answer.
    requests_.push_back(r);
    auto& queue = scripts_[r.method + " " + r.path];
    if (!queue.empty()) {
      scripted = queue.front();
      queue.pop_front();
    }
  }
  if (scripted && scripted->delay.count() > 0) sleepFor(scripted->delay);
  std::string body;
  int status = 0;
  std::function<void(const PfRequest&, int)> observer;
  {
    std::lock_guard lock(mu_);
    // A status alone, such as 503, gets a generated error envelope; a body alone goes out with
    // 200. Such replies bypass route, so the key is not checked and a PATCH changes nothing. A
    // script with only a delay falls to route, which answers from the state after the delay.
    if (scripted && (scripted->status != 0 || scripted->body)) {
      status = scripted->status == 0 ? 200 : scripted->status;
      body = scripted->body ? *scripted->body : envelope(status, nullptr, "scripted failure");
    } else {
      status = route(r, body);
    }
    // Copied under the lock and called without it, so an observer may call the double's own
    // methods without a deadlock.
    observer = observer_;
  }
  res.status = status;
  res.set_content(body, "application/json");
  if (observer) observer(r, status);
}

std::string PfSenseDouble::certsAnswer() const {
  Json list = Json::array();
  for (const auto& c : certs_) list.push_back(certJson(c, false));
  return envelope(200, list);
}

// Fills body and returns the HTTP status, which equals the code in the envelope. The REST switch
// is checked before the key, so without the package even a wrong key gets 404.
int PfSenseDouble::route(const PfRequest& r, std::string& body) {
  auto notFound = [&] {
    body = envelope(404, nullptr, "Endpoint not found");
    return 404;
  };
  if (!rest_) return notFound();
  if (r.header("X-API-Key").value_or("") != apiKey_) {
    body = envelope(401, nullptr, "Authentication failed");
    return 401;
  }
  const std::string call = r.method + " " + r.path;
  if (call == std::string("GET ") + kPfCertsPath) {
    body = certsAnswer();
    return 200;
  }
  if (call == std::string("GET ") + kPfCertPath) {
    // id must come first in the query. atoll stops at the first character that is not a digit, so
    // "id=3&x=1" gives 3.
    int64_t id = r.query.starts_with("id=") ? std::atoll(r.query.c_str() + 3) : -1;
    for (const auto& c : certs_) {
      if (c.id != id) continue;
      // Changed on a copy, so the scripted read-back text shows in this answer while the stored
      // certificate keeps its own.
      PfCert shown = c;
      if (readBackActive_ && readBackActive_->first == id) shown.crt = readBackActive_->second;
      body = envelope(200, certJson(shown, true));
      return 200;
    }
    body = envelope(404, nullptr, "Object not found");
    return 404;
  }
  if (call == std::string("PATCH ") + kPfCertPath) {
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // ends in the 400 below.
    auto j = Json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("id") || !j["id"].is_number_integer()) {
      body = envelope(400, nullptr, "id is required");
      return 400;
    }
    for (auto& c : certs_) {
      if (c.id != j["id"].get<int64_t>()) continue;
      // A field that is absent or not a string keeps its stored value, so the certificate can be
      // updated without its key.
      if (j.contains("crt") && j["crt"].is_string()) c.crt = j["crt"];
      if (j.contains("prv") && j["prv"].is_string()) c.prv = j["prv"];
      // The exchange empties readBack_, so one call covers one update. The active pair then stays
      // until a later read-back replaces it.
      if (readBack_) readBackActive_ = std::pair{c.id, *std::exchange(readBack_, std::nullopt)};
      body = envelope(200, certJson(c, false));
      return 200;
    }
    body = envelope(404, nullptr, "Object not found");
    return 404;
  }
  if (call == std::string("GET ") + kPfVersionPath) {
    body = envelope(200, Json{{"version", version_}, {"base", "2.7.2"}, {"patch", "0"}});
    return 200;
  }
  if (call == std::string("GET ") + kPfWebGUIPath) {
    body = envelope(200, Json{{"protocol", "https"}, {"sslcertref", webgui_}});
    return 200;
  }
  // Has to stand before the HAProxy endpoints below, so that they look absent when the package is
  // not installed.
  if (!haproxy_ && r.path.starts_with("/api/v2/services/haproxy/")) return notFound();
  if (call == std::string("GET ") + kPfFrontendsPath) {
    Json list = Json::array();
    for (const auto& f : frontends_) {
      Json extra = Json::array();
      for (const auto& e : f.extraCerts) extra.push_back(Json{{"ssl_certificate", e}});
      list.push_back(Json{{"name", f.name}, {"ssloffloadcert", f.ssloffloadcert},
                          {"ha_certificates", extra}});
    }
    body = envelope(200, list);
    return 200;
  }
  // Applying is only acknowledged; no state changes. A test can check that it was called through
  // requests().
  if (call == std::string("POST ") + kPfApplyPath) {
    body = envelope(200, Json::object());
    return 200;
  }
  return notFound();
}

}  // namespace korvane::testing
