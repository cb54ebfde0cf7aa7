// The two certificate sources against their doubles on 127.0.0.1, and the
// choice between them.
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "certlist/sources.h"
#include "certlist/zip_extract.h"
#include "certlist_fixture.h"
#include "platform/clock.h"
#include "util/token.h"

namespace korvane::certlist {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using korvane::testing::makeLeaf;
using korvane::testing::makeZip;
using korvane::testing::ServedCertificate;
using korvane::testing::WestReply;

// The tests of this fixture work with west_, mirvo_ and out_, and with relative paths such as cert
// and config/conf.ini, so they depend on the current directory being the test's own. They arrange
// the replies first, then call the real fetch functions and compare texts, recorded requests and
// printed output.
class SourcesTest : public testing::CertListTest {
 protected:
  // A missing cert folder counts as empty; without the exists check the directory iterator would
  // throw. Only the top level is listed, in no particular order.
  std::vector<std::string> archiveFiles() const {
    std::vector<std::string> names;
    if (std::filesystem::exists("cert"))
      for (const auto& e : std::filesystem::directory_iterator("cert")) names.push_back(e.path());
    return names;
  }
};

TEST(WestQueryTest, SignsUserKeyAndTimeAndEscapesTheName) {
  // The time is passed in rather than read from a clock, which makes the token reproducible and
  // lets the whole query be compared literally.
  EXPECT_EQ(westQuery("alice", "k3y", 1797487262),
            "time=1797487262&token=adbfc34ac835cd92be4bde6a0c60f968&username=alice");
  EXPECT_EQ(westQuery("user name", "secret-key", 1797487262),
            "time=1797487262&token=340bf9dd74f5407e1b280f9c345c6be0&username=user+name");
  // Letters, dots, hyphens, underscores and tildes stay as they are, a space becomes a plus, and
  // the rest turns into upper-case hex for each UTF-8 byte. The last character has three bytes and
  // so gives %E8%AF%81.
  EXPECT_EQ(queryEscape("a.b-c_d~e f/g&h=i+j证"), "a.b-c_d~e+f%2Fg%26h%3Di%2Bj%E8%AF%81");
}

TEST_F(SourcesTest, WestSendsASignedGetAndTheLaterCertificateWins) {
  auto first = makeLeaf({"shop.test"});
  auto second = makeLeaf({"shop.test"});
  // Entry order matters here: new.crt stands after old.crt and must win, while chain.pem must go
  // to the chain and not replace the certificate. The assertion on the certificate only tells the
  // two apart because the two leaves have different PEM texts.
  west_->addArchive("shop.test", makeZip({{"shop.test/old.crt", first.certPem},
                                          {"shop.test/chain.pem", "CHAIN"},
                                          {"shop.test/new.crt", second.certPem},
                                          {"shop.test/shop.key", second.keyPem}}));
  auto got = GetWestCert("shop.test");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->cert, second.certPem);
  EXPECT_EQ(got->chain, "CHAIN");
  EXPECT_EQ(got->key, second.keyPem);
  EXPECT_THAT(archiveFiles(), ::testing::IsEmpty());

  auto requests = west_->requests();
  // One request must be enough for the whole fetch. Stopping here on a mismatch also keeps
  // requests[0] from indexing an empty list.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/newapi/ssl/info/get-cert");
  EXPECT_TRUE(r.signatureValid);
  EXPECT_EQ(r.params.find("type")->second, "PEM_Nginx");
  EXPECT_EQ(r.params.find("domain")->second, "shop.test");
  EXPECT_EQ(r.contentType, "application/x-www-form-urlencoded;charset=utf-8");
  // Both messages are matched as one text, so output between them would fail the test as well.
  EXPECT_THAT(out_->text(), HasSubstr("ZIP文件下载成功\n证书信息读取成功\n"));
}

