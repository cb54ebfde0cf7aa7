/*
 * Drives the REST client, the discovery and the verified deploy against the HTTPS double, and
 * checks both the results and the requests that reached the device. A test scripts replies for a
 * method and path, makes the call, then reads the error or the request log. Scripted replies are
 * used up one request at a time, after which the double answers normally again, so their number
 * must fit the retries in config(). RestDeploy adds an old and a fresh certificate for the same
 * name and a MemoryStore that carries the reload state from one run to the next. The ParseLeaf and
 * DescribeRemote tests need no device.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "device_fixture.h"
#include "pfsense/errors.h"
#include "pfsense/http.h"
#include "support/wait_until.h"
#include "util/files.h"
#include "util/token.h"

namespace korvane::pfsense {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using korvane::testing::kPfApplyPath;
using korvane::testing::kPfCertPath;
using korvane::testing::kPfCertsPath;
using korvane::testing::kPfFrontendsPath;
using korvane::testing::makeLeaf;
using korvane::testing::PfFrontend;
using korvane::testing::PfScript;
using testing::DeviceFixture;
using testing::MemoryStore;

// GoogleTest builds a new fixture for each test, so the request log and the scripts start empty.
class RestClient : public ::testing::Test, public DeviceFixture {
 protected:
  size_t callsOf(const std::string& method, const std::string& path) {
    size_t n = 0;
    // Each comparison adds 0 or 1. The query is a field of its own, so reads of different ids on
    // one path count together.
    for (const auto& r : device().requests()) n += r.method == method && r.path == path;
    return n;
  }
};

TEST_F(RestClient, RetriesServerErrorsWithBackoffThenGivesTheAPIError) {
  device().script("GET", kPfCertsPath, PfScript{.status = 503, .body = "  busy  "});
  auto once = client().ListCertificates(Context());
  ASSERT_TRUE(once) << once.error().text();
  // The scripted 503 and the retry that succeeded.
  EXPECT_EQ(callsOf("GET", kPfCertsPath), 1u + 1u);

  // Three replies cover the first try and both retries, so no attempt meets a good answer. The log
  // goes on from the 2 requests above to 5.
  device().script("GET", kPfCertsPath, PfScript{.status = 503, .body = "  busy  "}, 3);
  auto failed = client().ListCertificates(Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(callsOf("GET", kPfCertsPath), 2u + 3u);
  auto* api = failed.error().find<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 503);
  // A body that is not JSON serves as the message, with the white space around it trimmed.
  EXPECT_EQ(failed.error().text(), "pfsense api 503: busy");
}

TEST_F(RestClient, ClientErrorsAreNotRetriedAndBodiesAreCut) {
  device().script("GET", kPfCertsPath, PfScript{.status = 400, .body = std::string(300, 'x')});
  auto failed = client().ListCertificates(Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(callsOf("GET", kPfCertsPath), 1u);
  // Of 300 characters the first 200 are kept and "..." is added, 203 in all.
  EXPECT_EQ(failed.error().find<APIError>()->Message, std::string(200, 'x') + "...");
}

TEST_F(RestClient, ErrorInsideASuccessfulEnvelope) {
  // The refusal stands only in the envelope's code, and must still come out as an API error.
  device().failInEnvelope("GET", kPfCertsPath, 404, "x");
  auto failed = client().ListCertificates(Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "pfsense api 404: x");
  // Without "data" the whole body is the answer.
  device().script("GET", "/api/v2/system/version", PfScript{.status = 200, .body = R"({"version":" 2.8 "})"});
  auto version = client().Version(Context());
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_EQ(*version, "2.8");
}

TEST_F(RestClient, CancelDuringBackoffReturnsAtOnce) {
  auto cfg = config();
  // Much longer than the 10 seconds allowed below, so the test passes only if the cancel breaks
  // the wait.
  cfg.Backoff = std::chrono::seconds(30);
  device().failStatus("GET", kPfCertsPath, 503);
  platform::CancelToken token;
  // The lambda cancels its own copy of the token; this reaches the Context because copies share
  // one state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto failed = NewClient(cfg).ListCertificates(Context(token));
  // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
  // joinable calls std::terminate.
  canceller.join();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().has<ContextCanceled>());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(RestClient, SlowAnswerEndsAtTheRequestLimit) {
  auto cfg = config();
  cfg.Timeout = std::chrono::milliseconds(300);
  // Without retries the one attempt of 300 ms decides the result, well before the answer due after
  // 3 seconds.
  cfg.Retries = 0;
  device().script("GET", kPfCertsPath, PfScript{.delay = std::chrono::seconds(3)});
  auto failed = NewClient(cfg).ListCertificates(Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(Describe(failed.error()), "Connection to pfSense timed out");
  // Here the client's own limit is 5 seconds, so it is the context's 1 ms that ends the call.
  auto deadline = NewClient(config()).ListCertificates(Context().withTimeout(std::chrono::milliseconds(1)));
  ASSERT_FALSE(deadline);
}

TEST_F(RestClient, DescribesRejectedKeyMissingPackageAndUntrustedCertificate) {
  auto cfg = config();
  cfg.APIKey = "wrong-key-0000";
  auto rejected = NewClient(cfg).ListCertificates(Context());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(Describe(rejected.error()),
            "pfSense rejected the API key (invalid key or insufficient permissions)");

  device().setRESTInstalled(false);
  auto missing = client().ListCertificates(Context());
  EXPECT_EQ(Describe(missing.error()),
            "REST API not found on pfSense; use SSH for older devices, or install "
            "pfSense-pkg-RESTAPI v2");
  // Needed for the last check of this test, which has to get a real answer.
  device().setRESTInstalled(true);

  cfg = config();
  // Without the CA file nothing vouches for the test CA, so the handshake fails on verification.
  cfg.TLS.reset();
  auto untrusted = NewClient(cfg).ListCertificates(Context());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(Describe(untrusted.error()),
            "Cannot verify pfSense HTTPS certificate (use --insecure-skip-verify for a trusted "
            "self-signed certificate)");
  cfg.VerifyTLS = false;
  // The same settings succeed once verification is off, so the certificate was the only obstacle.
  EXPECT_TRUE(NewClient(cfg).ListCertificates(Context()));
}

TEST_F(RestClient, AReplyOverTheCapIsNamedAsSuch) {
  constexpr size_t kCap = 16u << 20;
  // One byte more than 16 MiB (16777216), scripted for all three attempts so that a retry could
  // not find a good reply.
  device().script("GET", kPfCertsPath, PfScript{.body = std::string(kCap + 1, ' ')}, 3);
  auto failed = client().ListCertificates(Context());
  ASSERT_FALSE(failed);
  auto* big = failed.error().find<util::HttpReplyTooLarge>();
  ASSERT_NE(big, nullptr) << failed.error().text();
  EXPECT_EQ(big->limit, kCap);
  EXPECT_EQ(Describe(failed.error()), "pfSense reply was too large (more than 16777216 bytes)");
}

TEST_F(RestClient, PlainHTTPOnlyForThisMachine) {
  auto cfg = config();
  // A documentation address, not this machine. The plaintext check refuses it by its URL, so no
  // host has to answer.
  cfg.BaseURL = "http://192.0.2.10";
  auto refused = NewClient(cfg).ListCertificates(Context());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("plaintext HTTP"));
  EXPECT_TRUE(device().requests().empty());
}

TEST_F(RestClient, DiscoverBuildsASortedInventory) {
  // The first two names differ only in case and the final dot. They become one entry, "b.example",
  // in DNSNames.
  auto leafB = makeLeaf({"B.example.", "b.example", "www.b.example"});
  auto leafA = makeLeaf({"a.example"});
  device().addCert({.refid = "refB", .descr = "  second  ", .crt = leafB.certPem});
  // An entry with a blank refid is left out: four certificates go in and three come back.
  device().addCert({.refid = "  ", .descr = "blank", .crt = leafA.certPem});
  // The device may hold the PEM text itself, as for refB, or its base64 form, as here; both are
  // read.
  device().addCert({.refid = "refA", .descr = "first", .crt = util::base64Encode(leafA.certPem)});
  device().addCert({.refid = "refC", .descr = "junk", .crt = "not a certificate"});
  // fe2 names refB twice but appears only once in that certificate's HAProxy list.
  device().setHAProxy(true, {{"fe1", "refB", {"refA"}}, {"fe2", "refB", {"refB"}}});
  device().setWebGUICert("refA");
  auto inv = Discover(Context(), client());
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->Version, "2.7.2-RELEASE");
  EXPECT_TRUE(inv->HAProxy);
  EXPECT_TRUE(inv->WebGUI);
  ASSERT_EQ(inv->Certs.size(), 3u);
  // Sorted by refid: refA was added after refB but comes first.
  EXPECT_EQ(inv->Certs[0].RefID, "refA");
  EXPECT_TRUE(inv->Certs[0].WebGUI);
  EXPECT_THAT(inv->Certs[0].HAProxy, ElementsAre("fe1"));
  EXPECT_EQ(inv->Certs[0].Fingerprint, util::certificateFingerprint(leafA.cert.get()));
  EXPECT_EQ(inv->Certs[1].Descr, "second");
  EXPECT_THAT(inv->Certs[1].DNSNames, ElementsAre("b.example", "www.b.example"));
  EXPECT_THAT(inv->Certs[1].HAProxy, ElementsAre("fe1", "fe2"));
  EXPECT_EQ(inv->Certs[1].Issuer, "B.example.");  // self-signed: its own common name
  // An unreadable certificate keeps its entry and carries a ParseError, rather than failing the
  // whole inventory.
  EXPECT_EQ(inv->Certs[2].ParseError, "Cannot parse certificate");

  // HAProxy being absent is a normal result: the certificates are still listed, with empty HAProxy
  // lists.
  device().setHAProxy(false);
  auto noHAProxy = Discover(Context(), client());
  ASSERT_TRUE(noHAProxy) << noHAProxy.error().text();
  EXPECT_FALSE(noHAProxy->HAProxy);
  EXPECT_TRUE(noHAProxy->Certs[1].HAProxy.empty());
}

TEST_F(RestClient, DiscoverCancelledAfterTheCertificatesFailsRatherThanLeavingPartsOut) {
  device().addCert({.refid = "ref1", .crt = makeLeaf({"www.example"}).certPem});
  // Holds the frontends request open long enough for the cancel to land inside it.
  device().script("GET", kPfFrontendsPath, PfScript{.delay = std::chrono::seconds(30)});
  platform::CancelToken token;
  std::thread canceller([&] {
    // Waits for the frontends request, which shows that Discover has got past the certificates.
    // After 10 seconds it cancels anyway, so the join below cannot hang for good.
    korvane::testing::waitUntil([&] { return callsOf("GET", kPfFrontendsPath) == 1; },
                                std::chrono::seconds(10), std::chrono::milliseconds(10));
    token.cancel();
  });
  auto inv = Discover(Context(token), client());
  canceller.join();
  // A cancel must not pass for a device without HAProxy, which would give a successful but
  // incomplete inventory.
  ASSERT_FALSE(inv) << "HAProxy " << inv->HAProxy;
  EXPECT_TRUE(inv.error().has<ContextCanceled>()) << inv.error().text();
}

TEST(ParseLeaf, SameFingerprintFromEveryForm) {
  auto leaf = makeLeaf({"x.example"});
  const std::string want = util::certificateFingerprint(leaf.cert.get());
  // PEM, base64 of the PEM, a private key in front of the certificate, and raw DER. The key block
  // has to be skipped.
  for (const std::string& text :
       {leaf.certPem, util::base64Encode(leaf.certPem), leaf.keyPem + leaf.certPem, leaf.der}) {
    auto fp = LeafFingerprint(text);
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_EQ(*fp, want);
  }
  EXPECT_EQ(LeafFingerprint("nothing here").error().text(), "no certificate found");
}

TEST(ParseLeaf, DerEndingInASpaceByteIsKeptWhole) {
  // The last DER byte is the signature's; draw certificates until one ends like white space.
  for (int i = 0; i < 5000; ++i) {
    auto leaf = korvane::testing::makeCert({.commonName = "x.example", .dnsNames = {"x.example"}});
    // Six of the 256 byte values are white space, so about one certificate in 43 qualifies and
    // 5000 draws are ample. The cast is needed because isspace is undefined for negative values.
    // Trimming such DER as if it were text would cut off its last byte.
    if (!std::isspace(static_cast<unsigned char>(leaf.der.back()))) continue;
    auto fp = LeafFingerprint(leaf.der);
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_EQ(*fp, util::certificateFingerprint(leaf.cert.get()));
    return;
  }
  FAIL() << "no certificate ended in a space byte";
}

// Puts "other" on the device first, so ref1 gets id 1 and a deploy that took the wrong entry would
// show up.
class RestDeploy : public RestClient {
 protected:
  RestDeploy() : old_(makeLeaf({"www.example"})), fresh_(makeLeaf({"www.example"})) {
    device().addCert({.refid = "other", .crt = makeLeaf({"o.example"}).certPem});
    device().addCert({.refid = "ref1", .crt = old_.certPem, .prv = old_.keyPem});
  }
  Result<Deployed> deploy(bool reload = true) {
    // Uses the same store for each run, so a later deploy sees the reload state that an earlier
    // one saved.
    return DeployVerified(Context(), client(), store_,
                          {"gw", "ref1", reload, "", fresh_.certPem, fresh_.keyPem});
  }
  // Gives the requests in order of arrival, such as "GET /api/v2/system/certificate?id=1".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : device().requests())
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    return out;
  }
  // The key is made of device name and refid. operator[] works on the copy from values(), so a
  // missing key gives empty text and adds nothing to the store.
  std::string state() { return store_.values()["pfsense:reload:gw:ref1"]; }

  korvane::testing::TestCert old_, fresh_;
  MemoryStore store_;
};

TEST_F(RestDeploy, WritesAppliesAndVerifiesInOrder) {
  auto done = deploy();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(done->changed);
  EXPECT_FALSE(done->served);
  EXPECT_EQ(sha256OfCRT(done->readBack.Crt), util::certificateFingerprint(fresh_.cert.get()));
  // The list turns the refid into an id, the first read by id shows what the device holds, and the
  // last read checks the result after the PATCH and the apply.
  EXPECT_THAT(calls(), ElementsAre("GET /api/v2/system/certificates",
                                   "GET /api/v2/system/certificate?id=1",
                                   "PATCH /api/v2/system/certificate",
                                   "POST /api/v2/services/haproxy/apply",
                                   "GET /api/v2/system/certificate?id=1"));
  for (const auto& r : device().requests()) {
    EXPECT_EQ(r.header("X-API-Key"), "test-api-key-0001");
    if (r.method != "GET") EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  // Index 2 is the PATCH and index 3 the apply, by the order checked above.
  auto patch = nlohmann::json::parse(device().requests()[2].body);
  // The id travels in the PATCH body as a number, while the reads carry it in the query.
  EXPECT_EQ(patch["id"], 1);
  EXPECT_EQ(patch["crt"], fresh_.certPem);
  EXPECT_EQ(patch["prv"], fresh_.keyPem);
  EXPECT_EQ(device().requests()[3].body, "{}");
  EXPECT_THAT(state(), HasSubstr("\"reload_ok\":true"));
}

TEST_F(RestDeploy, RedeployOfTheSameCertificateSendsNothing) {
  ASSERT_TRUE(deploy());
  // Marks where the first run ends, so that only the second run's requests are compared.
  const size_t before = device().requests().size();
  auto again = deploy();
  ASSERT_TRUE(again) << again.error().text();
  // The device already holds the certificate and the stored state says the reload worked, so
  // neither PATCH nor apply is needed. The two reads remain, as they are how the deploy finds this
  // out.
  EXPECT_FALSE(again->changed);
  auto all = calls();
  EXPECT_THAT(std::vector<std::string>(all.begin() + before, all.end()),
              ElementsAre("GET /api/v2/system/certificates", "GET /api/v2/system/certificate?id=1"));
}

TEST_F(RestDeploy, FailedApplyKeepsTheStateNotOkAndTheNextRunReapplies) {
  // Three failures use up the first try and both retries; with fewer, the apply would succeed in
  // the end.
  device().failStatus("POST", kPfApplyPath, 500, 3);
  auto failed = deploy();
  ASSERT_FALSE(failed);
  EXPECT_EQ(Reason(failed.error()), "pfsense_reload_failed");
  EXPECT_THAT(state(), HasSubstr("\"reload_ok\":false"));
  const size_t before = device().requests().size();
  auto again = deploy();
  ASSERT_TRUE(again) << again.error().text();
  // The PATCH of the failed run did arrive, so nothing is written again. The stored
  // "reload_ok":false is what makes this run repeat the apply and the read-back.
  EXPECT_FALSE(again->changed);
  auto all = calls();
  EXPECT_THAT(std::vector<std::string>(all.begin() + before, all.end()),
              ElementsAre("GET /api/v2/system/certificates", "GET /api/v2/system/certificate?id=1",
                          "POST /api/v2/services/haproxy/apply",
                          "GET /api/v2/system/certificate?id=1"));
}

TEST_F(RestDeploy, ReadBackOfAnotherCertificateIsAMismatch) {
  // The double takes the PATCH but then shows the old certificate, so only the comparison after
  // the write can notice.
  device().readBackAfterUpdate(old_.certPem);
  auto failed = deploy();
  ASSERT_FALSE(failed);
  EXPECT_EQ(Reason(failed.error()), "pfsense_verify_mismatch");
  EXPECT_EQ(failed.error().text(), "[pfsense_verify_mismatch] post-PATCH sha256 mismatch on gw/ref1");
  EXPECT_EQ(Describe(failed.error()),
            "The certificate read back from pfSense differs from the one deployed");
  // The state names the certificate that was sent, not the one read back, and stays not ok
  // although the apply itself succeeded.
  EXPECT_THAT(state(), HasSubstr("\"sha256\":\"" + util::certificateFingerprint(fresh_.cert.get())));
  EXPECT_THAT(state(), HasSubstr("\"reload_ok\":false"));
}

TEST_F(RestDeploy, StepFailuresCarryTheirReasons) {
  struct Case {
    std::string method, path;
    int status;
    std::string reason;
  };
  // Each case fails at a given step. In these cases 401 and 403 mean a rejected key at whichever
  // step they occur; for the other statuses the step decides the reason.
  const std::vector<Case> cases = {
      {"GET", kPfCertsPath, 401, "pfsense_auth_failed"},
      {"GET", kPfCertPath, 404, "pfsense_refid_not_found"},
      {"PATCH", kPfCertPath, 400, "pfsense_apply_failed"},
      {"PATCH", kPfCertPath, 403, "pfsense_auth_failed"},
      {"POST", kPfApplyPath, 400, "pfsense_reload_failed"},
  };
  for (const auto& c : cases) {
    device().failStatus(c.method, c.path, c.status);
    // A new certificate for each case differs from the one on the device, so the run does not stop
    // early as unchanged and gets as far as the PATCH and the apply.
    auto failed = DeployVerified(Context(), client(), store_,
                                 {"gw", "ref1", true, "", makeLeaf({"www.example"}).certPem,
                                  fresh_.keyPem});
    ASSERT_FALSE(failed) << c.method << " " << c.path;
    EXPECT_EQ(Reason(failed.error()), c.reason) << c.method << " " << c.path;
  }
  // The list itself succeeds here but has no entry with this refid, which gives the same reason as
  // a 404 on the read by id.
  auto unknown = DeployVerified(Context(), client(), store_,
                                {"gw", "no-such-ref", true, "", fresh_.certPem, fresh_.keyPem});
  EXPECT_EQ(Reason(unknown.error()), "pfsense_refid_not_found");
  EXPECT_THAT(unknown.error().text(), HasSubstr("no cert with refid no-such-ref"));
}

TEST_F(RestDeploy, CertificateIdsThatDoNotNameOneCertificateWriteNothing) {
  auto entry = [](nlohmann::json id, const std::string& refid, const std::string& crt) {
    nlohmann::json e = {{"refid", refid}, {"descr", refid}, {"type", "server"}, {"crt", crt}};
    // A null id leaves the field out altogether instead of sending "id": null.
    if (!id.is_null()) e["id"] = id;
    return e;
  };
  // Taken before the runs, to show at the end that the neighbouring certificate was not
  // overwritten.
  const std::string other = device().cert("other")->crt;
  struct Case {
    std::string name;
    nlohmann::json list;
  };
  // The id must be a whole JSON number of at least 0 that belongs to one entry, and the refid must
  // occur once. So "1" as text and 1.0 are both refused although they look like id 1. With a
  // shared id, a PATCH meant for ref1 could change "other".
  const std::vector<Case> cases = {
      {"no ids", {entry(nullptr, "other", other), entry(nullptr, "ref1", old_.certPem)}},
      {"text id", {entry(0, "other", other), entry("1", "ref1", old_.certPem)}},
      {"fractional id", {entry(0, "other", other), entry(1.0, "ref1", old_.certPem)}},
      {"negative id", {entry(0, "other", other), entry(-1, "ref1", old_.certPem)}},
      {"shared id", {entry(0, "ref1", old_.certPem), entry(0, "other", other)}},
      {"refid twice", {entry(0, "ref1", old_.certPem), entry(1, "ref1", old_.certPem)}},
  };
  for (const auto& c : cases) {
    device().script("GET", kPfCertsPath,
                    PfScript{.status = 200, .body = nlohmann::json{{"code", 200}, {"data", c.list}}.dump()});
    auto failed = deploy();
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(Reason(failed.error()), "pfsense_protocol") << c.name;
    EXPECT_THAT(Describe(failed.error()),
                HasSubstr("pfSense REST API gave an answer that cannot be used safely"))
        << c.name;
  }
  // Covers all six runs: a single PATCH in the log would fail the test.
  for (const auto& call : calls()) EXPECT_THAT(call, ::testing::Not(HasSubstr("PATCH")));
  EXPECT_EQ(device().cert("other")->crt, other);
  EXPECT_EQ(device().cert("ref1")->crt, old_.certPem);
}

TEST_F(RestDeploy, TheObjectReadByIdMustCarryTheTargetRefid) {
  // The id is right and the certificate is even the one being deployed, so only the refid gives
  // the object away. A check of the fingerprint alone would accept it.
  const nlohmann::json foreign = {{"id", 1}, {"refid", "other"}, {"crt", fresh_.certPem}};
  const std::string body = nlohmann::json{{"code", 200}, {"data", foreign}}.dump();
  // Before the write: nothing is sent.
  device().script("GET", kPfCertPath, PfScript{.status = 200, .body = body});
  auto before = deploy();
  ASSERT_FALSE(before);
  EXPECT_EQ(Reason(before.error()), "pfsense_protocol");
  EXPECT_THAT(before.error().text(), HasSubstr("certificate id 1 holds refid other, not ref1"));
  EXPECT_EQ(device().cert("ref1")->crt, old_.certPem);
  // The run stopped before the write, so no reload state was saved.
  EXPECT_TRUE(state().empty());

  // After it: the read-back of another object verifies nothing.
  device().script("GET", kPfCertPath, PfScript{});
  // The empty script just above leaves the first read by id its normal answer, so this reply meets
  // the second read, the one after the PATCH.
  device().script("GET", kPfCertPath, PfScript{.status = 200, .body = body});
  auto after = deploy();
  ASSERT_FALSE(after);
  EXPECT_EQ(Reason(after.error()), "pfsense_protocol");
  // This time the write went out, so the state exists and is not ok; the next run will apply
  // again.
  EXPECT_THAT(state(), HasSubstr("\"reload_ok\":false"));
}

TEST(DescribeRemote, SharedCertificateWithUsesAndRollback) {
  RemoteError r;
  r.Reason = "pfsense_shared_cert";
  r.Uses = {"webGUI", "IPsec"};
  EXPECT_EQ(Describe(remoteError(r)),
            "Certificate is shared with services other than HAProxy on pfSense (webGUI, IPsec)");
  r.RolledBack = true;
  EXPECT_EQ(Describe(remoteError(r)),
            "Certificate is shared with services other than HAProxy on pfSense (webGUI, IPsec); "
            "previous certificate restored automatically");
  // No error gives an empty text, while an error of no known kind gets the general connection
  // message.
  EXPECT_EQ(Describe(nullptr), "");
  EXPECT_EQ(Describe(Error("connection refused")), "Cannot connect to pfSense");
}

TEST(DescribeRemote, WhatTheDeviceSaidIsEscaped) {
  RemoteError r;
  // A reason with no text of its own is described by the device's message, which makes the
  // escaping matter.
  r.Reason = "pfsense_something_new";
  r.Message = "boom\x1b[2J\r\n[pfsense] forged";
  // The escape byte and the line break come out as visible text, so the message stays on one line
  // and "[pfsense] forged" cannot pass for a log line of its own.
  EXPECT_EQ(Describe(remoteError(r)), "boom\\x1b[2J\\r\\n[pfsense] forged");
  r.Reason = "pfsense_names_dropped";
  // Names from the device are escaped in the same way: the newline becomes \n and byte 7 becomes
  // \a.
  r.Names = {"a.example\n", "b\x07"};
  EXPECT_EQ(Describe(remoteError(r)),
            "New certificate omits existing domains; stopped without changes to prevent loss of "
            "certificate coverage: a.example\\n, b\\a");
}

}  // namespace
}  // namespace korvane::pfsense
