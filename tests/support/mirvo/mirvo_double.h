// A stand-in for the certificate-management server: a real HTTP(S) server on
// 127.0.0.1 that answers the agent's five calls, checks the request token,
// records every request and is scripted by the test that runs it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activation/records.h"
#include "platform/error.h"
#include "support/mirvo/server_thread.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace korvane::testing {

inline constexpr char kActivatePath[] = "/api/agent/activate";
inline constexpr char kHeartbeatPath[] = "/api/agent/heartbeat";
inline constexpr char kDeployCertPath[] = "/api/agent/deploy/cert";
inline constexpr char kDeployResultPath[] = "/api/agent/deploy/result";
inline constexpr char kSiteDiscoveryPath[] = "/api/agent/site-discovery";
inline constexpr char kCertGetPath[] = "/api/v1/cert/get";
inline constexpr char kCertListPath[] = "/api/v1/cert/list";

// A certificate of the server's certificate API.
struct ServedCertificate {
  std::string crt, ic, key;  // leaf, chain and key, PEM
  int64_t expiresMillis = 0;
};

struct RecordedRequest {
  std::string method, target, path;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::chrono::steady_clock::time_point at;  // when it arrived
  int remotePort = 0;  // the client's port: requests over one connection share it
  bool tokenValid = false;
  std::string keyId;         // from the token, when it could be read
  std::string tokenProblem;  // why the token was refused

  // The first value of a header, its name compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

// One scripted answer to one call of a path. What is left unset keeps the
// normal answer: a reply with only a delay is the normal reply, late.
struct ScriptedReply {
  int status = 0;                    // 0: 200 (or the normal status)
  std::optional<std::string> body;   // sent as it is
  std::string location;              // a redirect's target
  std::chrono::milliseconds delay{0};
  size_t streamBytes = 0;            // a streamed body of this many bytes that never ends a JSON value
  // Answered only once this many more calls of holdForPath have arrived
  // (or after a limit far beyond any client's patience for them).
  std::string holdForPath;
  size_t holdForCalls = 0;
};

class MirvoDouble {
 public:
  struct Tls {
    std::string certFile, keyFile;  // PEM files
  };
  // Serves on 127.0.0.1 (port 0: a free one), over TLS when tls is given.
  static Result<std::unique_ptr<MirvoDouble>> start(int port = 0, std::optional<Tls> tls = {});
  ~MirvoDouble();
  MirvoDouble(const MirvoDouble&) = delete;
  MirvoDouble& operator=(const MirvoDouble&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT" or "https://..."
  int port() const { return port_; }

  // Pairing with code succeeds once and hands out credentials, whose key
  // then signs later calls.
  void acceptCode(std::string code, activation::ActivateResponse credentials);
  void addKey(std::string keyId, std::string secret);
  // The task goes out with every heartbeat until a result for it arrives;
  // its certificate is served to "deploy/cert".
  void addTask(activation::PendingTask task, activation::DeployCertificate cert);
  void setHeartbeatInterval(int64_t seconds);
  void addChallenge(activation::Challenge challenge);
  void addPrepare(std::string bindingId);
  void setSiteDiscoveryCounts(activation::SiteDiscoveryResponseData counts);
  // Served to cert/get for the domain and listed by cert/list.
  void addCertificate(std::string domain, ServedCertificate cert);

  // Scripted answers, used in order, each for `times` calls of the path.
  void script(const std::string& path, ScriptedReply reply, int times = 1);
  void reply(const std::string& path, int status, std::string body, int times = 1);
  void failStatus(const std::string& path, int status, int times = 1);
  void failCode(const std::string& path, int64_t code, std::string message, int times = 1);
  void redirect(const std::string& path, int status, std::string location, int times = 1);
  void delay(const std::string& path, std::chrono::milliseconds delay, int times = 1);
  void oversize(const std::string& path, size_t bytes, int times = 1);
  // The next call of path waits for `calls` more calls of otherPath.
  void holdUntil(const std::string& path, const std::string& otherPath, size_t calls);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path) const;
  std::vector<activation::DeployResultRequest> results() const;
  // Bytes of streamed bodies that the connection took.
  size_t streamedBytes() const;
  // Called after each answer (the program logs requests with it).
  void setObserver(std::function<void(const RecordedRequest&, int status)> observer);

 private:
  MirvoDouble() = default;
  void handle(const httplib::Request& req, httplib::Response& res);
  RecordedRequest describe(const httplib::Request& req) const;
  std::optional<ScriptedReply> takeScript(const std::string& path);  // under mu_
  bool applyScript(const ScriptedReply& script, httplib::Response& res);
  void route(const RecordedRequest& rec, httplib::Response& res);
  std::string activate(const RecordedRequest& rec);
  std::string heartbeat();
  std::string deployCert(const RecordedRequest& rec);
  std::string deployResult(const RecordedRequest& rec, int& status);
  std::string siteDiscovery(const RecordedRequest& rec, int& status);
  std::string certGet(const RecordedRequest& rec);
  std::string certList();
  void waitFor(std::chrono::milliseconds d);
  void hold(const ScriptedReply& script, size_t seenBefore);
  size_t countOf(const std::string& path) const;  // under mu_

  mutable std::mutex mu_;
  std::condition_variable stopCv_;  // also told of every request
  bool stopping_ = false;
  std::map<std::string, activation::ActivateResponse> codes_;
  std::map<std::string, std::string> secrets_;
  std::vector<activation::PendingTask> tasks_;
  std::map<int64_t, activation::DeployCertificate> certs_;
  std::set<int64_t> reported_;
  int64_t interval_ = 30;
  std::vector<activation::Challenge> challenges_;
  std::vector<activation::PrepareItem> prepare_;
  std::optional<activation::SiteDiscoveryResponseData> siteCounts_;
  std::vector<std::pair<std::string, ServedCertificate>> certificates_;
  std::map<std::string, std::deque<ScriptedReply>> scripts_;
  std::vector<RecordedRequest> requests_;
  std::vector<activation::DeployResultRequest> results_;
  std::shared_ptr<std::atomic<size_t>> streamed_ = std::make_shared<std::atomic<size_t>>(0);
  std::function<void(const RecordedRequest&, int)> observer_;

  std::unique_ptr<httplib::Server> server_;
  ServerThread thread_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace korvane::testing