TEST_F(SourcesTest, WestDebugTraceNamesEntriesButNeverShowsTheKey) {
  writeConfig("debug = 1\n");
  auto leaf = makeLeaf({"shop.test"});
  west_->addArchive("shop.test", makeZip({{"a.crt", leaf.certPem}, {"b.key", leaf.keyPem}}));
  ASSERT_TRUE(GetWestCert("shop.test"));
  std::string text = out_->text();
  // The reported size is the byte length of the PEM text, and the certificate itself follows in
  // full; for the key entry only name and size are expected.
  EXPECT_THAT(text, HasSubstr("找到证书文件: a.crt (大小: " + std::to_string(leaf.certPem.size()) +
                                  " 字节)\n证书内容 " + leaf.certPem));
  EXPECT_THAT(text, HasSubstr("找到证书文件: b.key (大小: "));
  // This phrase occurs in the PEM header whatever the key type, so the check holds for plain and
  // for algorithm-specific key blocks.
  EXPECT_THAT(text, Not(HasSubstr("PRIVATE KEY")));
}

TEST_F(SourcesTest, WestAnswersThatCarryNoCertificate) {
  struct Case {
    const char* name;
    WestReply reply;
    std::string error;  // empty: success with empty texts
  };
  // A JSON reply is an error even with code 0, since a certificate arrives as an archive. A
  // charset after the media type must not hide that it is JSON. An error status changes the
  // wording of the prefix, and an unknown type is the one case that succeeds, with empty texts.
  const std::vector<Case> cases = {
      {"JSON with code 0", {200, "application/json", R"({"code":0,"msg":"ok"})"},
       "接口异常: 0 - ok\n"},
      {"JSON error", {200, "application/json;charset=utf-8", R"({"code":500,"msg":"余额不足"})"},
       "接口异常: 500 - 余额不足\n"},
      {"bad JSON", {200, "application/json", "{"}, "解析JSON错误: "},
      {"error status", {403, "application/json", R"({"code":403,"msg":"denied"})"},
       "接口错误: 403 - denied\n"},
      {"error status without JSON", {502, "text/html", "<html>"}, "解析错误响应失败: "},
      {"not a ZIP", {200, "application/zip", "PK not really"}, "证书信息读取失败: 打开ZIP文件失败: "},
      {"unknown type", {200, "text/plain", "hello"}, ""},
  };
  for (const auto& c : cases) {
    west_->script(c.reply);
    auto got = GetWestCert("shop.test");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      // Joining the three texts checks in one comparison that each is empty.
      EXPECT_EQ(got->cert + got->chain + got->key, "") << c.name;
      EXPECT_THAT(out_->text(), HasSubstr("未知响应类型: text/plain\n内容: hello\n"));
    } else {
      ASSERT_FALSE(got) << c.name;
      // Only the beginning is compared, because some messages go on with the parser's or archive
      // reader's own wording.
      EXPECT_THAT(got.error().text(), ::testing::StartsWith(c.error)) << c.name;
    }
    // Checked after failures as well as after the success: no reply may leave a downloaded file
    // behind.
    EXPECT_THAT(archiveFiles(), ::testing::IsEmpty()) << c.name;
  }
}

TEST_F(SourcesTest, WestRefusesMissingCredentialsAndUnsafeNames) {
  auto leaf = makeLeaf({"x.test"});
  // An archive is registered under this very name, so the refusal cannot be put down to a
  // certificate that the double does not have.
  west_->addArchive("../x", makeZip({{"a.crt", leaf.certPem}}));
  auto got = GetWestCert("../x");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), HasSubstr("../x"));
  // A file name built as cert/../x.zip would resolve to x.zip beside the cert folder, which is why
  // both places are checked.
  EXPECT_FALSE(std::filesystem::exists("x.zip"));
  EXPECT_THAT(archiveFiles(), ::testing::IsEmpty());

  // Truncating drops the api_key setting and leaves only the user name. The next call has to see
  // this new content for the expected message to appear.
  std::ofstream("config/conf.ini", std::ios::trunc) << "[third.west]\nusername = alice\n";
  // The count is compared rather than expected to be zero, so the check covers just the second
  // call: missing credentials must be noticed before anything is sent.
  size_t before = west_->requests().size();
  got = GetWestCert("shop.test");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "username或api_key为空，请先配置");
  EXPECT_EQ(west_->requests().size(), before);
}

