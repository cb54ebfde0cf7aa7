// A stand-in for a pfSense device's REST API version 2: an HTTPS server on
// 127.0.0.1 that keeps a certificate manager, checks the API key, records
// every request and plays the failures a test scripts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/error.h"
#include "support/mirvo/server_thread.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace korvane::testing {

inline constexpr char kPfCertsPath[] = "/api/v2/system/certificates";
inline constexpr char kPfCertPath[] = "/api/v2/system/certificate";
inline constexpr char kPfVersionPath[] = "/api/v2/system/version";
inline constexpr char kPfFrontendsPath[] = "/api/v2/services/haproxy/frontends";
inline constexpr char kPfApplyPath[] = "/api/v2/services/haproxy/apply";
inline constexpr char kPfWebGUIPath[] = "/api/v2/system/webgui/settings";

struct PfCert {
  int64_t id = 0;
  std::string refid, descr, type = "server", crt, prv;
};

struct PfFrontend {
  std::string name;
  std::string ssloffloadcert;
  std::vector<std::string> extraCerts;  // "ha_certificates"
};

struct PfRequest {
  std::string method, path, query, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const;
};

// One scripted answer for one call of "METHOD path"; unset parts keep the
// normal answer.
struct PfScript {
  int status = 0;                   // 0: the normal status
  std::optional<std::string> body;  // sent as it is
  std::chrono::milliseconds delay{0};
};

class PfSenseDouble {
 public:
  struct Tls {
    X509* cert;
    EVP_PKEY* key;
  };
  // Serves HTTPS with the given certificate (port 0: a free one).
  static Result<std::unique_ptr<PfSenseDouble>> start(Tls tls, int port = 0);
  ~PfSenseDouble();
  PfSenseDouble(const PfSenseDouble&) = delete;
  PfSenseDouble& operator=(const PfSenseDouble&) = delete;

  std::string url() const;
  int port() const { return port_; }

  void setAPIKey(std::string key);
  void addCert(PfCert cert);
  void setVersion(std::string version);
  // No HAProxy package: its paths answer 404.
  void setHAProxy(bool installed, std::vector<PfFrontend> frontends = {});
  void setWebGUICert(std::string refid);
  // Without the REST package every path answers 404.
  void setRESTInstalled(bool installed);
  // After the next certificate update, reads of that certificate return crt.
  void readBackAfterUpdate(std::string crt);

  void script(const std::string& method, const std::string& path, PfScript reply, int times = 1);
  void failStatus(const std::string& method, const std::string& path, int status, int times = 1);
  // A 200 answer whose envelope carries the error code.
  void failInEnvelope(const std::string& method, const std::string& path, int code,
                      std::string message);

  std::vector<PfRequest> requests() const;
  std::optional<PfCert> cert(const std::string& refid) const;
  // Called after each answer (the program logs with it).
  void setObserver(std::function<void(const PfRequest&, int status)> observer);

 private:
  PfSenseDouble() = default;
  void handle(const httplib::Request& req, httplib::Response& res);
  int route(const PfRequest& r, std::string& body);  // under mu_
  std::string certsAnswer() const;
  void sleepFor(std::chrono::milliseconds d);

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::string apiKey_ = "test-api-key-0001";
  std::vector<PfCert> certs_;
  std::string version_ = "2.7.2-RELEASE";
  bool haproxy_ = true;
  std::vector<PfFrontend> frontends_;
  std::string webgui_;
  bool rest_ = true;
  std::optional<std::string> readBack_;
  std::optional<std::pair<int64_t, std::string>> readBackActive_;
  std::map<std::string, std::deque<PfScript>> scripts_;
  std::vector<PfRequest> requests_;
  std::function<void(const PfRequest&, int)> observer_;

  std::unique_ptr<httplib::Server> server_;
  ServerThread thread_;
  int port_ = 0;
};

}  // namespace korvane::testing
