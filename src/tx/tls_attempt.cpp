// One TLS connection attempt of the live check, over OpenSSL on a
// non-blocking socket so connecting and handshaking share one time limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/fd.h"
#include "platform/sigpipe.h"
#include "tx/tls_check.h"
#include "util/files.h"
#include "util/host_port.h"
#include "util/x509.h"

namespace korvane::tx {
namespace {

using Clock = std::chrono::steady_clock;

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct AddrInfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// Carries the wanted fingerprint into checkLeaf and its verdict back to handshake. The SSL_CTX
// keeps a plain pointer to it, so it must outlive the handshake.
struct LeafCheck {
  std::string expected;
  bool mismatch = false;
};

// Replaces chain verification: only the first certificate the peer sends
// counts, by its fingerprint.
int checkLeaf(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<LeafCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf && util::certificateFingerprint(leaf) == check->expected) return 1;
  // A missing leaf counts as a mismatch too. Returning 0 makes OpenSSL abort the handshake, and
  // the flag tells handshake why.
  check->mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Whole milliseconds, rounded down: 0.9 ms left gives 0, which waitReady takes as the deadline. It
// is never negative, since poll would wait without limit on that.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd is ready for events; false at the deadline.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = remainingMs(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    // An error or hang-up on the socket also counts as ready; the caller's next call on it finds
    // out which.
    if (n > 0) return true;
    if (n == 0) return false;
    // After a signal the loop works out the remaining time again, so interruptions cannot stretch
    // the limit.
    if (errno != EINTR) return false;
  }
}

Result<std::unique_ptr<addrinfo, AddrInfoFree>> resolve(const std::string& address) {
  auto parts = util::splitHostPort(address);
  if (!parts) return fail("address " + address + ": not host:port");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric host and port only: a name lookup would block outside the deadline.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &found);
  if (rc != 0) return fail("dial tcp " + address + ": " + ::gai_strerror(rc));
  return std::unique_ptr<addrinfo, AddrInfoFree>(found);
}

// On success the caller owns the open descriptor; on failure it is closed here.
Result<int> connectWithin(const addrinfo& ai, const std::string& address,
                          Clock::time_point deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return failSys(errno, "dial tcp " + address + ": socket");
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  int err = errno;
  if (err == EINPROGRESS) {
    if (!waitReady(fd, POLLOUT, deadline)) {
      err = ETIMEDOUT;
    } else {
      // Writable only means the connect has ended. SO_ERROR tells how: 0 for connected, or a code
      // such as ECONNREFUSED, which replaces EINPROGRESS in err.
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  if (err == 0) return fd;
  ::close(fd);
  return failSys(err, "dial tcp " + address + ": connect");
}

bool isIPLiteral(const std::string& name) {
  // The IPv6 buffer is large enough for either family; only the return codes matter.
  in6_addr buf{};
  return ::inet_pton(AF_INET, name.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), &buf) == 1;
}

Status handshake(SSL* ssl, int fd, const LeafCheck& check, Clock::time_point deadline) {
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
    // could be taken for a failure of this one.
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) return {};
    int err = SSL_get_error(ssl, rc);
    // Asked before the error is sorted, so a wrong certificate gets its own message instead of a
    // general handshake failure.
    if (check.mismatch) return fail(kWrongCertificate);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      // With errno 0 there is no system error to report, and the message below is used.
      if (err == SSL_ERROR_SYSCALL && errno != 0) return failSys(errno, "tls handshake");
      return fail("tls handshake: " + util::sslError("connection closed"));
    }
    if (!waitReady(fd, events, deadline)) return fail("tls handshake: i/o timeout");
  }
}

Result<std::unique_ptr<SSL_CTX, SslCtxFree>> clientContext(LeafCheck& check) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
    return fail("tls: " + util::sslError("cannot set up a client"));
  // Without SSL_VERIFY_PEER a client would carry on with the handshake even after checkLeaf
  // returns 0.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // This takes the place of OpenSSL's whole chain check, so no trust store has to be loaded and a
  // self-signed certificate can pass.
  SSL_CTX_set_cert_verify_callback(ctx.get(), checkLeaf, &check);
  return ctx;
}

}  // namespace

Status tlsAttempt(const std::string& address, const std::string& serverName,
                  const std::string& expectedFingerprint, std::chrono::milliseconds limit) {
  // Set once, before connecting: if the connect takes 300 ms of a 1000 ms limit, the handshake has
  // 700 ms left.
  const auto deadline = Clock::now() + limit;
  auto ai = resolve(address);
  if (!ai) return fail(ai.error());
  auto fd = connectWithin(**ai, address, deadline);
  if (!fd) return fail(fd.error());
  // Declared before the SSL object, so that is freed first, while the descriptor is still open;
  // SSL_set_fd does not make it the owner.
  platform::Fd sock(*fd);

  LeafCheck check{expectedFingerprint};
  auto ctx = clientContext(check);
  if (!ctx) return fail(ctx.error());
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx->get()));
  if (!ssl || SSL_set_fd(ssl.get(), sock.get()) != 1)
    return fail("tls: " + util::sslError("cannot set up a connection"));
  // SNI carries host names only.
  if (!serverName.empty() && !isIPLiteral(serverName))
    SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());

  // OpenSSL writes to the socket without suppressing SIGPIPE, whose default action would end the
  // process when the peer has already closed.
  platform::SigpipeGuard noSigpipe;
  return handshake(ssl.get(), sock.get(), check, deadline);
}

}  // namespace korvane::tx