TEST_F(SourcesTest, ServerCertificateCallCarriesTheTokenAndOneDomain) {
  auto leaf = makeLeaf({"shop.test"});
  mirvo_->addCertificate("shop.test", ServedCertificate{leaf.certPem, "CHAIN", leaf.keyPem, 0});
  writeConfig("");
  std::string conf = korvane::testing::readAll("config/conf.ini");
  // Several trailing slashes and blanks around the address.
  std::string url = mirvo_->url();
  // The address gets three leading blanks, three slashes and two trailing blanks. If any slash
  // survived, the request path would differ from kCertGetPath and the lookup below would find no
  // request. The key lines are written again because truncation removes them.
  std::ofstream("config/conf.ini", std::ios::trunc)
      << "[third.mirvo]\napi_url =   " << url << "///  \nkey_id = " << testing::kKeyId
      << "\nkey_secret = " << testing::kSecret << "\n";
  auto got = GetMirvoCertificate("shop.test");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->cert, leaf.certPem);
  EXPECT_EQ(got->chain, "CHAIN");
  EXPECT_EQ(got->key, leaf.keyPem);
  auto requests = mirvo_->requests(korvane::testing::kCertGetPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].tokenValid) << requests[0].tokenProblem;
  // The comparison is byte for byte: the domain is a plain string, not an array, and the JSON has
  // no spaces.
  EXPECT_EQ(requests[0].body, R"({"domains":"shop.test"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=UTF-8");
}

TEST_F(SourcesTest, ServerFailuresNameTheUrlAndSummariseTheBody) {
  const std::string url = mirvo_->url() + "/api/v1/cert/get";
  // Longer than the 240 characters an error message quotes, so the expected text holds 240 of the
  // 300 letters followed by three dots.
  const std::string longBody(300, 'z');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  // Bodies are trimmed before they are quoted: "  oops  " becomes "oops", and a single blank
  // becomes "<empty>". With a non-zero code the trimmed message is reported, or the whole body if
  // there is no message. The nested brackets are balanced, so that case does not fail for broken
  // syntax.
  const std::vector<Case> cases = {
      {"status", 500, "  oops  ", "API请求失败: status=500, url=" + url + ", body=oops"},
      {"empty body", 503, " ", "API请求失败: status=503, url=" + url + ", body=<empty>"},
      {"long undecodable body", 200, longBody,
       "API响应解析失败: url=" + url + ", body=" + std::string(240, 'z') + "..., err="},
      {"code with message", 200, R"({"code":7,"message":" no cert "})",
       "API返回错误: no cert, url=" + url},
      {"code without message", 200, R"({"code":7})",
       "API返回错误: {\"code\":7}, url=" + url},
      {"data of the wrong type", 200, R"({"code":0,"data":{"crt":5}})",
       "API响应解析失败: url=" + url},
      {"too deep", 200, std::string(100, '[') + std::string(100, ']'), "API响应解析失败: url=" + url},
  };
  for (const auto& c : cases) {
    mirvo_->reply(korvane::testing::kCertGetPath, c.status, c.body);
    auto got = GetMirvoCertificate("shop.test");
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().text(), ::testing::StartsWith(c.error)) << c.name;
  }
}

