/*
 * Performs one HTTP exchange per call on a fresh libcurl handle. httpRequest checks the URL,
 * method and headers, sets the options, runs the transfer, and then sorts the outcome into a
 * reply, a reply with a read error, or a typed failure. During the transfer the header and body
 * callbacks share a Sink, whose flags decide that sorting. A KeptHttpConnections scope leaves a
 * share object in a thread-local pointer, which later requests on that thread attach to their
 * handles.
 */
#include "util/http_client.h"
#include "util/strings.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/cancel.h"
#include "util/http_connections.h"

namespace korvane::util {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// curl_global_init must run once before other libcurl use, and threads may get here together;
// call_once makes the later ones wait.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string urlPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || !raw) return {};
  // curl_url_get hands over an allocated string, which must go back through curl_free once it is
  // copied.
  std::unique_ptr<char, CurlTextFree> owned(raw);
  return raw;
}

std::unexpected<Error> badRequest(std::string message) {
  return fail(Error::typed(BadHttpRequest{}, std::move(message)));
}

// "GET" -> "Get", as the failures name the call.
std::string callName(const std::string& method) {
  std::string name = lower(method);
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

// State of one transfer, handed to the callbacks as a raw pointer; it lives on httpRequest's
// stack, as do the handle owner and reply it points to.
struct Sink {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  HttpReply* reply = nullptr;
  // Unset until the first body bytes arrive, because the choice between okLimit and errorLimit
  // needs the status.
  std::optional<size_t> limit;
  bool stopped = false;      // we ended the transfer at the limit
  bool headersDone = false;  // a final status and its headers arrived
};

long statusOf(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string infoText(CURL* curl, CURLINFO what) {
  char* text = nullptr;
  // The text belongs to the handle and is copied on return; a missing value gives an empty string.
  if (curl_easy_getinfo(curl, what, &text) != CURLE_OK || !text) return {};
  return text;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * count);
  // A blank line ends each header block, interim ones included. After "100 Continue" the status is
  // below 200 and the flag stays false; the block of the final answer sets it.
  if ((line == "\r\n" || line == "\n") && statusOf(sink->curl) >= 200) sink->headersDone = true;
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (!sink->limit)
    sink->limit = statusOf(sink->curl) == 200 ? sink->request->okLimit : sink->request->errorLimit;
  std::string& body = sink->reply->body;
  // Cannot wrap below zero, since no call appends more than the room left. With limit 10, 8 bytes
  // held and 5 arriving, room is 2: two bytes are kept and the transfer ends. Exactly filling the
  // limit is not an overrun.
  size_t room = *sink->limit - body.size();
  if (n > room) {
    // Returning short makes libcurl abort, so nothing beyond the limit is held.
    body.append(data, room);
    sink->reply->overLimit = true;
    sink->stopped = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* request = static_cast<const HttpRequest*>(user);
  // A nonzero result makes libcurl end with CURLE_ABORTED_BY_CALLBACK, which failureKind reports
  // as Cancelled. applyTransport installs this callback only when cancelled is set, as calling an
  // empty std::function throws.
  return request->cancelled() ? 1 : 0;
}

HttpFailure::Kind failureKind(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::Kind::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return HttpFailure::Kind::TlsVerify;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpFailure::Kind::Cancelled;
    default:
      return HttpFailure::Kind::Other;
  }
}

bool headerSafe(std::string_view header) {
  // The explicit length 3 keeps the NUL in the search set. A line break would let a value start
  // another header, and a NUL would cut it short in c_str().
  return header.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<SlistPtr> headersFor(const HttpRequest& request) {
  SlistPtr list;
  auto append = [&](const std::string& header) {
    list.reset(curl_slist_append(list.release(), header.c_str()));
  };
  for (const auto& h : request.headers) {
    if (!headerSafe(h)) return badRequest("invalid header in the request to \"" + request.url + "\"");
    append(h);
  }
  // No "Expect: 100-continue" round trip before a body.
  append("Expect:");
  return list;
}

std::string firstSet(const char* upper, const char* lowerName) {
  // A variable set to the empty string counts as unset, so the lower-case name is still tried.
  for (const char* name : {upper, lowerName})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}

struct ProxyChoice {
  std::string proxy;    // empty: connect directly
  std::string noProxy;  // hosts that bypass the proxy, as NO_PROXY lists them
};

// libcurl on its own ignores the upper-case HTTP_PROXY, so the agent reads
// the environment itself: upper case first, then lower case.
ProxyChoice proxyFor(const HttpRequest& request, CURLU* url) {
  // "*" makes libcurl bypass a proxy for every host.
  if (request.proxy == HttpProxy::None) return {"", "*"};
  std::string host = urlPart(url, CURLUPART_HOST);
  // The URL API returns an IPv6 host in brackets, which isLoopbackHost does not parse.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (isLoopbackHost(host)) return {};
  ProxyChoice c;
  c.proxy = lower(urlPart(url, CURLUPART_SCHEME)) == "https"
                ? firstSet("HTTPS_PROXY", "https_proxy")
                : firstSet("HTTP_PROXY", "http_proxy");
  c.noProxy = firstSet("NO_PROXY", "no_proxy");
  return c;
}

// A connection kept open between requests must not leak into the programs
// started meanwhile.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* a) {
  // SOCK_CLOEXEC sets the flag in the same call that makes the socket, leaving no gap in which
  // another thread could fork and exec with it open.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

void applyTransport(CURL* c, const HttpRequest& request, const ProxyChoice& proxy) {
  // Keeps libcurl from using signals for timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Bounds the whole exchange, connecting included, so with the defaults its 10 seconds run out
  // before the 30 allowed for connecting.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  // HTTP/2 is offered only over TLS; plain http stays on HTTP/1.1.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, request.verifyTls ? 1L : 0L);
  // The value 2 requires the certificate to match the host name; verifyTls turns the chain check
  // and the name check on or off together.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, request.verifyTls ? 2L : 0L);
  if (!request.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
  // Set even when empty: an explicit value keeps libcurl from reading the
  // environment on its own.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.noProxy.c_str());
  if (request.cancelled) {
    // libcurl does not call the progress function until NOPROGRESS is cleared.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request);
  }
}

void applyMethod(CURL* c, const HttpRequest& request) {
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the bytes, so the request's body must stay
  // unchanged until the transfer ends. The size is given separately, so a body may contain NUL
  // bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  // Replaces only the verb; the exchange is still handled as a POST with a body.
  if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
}

}  // namespace

struct KeptHttpConnections::Shared {
  CURLSH* handle = nullptr;
  // One per kind of shared data: libcurl holds one kind while it takes another.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu;
  // The destructor body runs before the members go, so the mutexes still exist when the cleanup
  // calls the lock callbacks.
  ~Shared() {
    if (handle) curl_share_cleanup(handle);
  }
};

namespace {

// The scope of the calling thread; a request holds it while it runs.
thread_local std::shared_ptr<KeptHttpConnections::Shared> keptConnections;

// libcurl pairs each call with unlockShared for the same kind of data; user is the Shared given as
// CURLSHOPT_USERDATA, which owns the share handle and so outlives its use.
void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<KeptHttpConnections::Shared*>(user)->mu.at(data).lock();
}

void unlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<KeptHttpConnections::Shared*>(user)->mu.at(data).unlock();
}

}  // namespace

