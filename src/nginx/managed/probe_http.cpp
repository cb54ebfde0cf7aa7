/*
 * Performs the single HTTP GET behind the challenge probe, with libcurl. The URL and host are
 * checked before a transfer is set up; the reply body is then collected in a capped sink, and the
 * result is either status and body or a failure. The failure's flag tells a request that could not
 * be set up from one that failed in transfer. Handles are owned by smart pointers, so each early
 * return releases them.
 */
#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "nginx/managed/probe.h"

namespace korvane::nginx {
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

// The full flag is what lets probeGet tell its own stop at the cap from a real write error, as
// libcurl reports both with the same code.
struct BodySink {
  std::string body;
  bool full = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // The body never grows past the cap, so this cannot wrap. A body of exactly the cap's size fits
  // and does not set full.
  const size_t room = kProbeBodyCap - sink->body.size();
  if (n > room) {
    // Returning short ends the transfer: nothing past the cap is read.
    sink->body.append(data, room);
    sink->full = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

probeFailure badRequest(std::string text) { return {Error(std::move(text)), true}; }

// A CR or LF would let the host add header lines of its own, and a NUL would cut the value short
// at c_str(). The explicit length 3 is needed because a plain literal would end at the NUL.
bool headerSafe(const std::string& value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

std::expected<probeReply, probeFailure> probeGet(const std::string& url, const std::string& host) {
  static std::once_flag once;
  // libcurl's global setup should run once before any handle is used; call_once holds back other
  // threads until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::unexpected(badRequest(fmt::format("invalid probe URL \"{}\"", url)));
  if (!headerSafe(host))
    return std::unexpected(badRequest("invalid Host header"));
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::unexpected(badRequest("cannot create an HTTP client"));
  CURL* c = curl.get();

  // libcurl does not copy the list, so it must stay alive until the transfer ends. The same goes
  // for the parsed URL handle.
  std::unique_ptr<curl_slist, SlistFree> headers(
      curl_slist_append(nullptr, ("Host: " + host).c_str()));
  BodySink sink;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for timeouts, which would affect the whole process when
  // several threads are running.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // A redirect is returned as it is, with its 3xx status, so the caller judges what the probed
  // server itself answered.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(kProbeRequestLimit.count()));
  // The probe talks to this host only: no proxy, whatever the environment says.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(c);
  // Stopping at the cap counts as a reply: the status and the first bytes of the body are already
  // there.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.full)) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return probeReply{status, std::move(sink.body)};
  }
  // libcurl may leave the buffer empty on failure, in which case the general text for the code is
  // used.
  const std::string detail = errorText[0] ? errorText : curl_easy_strerror(rc);
  return std::unexpected(probeFailure{Error(fmt::format("Get \"{}\": {}", url, detail)), false});
}

}  // namespace korvane::nginx