TEST_F(SourcesTest, RedirectsAreFollowedOnlyWithinTheSameOrigin) {
  auto leaf = makeLeaf({"shop.test"});
  mirvo_->addCertificate("shop.test", ServedCertificate{leaf.certPem, "", leaf.keyPem, 0});
  // The target is the same path on the same server. The redirect must apply to one request only,
  // as the followed request has to reach the certificate for the call to succeed.
  mirvo_->redirect(korvane::testing::kCertGetPath, 307, mirvo_->url() + "/api/v1/cert/get");
  ASSERT_TRUE(GetMirvoCertificate("shop.test"));
  // One request was redirected and one followed it. Status 307 keeps method and body, so the
  // second is a full repeat of the first.
  EXPECT_EQ(mirvo_->requests(korvane::testing::kCertGetPath).size(), 2u);

  auto other = korvane::testing::MirvoDouble::start();
  ASSERT_TRUE(other);
  (*other)->addKey(testing::kKeyId, testing::kSecret);
  mirvo_->redirect(korvane::testing::kCertGetPath, 307, (*other)->url() + "/api/v1/cert/get");
  auto got = GetMirvoCertificate("shop.test");
  ASSERT_FALSE(got);
  // A redirect that is not followed surfaces as an ordinary status failure.
  EXPECT_THAT(got.error().text(), HasSubstr("API请求失败: status=307"));
  // This is the decisive check: the signed request must not reach another origin at all, whatever
  // error the caller sees.
  EXPECT_TRUE((*other)->requests().empty());
}

TEST_F(SourcesTest, ServerListsItsCertificates) {
  mirvo_->addCertificate("a.test", ServedCertificate{"", "", "", 1700000000000});
  mirvo_->addCertificate("b.test", ServedCertificate{"", "", "", 1800000000000});
  auto list = ListMirvoCertificates();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  // Ids count from 1 in the order of adding, so the second entry has Id 2.
  EXPECT_EQ((*list)[1].Id, 2);
  EXPECT_EQ((*list)[1].Domains, "b.test");
  // The value does not fit in 32 bits, so the field and the JSON decoding must keep 64.
  EXPECT_EQ((*list)[1].ExpiresTime, 1800000000000);
  // A call without arguments still sends an empty JSON object, not an empty body.
  EXPECT_EQ(mirvo_->requests(korvane::testing::kCertListPath)[0].body, "{}");
}

TEST_F(SourcesTest, AutomaticChoiceFallsBackToTheServer) {
  auto leaf = makeLeaf({"shop.test"});
  mirvo_->addCertificate("shop.test", ServedCertificate{leaf.certPem, "", leaf.keyPem, 0});
  // "local" names neither source, so the automatic choice applies: West is asked first, and the
  // server only after West has failed. West has no archive for this name here.
  auto record = getCertificateInfo("shop.test", "local");
  ASSERT_TRUE(record) << record.error().text();
  // The record names the source that delivered, not the value that was passed in.
  EXPECT_EQ(record->CertSource, "mirvo");
  EXPECT_EQ(record->PublicKey, leaf.certPem);
  EXPECT_EQ(record->Status, "有效");
  EXPECT_GT(record->ExpireTime, platform::unixNow());
  std::string text = out_->text();
  EXPECT_THAT(text, HasSubstr("正在尝试使用West获取证书信息...\nWest:接口异常: 404 - 证书不存在\n"));
  EXPECT_THAT(text, HasSubstr("正在尝试使用Dunmora获取证书信息...\n"));
}

TEST_F(SourcesTest, BothSourcesFailingReturnsTheServersError) {
  // An empty source also means the automatic choice. The error of the last source tried is
  // returned; West's error does not reach the caller this way.
  auto record = getCertificateInfo("none.test", "");
  ASSERT_FALSE(record);
  EXPECT_THAT(record.error().text(), HasSubstr("API返回错误: certificate not found"));
  EXPECT_THAT(out_->text(), HasSubstr("Dunmora:API返回错误: certificate not found"));
}

