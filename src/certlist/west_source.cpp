// The West SSL API: a signed GET that answers with a ZIP archive of the
// certificate, its chain and its key, or with a JSON error.
#include <openssl/rand.h>

#include <cstring>

#include <fmt/format.h>

#include "activation/json_fields.h"
#include "activation/client.h"
#include "certlist/http.h"
#include "certlist/reply_json.h"
#include "certlist/sources.h"
#include "certlist/zip_extract.h"
#include "config/store.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "util/console.h"
#include "util/output.h"
#include "util/token.h"
#include "util/trim.h"

namespace korvane::certlist {
namespace {

using activation::Json;
namespace fields = activation::fields;

// 16 << 20 is 16777216 bytes. The same limit caps the HTTP reply and the read of the saved file,
// so the two must change together or a downloaded archive could be refused on the way back.
constexpr size_t kArchiveLimit = 16 << 20;
constexpr const char* kArchiveDir = "cert";

struct WestError {
  int64_t code = 0;
  std::string msg;
};

// Serves both error branches of GetWestCert. A body that is no JSON object with readable fields
// fails here, which the callers report apart from an error the API itself states.
Result<WestError> decodeWestError(std::string_view body) {
  auto j = parseReply(body);
  if (!j) return fail(std::move(j.error()));
  if (auto s = fields::expectObject(*j, "reply"); !s) return fail(s.error());
  WestError e;
  if (auto s = fields::all({fields::read(*j, "code", e.code), fields::read(*j, "msg", e.msg)}); !s)
    return fail(s.error());
  return e;
}

// The domain becomes part of a file name under kArchiveDir, so separators, a colon and ".." are
// refused: "../x" would lead out of that directory. A wildcard such as "*.example.com" passes.
Status checkArchiveName(const std::string& domain) {
  if (domain.empty() || domain.find_first_of("/\\:") != std::string::npos ||
      domain.find("..") != std::string::npos)
    return fail(fmt::format("域名 {} 不能用作文件名", domain));
  return {};
}

// Eight random bytes printed as a decimal number of at most 20 digits. Without random bytes there
// is no fallback to a guessable name; the download fails instead.
Result<std::string> randomSuffix() {
  uint64_t n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1)
    return fail("secure random source unavailable");
  return std::to_string(n);
}

// Saves the archive (it holds the private key: private, under a name of its
// own), reads it back and removes it on every path.
Result<CertTexts> saveAndExtract(const std::string& domain, const std::string& body) {
  util::ExistDir(kArchiveDir);
  if (auto s = checkArchiveName(domain); !s) return fail(std::move(s.error()));
  auto suffix = randomSuffix();
  if (!suffix) return fail(Error::wrapIn("创建文件失败: ", suffix.error(), "\n"));
  const std::string path = platform::joinPath(kArchiveDir, domain + "." + *suffix + ".zip");
  // Exclusive creation fails if the name already exists, so no other file is overwritten, and mode
  // 0600 keeps the key from other users from the first byte on.
  auto file = platform::env().createExclusive(path, 0600);
  if (!file) return fail(Error::wrapIn("创建文件失败: ", file.error(), "\n"));
  // Declared only after the creation succeeded, so a file this call did not create is never
  // removed.
  struct Remove {
    std::string path;
    ~Remove() { (void)platform::env().removeFile(path); }
  } remove{path};
  // The close runs even when the append failed, and both results are checked afterwards: a write
  // error may only show up at the close.
  Status saved = (*file)->append(body);
  Status closed = (*file)->close();
  if (!saved) return fail(Error::wrapIn("保存文件失败: ", saved.error(), "\n"));
  if (!closed) return fail(Error::wrapIn("保存文件失败: ", closed.error(), "\n"));
  util::printOut("ZIP文件下载成功\n");

  auto archive = platform::env().readFile(path, kArchiveLimit);
  if (!archive)
    return fail(Error::wrapIn("证书信息读取失败: 打开ZIP文件失败: ", archive.error(), "\n"));
  // Only the exact value "1" turns the debug output on; a setting that can't be read counts as
  // off.
  auto debug = config::GetConfig("", "debug");
  auto texts = extractCertFiles(*archive, debug && *debug == "1");
  if (!texts) return fail(Error::wrapIn("证书信息读取失败: ", texts.error(), "\n"));
  util::printOut("证书信息读取成功\n");
  return texts;
}

std::string westToken(const std::string& username, const std::string& apiKey, int64_t unixTime) {
  return util::MD5(username + apiKey + std::to_string(unixTime));
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// A failed exchange names the request's address, with the signature and the
// account in its query; the text goes to the console and the world-readable
// job log. The name is hidden only as the query's value: a short name would
// match elsewhere in the address.
Error withoutCredentials(const Error& e, const std::string& token, const std::string& username) {
  std::string text = e.text();
  replaceAll(text, token, "***");
  replaceAll(text, "username=" + queryEscape(username), "username=***");
  return Error(std::move(text));
}

std::string westBase() {
  auto base = config::GetThirdConfig("west", "base_url");
  std::string text = base ? util::trimSpace(*base) : std::string();
  if (text.empty()) text = kDefaultWestBase;
  while (text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. The unsigned type
// matters: a negative char would be invalid for isalnum and would index outside kHex. Example: "a
// b&c" gives "a+b%26c", as '&' is 0x26, with high half 2 and low half 6.
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string westQuery(const std::string& username, const std::string& apiKey, int64_t unixTime) {
  return "time=" + std::to_string(unixTime) + "&token=" + westToken(username, apiKey, unixTime) +
         "&username=" + queryEscape(username);
}

// Checks settings and address before anything is sent, then sorts the reply by status first and
// content type second. Only a 200 reply with a ZIP type reaches saveAndExtract.
Result<CertTexts> GetWestCert(const std::string& domain) {
  auto username = config::GetThirdConfig("west", "username");
  if (!username) return fail(Error::wrap("获取username配置失败", username.error()));
  auto apiKey = config::GetThirdConfig("west", "api_key");
  if (!apiKey) return fail(Error::wrap("获取api_key配置失败", apiKey.error()));
  if (username->empty() || apiKey->empty()) return fail("username或api_key为空，请先配置");

  const std::string base = westBase();
  // The reply carries a private key: only over TLS, or to this machine.
  if (auto s = activation::checkServerAddress(base); !s)
    return fail(Error::wrapIn("请求失败: ", s.error(), "\n"));
  // Read once and used for both the query and the token below; a second reading could differ, and
  // the masking would then miss the token that was really sent.
  const int64_t now = platform::unixNow();
  std::string url = fmt::format("{}/info/get-cert?type=PEM_Nginx&domain={}&{}", base,
                                queryEscape(domain), westQuery(*username, *apiKey, now));
  auto reply = httpSend({.method = "GET",
                         .url = url,
                         .contentType = "application/x-www-form-urlencoded;charset=utf-8",
                         .limit = kArchiveLimit});
  const std::string token = westToken(*username, *apiKey, now);
  if (!reply)
    return fail(Error::wrapIn("请求失败: ", withoutCredentials(reply.error(), token, *username), "\n"));
  // The reply began but its body could not be read to the end. This error gets the same masking as
  // a failed request.
  if (reply->readError)
    return fail(
        Error::wrapIn("请求失败: ", withoutCredentials(*reply->readError, token, *username), "\n"));

  if (reply->status != 200) {
    auto e = decodeWestError(reply->body);
    if (!e) return fail(Error::wrapIn("解析错误响应失败: ", e.error(), "\n"));
    return fail(fmt::format("接口错误: {} - {}\n", e->code, e->msg));
  }
  // Even with status 200 a JSON body means an error, since success is a ZIP. The type is searched
  // for, not compared, because parameters such as a charset may follow it.
  if (reply->contentType.find("application/json") != std::string::npos) {
    auto e = decodeWestError(reply->body);
    if (!e) return fail(Error::wrapIn("解析JSON错误: ", e.error(), "\n"));
    return fail(fmt::format("接口异常: {} - {}\n", e->code, e->msg));
  }
  if (reply->contentType.find("application/zip") != std::string::npos)
    return saveAndExtract(domain, reply->body);
  util::printOut(fmt::format("未知响应类型: {}\n内容: {}\n", reply->contentType, reply->body));
  // The result is a success with empty texts, so a caller has to look at the texts and not just at
  // the status.
  return CertTexts{};
}

}  // namespace korvane::certlist
