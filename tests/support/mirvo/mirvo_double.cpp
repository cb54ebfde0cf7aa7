/*
 * Plays the certificate-management server over HTTP or HTTPS, recording requests and letting a
 * test script its replies. Each request goes through handle: describe checks the token, the
 * request is stored, a queued script is taken, and then either applyScript or route writes the
 * reply. Test threads and server threads share the queues, records and settings under mu_. stopCv_
 * links them: it wakes held replies when another request arrives and ends waits at shutdown.
 */
#include "support/mirvo/mirvo_double.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "support/mirvo/token_check.h"

namespace korvane::testing {
namespace {

// Header names ignore case. The four-iterator form of std::equal also compares lengths, so a
// prefix does not match.
bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

std::string jsonText(const nlohmann::ordered_json& j) { return j.dump(); }

}  // namespace

// Returns the first match if a header occurs more than once, and nullopt if it is absent, which
// differs from a header with an empty value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return std::nullopt;
}

Result<std::unique_ptr<MirvoDouble>> MirvoDouble::start(int port, std::optional<Tls> tls) {
  std::unique_ptr<MirvoDouble> d(new MirvoDouble());
  if (tls) {
    auto server =
        std::make_unique<httplib::SSLServer>(tls->certFile.c_str(), tls->keyFile.c_str());
    // The constructor doesn't report unreadable or mismatched files by itself; they only leave the
    // server invalid.
    if (!server->is_valid())
      return fail("cannot load TLS certificate " + tls->certFile + " and key " + tls->keyFile);
    d->server_ = std::move(server);
    d->tls_ = true;
  } else {
    d->server_ = std::make_unique<httplib::Server>();
  }
  // The raw pointer stays good when the unique_ptr is returned, since moving it does not move the
  // object.
  auto handler = [raw = d.get()](const httplib::Request& req, httplib::Response& res) {
    raw->handle(req, res);
  };
  // As a production server would: many requests per kept connection, and
  // replies not held back for the client's delayed acknowledgement.
  d->server_->set_keep_alive_max_count(1000);
  d->server_->set_tcp_nodelay(true);
  d->server_->Post(".*", handler);
  d->server_->Get(".*", handler);
  d->server_->Put(".*", handler);
  d->server_->Delete(".*", handler);
  d->server_->Patch(".*", handler);
  auto bound = d->thread_.start(*d->server_, port);
  if (!bound) return fail(std::move(bound.error()));
  d->port_ = *bound;
  return d;
}

// Wakes handlers waiting in waitFor or hold before stopping the thread, so they end at once
// instead of running out their time. stopping_ is set under mu_ so that a handler about to wait
// cannot miss it.
MirvoDouble::~MirvoDouble() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  thread_.stop();
}

std::string MirvoDouble::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void MirvoDouble::acceptCode(std::string code, activation::ActivateResponse credentials) {
  std::lock_guard lock(mu_);
  codes_[std::move(code)] = std::move(credentials);
}

void MirvoDouble::addKey(std::string keyId, std::string secret) {
  std::lock_guard lock(mu_);
  secrets_[std::move(keyId)] = std::move(secret);
}

void MirvoDouble::addTask(activation::PendingTask task, activation::DeployCertificate cert) {
  std::lock_guard lock(mu_);
  // The certificate is stored first because task is moved from on the next line. Both go in under
  // one lock, so no request sees a task without its certificate.
  certs_[task.TaskId] = std::move(cert);
  tasks_.push_back(std::move(task));
}

void MirvoDouble::setHeartbeatInterval(int64_t seconds) {
  std::lock_guard lock(mu_);
  interval_ = seconds;
}

void MirvoDouble::addChallenge(activation::Challenge challenge) {
  std::lock_guard lock(mu_);
  challenges_.push_back(std::move(challenge));
}

void MirvoDouble::addPrepare(std::string bindingId) {
  std::lock_guard lock(mu_);
  prepare_.push_back({std::move(bindingId)});
}

void MirvoDouble::setSiteDiscoveryCounts(activation::SiteDiscoveryResponseData counts) {
  std::lock_guard lock(mu_);
  siteCounts_ = counts;
}

void MirvoDouble::addCertificate(std::string domain, ServedCertificate cert) {
  std::lock_guard lock(mu_);
  certificates_.emplace_back(std::move(domain), std::move(cert));
}

// Appends the reply the given number of times to the path's queue. Replies are used in the order
// added, so failStatus(p, 500, 2) followed by reply(p, 200, body, 1) gives 500, 500, then 200.
// Once the queue is empty, route answers again.
void MirvoDouble::script(const std::string& path, ScriptedReply reply, int times) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < times; ++i) scripts_[path].push_back(reply);
}

void MirvoDouble::reply(const std::string& path, int status, std::string body, int times) {
  script(path, ScriptedReply{.status = status, .body = std::move(body)}, times);
}

void MirvoDouble::failStatus(const std::string& path, int status, int times) {
  script(path, ScriptedReply{.status = status}, times);
}

// The failure is in the JSON only: the HTTP status stays 200, so a client has to read the code
// field to notice it.
void MirvoDouble::failCode(const std::string& path, int64_t code, std::string message,
                           int times) {
  reply(path, 200, jsonText({{"code", code}, {"message", std::move(message)}}), times);
}

void MirvoDouble::redirect(const std::string& path, int status, std::string location, int times) {
  script(path, ScriptedReply{.status = status, .location = std::move(location)}, times);
}

void MirvoDouble::delay(const std::string& path, std::chrono::milliseconds d, int times) {
  script(path, ScriptedReply{.delay = d}, times);
}

void MirvoDouble::oversize(const std::string& path, size_t bytes, int times) {
  script(path, ScriptedReply{.streamBytes = bytes}, times);
}