TEST_F(SourcesTest, AnEmptyCertificateFailsAtParsing) {
  // The fetch itself succeeds with empty texts, so the failure comes from parsing. The length
  // appended to the message, 0 here, tells an empty reply from a malformed one.
  mirvo_->addCertificate("shop.test", ServedCertificate{"", "", "", 0});
  auto record = getCertificateInfo("shop.test", "mirvo");
  ASSERT_FALSE(record);
  EXPECT_THAT(record.error().text(), ::testing::StartsWith("解析证书失败: "));
  EXPECT_THAT(record.error().text(), ::testing::EndsWith(" (证书内容长度=0)"));
}

TEST_F(SourcesTest, TheRecordKeepsLeafAndChain) {
  auto ca = korvane::testing::makeCA();
  auto leaf = makeLeaf({"shop.test"}, &ca);
  mirvo_->addCertificate("shop.test", ServedCertificate{leaf.certPem, ca.certPem, leaf.keyPem, 0});
  auto record = getCertificateInfo("shop.test", "mirvo");
  ASSERT_TRUE(record);
  // The record stores leaf and chain as one text, leaf first and without a separator.
  EXPECT_EQ(record->PublicKey, leaf.certPem + ca.certPem);
  // A chain that already starts with the leaf is not doubled.
  mirvo_->addCertificate("shop.test",
                         ServedCertificate{leaf.certPem, leaf.certPem + ca.certPem, leaf.keyPem, 0});
  // Plain joining would give leaf, leaf, CA; the expected result is still leaf, CA.
  record = getCertificateInfo("shop.test", "mirvo");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->PublicKey, leaf.certPem + ca.certPem);
}

TEST(ZipExtractTest, MatchesEndingsCaseSensitivelyInFolders) {
  using korvane::testing::ZipEntry;
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string cert, chain, key;
  };
  // The ending alone decides: .crt is the certificate, .pem the chain and .key the key, at any
  // folder depth. x.crt.bak does not match because .crt is not at its end. An archive with no
  // match is a success with empty texts, unlike data that is not an archive.
  const std::vector<Case> cases = {
      {"later wins", {{"a.crt", "1"}, {"b.crt", "2"}, {"k.key", "K"}}, "2", "", "K"},
      {"upper case ignored", {{"a.CRT", "1"}, {"b.Key", "K"}, {"c.pem", "P"}}, "", "P", ""},
      {"folders", {{"dir/", ""}, {"dir/sub/x.crt", "X"}, {"dir/x.key", "K"}}, "X", "", "K"},
      {"nothing matching", {{"readme.txt", "hi"}, {"x.crt.bak", "no"}}, "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = extractCertFiles(korvane::testing::makeZip(c.entries), false);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->cert, c.cert) << c.name;
    EXPECT_EQ(got->chain, c.chain) << c.name;
    EXPECT_EQ(got->key, c.key) << c.name;
  }
  auto bad = extractCertFiles("not a zip", false);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("打开ZIP文件失败: "));
}

// An entry whose stored bytes no longer match its checksum: reading it fails.
std::string withFirstEntryBroken(std::string zip) {
  // The local header at the start of a ZIP holds the name length at offset 26 and the extra length
  // at 28, both little-endian, and the data follows 30 fixed bytes. For "old.crt" without an extra
  // field that is index 37. The casts prevent sign extension of bytes above 127.
  const size_t nameLength = static_cast<unsigned char>(zip[26]) | static_cast<unsigned char>(zip[27]) << 8;
  const size_t extraLength = static_cast<unsigned char>(zip[28]) | static_cast<unsigned char>(zip[29]) << 8;
  // XOR with a non-zero value is certain to change the byte. The first entry must have content, or
  // the change would hit the header after it.
  zip[30 + nameLength + extraLength] ^= 0x55;
  return zip;
}

