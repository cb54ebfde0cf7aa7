/*
 * Runs an HTTP server on a loopback port that answers certificate downloads the way a test has set
 * it up. start() routes every GET and POST to handle(), which judges the signature, records the
 * request and sends the next scripted reply or, when none is queued, an archive or a JSON error.
 * The account, archives, scripts and records are shared between the test and the server's thread,
 * so one mutex guards them all.
 */
#include "support/west/west_double.h"

#include <httplib.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "util/token.h"

namespace korvane::testing {
namespace {

std::string jsonError(int64_t code, const std::string& msg) {
  return nlohmann::json{{"code", code}, {"msg", msg}}.dump();
}

std::string param(const WestRequest& r, const std::string& name) {
  auto it = r.params.find(name);
  return it == r.params.end() ? std::string() : it->second;
}

}  // namespace

Result<std::unique_ptr<WestDouble>> WestDouble::start() {
  std::unique_ptr<WestDouble> d(new WestDouble());
  d->server_ = std::make_unique<httplib::Server>();
  // The raw pointer stays good while requests come in: the object lives on the heap, and its
  // destructor stops the thread before any member goes.
  auto handler = [raw = d.get()](const httplib::Request& req, httplib::Response& res) {
    raw->handle(req, res);
  };
  d->server_->Get(".*", handler);
  d->server_->Post(".*", handler);
  // Port 0 lets the system pick a free port; the number it chose is kept for baseUrl().
  auto bound = d->thread_.start(*d->server_, 0);
  if (!bound) return fail(std::move(bound.error()));
  d->port_ = *bound;
  return d;
}

WestDouble::~WestDouble() { thread_.stop(); }

std::string WestDouble::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/newapi/ssl";
}

void WestDouble::setAccount(std::string username, std::string apiKey) {
  std::lock_guard lock(mu_);
  username_ = std::move(username);
  apiKey_ = std::move(apiKey);
}

void WestDouble::addArchive(std::string domain, std::string zip) {
  std::lock_guard lock(mu_);
  archives_[std::move(domain)] = std::move(zip);
}

void WestDouble::script(WestReply reply) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(reply));
}

std::vector<WestRequest> WestDouble::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void WestDouble::handle(const httplib::Request& req, httplib::Response& res) {
  WestRequest rec{req.method, req.path, {}, req.get_header_value("Content-Type"), false};
  for (const auto& [k, v] : req.params) rec.params.emplace(k, v);
  std::lock_guard lock(mu_);
  const std::string t = param(rec, "time");
  long long sent = std::atoll(t.c_str());
  // The token is the MD5 of username, key and the time text exactly as sent. The time may be up to
  // 299 seconds off either way; text that is no number reads as 0 and falls far outside that
  // window.
  rec.signatureValid = !t.empty() && std::llabs(sent - std::time(nullptr)) < 300 &&
                       param(rec, "username") == username_ &&
                       param(rec, "token") == util::MD5(username_ + apiKey_ + t);
  // Recorded before a reply is chosen, so refused and scripted requests show up in requests() too.
  requests_.push_back(rec);
  if (!scripts_.empty()) {
    WestReply r = std::move(scripts_.front());
    scripts_.erase(scripts_.begin());
    res.status = r.status;
    res.set_content(r.body, r.contentType);
    return;
  }
  // A bad token or an unknown domain still gets status 200, with the error code in the JSON body;
  // only a wrong path or method turns the status into 404.
  res.status = 200;
  if (req.path != kWestCertPath || req.method != "GET") {
    res.status = 404;
    res.set_content(jsonError(404, "not found"), "application/json");
  } else if (!rec.signatureValid) {
    res.set_content(jsonError(401, "token error"), "application/json; charset=utf-8");
  } else if (auto it = archives_.find(param(rec, "domain")); it == archives_.end()) {
    res.set_content(jsonError(404, "证书不存在"), "application/json; charset=utf-8");
  } else {
    res.set_content(it->second, "application/zip");
  }
}

}  // namespace korvane::testing
