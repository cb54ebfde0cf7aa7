/*
 * Opens an SSH connection with libssh and runs commands over it, giving up when the caller's
 * context ends. dialSSH connects the TCP socket itself, wraps it in a Connection and runs the
 * handshake, where the host key check comes before any login. A Watcher thread shuts the socket
 * down once the context ends, which frees a blocked libssh call; orContextError then reports the
 * context's error in place of the resulting socket failure. exec feeds the input, collects output
 * through callbacks and stops at a complete result line.
 */
#include "pfsense/ssh/ssh_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pfsense/errors.h"
#include "pfsense/ssh/remote_protocol.h"
#include "platform/clock.h"

namespace korvane::pfsense {

void SSHKeyDeleter::operator()(ssh_key_struct* k) const { ssh_key_free(k); }

namespace {

using namespace std::chrono_literals;
// Counted anew for each address tried, so a host with three silent addresses can take 45 seconds
// unless the context ends first.
constexpr auto kConnectLimit = 15s;
constexpr long kHandshakeSeconds = 15;
// How long one wait for output lasts before the context is looked at again.
constexpr int kPollMillis = 100;

struct HostPort {
  std::string host, port;
};

// Splits at the last colon, so that IPv6 colons stay in the host: "[::1]:22" gives "::1" and "22".
// The brackets go because the resolver wants the bare address. An empty port is an error.
Result<HostPort> splitAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size())
    return fail("invalid SSH address " + address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return HostPort{host, address.substr(colon + 1)};
}

// The caller's context ends: the ended error wins over whatever failed.
Error orContextError(const Context& ctx, Error e) {
  if (auto c = ctx.err()) return *c;
  return e;
}

// Connects without blocking and waits in steps of 100 ms, so an ended context is noticed quickly.
// The returned descriptor belongs to the caller; on failure it is closed here.
Result<int> connectOnce(const Context& ctx, const addrinfo* ai, std::string_view address) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return failSys(errno, "socket");
  // Callers build the error before this runs, so close cannot overwrite the errno they report.
  auto closeWith = [&](Error e) -> std::unexpected<Error> {
    ::close(fd);
    return fail(std::move(e));
  };
  // A connect that succeeds at once also goes through the loop, where the socket is writable
  // straight away.
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS)
    return closeWith(Error::sys(errno, fmt::format("dial tcp {}", address)));
  auto limit = platform::steadyNow() + kConnectLimit;
  for (;;) {
    if (auto e = ctx.err()) return closeWith(*e);
    if (platform::steadyNow() >= limit)
      return closeWith(Error(fmt::format("dial tcp {}: i/o timeout", address)));
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return closeWith(Error::sys(errno, "poll"));
    // Nothing happened within the step, or a signal interrupted it; context and limit are checked
    // again.
    if (r <= 0) continue;
    // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return closeWith(Error::sys(soErr, fmt::format("dial tcp {}", address)));
    // Non-blocking mode was needed for the connect alone and is taken off before the socket is
    // handed on.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
}

Result<int> connectTCP(const Context& ctx, const std::string& address) {
  auto hp = splitAddress(address);
  if (!hp) return fail(hp.error());
  addrinfo hints{};
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res); rc != 0)
    return fail(fmt::format("dial tcp {}: {}", address, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  std::optional<Error> last;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    auto fd = connectOnce(ctx, ai, address);
    if (fd) return fd;
    // An ended context would fail the remaining addresses too. Other errors lead to the next
    // address, and the last one is reported.
    if (isContextError(fd.error())) return fail(fd.error());
    last = fd.error();
  }
  return fail(last ? *last : Error("dial tcp " + address + ": no address"));
}

// Shuts the socket down when the context ends, so a blocked read or write
// returns; stopping is idempotent.
class Watcher {
 public:
  Watcher(Context ctx, int fd) : ctx_(std::move(ctx)), fd_(fd), thread_([this] { run(); }) {}
  ~Watcher() { stop(); }
  void stop() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    // After the join the thread can no longer touch the descriptor, so the caller may close it.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock l(mu_);
    while (!stopped_) {
      if (ctx_.err()) {
        ::shutdown(fd_, SHUT_RDWR);
        return;
      }
      // The wait releases the mutex, which lets stop() set the flag and wake the thread; otherwise
      // the context is looked at every 50 ms.
      cv_.wait_for(l, 50ms);
    }
  }
  Context ctx_;
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  // Declared last so that the mutex, condition variable and flag exist before the thread starts
  // using them.
  std::thread thread_;
};

