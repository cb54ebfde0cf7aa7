// The normal answers of the double to the agent's five calls.
#include <httplib.h>

#include <ctime>

#include "support/mirvo/mirvo_double.h"

namespace korvane::testing {
namespace {

using activation::Json;

// The braces build a JSON object because each inner list is a pair that starts with a string. data
// is moved in, so the caller's value is spent.
std::string ok(Json data) {
  return Json{{"code", 0}, {"message", "ok"}, {"data", std::move(data)}}.dump();
}

// Carries no "data" member. The code lives in the body only, so the HTTP status stays 200 unless
// the caller changes it as well.
std::string envelope(int64_t code, const std::string& message) {
  return Json{{"code", code}, {"message", message}}.dump();
}

// Formats the time as UTC, as the "Z" says. gmtime_r fills a local tm, so concurrent callers share
// no buffer.
std::string rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Parsing with exceptions off turns a malformed body into a discarded value. is_object() is false
// for it, so the handlers answer it like a body that lacks the field.
Json parseBody(const RecordedRequest& rec) { return Json::parse(rec.body, nullptr, false); }

}  // namespace

// Each state-reading handler locks mu_ itself, so the caller must not hold that non-recursive
// mutex. Only deployResult() and siteDiscovery() can change the HTTP status; an unknown task in
// deployCert(), for example, goes out as HTTP 200 with code 404 in the body.
void MirvoDouble::route(const RecordedRequest& rec, httplib::Response& res) {
  int status = 200;
  std::string body;
  if (rec.method != "POST") {
    status = 405;
    body = envelope(405, "method not allowed");
  } else if (rec.path == kActivatePath) {
    body = activate(rec);
  } else if (rec.path == kHeartbeatPath) {
    body = heartbeat();
  } else if (rec.path == kDeployCertPath) {
    body = deployCert(rec);
  } else if (rec.path == kDeployResultPath) {
    body = deployResult(rec, status);
  } else if (rec.path == kSiteDiscoveryPath) {
    body = siteDiscovery(rec, status);
  } else if (rec.path == kCertGetPath) {
    body = certGet(rec);
  } else if (rec.path == kCertListPath) {
    body = certList();
  } else {
    status = 404;
    body = envelope(404, "not found");
  }
  res.status = status;
  res.set_content(body, "application/json");
}

std::string MirvoDouble::activate(const RecordedRequest& rec) {
  Json request = parseBody(rec);
  // value() throws on anything but an object, hence the is_object() test; a missing key yields
  // null.
  Json code = request.is_object() ? request.value("code", Json()) : Json();
  std::lock_guard lock(mu_);
  auto it = codes_.find(code.is_string() ? code.get<std::string>() : "");
  if (it == codes_.end())
    return Json{{"code", 40001}, {"msg", "invalid or used pairing code"}, {"message", ""}}.dump();
  // Copied because the erase below destroys the entry. Erasing under the same lock as the lookup
  // lets just one of two simultaneous pairings with a code succeed.
  activation::ActivateResponse creds = it->second;
  codes_.erase(it);
  secrets_[creds.KeyId] = creds.KeySecret;
  Json data{{"keyId", creds.KeyId}, {"keySecret", creds.KeySecret}, {"hostId", creds.HostId}};
  return Json{{"code", 0}, {"msg", "success"}, {"data", std::move(data)}}.dump();
}

std::string MirvoDouble::heartbeat() {
  std::lock_guard lock(mu_);
  activation::HeartbeatResponseData data;
  data.Ok = true;
  data.ServerTime = rfc3339Now();
  // Tasks stay in tasks_ after they are done; the ids that deployResult() puts into reported_
  // filter them out here.
  for (const auto& t : tasks_)
    if (!reported_.contains(t.TaskId)) data.PendingTasks.push_back(t);
  data.Challenges = challenges_;
  data.Prepare = prepare_;
  data.Config.HeartbeatInterval = interval_;
  return ok(toJson(data));
}

std::string MirvoDouble::deployCert(const RecordedRequest& rec) {
  Json request = parseBody(rec);
  Json id = request.is_object() ? request.value("taskId", Json()) : Json();
  // Accepts 7 but neither "7" nor 7.0, so get<int64_t>() below works on an integer.
  if (!id.is_number_integer()) return envelope(400, "taskId missing");
  std::lock_guard lock(mu_);
  auto it = certs_.find(id.get<int64_t>());
  if (it == certs_.end()) return envelope(404, "task not found");
  return ok(toJson(it->second));
}

std::string MirvoDouble::deployResult(const RecordedRequest& rec, int& status) {
  auto result = activation::decodeDeployResultRequest(parseBody(rec));
  if (!result) {
    status = 400;
    return envelope(400, result.error().text());
  }
  // A report that decodes ends the task whatever outcome it states. Repeated reports leave
  // reported_ unchanged but are each kept in results_.
  std::lock_guard lock(mu_);
  reported_.insert(result->TaskId);
  results_.push_back(*result);
  return envelope(0, "ok");
}

std::string MirvoDouble::siteDiscovery(const RecordedRequest& rec, int& status) {
  Json request = parseBody(rec);
  Json domains = request.is_object() ? request.value("domains", Json()) : Json();
  if (!domains.is_array()) {
    status = 400;
    return envelope(400, "domains missing");
  }
  std::lock_guard lock(mu_);
  // Only the number of entries matters, not their content. Without counts set by the test, three
  // domains give {3, 0, 0, 3}.
  auto n = static_cast<int64_t>(domains.size());
  activation::SiteDiscoveryResponseData counts =
      siteCounts_.value_or(activation::SiteDiscoveryResponseData{n, 0, 0, n});
  return ok(Json{{"created", counts.Created},
                 {"skipped", counts.Skipped},
                 {"failed", counts.Failed},
                 {"total", counts.Total}});
}

std::string MirvoDouble::certGet(const RecordedRequest& rec) {
  Json request = parseBody(rec);
  Json domain = request.is_object() ? request.value("domains", Json()) : Json();
  // Despite its plural name the field must hold one string; an array is refused. The comparison
  // below is exact, so a wildcard entry matches only its own literal text.
  if (!domain.is_string()) return envelope(400, "domains missing");
  std::lock_guard lock(mu_);
  // The newest certificate of the domain.
  for (auto it = certificates_.rbegin(); it != certificates_.rend(); ++it)
    if (it->first == domain.get<std::string>())
      return ok(Json{{"crt", it->second.crt}, {"key", it->second.key}, {"ic", it->second.ic},
                     {"oc", ""}, {"pfx", ""}, {"der", ""}, {"jks", ""}, {"one", ""}});
  return envelope(404, "certificate not found");
}

std::string MirvoDouble::certList() {
  std::lock_guard lock(mu_);
  // An explicit array makes an empty list go out as [] and not as null.
  Json list = Json::array();
  // Ids are positions counted from 1 on each call, not stored values. A domain added twice is
  // listed twice, while certGet() returns just one of the two.
  int64_t id = 0;
  for (const auto& [domain, cert] : certificates_)
    list.push_back(Json{{"id", ++id}, {"domains", domain}, {"expiresTime", cert.expiresMillis}});
  return ok(std::move(list));
}

}  // namespace korvane::testing