KeptHttpConnections::KeptHttpConnections() {
  // An inner scope leaves shared_ null, so its destructor does not end the outer one.
  if (keptConnections) return;
  globalInit();
  CURLSH* sh = curl_share_init();
  if (!sh) return;  // requests then open their own connections
  shared_ = std::make_shared<Shared>();
  // The callbacks and their user pointer are in place before any data is shared.
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, lockShared);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, unlockShared);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  shared_->handle = sh;
  keptConnections = shared_;
}

KeptHttpConnections::~KeptHttpConnections() {
  // Clears the pointer of the calling thread, so a scope must end on the thread that began it. The
  // connections close when the last reference goes, which is shared_ unless a request still holds
  // its own.
  if (shared_) keptConnections.reset();
}

Error httpReplyTooLarge(size_t limit) {
  return Error::typed(HttpReplyTooLarge(limit), fmt::format("reply larger than {} bytes", limit));
}

Result<HttpReply> httpRequest(const HttpRequest& request) {
  globalInit();
  UrlPtr url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
    return badRequest(fmt::format("invalid URL \"{}\"", request.url));
  // The method is sent in the request line, where a space or line break would change what the
  // server reads.
  if (request.method.empty() || !headerSafe(request.method) ||
      request.method.find(' ') != std::string::npos)
    return badRequest(fmt::format("invalid method for \"{}\"", request.url));
  // libcurl refers to the header list and the URL handle without copying them; both are declared
  // before curl and so are destroyed after it.
  auto headers = headersFor(request);
  if (!headers) return fail(std::move(headers.error()));
  // Held before the handle is made, so the handle is cleaned up first.
  std::shared_ptr<KeptHttpConnections::Shared> kept = keptConnections;
  CurlPtr curl(curl_easy_init());
  if (!curl)
    return fail(fmt::format("{} \"{}\": cannot create an HTTP client", callName(request.method),
                            request.url));
  CURL* c = curl.get();

  HttpReply reply;
  Sink sink{c, &request, &reply};
  // Starts empty because libcurl may fail without writing a message; the generic text for the code
  // is used then.
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  applyMethod(c, request);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  applyTransport(c, request, proxyFor(request, url.get()));
  if (kept) curl_easy_setopt(c, CURLOPT_SHARE, kept->handle);

  CURLcode rc = curl_easy_perform(c);
  // Read whatever the result, since a broken exchange may still have a status; it is 0 when no
  // answer came.
  reply.status = statusOf(c);
  reply.contentType = infoText(c, CURLINFO_CONTENT_TYPE);
  reply.redirectUrl = infoText(c, CURLINFO_REDIRECT_URL);
  // A write error counts as an answer only if onBody caused it at the limit; reply.overLimit then
  // tells the caller that the body is cut.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.stopped)) return reply;
  std::string detail = errorText[0] ? errorText : curl_easy_strerror(rc);
  // The server did answer, so the caller gets the status and the part of the body that arrived,
  // with the reason in readError.
  if (sink.headersDone) {
    reply.readError = Error(detail);
    return reply;
  }
  return fail(Error::typed(HttpFailure(failureKind(rc)),
                           fmt::format("{} \"{}\": {}", callName(request.method), request.url, detail)));
}

// Judges the text alone, with no name lookup: other names are not loopback even if they resolve to
// it. An IPv6 address must come without brackets.
bool isLoopbackHost(std::string_view host) {
  std::string h(host);
  if (lower(h) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Takes the request by value because its cancelled callback is replaced; one set by the caller is
// not polled.
Result<HttpReply> httpRequestUntilStop(HttpRequest request, const std::function<Error()>& stopped) {
  const platform::CancelToken stop = platform::threadStop();
  if (stop.cancelled()) return std::unexpected(stopped());
  request.cancelled = [stop] { return stop.cancelled(); };
  auto reply = httpRequest(request);
  // A failure seen once the stop is set is reported as the stop, even if the transfer failed for
  // another reason.
  if (!reply && stop.cancelled()) return std::unexpected(stopped());
  return reply;
}

}  // namespace korvane::util
