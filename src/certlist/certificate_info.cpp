// Turning a domain into a filled record: the choice of source, the fetch,
// and the certificate's dates.
#include <fmt/format.h>

#include "certlist/console_text.h"
#include "certlist/sources.h"
#include "platform/clock.h"
#include "util/cert_info.h"

namespace korvane::certlist {
namespace {

using util::Color;

struct Fetched {
  CertTexts texts;
  std::string source;
};

// A reply with anything but certificates in its certificate texts counts as
// a failed fetch, so the automatic choice asks the other source.
Result<CertTexts> checked(Result<CertTexts> texts) {
  if (!texts) return texts;
  if (auto st = onlyCertificates(*texts); !st) return fail(std::move(st.error()));
  return texts;
}

Result<CertTexts> fromWest(const std::string& domain) {
  colorLine(Color::Yellow, "正在尝试使用West获取证书信息...\n");
  return checked(GetWestCert(domain));
}

Result<CertTexts> fromMirvo(const std::string& domain) {
  colorLine(Color::Yellow, "正在尝试使用Dunmora获取证书信息...\n");
  return checked(GetMirvoCertificate(domain));
}

Result<Fetched> fetch(const std::string& domain, const std::string& source) {
  if (source == kSourceWest) {
    auto t = fromWest(domain);
    if (!t) return fail(std::move(t.error()));
    return Fetched{std::move(*t), kSourceWest};
  }
  if (source == kSourceMirvo) {
    auto t = fromMirvo(domain);
    if (!t) return fail(std::move(t.error()));
    return Fetched{std::move(*t), kSourceMirvo};
  }
  auto west = fromWest(domain);
  if (west) return Fetched{std::move(*west), kSourceWest};
  colorLine(Color::Red, fmt::format("West:{}\n", west.error().text()));
  auto mirvo = fromMirvo(domain);
  if (!mirvo) {
    colorLine(Color::Red, fmt::format("Dunmora:{}\n", mirvo.error().text()));
    return fail(std::move(mirvo.error()));
  }
  return Fetched{std::move(*mirvo), kSourceMirvo};
}

}  // namespace

Result<db::Certificate> getCertificateInfo(const std::string& domain, const std::string& source) {
  auto fetched = fetch(domain, source);
  if (!fetched) return fail(std::move(fetched.error()));
  auto cert = util::ParseCertificate(fetched->texts.cert);
  if (!cert)
    return fail(Error::wrapIn("解析证书失败: ", cert.error(),
                              fmt::format(" (证书内容长度={})", fetched->texts.cert.size())));
  util::ShowCertificateInfo(cert->get());
  db::Certificate record;
  record.Domain = domain;
  Validity v = validityOf(cert->get());
  record.CreateTime = v.notBefore;
  record.ExpireTime = v.notAfter;
  record.Status = record.ExpireTime < platform::unixNow() ? "过期" : "有效";
  // Leaf and chain: a file with the leaf alone makes servers send an
  // incomplete chain.
  record.PublicKey = fullChain(fetched->texts);
  record.PrivateKey = fetched->texts.key;
  record.CertSource = fetched->source;
  return record;
}

}  // namespace korvane::certlist
