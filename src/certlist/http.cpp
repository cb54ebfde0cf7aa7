/*
 * Sends requests through the shared HTTP client and follows redirects by hand, so that the token
 * stays with the origin first addressed. httpSend loops over the httpExchange hook, whose default
 * builds a fresh client request for each hop, and compares origins before going on. Transport
 * failures come back as errors, while a broken or oversized body comes back as a reply with
 * readError set.
 */
#include "certlist/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "activation/transport.h"
#include "platform/cancel.h"
#include "util/http_client.h"

namespace korvane::certlist {
namespace {

constexpr int kMaxRedirects = 10;

Result<HttpReply> exchangeOverLibcurl(const HttpRequest& r) {
  util::HttpRequest http;
  http.method = r.method;
  http.url = r.url;
  if (!r.contentType.empty()) http.headers.push_back("Content-Type: " + r.contentType);
  if (!r.token.empty()) http.headers.push_back("X-Mirvo-Token: " + r.token);
  http.body = r.body;
  http.timeout = r.timeout;
  http.okLimit = r.limit;
  http.errorLimit = r.limit;
  http.caFile = activation::trustedRootsFile();
  // After the thread's stop no request starts, and one under way ends.
  auto reply = util::httpRequestUntilStop(
      std::move(http), [] { return Error::typed(platform::Stopped{}, "请求已随停止信号中止"); });
  if (!reply) return fail(std::move(reply.error()));
  HttpReply out{reply->status, std::move(reply->contentType), std::move(reply->body),
                std::move(reply->readError), std::move(reply->redirectUrl)};
  // An earlier read error is kept, since it tells more than the limit message.
  if (reply->overLimit && !out.readError)
    out.readError = Error(fmt::format("reply body exceeds {} bytes", r.limit));
  return out;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  // curl_url_get allocates the text, so it is copied and then released with curl_free. A part that
  // is absent reads as empty.
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

platform::Hook<Result<HttpReply>(const HttpRequest&)> httpExchange(exchangeOverLibcurl);

std::string originOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string scheme = part(u.get(), CURLUPART_SCHEME);
  std::string host = part(u.get(), CURLUPART_HOST);
  // The default port is filled in so that an https address without a port and one ending in :443
  // compare equal.
  std::string port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return {};
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme + "://" + host + ":" + port;
}

Result<HttpReply> httpSend(HttpRequest request) {
  const std::string origin = originOf(request.url);
  // hop counts the redirects already followed: at hop 10 the eleventh reply is returned even if it
  // redirects again.
  for (int hop = 0;; ++hop) {
    auto reply = httpExchange(request);
    if (!reply || !isRedirect(reply->status) || reply->redirectUrl.empty()) return reply;
    // The request token and the key that comes back must not leave the
    // server the operator configured.
    if (origin.empty() || originOf(reply->redirectUrl) != origin || hop == kMaxRedirects)
      return reply;
    request.url = reply->redirectUrl;
    // 307 and 308 repeat the request unchanged; after 301, 302 or 303 it goes on as a GET without
    // a body.
    if (reply->status != 307 && reply->status != 308) {
      request.method = "GET";
      request.body.clear();
    }
  }
}

}  // namespace korvane::certlist