Error sshError(ssh_session s, std::string_view what) {
  return Error(fmt::format("ssh: {}: {}", what, ssh_get_error(s)));
}

// Returns the fingerprint and the key type's name. The key is released by its holder, while the
// hash and the fingerprint text are libssh allocations freed by hand once used or copied.
Result<std::pair<std::string, std::string>> serverKey(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return fail(sshError(s, "no host key received"));
  SSHKey hold(key);
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0)
    return fail("ssh: cannot hash the host key");
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (!fp) return fail("ssh: cannot hash the host key");
  std::string fingerprint = fp;
  ssh_string_free_char(fp);
  return std::pair{fingerprint, std::string(ssh_key_type_to_char(ssh_key_type(key)))};
}

// The command's two output streams, each kept up to its cap; whatever comes
// beyond is counted and dropped.
struct OutputSink {
  LimitedBuffer out{kStdoutCap}, err{kStderrCap};
  static int take(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* self) {
    auto* sink = static_cast<OutputSink*>(self);
    std::string_view bytes(static_cast<const char*>(data), len);
    (isStderr ? sink->err : sink->out).write(bytes);
    // Reporting the full length tells libssh the bytes are consumed; with a smaller number it
    // would keep the rest in the channel buffer.
    return static_cast<int>(len);
  }
};

class Connection final : public SSHConnection {
 public:
  Connection(Context ctx, int fd) : ctx_(std::move(ctx)), fd_(fd), watcher_(ctx_, fd) {
    session_ = ssh_new();
  }
  ~Connection() override {
    // The watcher must end before the descriptor is closed: the number could be reused, and a late
    // shutdown would then hit an unrelated socket.
    watcher_.stop();
    if (session_) {
      ssh_disconnect(session_);
      ssh_free(session_);
    }
    // Still owned here when the handshake stopped before giving the socket to libssh, as with a
    // malformed address.
    if (ownsFd_) ::close(fd_);
  }

  Status handshake(const DialOptions& opts, const HostKeyCheck& check) {
    if (!session_) return fail("ssh: out of memory");
    auto hp = splitAddress(opts.address);
    if (!hp) return fail(hp.error());
    int off = 0;
    long timeout = kHandshakeSeconds;
    socket_t fd = fd_;
    // Makes libssh use the socket already connected instead of dialing on its own.
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
    ssh_options_set(session_, SSH_OPTIONS_HOST, hp->host.c_str());
    ssh_options_set(session_, SSH_OPTIONS_USER, opts.user.c_str());
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    // Keeps the SSH configuration files of the local machine from changing these options.
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ownsFd_ = false;  // libssh closes it from here on
    if (ssh_connect(session_) != SSH_OK) return fail(sshError(session_, "handshake failed"));
    auto key = serverKey(session_);
    if (!key) return fail(key.error());
    // Must stay ahead of the login, so that a password is never sent to a host whose key was
    // refused.
    if (auto st = check(key->first, key->second); !st) return st;
    // Without a login this is enough to see the host key, but not to run commands.
    if (!opts.authenticate) return {};
    return authenticate(opts);
  }

