// The libcurl side of the REST client's exchange. Kept to what the REST API
// needs, so it can move onto the project's shared client in one step.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "pfsense/http.h"

namespace korvane::pfsense {
namespace {

// Lets unique_ptr release the handle on every return path of send.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the curl callbacks share with send through their user pointer. It borrows the context and
// the request, so both must outlive curl_easy_perform.
struct Transfer {
  const Context* ctx;
  const HttpRequest* request;
  std::string body;
  bool overLimit = false;
};

// Gathers the body piece by piece. Returning fewer bytes than were offered makes curl abort, and
// overLimit tells send why. With maxBody 100 and 90 bytes held, a piece of 10 fits and a piece of
// 11 is refused whole.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > t->request->maxBody) {
    t->overLimit = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// A non-zero return makes curl abort the transfer; this is how a cancellation reaches a request
// already under way.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->err() ? 1 : 0;
}

bool tlsVerifyCode(CURLcode rc) {
  return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
         rc == CURLE_SSL_ISSUER_ERROR;
}

// Gives the smaller of the request's limit and the time left, and reports through deadlineFirst
// which one it was; a tie counts as the deadline. A timeout of 15000 ms with 4000 ms left gives
// 4000 and true.
long limitMillis(const Context& ctx, const HttpRequest& request, bool& deadlineFirst) {
  auto limit = request.timeout;
  deadlineFirst = false;
  if (auto& d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *d - Context::Clock::now());
    if (left <= limit) {
      deadlineFirst = true;
      // curl takes a timeout of 0 as no limit at all, so a spent deadline becomes 1 ms.
      limit = std::max(left, std::chrono::milliseconds(1));
    }
  }
  return static_cast<long>(limit.count());
}

Result<HttpReply> send(const Context& ctx, const HttpRequest& request) {
  static std::once_flag once;
  // Global setup must come before the first handle, and call_once keeps concurrent first requests
  // from running it twice.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (auto e = ctx.err()) return fail(*e);
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("cannot create an HTTP client");
  CURL* c = curl.get();
  Transfer t{&ctx, &request, {}};
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers)
    list = curl_slist_append(list, (name + ": " + value).c_str());
  // A header name without a value removes the header curl would add itself, so a larger body is
  // sent without waiting for a 100 Continue.
  list = curl_slist_append(list, "Expect:");
  // curl keeps only the pointer to this list, so it has to live until the transfer is done.
  std::unique_ptr<curl_slist, SlistFree> headers(list);
  char errorText[CURL_ERROR_SIZE] = {};
  bool deadlineFirst = false;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "GET") curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  if (request.hasBody) {
    // The body is not copied either; its size is set explicitly, so a zero byte inside does not
    // end it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // curl calls the progress function only when this is 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as the reply itself, so the request's headers are not sent on to another
  // address.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limitMillis(ctx, request, deadlineFirst));
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // The asterisk matches every host, so a proxy named in the environment is not used.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, request.verifyTLS ? 1L : 0L);
  // 2 requires the certificate to match the host name, which is a separate check from the chain of
  // trust above.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, request.verifyTLS ? 2L : 0L);
  if (!request.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str());

  CURLcode rc = curl_easy_perform(c);
  // CURLE_OK means that the exchange completed, whatever the HTTP status; the caller has to look
  // at reply.status.
  if (rc == CURLE_OK) {
    HttpReply reply;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(t.body);
    return reply;
  }
  const std::string what = request.method + " \"" + request.url + "\": ";
  // Comes before the tests of rc because an ended context also shows up as an aborted transfer.
  // The cut drops the ": " at the end of what.
  if (auto e = ctx.err()) return fail(Error::wrap(what.substr(0, what.size() - 2), *e));
  if (rc == CURLE_OPERATION_TIMEDOUT && deadlineFirst)
    return fail(Error::wrap(what.substr(0, what.size() - 2), deadlineError()));
  if (t.overLimit) return fail(what + "reply larger than " + std::to_string(request.maxBody) + " bytes");
  // curl may leave the buffer empty, and then its general text for the code is used.
  std::string detail = errorText[0] ? errorText : curl_easy_strerror(rc);
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return fail(Error::typed(RequestTimeout{}, what + detail + " (request time limit exceeded)"));
  // Describe looks for this "tls:" in the text.
  if (tlsVerifyCode(rc)) return fail(Error::typed(TlsVerifyError{}, what + "tls: " + detail));
  return fail(what + detail);
}

}  // namespace

platform::Hook<Result<HttpReply>(const Context&, const HttpRequest&)> httpSendFunc{send};

}  // namespace korvane::pfsense