void MirvoDouble::holdUntil(const std::string& path, const std::string& otherPath,
                            size_t calls) {
  script(path, ScriptedReply{.holdForPath = otherPath, .holdForCalls = calls});
}

std::vector<RecordedRequest> MirvoDouble::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> MirvoDouble::requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::vector<activation::DeployResultRequest> MirvoDouble::results() const {
  std::lock_guard lock(mu_);
  return results_;
}

// A running total over all oversized replies, counting what the sink accepted. A test can compare
// it with the size scripted to see how early the client stopped reading.
size_t MirvoDouble::streamedBytes() const { return *streamed_; }

void MirvoDouble::setObserver(std::function<void(const RecordedRequest&, int)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

// Must be called without mu_ held, because the key lookup below takes it. The activation path
// returns early, leaving the token fields at their defaults, since a client has no key before it
// activates.
RecordedRequest MirvoDouble::describe(const httplib::Request& req) const {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.path = req.path;
  rec.headers.assign(req.headers.begin(), req.headers.end());
  rec.body = req.body;
  rec.at = std::chrono::steady_clock::now();
  rec.remotePort = req.remote_port;
  if (rec.path == kActivatePath) return rec;
  auto check = checkToken(rec.header("x-mirvo-token").value_or(""),
                          [this](const std::string& keyId) -> std::optional<std::string> {
                            std::lock_guard lock(mu_);
                            auto it = secrets_.find(keyId);
                            if (it == secrets_.end()) return std::nullopt;
                            return it->second;
                          });
  rec.tokenValid = check.valid;
  rec.keyId = check.keyId;
  rec.tokenProblem = check.problem;
  return rec;
}

// The caller holds mu_. Each call uses up one entry, so a reply scripted once serves a single
// request.
std::optional<ScriptedReply> MirvoDouble::takeScript(const std::string& path) {
  auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  ScriptedReply r = std::move(it->second.front());
  it->second.pop_front();
  return r;
}

void MirvoDouble::waitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

// Reads requests_ without locking, so the caller must hold mu_; hold's condition does, because
// wait_for evaluates it with the lock taken.
size_t MirvoDouble::countOf(const std::string& path) const {
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [&](const RecordedRequest& r) { return r.path == path; }));
}

// Waits for holdForCalls further requests to the other path. With 2 seen before and holdForCalls
// 1, it goes on when the count reaches 3. After 25 seconds, or at shutdown, it goes on anyway and
// the reply is sent.
void MirvoDouble::hold(const ScriptedReply& s, size_t seenBefore) {
  std::unique_lock lock(mu_);
  stopCv_.wait_for(lock, std::chrono::seconds(25), [&] {
    return stopping_ || countOf(s.holdForPath) >= seenBefore + s.holdForCalls;
  });
}

// The first part set wins: location, then streamBytes, then body, then status alone. A zero status
// means the default for that kind, 302 for a redirect and 200 otherwise. False means the script
// held only a delay or a hold, and handle lets route answer normally.
bool MirvoDouble::applyScript(const ScriptedReply& s, httplib::Response& res) {
  if (!s.location.empty()) {
    res.status = s.status ? s.status : 302;
    res.set_header("Location", s.location);
    res.set_content("moved", "text/plain");
    return true;
  }
  if (s.streamBytes > 0) {
    res.status = s.status ? s.status : 200;
    res.set_content_provider(
        s.streamBytes, "application/json",
        [streamed = streamed_](size_t offset, size_t length, httplib::DataSink& sink) {
          // An object whose text value never closes: no prefix of it is JSON.
          static const std::string kHead = R"({"code":0,"message":")";
          static const std::string kFill(64 * 1024, 'x');
          std::string_view chunk = offset == 0 ? std::string_view(kHead) : kFill;
          chunk = chunk.substr(0, std::min(length, chunk.size()));
          // A failed write means the client has gone; returning false ends the stream, and the
          // chunk is not counted.
          if (!sink.write(chunk.data(), chunk.size())) return false;
          *streamed += chunk.size();
          return true;
        });
    return true;
  }
  // An empty body still counts as set, and is sent as such.
  if (s.body) {
    res.status = s.status ? s.status : 200;
    res.set_content(*s.body, "application/json");
    return true;
  }
  if (s.status) {
    res.status = s.status;
    res.set_content("scripted failure " + std::to_string(s.status), "text/plain");
    return true;
  }
  return false;
}

void MirvoDouble::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec = describe(req);
  const bool refused = rec.path != kActivatePath && !rec.tokenValid;
  std::optional<ScriptedReply> script;
  size_t seen = 0;  // calls a held reply waits past
  {
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    // A refused request leaves the queue alone, so the scripted reply waits for one with a valid
    // token.
    if (!refused) script = takeScript(rec.path);
    // Counted under the same lock that stored this request, so it includes the request itself if
    // it is held on its own path, and no later arrival is missed.
    if (script) seen = countOf(script->holdForPath);
  }
  stopCv_.notify_all();
  if (refused) {
    res.status = 401;
    res.set_content(jsonText({{"code", 401}, {"message", "invalid token: " + rec.tokenProblem}}),
                    "application/json");
  } else {
    // Both waits run without mu_ held by handle, so other requests can be recorded and answered
    // meanwhile.
    if (script && script->delay.count() > 0) waitFor(script->delay);
    if (script && script->holdForCalls > 0) hold(*script, seen);
    if (!script || !applyScript(*script, res)) route(rec, res);
  }
  std::function<void(const RecordedRequest&, int)> observer;
  {
    std::lock_guard lock(mu_);
    observer = observer_;
  }
  // Called on a copy with mu_ released, so the observer may use the double's own methods. Refused
  // requests are reported too, with status 401.
  if (observer) observer(rec, res.status);
}

}  // namespace korvane::testing
