#include "activation/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "activation/proxy.h"
#include "activation/server_address.h"

namespace korvane::activation {

platform::Hook<std::string()> trustedRootsFile([] { return std::string(); });

namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  CURL* curl = nullptr;
  const PostRequest* request = nullptr;
  PostReply* reply = nullptr;
  std::optional<size_t> limit;
  bool stopped = false;      // we ended the transfer at the limit
  bool headersDone = false;  // a final status and its headers arrived
};

long statusOf(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * count);
  if ((line == "\r\n" || line == "\n") && statusOf(sink->curl) >= 200) sink->headersDone = true;
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (!sink->limit)
    sink->limit = statusOf(sink->curl) == 200 ? sink->request->okLimit : sink->request->errorLimit;
  std::string& body = sink->reply->body;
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

SlistPtr headersFor(const PostRequest& request) {
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!request.token.empty())
    list = curl_slist_append(list, ("X-Mirvo-Token: " + request.token).c_str());
  // No "Expect: 100-continue" round trip before the body.
  list = curl_slist_append(list, "Expect:");
  return SlistPtr(list);
}

void applyTransport(CURL* c, const ServerAddress& target, const PostRequest& request) {
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (std::string roots = trustedRootsFile(); !roots.empty())
    curl_easy_setopt(c, CURLOPT_CAINFO, roots.c_str());
  // Set even when empty: an explicit value keeps libcurl from reading the
  // environment on its own.
  ProxySettings proxy = proxyFromEnvironment(target);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.noProxy.c_str());
}

}  // namespace

Result<PostReply> postJson(const PostRequest& request) {
  auto target = parseServerAddress(request.url);
  if (!target) return fail(std::move(target.error()));
  globalInit();
  CurlPtr curl(curl_easy_init());
  if (!curl) return fail(fmt::format("Post \"{}\": cannot create an HTTP client", request.url));
  CURL* c = curl.get();

  PostReply reply;
  Sink sink{c, &request, &reply};
  char errorText[CURL_ERROR_SIZE] = {};
  SlistPtr headers = headersFor(request);

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  applyTransport(c, *target, request);

  CURLcode rc = curl_easy_perform(c);
  reply.status = statusOf(c);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.stopped)) return reply;
  std::string detail = errorText[0] ? errorText : curl_easy_strerror(rc);
  if (sink.headersDone) {
    reply.readError = Error(detail);
    return reply;
  }
  return fail(fmt::format("Post \"{}\": {}", request.url, detail));
}

}  // namespace korvane::activation
