// A stand-in for the West SSL API on 127.0.0.1: checks the signed query,
// answers with ZIP archives or JSON errors and records every request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "support/mirvo/server_thread.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace korvane::testing {

inline constexpr char kWestCertPath[] = "/newapi/ssl/info/get-cert";

struct WestRequest {
  std::string method, path;
  std::multimap<std::string, std::string> params;
  std::string contentType;  // the request's header
  bool signatureValid = false;
};

struct WestReply {
  int status = 200;
  std::string contentType;
  std::string body;
};

class WestDouble {
 public:
  static Result<std::unique_ptr<WestDouble>> start();
  ~WestDouble();
  WestDouble(const WestDouble&) = delete;
  WestDouble& operator=(const WestDouble&) = delete;

  // "http://127.0.0.1:PORT/newapi/ssl"
  std::string baseUrl() const;
  void setAccount(std::string username, std::string apiKey);
  // The archive served for the domain.
  void addArchive(std::string domain, std::string zip);
  // The next replies, in order, whatever was asked.
  void script(WestReply reply);
  std::vector<WestRequest> requests() const;

 private:
  WestDouble() = default;
  void handle(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mu_;
  std::string username_, apiKey_;
  std::map<std::string, std::string> archives_;
  std::vector<WestReply> scripts_;
  std::vector<WestRequest> requests_;
  std::unique_ptr<httplib::Server> server_;
  ServerThread thread_;
  int port_ = 0;
};

}  // namespace korvane::testing
