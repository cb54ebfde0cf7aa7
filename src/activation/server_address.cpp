/*
 * Splits server addresses with libcurl's URL parser and decides which of them may be used.
 * parseServerAddress reduces an address to a lower-case scheme and a bare host and reports its
 * failures through badAddress; checkServerAddress builds on it and adds the rule that plain http
 * is accepted only for a loopback host.
 */
#include "activation/server_address.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "activation/client.h"
#include "util/http_client.h"
#include "util/strings.h"

namespace korvane::activation {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextFree {
  void operator()(char* p) const { curl_free(p); }
};

std::string urlPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || !raw) return {};
  std::unique_ptr<char, CurlTextFree> owned(raw);
  // The returned string is built before owned releases curl's buffer, so the copy is complete by
  // then.
  return raw;
}

std::unexpected<Error> badAddress(std::string message) {
  return fail(Error::typed(BadAddress{}, std::move(message)));
}

}  // namespace

std::string callAddress(std::string_view apiURL, std::string_view path) {
  while (apiURL.ends_with('/')) apiURL.remove_suffix(1);
  // path has to bring its own leading slash: "base//" and "/v1" give "base/v1".
  return std::string(apiURL) + std::string(path);
}

Result<ServerAddress> parseServerAddress(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return badAddress("parse \"" + url + "\": out of memory");
  // The flag lets curl accept schemes it does not support, so they reach the scheme check below
  // and get its message.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return badAddress(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  ServerAddress addr{url, util::lower(urlPart(u.get(), CURLUPART_SCHEME)),
                     urlPart(u.get(), CURLUPART_HOST)};
  if (addr.scheme != "http" && addr.scheme != "https")
    return badAddress(fmt::format("unsupported protocol scheme \"{}\" in \"{}\"", addr.scheme, url));
  // curl gives an IPv6 host in brackets: "[::1]" has 5 characters, and the 3 from index 1 are
  // "::1".
  if (addr.host.size() >= 2 && addr.host.front() == '[' && addr.host.back() == ']')
    addr.host = addr.host.substr(1, addr.host.size() - 2);
  if (addr.host.empty()) return badAddress(fmt::format("parse \"{}\": no host", url));
  return addr;
}

Status checkServerAddress(const std::string& apiURL) {
  auto addr = parseServerAddress(apiURL);
  if (!addr)
    return failWrap(fmt::format("invalid server address \"{}\"", apiURL), std::move(addr.error()));
  if (addr->scheme == "https" || util::isLoopbackHost(addr->host)) return {};
  return fail(fmt::format(
      "refusing server address \"{}\": plain http would send the key secret and private keys "
      "unencrypted; use https (plain http is accepted only for localhost, 127.0.0.0/8 and ::1)",
      apiURL));
}

}  // namespace korvane::activation