  Result<ExecResult> exec(const std::string& command, std::string_view input) override {
    ssh_channel ch = ssh_channel_new(session_);
    if (!ch) return fail(orContextError(ctx_, sshError(session_, "cannot open session")));
    // Both streams are taken as each packet arrives, so nothing piles up in
    // the channel's own buffers whatever the device writes; declared before
    // the channel so they outlive it.
    OutputSink sink;
    ssh_channel_callbacks_struct callbacks{};
    callbacks.userdata = &sink;
    callbacks.channel_data_function = &OutputSink::take;
    // Fills in the structure's size, which libssh checks when the callbacks are registered.
    ssh_callbacks_init(&callbacks);
    auto close = [&callbacks](ssh_channel c) {
      // Taken off first, so that packets handled while closing do not reach the sink.
      ssh_remove_channel_callbacks(c, &callbacks);
      ssh_channel_close(c);
      ssh_channel_free(c);
    };
    std::unique_ptr<ssh_channel_struct, decltype(close)> hold(ch, close);
    if (ssh_set_channel_callbacks(ch, &callbacks) != SSH_OK)
      return fail(sshError(session_, "cannot open session"));
    if (ssh_channel_open_session(ch) != SSH_OK)
      return fail(orContextError(ctx_, sshError(session_, "cannot open session")));
    if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK)
      return fail(orContextError(ctx_, sshError(session_, "cannot start " + command)));
    while (!input.empty()) {
      // The write may take less than offered, so the loop advances by what was accepted. An input
      // of 80000 bytes goes out as 32768, 32768 and 14464 when each write is taken whole.
      int n = ssh_channel_write(ch, input.data(), static_cast<uint32_t>(std::min<size_t>(input.size(), 32768)));
      if (n <= 0) return fail(orContextError(ctx_, sshError(session_, "write")));
      input.remove_prefix(static_cast<size_t>(n));
    }
    // PHP reading its program from standard input starts running it at the end of input; without
    // this both sides would wait.
    ssh_channel_send_eof(ch);
    if (auto st = readUntilDone(ch, sink); !st) return fail(st.error());
    return ExecResult{sink.out.bytes(), sink.err.bytes()};
  }

 private:
  // A password goes before a key when both are set. The null user name makes libssh use the one
  // from the session options.
  Status authenticate(const DialOptions& opts) {
    const char* method = opts.passwordAuth ? "password" : opts.signer ? "publickey" : "none";
    int rc = SSH_AUTH_DENIED;
    if (opts.passwordAuth)
      rc = ssh_userauth_password(session_, nullptr, opts.password.c_str());
    else if (opts.signer)
      rc = ssh_userauth_publickey(session_, nullptr, opts.signer->get());
    else
      rc = ssh_userauth_none(session_, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return {};
    // A broken connection and a refused login are kept apart: the first carries libssh's text or
    // the context's error, the second names the method tried.
    if (rc == SSH_AUTH_ERROR) return fail(orContextError(ctx_, sshError(session_, "handshake failed")));
    return fail(fmt::format(
        "ssh: handshake failed: ssh: unable to authenticate, attempted methods [{}], no "
        "supported methods remain",
        method));
  }

  // Until the output holds a complete result line, the command's output
  // ends, or more output came than is kept (the result is lost then, and
  // the session is closed rather than read on).
  Status readUntilDone(ssh_channel ch, const OutputSink& sink) {
    ResultWatch result;
    for (;;) {
      if (auto e = ctx_.err()) return fail(*e);
      if (sink.out.overflowed() || result.complete(sink.out.bytes())) return {};
      // An end without a result line is no error here; parseRemoteOutput reports the missing
      // result.
      if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) return {};
      // Also drives the session: packets arriving during the wait are handed to OutputSink::take,
      // which is how the sink grows between rounds.
      if (ssh_channel_poll_timeout(ch, kPollMillis, 0) == SSH_ERROR)
        return fail(orContextError(ctx_, sshError(session_, "read")));
    }
  }

  Context ctx_;
  int fd_;
  bool ownsFd_ = true;
  Watcher watcher_;
  ssh_session session_ = nullptr;
};

}  // namespace

HostKeyCheck pinnedHostKey(std::string pin) {
  // Compares the whole fingerprint text exactly and ignores the key type.
  return [pin = std::move(pin)](const std::string& fingerprint, const std::string&) -> Status {
    if (fingerprint != pin) return fail(hostKeyMismatchError());
    return {};
  };
}

Result<std::unique_ptr<SSHConnection>> dialSSH(const Context& ctx, const DialOptions& opts,
                                               HostKeyCheck check) {
  auto fd = connectTCP(ctx, opts.address);
  if (!fd) return fail(fd.error());
  // From here the Connection answers for the descriptor, so a failed handshake below needs no
  // cleanup of its own.
  auto conn = std::make_unique<Connection>(ctx, *fd);
  if (auto st = conn->handshake(opts, check); !st) return fail(orContextError(ctx, st.error()));
  return std::unique_ptr<SSHConnection>(std::move(conn));
}

}  // namespace korvane::pfsense
