// The paired server's certificate API: cert/get and cert/list.
#include <fmt/format.h>

#include <functional>

#include "activation/json_fields.h"
#include "certlist/http.h"
#include "certlist/reply_json.h"
#include "certlist/sources.h"
#include "config/store.h"
#include "util/token.h"
#include "util/trim.h"

namespace korvane::certlist {
namespace {

using activation::Json;
namespace fields = activation::fields;

// The limits are 1 MiB for one certificate and 16 MiB for the listing. A longer reply fails the
// call through readError.
constexpr size_t kGetLimit = 1 << 20;
constexpr size_t kListLimit = 16 << 20;

// The reply's "code", "message" and "data" after the checks every call makes.
struct Envelope {
  int64_t code = 0;
  std::string message;
  Json data;
};

Result<std::string> readSetting(const char* key) {
  auto v = config::GetThirdConfig("mirvo", key);
  if (!v) return fail(Error::wrap(fmt::format("获取{}配置失败", key), v.error()));
  return v;
}

Result<Envelope> decodeEnvelope(const Json& j) {
  if (auto s = fields::expectObject(j, "reply"); !s) return fail(s.error());
  Envelope env;
  if (auto s = fields::all({fields::read(j, "code", env.code), fields::read(j, "message", env.message)});
      !s)
    return fail(s.error());
  // Without a "data" member env.data keeps its default value, and the decoder given to call
  // decides whether that is acceptable.
  if (j.is_object())
    if (auto it = j.find("data"); it != j.end()) env.data = *it;
  return env;
}

// The data member is decoded with the rest of the reply, as one record.
Status call(const char* path, std::string body, size_t limit,
            const std::function<Status(const Json& data)>& decodeData) {
  // All three settings are read before anything is sent, so a failed read costs no request and its
  // error names the key.
  auto apiURL = readSetting("api_url");
  if (!apiURL) return fail(std::move(apiURL.error()));
  auto keyId = readSetting("key_id");
  if (!keyId) return fail(std::move(keyId.error()));
  auto keySecret = readSetting("key_secret");
  if (!keySecret) return fail(std::move(keySecret.error()));

  // path begins with a slash, so trailing ones are cut here: a base ending in "//" and
  // "/api/v1/cert/get" join with a single slash.
  std::string base = util::trimSpace(*apiURL);
  while (base.ends_with('/')) base.pop_back();
  std::string url = base + path;
  HttpRequest request{.method = "POST",
                      .url = url,
                      .contentType = "application/json; charset=UTF-8",
                      .token = util::GetEncodeToken(*keyId, *keySecret),
                      .body = std::move(body),
                      .limit = limit};
  // url stays outside the moved request for the error texts below. After a redirect they still
  // name the address first called.
  auto reply = httpSend(std::move(request));
  if (!reply) return fail(Error::wrap("发送请求失败", reply.error()));
  // Checked before the status, so a cut-off body is never parsed, and an error status with a
  // broken body is reported as a read failure.
  if (reply->readError) return fail(Error::wrap("读取响应失败", *reply->readError));
  // Anything but 200 fails, including other 2xx codes and a redirect that httpSend did not follow.
  if (reply->status != 200)
    return fail(fmt::format("API请求失败: status={}, url={}, body={}", reply->status, url,
                            bodySummary(reply->body)));
  // Parsing, envelope checks and data decoding share one lambda so that a failure in any of them
  // gets the same wrapper with the address and body summary.
  auto decoded = [&]() -> Result<Envelope> {
    auto j = parseReply(reply->body);
    if (!j) return fail(std::move(j.error()));
    auto env = decodeEnvelope(*j);
    if (!env) return env;
    // This runs before the code is looked at, so a refusal whose data does not decode is reported
    // as a parse failure, not with the server's message.
    if (auto st = decodeData(env->data); !st) return fail(Error::wrap("\"data\"", st.error()));
    return env;
  }();
  if (!decoded)
    return fail(Error::wrapIn(
        fmt::format("API响应解析失败: url={}, body={}, err=", url, bodySummary(reply->body)),
        decoded.error()));
  // HTTP 200 can still carry a refusal. If its message is blank after trimming, the body summary
  // stands in, so the error is not left without a reason.
  if (decoded->code != 0) {
    std::string message = util::trimSpace(decoded->message);
    if (message.empty()) message = bodySummary(reply->body);
    return fail(fmt::format("API返回错误: {}, url={}", message, url));
  }
  return {};
}

}  // namespace

Result<CertTexts> GetMirvoCertificate(const std::string& domain) {
  CertTexts out;
  // The decoder fills out by reference, which is sound because call runs it before returning. On
  // failure the partly filled record is dropped.
  auto s = call("/api/v1/cert/get", Json{{"domains", domain}}.dump(), kGetLimit,
                [&](const Json& data) -> Status {
                  if (auto st = fields::expectObject(data, "data"); !st) return st;
                  // One discarded string takes the members not needed here; their read results
                  // still go through fields::all with the others.
                  std::string ignored;
                  return fields::all(
                      {fields::read(data, "crt", out.cert), fields::read(data, "ic", out.chain),
                       fields::read(data, "key", out.key), fields::read(data, "oc", ignored),
                       fields::read(data, "pfx", ignored), fields::read(data, "der", ignored),
                       fields::read(data, "jks", ignored), fields::read(data, "one", ignored)});
                });
  if (!s) return fail(std::move(s.error()));
  return out;
}

Result<std::vector<agent::CertSummary>> ListMirvoCertificates() {
  std::vector<agent::CertSummary> out;
  auto s = call("/api/v1/cert/list", "{}", kListLimit, [&](const Json& data) -> Status {
    // readList looks a list up by member name, so the bare value is wrapped again: [a, b] becomes
    // {"data": [a, b]}.
    Json holder{{"data", data}};
    return fields::readList(holder, "data", out, [](const Json& item) -> Result<agent::CertSummary> {
      if (auto st = fields::expectObject(item, "certificate"); !st) return fail(st.error());
      agent::CertSummary c;
      if (auto st = fields::all({fields::read(item, "id", c.Id),
                                 fields::read(item, "domains", c.Domains),
                                 fields::read(item, "expiresTime", c.ExpiresTime)});
          !st)
        return fail(st.error());
      return c;
    });
  });
  if (!s) return fail(std::move(s.error()));
  return out;
}

}  // namespace korvane::certlist
