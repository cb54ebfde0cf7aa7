// A TLS listener on 127.0.0.1 that stands in for IIS's HTTPS side: for each
// handshake it asks which certificate is bound for the client's server name
// (the IIS model knows) and serves that certificate with its key, or ends
// the handshake when none is bound or its key is unknown.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvane::testing {

class ModelTlsServer {
 public:
  // server name -> upper-case thumbprint bound for it (empty: none)
  using BoundFn = std::function<std::string(const std::string& serverName)>;

  explicit ModelTlsServer(BoundFn bound);
  ~ModelTlsServer();
  ModelTlsServer(const ModelTlsServer&) = delete;
  ModelTlsServer& operator=(const ModelTlsServer&) = delete;

  // The certificate (PEM) and key (PEM) a thumbprint stands for.
  void addKeyPair(const std::string& certPem, const std::string& keyPem);
  // Handshakes for that certificate fail from now on.
  void forget(const std::string& certPem);
  // "127.0.0.1:<port>"
  std::string address() const;
  int handshakes() const { return handshakes_; }

 private:
  struct Pair {
    std::string cert, key;
  };
  void serve();
  void handle(int fd);
  bool choose(void* ssl, const std::string& serverName);

  BoundFn bound_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::mutex mu_;
  std::map<std::string, Pair> pairs_;  // upper-case thumbprint -> pair
  void* ctx_ = nullptr;
  std::thread thread_;
};

}  // namespace korvane::testing