TEST(ZipExtractTest, OnlyTheEntriesThatDecideAreRead) {
  auto leaf = makeLeaf({"shop.test"});
  // A broken earlier certificate entry is replaced by the later one anyway,
  // so it is never inflated.
  std::vector<korvane::testing::ZipEntry> entries = {{"old.crt", std::string(4096, 'x')}};
  // These entries also end in .crt and are replaced in turn, so the winner is the last of 52
  // candidates.
  for (int i = 0; i < 50; ++i) entries.push_back({"filler/" + std::to_string(i) + ".crt", "F"});
  entries.push_back({"new.crt", leaf.certPem});
  entries.push_back({"a.key", leaf.keyPem});
  const std::string zip = withFirstEntryBroken(korvane::testing::makeZip(entries));
  // The control case: alone in its archive, old.crt is the deciding entry, gets read and fails.
  // This shows that the damage is noticed, so the success below means the entry was skipped.
  ASSERT_FALSE(extractCertFiles(withFirstEntryBroken(korvane::testing::makeZip({entries.front()})), false));

  auto got = extractCertFiles(zip, false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->cert, leaf.certPem);
  EXPECT_EQ(got->key, leaf.keyPem);
}

TEST(ZipExtractTest, TheBytesInflatedInAllAreBounded) {
  const std::string big(kZipEntryLimit, 'A');  // each entry alone is allowed
  // The three endings differ, so no entry replaces another and all of them count: twice the entry
  // limit plus one byte is too much.
  auto got = extractCertFiles(korvane::testing::makeZip({{"a.crt", big}, {"a.pem", big}, {"a.key", "K"}}), false);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), HasSubstr("读取文件内容失败: 证书文件合计超过 "));
  // One entry at its limit plus a one-byte key still passes, so the total limit lies above that of
  // a single entry.
  ASSERT_TRUE(extractCertFiles(korvane::testing::makeZip({{"a.crt", big}, {"a.key", "K"}}), false));
}

// A private key in the certificate texts would land in the world-readable
// certificate file: such a reply counts as a failed fetch.
TEST_F(SourcesTest, KeyBlocksInTheCertificateTextsFailTheFetch) {
  auto leaf = makeLeaf({"shop.test"});
  // Each case prepares its double through serve, which runs inside the loop; the lambdas refer to
  // leaf and the fixture, both alive until the test ends.
  struct Case {
    const char* name;
    std::string source;
    std::function<void()> serve;
  };
  const std::vector<Case> cases = {
      {"server crt", "mirvo",
       [&] { mirvo_->addCertificate("shop.test", {leaf.certPem + leaf.keyPem, "", leaf.keyPem, 0}); }},
      {"server ic", "mirvo",
       [&] { mirvo_->addCertificate("shop.test", {leaf.certPem, leaf.keyPem, leaf.keyPem, 0}); }},
      {"West certificate entry", "west",
       [&] {
         // The key comes before the certificate here and after it in the first server case, so the
         // check must search the whole text.
         west_->addArchive("shop.test", makeZip({{"a.crt", leaf.keyPem + leaf.certPem},
                                                 {"a.key", leaf.keyPem}}));
       }},
      {"West chain entry", "west",
       [&] {
         west_->addArchive("shop.test", makeZip({{"a.crt", leaf.certPem}, {"a.pem", leaf.keyPem},
                                                 {"a.key", leaf.keyPem}}));
       }},
  };
  for (const auto& c : cases) {
    c.serve();
    // Naming the source rules out the fallback, so the error is certain to come from the source
    // under test.
    auto record = getCertificateInfo("shop.test", c.source);
    ASSERT_FALSE(record) << c.name;
    EXPECT_THAT(record.error().text(), HasSubstr("\"PRIVATE KEY\" block")) << c.name;
  }
  // The automatic choice then asks the server, whose reply is sound.
  mirvo_->addCertificate("shop.test", {leaf.certPem, "", leaf.keyPem, 0});
  // West still serves the archive of the last case, with the key in a.pem. The message expected
  // below therefore speaks of the chain, and reordering the cases would change it.
  auto record = getCertificateInfo("shop.test", "");
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->CertSource, "mirvo");
  EXPECT_THAT(out_->text(), HasSubstr("West:certificate chain holds a \"PRIVATE KEY\" block"));
}

}  // namespace
}  // namespace korvane::certlist
