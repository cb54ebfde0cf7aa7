/*
 * Accepts loopback connections on one background thread and runs a TLS handshake on each, with no
 * application data after it. The path is serve, handle, SSL_accept, then OpenSSL's server-name
 * callback, which reaches choose through a heap-allocated function stored in the context. The
 * test's thread changes pairs_ while the server thread reads it, so both take mu_. Certificates
 * are picked per handshake, so a changed binding or a forgotten pair affects the next connection
 * without a restart.
 */
#include "support/iis/model_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace korvane::testing {
namespace {

// Two digits per byte, high half first: 0x3F becomes "3F". The result is the key of pairs_, and
// lookups there are exact, so bound_ has to return the same upper-case form without separators.
std::string upperSha1(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha1(), md, &n);
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// A client that sends no server name is looked up as the empty name. A false answer ends the
// handshake with a fatal alert.
int onServerName(SSL* ssl, int*, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto* choose = static_cast<std::function<bool(SSL*, const std::string&)>*>(arg);
  return (*choose)(ssl, name ? name : "") ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

ModelTlsServer::ModelTlsServer(BoundFn bound) : bound_(std::move(bound)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("SSL_CTX_new");
  ctx_ = ctx;
  auto* chooser = new std::function<bool(SSL*, const std::string&)>(
      [this](SSL* ssl, const std::string& name) { return choose(ssl, name); });
  SSL_CTX_set_tlsext_servername_callback(ctx, onServerName);
  SSL_CTX_set_tlsext_servername_arg(ctx, chooser);
  SSL_CTX_set_ex_data(ctx, 0, chooser);

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  // The bind used port 0, so the kernel chose the port and getsockname had to fetch it.
  port_ = ntohs(a.sin_port);
  // Started last, because serve uses the listening socket and the context at once.
  thread_ = std::thread([this] { serve(); });
}

ModelTlsServer::~ModelTlsServer() {
  // serve sees this after its current poll, at most 50 ms, or after the connection in hand. The
  // join has to come before the socket and context are released, since the thread uses both.
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
  auto* ctx = static_cast<SSL_CTX*>(ctx_);
  delete static_cast<std::function<bool(SSL*, const std::string&)>*>(SSL_CTX_get_ex_data(ctx, 0));
  SSL_CTX_free(ctx);
}

void ModelTlsServer::addKeyPair(const std::string& certPem, const std::string& keyPem) {
  BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) throw std::runtime_error("bad certificate");
  std::lock_guard lock(mu_);
  // The key text is stored unparsed, so a bad key shows up only as a failed handshake in choose.
  // Adding the same certificate again replaces its pair.
  pairs_[upperSha1(cert)] = {certPem, keyPem};
  X509_free(cert);
}

void ModelTlsServer::forget(const std::string& certPem) {
  BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return;
  std::lock_guard lock(mu_);
  pairs_.erase(upperSha1(cert));
  X509_free(cert);
}

std::string ModelTlsServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void ModelTlsServer::serve() {
  // Signals are the test's (a stop signal for the daemon under test, a
  // client that hangs up early), never this thread's.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void ModelTlsServer::handle(int fd) {
  // Connections are served one at a time, so a silent client would block the others and the
  // destructor; each blocking read or write gives up after two seconds.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    // Counts completed handshakes only; one refused by choose is not included.
    ++handshakes_;
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // OpenSSL's error queue belongs to the thread, and leftovers from a failed handshake could
  // confuse the next one.
  ERR_clear_error();
}

bool ModelTlsServer::choose(void* handle, const std::string& serverName) {
  // Called before mu_ is taken, so the callback may itself use addKeyPair or forget.
  const std::string thumb = bound_(serverName);
  Pair pair;
  {
    std::lock_guard lock(mu_);
    auto it = pairs_.find(thumb);
    if (thumb.empty() || it == pairs_.end()) return false;
    pair = it->second;
  }
  SSL* ssl = static_cast<SSL*>(handle);
  BIO* cb = BIO_new_mem_buf(pair.cert.data(), static_cast<int>(pair.cert.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(pair.key.data(), static_cast<int>(pair.key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The certificate goes first: SSL_use_PrivateKey then also fails if the key doesn't belong to
  // it. Both calls take their own references, so the frees below are right on success and failure
  // alike.
  const bool ok = cert && key && SSL_use_certificate(ssl, cert) == 1 && SSL_use_PrivateKey(ssl, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace korvane::testing
