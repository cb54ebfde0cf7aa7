// Managed sites without a running nginx: snippet and include text, version
// directories, the managed directory, the managed transaction and whole
// deployments driven by a scripted runner and verifier.
#include "nginx/managed/managed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/deploy_errors.h"
#include "agent/work_dir.h"
#include "nginx/deploy/recovery.h"
#include "nginx/discovery/registry_lookup.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/discovery/site_scan.h"
#include "nginx/managed/prepare.h"
#include "platform/cancel.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/security.h"
#include "support/cert_factory.h"
#include "support/fake_processes.h"
#include "support/fault_env.h"
#include "support/file_helpers.h"
#include "support/recording_env.h"
#include "support/temp_dir.h"
#include "tx/backup_dirs.h"
#include "tx/lock_dir.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;
using korvane::testing::modeOf;
using korvane::testing::readAll;
using korvane::testing::TempDir;
using korvane::testing::TestCert;
using korvane::testing::writeAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Looks at the link itself, not its target, so a dangling symlink counts as present. With the
// error code passed in, a missing path gives false instead of throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Finds the deploy error kind inside the error and returns its reason. An error without that kind
// gives "(none)", so a comparison fails with a readable value rather than through a null pointer.
std::string reasonOf(const Error& e) {
  auto* d = e.find<agent::NginxDeployErrorKind>();
  return d ? d->Reason : std::string("(none)");
}

// Sorted because directory iteration has no defined order and the tests compare whole lists. A
// missing directory yields an empty list, since the error code stops the iterator from throwing;
// tests use that to say "nothing was created".
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Returns full paths of the entries carrying the transaction's backup prefix. Other entries in the
// directory are left out, so the counts in the tests are counts of transactions that got as far as
// a backup.
std::vector<std::string> backupDirs(const std::string& backups) {
  std::vector<std::string> out;
  for (const auto& name : entries(backups))
    if (name.starts_with(tx::kBackupDirPrefix)) out.push_back(backups + "/" + name);
  return out;
}

// ---- nginx text -----------------------------------------------------------

struct LiteralCase {
  std::string path, want;  // want empty: refused
};

// Three outcomes are pinned: a plain absolute path comes back unchanged, a blank puts the whole
// path in double quotes, and a relative path or one with a syntax character is refused.
TEST(NginxLiteralPath, QuotesBlanksAndRefusesSyntax) {
  const std::vector<LiteralCase> cases = {
      {"/etc/nginx/brisval/acme", "/etc/nginx/brisval/acme"},
      {"/opt/my nginx/brisval", "\"/opt/my nginx/brisval\""},
      {"relative/brisval", ""},
      {"/a/b$c", ""},
      {"/a/b;c", ""},
      {"/a/{b", ""},
      {"/a/b}", ""},
      {"/a/#b", ""},
      {"/a/\"b", ""},
      {"/a/'b", ""},
      {"/a/b\nc", ""},
      {"/a/b\rc", ""},
      {"/a/b\tc", ""},
      {"/a/b\\c", ""},  // an escape to nginx, a file-name character here
  };
  for (const auto& c : cases) {
    auto got = nginxLiteralPath(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path;
      // The message repeats the complete path, including raw newlines or tabs, and is the same for
      // a relative path as for a forbidden character.
      EXPECT_EQ(got.error().text(), "路径包含 nginx 无法安全引用的字符：" + c.path);
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Expected location block for the managed directory /srv/m. nginx appends the request URI to root,
// so a token is read from /srv/m/acme/.well-known/acme-challenge/, the directory tree that
// ensureManagedDirs creates. It also serves below as a snippet that names no certificate.
constexpr std::string_view kChallengeBlock =
    "location ^~ /.well-known/acme-challenge/ {\n"
    "    default_type text/plain;\n"
    "    root /srv/m/acme;\n"
    "}\n";

TEST(RenderManagedSnippet, FullFormIsExact) {
  auto text = renderManagedSnippet("/srv/m", "/srv/m/certs/0123456789abcdef/v3", true, true, true);
  ASSERT_TRUE(text) << text.error().text();
  // The order of the redirect lines matters, as nginx runs them top to bottom. A plain HTTP
  // request sets the variable to 1, a challenge URI then clears it again, and the final test sees
  // the result. With the two tests swapped, challenge requests over HTTP would be redirected as
  // well.
  EXPECT_EQ(*text,
            "# managed by brisval; generated file, local edits are overwritten\n"
            "listen 443 ssl;\n"
            "listen [::]:443 ssl;\n"
            "http2 on;\n"
            "ssl_certificate /srv/m/certs/0123456789abcdef/v3/fullchain.pem;\n"
            "ssl_certificate_key /srv/m/certs/0123456789abcdef/v3/privkey.pem;\n"
            "location ^~ /.well-known/acme-challenge/ {\n"
            "    default_type text/plain;\n"
            "    root /srv/m/acme;\n"
            "}\n"
            "set $brisval_redirect \"\";\n"
            "if ($scheme = http) {\n"
            "    set $brisval_redirect 1;\n"
            "}\n"
            "if ($request_uri ~ \"^/\\.well-known/acme-challenge/\") {\n"
            "    set $brisval_redirect \"\";\n"
            "}\n"
            "if ($brisval_redirect) {\n"
            "    return 301 https://$host$request_uri;\n"
            "}\n");
}

struct SnippetCase {
  // Empty asks for the challenge-only form, which serves the ACME location without any TLS lines.
  std::string versionDir;
  bool ipv6, http2, redirect;
  std::string want;  // after the comment line
};

TEST(RenderManagedSnippet, OptionsAddTheirLinesOnlyWithAVersion) {
  // These two lines come after the listen and http2 options and before the challenge block, so the
  // expected texts below are built as options, then tls, then kChallengeBlock.
  const std::string tls =
      "ssl_certificate /srv/m/v1/fullchain.pem;\n"
      "ssl_certificate_key /srv/m/v1/privkey.pem;\n";
  const std::vector<SnippetCase> cases = {
      {"", false, false, false, std::string(kChallengeBlock)},
      {"", true, true, true, std::string(kChallengeBlock)},  // challenge-only ignores options
      {"/srv/m/v1", false, false, false, "listen 443 ssl;\n" + tls + std::string(kChallengeBlock)},
      {"/srv/m/v1", true, false, false,
       "listen 443 ssl;\nlisten [::]:443 ssl;\n" + tls + std::string(kChallengeBlock)},
      {"/srv/m/v1", false, true, false,
       "listen 443 ssl;\nhttp2 on;\n" + tls + std::string(kChallengeBlock)},
  };
  for (const auto& c : cases) {
    auto text = renderManagedSnippet("/srv/m", c.versionDir, c.ipv6, c.http2, c.redirect);
    ASSERT_TRUE(text) << text.error().text();
    // The header line is added here once, so the table holds just the part that varies. The
    // streamed values identify the failing row.
    EXPECT_EQ(*text, "# managed by brisval; generated file, local edits are overwritten\n" + c.want)
        << c.versionDir << c.ipv6 << c.http2 << c.redirect;
  }
}

// Quoting has to cover the joined path, file name included: "/srv/my m/v1/fullchain.pem" is one
// quoted word, not a quoted directory followed by a bare name.
TEST(RenderManagedSnippet, QuotesAManagedDirectoryWithABlankAndRefusesUnsafeOnes) {
  auto quoted = renderManagedSnippet("/srv/my m", "/srv/my m/v1", false, false, false);
  ASSERT_TRUE(quoted) << quoted.error().text();
  EXPECT_THAT(*quoted, HasSubstr("ssl_certificate \"/srv/my m/v1/fullchain.pem\";\n"));
  EXPECT_THAT(*quoted, HasSubstr("    root \"/srv/my m/acme\";\n"));
  for (const std::string dir : {"/srv/m$x", "/srv/m;x"}) {
    // No version is given, so the refusal comes from the managed directory itself, which the
    // challenge block needs for its root.
    auto refused = renderManagedSnippet(dir, "", false, false, false);
    ASSERT_FALSE(refused) << dir;
    EXPECT_THAT(refused.error().text(), StartsWith("路径包含 nginx 无法安全引用的字符："));
  }
}

struct InsertCase {
  std::string text;
  // Byte offset of the opening brace, as the scan stores it in BlockOpen. In "server {" the brace
  // is at 7.
  int64_t open;
  std::string want;  // empty: refused as moved
};

// The inserted line ends in a "#" comment, which in nginx runs to the end of the line. Whatever
// followed the brace on its line must therefore move to a new one: "server {}" becomes the brace,
// the include line, a newline and then "}". If a line break already follows, no second one is
// added.
TEST(InsertManagedInclude, PutsTheLineRightAfterTheBrace) {
  // Starts with a newline and has none at the end; the expected texts supply the one that follows.
  // The inserted break is a bare LF even in the CRLF case, whose own line ends stay as they were.
  const std::string inc = "\n    include /m/sites/0123456789abcdef.conf; # managed by brisval";
  const std::vector<InsertCase> cases = {
      {"server {\n    listen 80;\n}\n", 7, "server {" + inc + "\n    listen 80;\n}\n"},
      {"server {\r\n    listen 80;\r\n}\r\n", 7, "server {" + inc + "\r\n    listen 80;\r\n}\r\n"},
      {"server { listen 80; }\n", 7, "server {" + inc + "\n listen 80; }\n"},
      {"server {}", 7, "server {" + inc + "\n}"},
      {"server {\n}\n", 6, ""},   // not at the brace
      {"server {\n}\n", 99, ""},  // past the end
      {"server {\n}\n", -1, ""},
  };
  for (const auto& c : cases) {
    NginxSite site;
    site.BlockOpen = c.open;
    auto got = insertManagedInclude(c.text, "/m/sites/0123456789abcdef.conf", site);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.open;
      // An offset that is negative, past the end or not on a brace gets the same answer as a moved
      // block, and the text is not edited on a guess.
      EXPECT_EQ(got.error().text(), "server 块位置已变化，请等待重新扫描");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Works on real files in a temporary directory, because includeChanges reads the configuration
// again and compares it with the hash in the request.
class IncludeChangesTest : public ::testing::Test {
 protected:
  // Builds a request as a scan of the file's present content would. The block text must occur in
  // the file and end in the brace: "server {" at offset 0 gives 0 + 8 - 1 = 7. A longer text such
  // as "}\nserver {" selects the second block, since find stops at the first match.
  includeRequest request(const std::string& path, const std::string& block,
                         const std::string& snippet) const {
    const std::string text = readAll(path);
    includeRequest r;
    r.site.ConfigPath = path;
    // The hash is taken now, so a test that wants a stale request must edit the file after this
    // call or overwrite the hash.
    r.site.SourceHash = util::digestText(text);
    r.site.BlockOpen = static_cast<int64_t>(text.find(block) + block.size() - 1);
    r.snippet = snippet;
    return r;
  }
  TempDir dir_;
};

// Two requests for one file have to become one change, because both offsets refer to the original
// text. Here the braces are at 7 and 42; inserting at 7 first would push the second brace away
// from 42, so the later block is edited first.
TEST_F(IncludeChangesTest, EditsEachFileOnceFromTheLatestBlockUp) {
  const std::string two =
      "server {\n    server_name a.test;\n}\nserver {\n    server_name b.test;\n}\n";
  const std::string a = dir_.write("a.conf", two);
  const std::string b = dir_.write("b.conf", "server {\n    server_name c.test;\n}\n");
  // Requests in file order for b, then a's earlier block before its later one.
  auto changes = includeChanges({request(b, "server {", "/m/sites/cccccccccccccccc.conf"),
                                 request(a, "server {", "/m/sites/aaaaaaaaaaaaaaaa.conf"),
                                 request(a, "}\nserver {", "/m/sites/bbbbbbbbbbbbbbbb.conf")});
  ASSERT_TRUE(changes) << changes.error().text();
  ASSERT_EQ(changes->size(), 2u);
  // The result has a.conf first although b.conf was requested first, so the order of changes does
  // not follow the order of requests.
  EXPECT_EQ((*changes)[0].Path, a);
  EXPECT_EQ((*changes)[1].Path, b);
  EXPECT_EQ((*changes)[0].Data,
            "server {\n    include /m/sites/aaaaaaaaaaaaaaaa.conf; # managed by brisval\n"
            "    server_name a.test;\n}\n"
            "server {\n    include /m/sites/bbbbbbbbbbbbbbbb.conf; # managed by brisval\n"
            "    server_name b.test;\n}\n");
  for (const auto& c : *changes) {
    // Mode 0 tells the transaction to keep the file's present mode, and MustBeNew is false because
    // the configuration file already exists.
    EXPECT_EQ(c.Mode, 0u);
    EXPECT_FALSE(c.MustBeNew);
  }
  // The hash is that of the text before the edit. The transaction compares it again just before
  // writing, which covers an edit made between this step and that one.
  EXPECT_EQ((*changes)[0].ExpectHash, util::digestText(two));
}

// Covers two kinds of staleness: requests for one file that come from different scans, and a file
// edited after its scan.
TEST_F(IncludeChangesTest, RefusesAFileThatChangedSinceTheScan) {
  const std::string a = dir_.write("a.conf", "server {\n}\nserver {\n}\n");
  auto first = request(a, "server {", "/m/sites/aaaaaaaaaaaaaaaa.conf");
  auto second = request(a, "}\nserver {", "/m/sites/bbbbbbbbbbbbbbbb.conf");
  // The file itself is unchanged and the first request still matches it, yet one stale request is
  // enough to refuse the whole batch.
  second.site.SourceHash = util::digestText("an older scan");
  auto mixed = includeChanges({first, second});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(), "配置文件在扫描后发生了变化，请稍后重试");

  // The added line is 9 bytes long, so the stored offset 7 now falls inside the new comment
  // instead of on the brace.
  writeAll(a, "# edited\nserver {\n}\nserver {\n}\n");
  auto edited = includeChanges({first});
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().text(), "配置文件在扫描后发生了变化，请稍后重试");
}

// ---- versions and the managed directory ------------------------------------

class VersionsTest : public ::testing::Test {
 protected:
  // Creates directory vN with placeholder contents. Leaving out the key makes the version
  // incomplete; the numbering and pruning tests depend on which files are present, not on what
  // they hold.
  void version(int n, bool complete) const {
    const std::string dir = certDir_ + "/v" + std::to_string(n);
    fs::create_directories(dir);
    writeAll(dir + "/fullchain.pem", "chain");
    if (complete) writeAll(dir + "/privkey.pem", "key");
  }
  TempDir root_;
  // Built from root_, which must stay declared above it because members are initialised in
  // declaration order. The directory itself is not created here.
  std::string certDir_ = root_.path() + "/certs/0123456789abcdef";
};

TEST_F(VersionsTest, FirstVersionCreatesThePrivateDirectory) {
  auto n = nextCertVersion(certDir_);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);
  // The private keys of later versions are stored below this directory, so it is open to its owner
  // alone.
  EXPECT_EQ(modeOf(certDir_), 0700u);
}

// Separates the two listings: versionDirs reports v4 although its key is missing, while
// certVersions reports complete versions only. Both skip "vx" and the ten-digit name.
TEST_F(VersionsTest, IncompleteHighestVersionCountsForNumberingAndIsPruned) {
  version(1, true);
  version(2, true);
  version(3, true);
  version(4, false);  // key missing
  fs::create_directories(certDir_ + "/vx");
  fs::create_directories(certDir_ + "/v1234567890");  // ten digits: not a version
  EXPECT_THAT(versionDirs(certDir_), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(certVersions(certDir_), ElementsAre(1, 2, 3));
  auto n = nextCertVersion(certDir_);
  ASSERT_TRUE(n) << n.error().text();
  // Numbering goes by the highest directory, complete or not: 4 + 1 = 5. Counting complete
  // versions alone would give 4 and reuse the half-written directory.
  EXPECT_EQ(*n, 5);

  // Keeping two applies to complete versions, so v2 and v3 stay and v1 goes. The incomplete v4 is
  // removed although it has the highest number, and names that are not versions are left in place.
  pruneCertVersions(certDir_, 2);
  EXPECT_THAT(entries(certDir_), ElementsAre("v1234567890", "v2", "v3", "vx"));
  EXPECT_EQ(readAll(certDir_ + "/v3/privkey.pem"), "key");
}

// The snippet names the chain only, with no ssl_certificate_key line, so the key that is returned
// comes from privkey.pem beside the chain.
TEST(SnippetCertificate, ReadsWhatTheSnippetNames) {
  TempDir dir;
  TestCert cert = korvane::testing::makeLeaf({"example.test"});
  fs::create_directories(dir.path() + "/v1");
  const std::string chain = dir.write("v1/fullchain.pem", cert.certPem);
  const std::string snippet =
      dir.write("s.conf", "# managed\nlisten 443 ssl;\nssl_certificate " + chain + ";\n");

  // A missing key leaves an empty string in its half of the pair; the certificate is still
  // returned.
  auto [noKeyCert, noKey] = snippetCertificate(snippet);
  EXPECT_EQ(noKeyCert, cert.certPem);
  EXPECT_EQ(noKey, "");

  dir.write("v1/privkey.pem", cert.keyPem);
  auto [c, k] = snippetCertificate(snippet);
  EXPECT_EQ(c, cert.certPem);
  EXPECT_EQ(k, cert.keyPem);
  // The fingerprint taken from PEM text must equal the one computed from the certificate's DER
  // bytes, as the deployment tests compare values of both origins.
  EXPECT_EQ(leafFingerprint(c), util::certificateFingerprint(cert.der));

  const std::string challengeOnly = dir.write("c.conf", std::string(kChallengeBlock));
  // A snippet without a certificate line gives a pair of empty strings, which a deployment can
  // treat as having no previous certificate.
  EXPECT_EQ(snippetCertificate(challengeOnly), (std::pair<std::string, std::string>{}));
  // PEM that holds a key but no certificate gives the same empty fingerprint as text that is not
  // PEM at all.
  EXPECT_EQ(leafFingerprint(cert.keyPem), "");
  EXPECT_EQ(leafFingerprint("no pem here"), "");
}

class ManagedDirsTest : public ::testing::Test {
 protected:
  TempDir root_;
  // Neither this directory nor its parent exists at the start, so each test decides what is found
  // there.
  std::string managed_ = root_.path() + "/conf/brisval";
};

TEST_F(ManagedDirsTest, NewDirectoryIsSecuredForTheNginxWorkersAndOpenToTheChallenge) {
  korvane::testing::FakeProcesses procs;
  const std::string worker = platform::sidForUid(33);
  // One running nginx process under the account of uid 33 stands for the workers. The access list
  // and the group checked below must be derived from this process table.
  procs.table.push_back({4242, "nginx", "/usr/sbin/nginx", worker});
  procs.states[4242] = platform::ProcessState::Running;
  // The fakes are declared before the scoped objects that install them, so they are still alive
  // when the scopes end.
  platform::ScopedProcessApi useProcs(procs);
  korvane::testing::RecordingEnv env;
  platform::ScopedEnv useEnv(env);

  ASSERT_TRUE(ensureManagedDirs(managed_));
  // A single access list is written, on the top directory, and none separately for the
  // subdirectories.
  ASSERT_EQ(env.daclCalls.size(), 1u);
  EXPECT_EQ(env.daclCalls[0].path, managed_);
  EXPECT_TRUE(env.daclCalls[0].isProtected);
  // Collected into a set because the check is about who is granted access, not about the order or
  // number of entries. Both the worker and the account running the test must be there, or one of
  // them would lose access to a protected directory.
  std::set<std::string> sids;
  for (const auto& ace : env.daclCalls[0].dacl.aces) sids.insert(ace.sid);
  EXPECT_TRUE(sids.contains(worker));
  EXPECT_TRUE(sids.contains(platform::sidForUid(::geteuid())));

  struct stat st {};
  ASSERT_EQ(::stat(managed_.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 33u);  // the worker account's group may read
  for (const std::string rel :
       {"", "/sites", "/acme", "/acme/.well-known", "/acme/.well-known/acme-challenge"})
    EXPECT_EQ(modeOf(managed_ + rel), 0755u) << rel;

  // An existing directory keeps its access list.
  env.daclCalls.clear();
  // The second call finds the directory in place and must not write an access list, so permissions
  // changed by an administrator survive later deployments.
  ASSERT_TRUE(ensureManagedDirs(managed_));
  EXPECT_TRUE(env.daclCalls.empty());
}

TEST_F(ManagedDirsTest, RefusesAFileOrLinkInItsPlace) {
  fs::create_directories(root_.path() + "/conf");
  fs::create_directories(root_.path() + "/elsewhere");
  for (bool link : {false, true}) {
    // Clears what the previous round left. In the first round there is nothing to remove, which
    // fs::remove reports as false rather than as an error.
    fs::remove(managed_);
    if (link) {
      // The link points to a real, usable directory and is still refused, so the check has to look
      // at the link and not at what it leads to.
      fs::create_directory_symlink(root_.path() + "/elsewhere", managed_);
    } else {
      writeAll(managed_, "");
    }
    auto st = ensureManagedDirs(managed_);
    ASSERT_FALSE(st) << link;
    EXPECT_EQ(st.error().text(), "托管目录不是普通目录：" + managed_);
  }
  // Nothing may have been created through the link before the refusal.
  EXPECT_TRUE(entries(root_.path() + "/elsewhere").empty());
}

// Each of the first three names is blocked in a different way: one is in the taken set, one is a
// dangling symlink and one is a regular file. The fourth is free.
TEST_F(ManagedDirsTest, SnippetNamesSkipTakenAndExistingPaths) {
  std::vector<std::string> ids = {"1111111111111111", "2222222222222222", "3333333333333333",
                                  "4444444444444444"};
  size_t next = 0;
  // Drawing a fifth name would throw from at(), so the allocation has to settle on the fourth.
  auto ids_ = newSnippetIDFunc.override([&]() -> Result<std::string> { return ids.at(next++); });
  fs::create_directories(managed_ + "/sites");
  // The target does not exist. A check that follows links would call this name free.
  fs::create_symlink(managed_ + "/nowhere", managed_ + "/sites/2222222222222222.conf");
  writeAll(managed_ + "/sites/3333333333333333.conf", "");
  std::set<std::string> taken = {managed_ + "/sites/1111111111111111.conf"};

  auto path = allocateSnippetPath(managed_, taken);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, managed_ + "/sites/4444444444444444.conf");
  // The chosen path is added to the caller's set, so the next allocation with the same set cannot
  // return it again even though no file has been written yet.
  EXPECT_TRUE(taken.contains(*path));
}

TEST_F(ManagedDirsTest, SnippetNamesGiveUpAfterEightTriesAndPassOnRandomFailures) {
  int draws = 0;
  auto same = newSnippetIDFunc.override([&]() -> Result<std::string> {
    ++draws;
    return std::string("aaaaaaaaaaaaaaaa");
  });
  // The sites directory is not created in this test; the taken set alone causes the clash on every
  // draw.
  std::set<std::string> taken = {managed_ + "/sites/aaaaaaaaaaaaaaaa.conf"};
  auto full = allocateSnippetPath(managed_, taken);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "无法分配托管片段文件名");
  // The limit is on draws: the eighth clash ends the search, so a generator that keeps repeating
  // itself cannot loop for ever.
  EXPECT_EQ(draws, 8);

  auto broken =
      newSnippetIDFunc.override([]() -> Result<std::string> { return fail("no entropy"); });
  // A failure of the generator is passed on with its own text and is not reported as running out
  // of names.
  auto failed = allocateSnippetPath(managed_, taken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no entropy");
}

TEST(NewSnippetID, IsSixteenLowerHexCharacters) {
  auto a = newSnippetIDFunc();
  auto b = newSnippetIDFunc();
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_NE(*a, *b);
}

// ---- the managed transaction ---------------------------------------------

// Scripted nginx: records every call; "test#2" fails the second test,
// "verify#1" the first TLS check; `during` runs at a chosen call.
struct ScriptedNginx {
  // Holds bare action names in call order, without the "#n" used as keys in failing and during.
  std::vector<std::string> calls;
  std::set<std::string> failing;
  // A hook runs before the failing set is consulted, so it can change files or cancel a stop at
  // the very moment the step fails.
  std::map<std::string, std::function<void()>> during;

  // Counts per action, starting at 1: the sequence test, test, reload gives the keys test#1,
  // test#2 and reload#1. The call is recorded before the outcome is decided, so failed steps
  // appear in calls too.
  Status step(const std::string& what) {
    const std::string key = what + "#" + std::to_string(++counts[what]);
    calls.push_back(what);
    if (auto it = during.find(key); it != during.end()) it->second();
    if (failing.contains(key)) return fail(key + " failed");
    return {};
  }
  // The returned function keeps a pointer to this object, which must outlive it. Tests reset the
  // script by assigning a new value to the same object, which also sets the counters back to zero.
  NginxRunner runner() {
    return [this](const NginxSettings&, const std::string& action) { return step(action); };
  }
  NginxVerifier verifier() {
    return [this](const NginxSettings&, const std::string&, const std::string& fp) {
      // Recorded ahead of the step, so the fingerprint of a failed check is listed as well.
      verified.push_back(fp);
      return step("verify");
    };
  }
  std::vector<std::string> verified;
  std::map<std::string, int> counts;
};

// A fake instance: binary and configuration files under a prefix, enough
// for the settings checks; nothing runs.
class FakeInstance {
 public:
  // The settings point at files that really exist, with the binary marked executable. The managed
  // directory is not created here.
  FakeInstance() {
    fs::create_directories(root_.path() + "/nginx/conf");
    settings_ = {root_.write("nginx.exe", "binary", 0755), root_.path() + "/nginx/conf/nginx.conf",
                 root_.path() + "/nginx", "127.0.0.1:443"};
    writeAll(settings_.Config, "events {}\n");
  }
  const NginxSettings& settings() const { return settings_; }
  // Derived by the production function, so the tests look for files where the deployment puts
  // them.
  std::string managed() const { return nginxManagedDir(settings_); }
  std::string backups() const { return managed() + "/backups"; }

 private:
  TempDir root_;
  NginxSettings settings_;
};

class ManagedTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests call runManagedTx directly, without the step that prepares the managed
    // directories, so the snippet's parent must be created here.
    fs::create_directories(inst_.managed() + "/sites");
    config_ = inst_.settings().Config;
    writeAll(config_, oldConfig_);
    ::chmod(config_.c_str(), 0640);
  }

  // The snippet comes first and the configuration second, and tests index the list that way. The
  // snippet must be new and has its own mode; the configuration gives no mode and is tied to the
  // content written by SetUp.
  std::vector<fileChange> changes() const {
    return {{.Path = snippet_,
             .Data = "# snippet\n",
             .Mode = 0644,
             .MustBeNew = true,
             .ACL = platform::newFileInherit},
            {.Path = config_,
             .Data = "events {}\n# changed\n",
             .ExpectHash = util::digestText(oldConfig_)}};
  }
  // The two fingerprints differ by default so that the recorded checks show which certificate was
  // expected: the new one after a change, the old one after a restore.
  Status run(const std::vector<fileChange>& c, const std::string& fp = "new-fp",
             const std::string& oldFp = "old-fp") {
    return runManagedTx(nginx_.runner(), nginx_.verifier(), inst_.settings(), "example.test",
                        inst_.backups(), c, fp, oldFp);
  }
  // Mode 0640 differs from the snippet's 0644, so a restore that brought back the content but not
  // the permissions would be noticed.
  void expectUntouched() const {
    EXPECT_EQ(readAll(config_), oldConfig_);
    EXPECT_EQ(modeOf(config_), 0640u);
    EXPECT_FALSE(exists(snippet_));
  }

  // Must stay above snippet_, whose initialiser asks this object for the managed path.
  FakeInstance inst_;
  ScriptedNginx nginx_;
  std::string config_;
  std::string oldConfig_ = "events {}\n";
  std::string snippet_ = inst_.managed() + "/sites/0123456789abcdef.conf";
};

TEST_F(ManagedTxTest, WritesJournalsTestsReloadsAndChecks) {
  ASSERT_TRUE(run(changes()));
  EXPECT_EQ(readAll(snippet_), "# snippet\n");
  EXPECT_EQ(modeOf(snippet_), 0644u);
  EXPECT_EQ(readAll(config_), "events {}\n# changed\n");
  EXPECT_EQ(modeOf(config_), 0640u);  // mode 0 keeps the file's own
  // The first test checks the configuration as found, before anything is written; the second
  // checks it with the change in place. Only then does nginx reload, and the TLS check comes last.
  EXPECT_THAT(nginx_.calls, ElementsAre("test", "test", "reload", "verify"));
  EXPECT_THAT(nginx_.verified, ElementsAre("new-fp"));
  EXPECT_FALSE(exists(tx::lockDirPath(inst_.settings())));

  auto dirs = backupDirs(inst_.backups());
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(modeOf(inst_.backups()), 0700u);
  EXPECT_EQ(modeOf(dirs[0]), 0700u);
  // The journal is the only file in the backup: the old content and mode of each file are stored
  // inside it, as the checks below show.
  EXPECT_THAT(entries(dirs[0]), ElementsAre("journal.json"));
  auto j = tx::loadJournal(dirs[0] + "/journal.json");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->State, "committed");
  EXPECT_EQ(j->Domain, "example.test");
  EXPECT_EQ(j->Fingerprint, "new-fp");
  EXPECT_EQ(j->OldFingerprint, "old-fp");
  ASSERT_EQ(j->Files.size(), 2u);
  EXPECT_EQ(j->Files[0].Path, snippet_);
  // False means there was no file before, so undoing the change means removing the snippet rather
  // than writing old content.
  EXPECT_FALSE(j->Files[0].Exists);
  EXPECT_EQ(j->Files[0].Mode, 0644u);
  EXPECT_EQ(j->Files[1].Path, config_);
  EXPECT_TRUE(j->Files[1].Exists);
  EXPECT_EQ(j->Files[1].Data, oldConfig_);
  EXPECT_EQ(j->Files[1].Mode, 0640u);
  // The hash of what the transaction wrote lets a restore recognise its own content and refuse to
  // overwrite a file that somebody edited in the meantime.
  EXPECT_EQ(j->Files[1].AfterHash, util::digestText("events {}\n# changed\n"));
}

TEST_F(ManagedTxTest, WithoutFingerprintThereIsNoTlsCheck) {
  ASSERT_TRUE(run(changes(), "", ""));
  EXPECT_THAT(nginx_.calls, ElementsAre("test", "test", "reload"));
}

struct TxFailure {
  std::string failing;
  const char* code;
  // The complete expected sequence, including the calls made while restoring.
  std::vector<std::string> calls;
  std::vector<std::string> verified;
};

TEST_F(ManagedTxTest, FailuresAfterTheJournalPutEverythingBack) {
  // The rows show how far a restore has to go. If the second test fails, nginx never loaded the
  // change, so one more test of the restored files is enough. After a failed reload or TLS check
  // the old files are tested, reloaded and checked against the old fingerprint.
  const std::vector<TxFailure> cases = {
      {"test#2", "nginx_config_failed", {"test", "test", "test"}, {}},
      {"reload#1",
       "reload_failed",
       {"test", "test", "reload", "test", "reload", "verify"},
       {"old-fp"}},
      {"verify#1",
       "tls_verify_failed",
       {"test", "test", "reload", "verify", "test", "reload", "verify"},
       {"new-fp", "old-fp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // Resets the counters too; otherwise the second round would start at test#4 and its key would
    // not match.
    nginx_ = ScriptedNginx{};
    nginx_.failing = {c.failing};
    fs::remove_all(inst_.backups());
    auto st = run(changes());
    ASSERT_FALSE(st);
    EXPECT_EQ(reasonOf(st.error()), c.code);
    EXPECT_THAT(st.error().text(), HasSubstr(c.failing + " failed; previous files restored"));
    // The backup path is mentioned when a restore fails, as the test with the file edited midway
    // shows. After a full restore there is nothing left for an operator to fetch from it.
    EXPECT_THAT(st.error().text(), ::testing::Not(HasSubstr("backup:")));
    EXPECT_EQ(nginx_.calls, c.calls);
    EXPECT_EQ(nginx_.verified, c.verified);
    expectUntouched();
    EXPECT_FALSE(exists(tx::lockDirPath(inst_.settings())));
    auto dirs = backupDirs(inst_.backups());
    ASSERT_EQ(dirs.size(), 1u);
    auto j = tx::loadJournal(dirs[0] + "/journal.json");
    ASSERT_TRUE(j);
    // The journal outlives the rollback with a final state, while the lock is gone.
    EXPECT_EQ(j->State, "rolled_back");
  }
}

// A stop that ends a run after the journal (the thread's stop ends every
// run it starts from then on) still gets the change put back with runs of
// their own, and the lock removed.
TEST_F(ManagedTxTest, AStopThatEndsAStepStillPutsEverythingBack) {
  const std::vector<TxFailure> cases = {
      {"test#2", "nginx_config_failed", {"test", "test", "test"}, {}},
      {"reload#1",
       "reload_failed",
       {"test", "test", "reload", "test", "reload", "verify"},
       {"old-fp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    nginx_ = ScriptedNginx{};
    fs::remove_all(inst_.backups());
    platform::CancelToken stop;
    // Cancels during the failing step itself, so the steps before it run normally and the restore
    // starts with the thread's stop already set.
    nginx_.during[c.failing] = [&] { stop.cancel(); };
    nginx_.failing = {c.failing};
    // Refuses before the script records the call. If the restore still ran under the cancelled
    // stop, its calls would be missing from the list, so the full sequences above prove that it
    // runs under a different one.
    auto stoppable = [this](const NginxSettings& settings, const std::string& action) -> Status {
      if (platform::threadStop().cancelled())
        return fail(Error::typed(platform::Stopped{}, "run " + action + ": stopped"));
      return nginx_.runner()(settings, action);
    };
    // Installs the token for this thread for the rest of the round; the runner sees it through
    // threadStop().
    platform::ScopedThreadStop scope(stop);
    auto st = runManagedTx(stoppable, nginx_.verifier(), inst_.settings(), "example.test",
                           inst_.backups(), changes(), "new-fp", "old-fp");
    ASSERT_FALSE(st);
    EXPECT_EQ(reasonOf(st.error()), c.code);
    EXPECT_THAT(st.error().text(), HasSubstr("previous files restored"));
    EXPECT_EQ(nginx_.calls, c.calls);
    expectUntouched();
    EXPECT_FALSE(exists(tx::lockDirPath(inst_.settings())));
  }
}

TEST_F(ManagedTxTest, AFailedWriteIsRolledBack) {
  korvane::testing::FaultEnv env;
  platform::ScopedEnv useEnv(env);
  // The fault hits the move of the snippet into place, matched by its file name.
  env.arm(korvane::testing::FaultOp::Rename,
          {.error = EIO, .pathContains = "0123456789abcdef.conf"});
  auto configFirst = changes();
  // With the configuration first, it has already been replaced when the snippet fails, so there is
  // something real to put back.
  std::swap(configFirst[0], configFirst[1]);
  auto st = run(configFirst);
  ASSERT_FALSE(st);
  EXPECT_EQ(reasonOf(st.error()), "write_failed");
  EXPECT_THAT(st.error().text(), HasSubstr("previous files restored"));
  // One test came before the change and one after the restore. No reload was reached, so the
  // running nginx needs none.
  EXPECT_THAT(nginx_.calls, ElementsAre("test", "test"));
  expectUntouched();
  EXPECT_FALSE(exists(tx::lockDirPath(inst_.settings())));
}

// Each case breaks a precondition of the change list: a file that must be new exists, or the
// expected content is different or missing. A missing file is reported in the same words as a
// changed one.
TEST_F(ManagedTxTest, RefusalsBeforeTheJournalTouchNothing) {
  struct Case {
    std::string name;
    std::function<void(std::vector<fileChange>&)> edit;
    const char* code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"snippet exists", [&](auto&) { writeAll(snippet_, "# someone's\n"); }, "write_failed",
       snippet_ + " already exists; refusing to overwrite"},
      {"config edited", [&](auto&) { writeAll(config_, "events {}\n# edited\n"); },
       "nginx_config_failed", config_ + " changed since the last scan"},
      {"config missing", [&](auto& c) { c[1].Path = config_ + ".gone"; }, "nginx_config_failed",
       config_ + ".gone changed since the last scan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nginx_ = ScriptedNginx{};
    writeAll(config_, oldConfig_);
    fs::remove(snippet_);
    auto ch = changes();
    // Applied after the reset and after the list is built, so an edit of the file makes the hash
    // in the list stale.
    c.edit(ch);
    // Read after the case's own edit: that state, not the original one, has to survive the
    // refusal.
    const std::string before = readAll(config_), snippetBefore = readAll(snippet_);
    auto st = run(ch);
    ASSERT_FALSE(st);
    EXPECT_EQ(reasonOf(st.error()), c.code);
    EXPECT_EQ(st.error().text(), std::string(c.code) + ": " + c.message);
    // The preconditions are checked before the first nginx test, so a refused change does not
    // start nginx at all.
    EXPECT_TRUE(nginx_.calls.empty());
    EXPECT_EQ(readAll(config_), before);
    EXPECT_EQ(readAll(snippet_), snippetBefore);
    EXPECT_FALSE(exists(tx::lockDirPath(inst_.settings())));
    EXPECT_TRUE(backupDirs(inst_.backups()).empty());
  }
}

TEST_F(ManagedTxTest, ConfigurationFailingBeforeTheChangeWritesNothing) {
  // This is the test of the files as they were found. Stopping here keeps an existing fault from
  // being blamed on the change.
  nginx_.failing = {"test#1"};
  auto st = run(changes());
  ASSERT_FALSE(st);
  EXPECT_EQ(reasonOf(st.error()), "nginx_config_failed");
  EXPECT_THAT(st.error().text(), HasSubstr("existing configuration does not pass nginx -t: "));
  expectUntouched();
  EXPECT_TRUE(backupDirs(inst_.backups()).empty());
  EXPECT_FALSE(exists(tx::lockDirPath(inst_.settings())));
}

TEST_F(ManagedTxTest, AnExistingLockIsLeftAlone) {
  const std::string lock = tx::lockDirPath(inst_.settings());
  fs::create_directory(lock);
  // The content serves as a marker, compared again below to show that the other transaction's
  // journal was neither replaced nor removed.
  writeAll(lock + "/journal.json", "{\"version\":1}");
  auto st = run(changes());
  ASSERT_FALSE(st);
  EXPECT_EQ(reasonOf(st.error()), "deploy_locked");
  // The failure and the report's text name the lock and the command line
  // that settles it.
  const std::string locked = "deployment lock exists: " + lock + "; use `" +
                             nginxRecoverCommand(inst_.settings()) +
                             "` after stopping the previous Agent: ";
  EXPECT_THAT(st.error().text(), HasSubstr(locked));
  EXPECT_THAT(prepareErrorMessage(st.error()),
              ::testing::StartsWith("另一个配置变更正在进行或上次变更未完成，请运行 nginx-recover：" +
                                    locked));
  EXPECT_EQ(readAll(lock + "/journal.json"), "{\"version\":1}");
  expectUntouched();
  EXPECT_TRUE(nginx_.calls.empty());
}

TEST_F(ManagedTxTest, AFileEditedMidwayStopsTheRestoreAndKeepsTheLock) {
  nginx_.failing = {"test#2"};
  // The operator's text matches neither the old content nor the one the transaction wrote, so the
  // restore cannot tell what to do with it and refuses.
  nginx_.during["test#2"] = [&] { writeAll(config_, "events {}\n# operator\n"); };
  auto st = run(changes());
  ASSERT_FALSE(st);
  // The reason becomes that of the failed restore; the step that failed first is still named in
  // the message.
  EXPECT_EQ(reasonOf(st.error()), "rollback_failed");
  EXPECT_THAT(st.error().text(),
              HasSubstr("change failed (test#2 failed); restore failed (" + config_ +
                        " changed outside this transaction; automatic "
                        "recovery refused); backup: "));
  // The operator's edit wins over the old content kept in the journal.
  EXPECT_EQ(readAll(config_), "events {}\n# operator\n");
  // The lock stays behind with a journal that records the failed rollback, so the next deployment
  // is refused until someone settles it.
  auto j = tx::readLockJournal(inst_.settings());
  ASSERT_TRUE(j && *j);
  EXPECT_EQ((*j)->State, "rollback_failed");
}

TEST_F(ManagedTxTest, AFailedCommitKeepsTheLockAndTheChange) {
  korvane::testing::FaultEnv env;
  platform::ScopedEnv useEnv(env);
  // Journal moves: prepared, written and reloaded, each with its lock copy;
  // then the commit.
  env.arm(korvane::testing::FaultOp::Rename,
          {.error = EIO, .afterCalls = 6, .pathContains = "journal.json"});
  auto st = run(changes());
  ASSERT_FALSE(st);
  EXPECT_EQ(reasonOf(st.error()), "write_failed");
  EXPECT_THAT(st.error().text(), HasSubstr("change applied but journal commit failed: "));
  // By now nginx has reloaded and passed the check, so the change is kept and not rolled back. The
  // remaining lock marks that the journal does not yet say it is finished.
  EXPECT_EQ(readAll(snippet_), "# snippet\n");
  EXPECT_TRUE(exists(tx::lockDirPath(inst_.settings())));
}

TEST(PruneManagedBackups, KeepsTenNewestFinishedAndEveryUnfinished) {
  TempDir dir;
  const auto t0 = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  // Finished at hours 0, 1, 1, 2..10: only hour 0 has ten strictly newer.
  std::vector<std::pair<int, std::string>> made = {
      {0, "committed"}, {1, "rolled_back"}, {1, "recovered"}};
  for (int h = 2; h <= 10; ++h) made.push_back({h, "committed"});
  // These two are the oldest of all by time, yet must stay, because their journals may still be
  // needed to recover files.
  made.push_back({-5, "prepared"});
  made.push_back({-4, "rollback_failed"});
  std::vector<std::string> dirs;
  for (size_t i = 0; i < made.size(); ++i) {
    tx::Journal j;
    j.State = made[i].second;
    // Age is taken from the journal. The numbers in the directory names rise with the index and do
    // not follow the times.
    j.CreatedAt = t0 + std::chrono::hours(made[i].first);
    j.BackupDir = dir.path() + "/.ssl-backup-" + std::to_string(100 + i);
    fs::create_directory(j.BackupDir);
    ASSERT_TRUE(tx::persistJournal(j, false));
    dirs.push_back(j.BackupDir);
  }
  // Twelve finished backups exist. Those at hour 1 have nine newer ones and stay; the one at hour
  // 0 has eleven and goes. The tie means that eleven finished backups remain although the limit is
  // ten.
  pruneManagedBackups(dir.path(), 10);
  for (size_t i = 0; i < made.size(); ++i)
    EXPECT_EQ(exists(dirs[i]), i != 0) << made[i].first << " " << made[i].second;
}

// ---- whole deployments with a scripted nginx --------------------------------

constexpr const char* kPlainSite =
    "http {\n    server {\n        listen 80;\n        server_name example.test;\n    }\n}\n";

// Runs the whole deployment path on real files: scan, version directory, snippet, include and
// transaction. The scan, the snippet name, the process list and nginx itself are replaced, so
// results are predictable.
class ManagedDeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = inst_.settings().Config;
    writeAll(config_, kPlainSite);
    // The scan override is a member and so already in place. The identifiers it yields go into the
    // binding, because a deployment finds its site again by them.
    auto sites = rescanNginxInstance(inst_.settings());
    ASSERT_TRUE(sites) << sites.error().text();
    ASSERT_EQ(sites->sites.size(), 1u);
    site_ = sites->sites.front();
    binding_ = {.ID = site_.BindingID,
                .Domain = "example.test",
                .InstanceID = site_.InstanceID,
                .Mode = "http",
                .ConfigPath = config_,
                .Settings = inst_.settings(),
                .Managed = true};
  }

  // The public part holds the leaf followed by its issuer, which is the text expected later in
  // fullchain.pem.
  db::Certificate record(const TestCert& c) const {
    db::Certificate r;
    r.Domain = "example.test";
    r.PublicKey = c.chainPem(ca_);
    r.PrivateKey = c.keyPem;
    return r;
  }
  // Returns the fingerprint of the deployed certificate or the error of the step that stopped it.
  Result<std::string> deploy(const TestCert& c, bool redirect = false) {
    return deployManagedWith(redirect, nginx_.runner(), nginx_.verifier(), record(c), binding_);
  }
  std::string managed() const { return inst_.managed(); }
  std::string snippet() const { return managed() + "/sites/0123456789abcdef.conf"; }
  std::string certDir() const { return managed() + "/certs/0123456789abcdef"; }
  // Builds the expected configuration independently of insertManagedInclude. Adding 7 to the start
  // of "server {" gives the brace; the text after it begins with a line break, so none is added.
  std::string withInclude() const {
    const std::string text = kPlainSite;
    const size_t open = text.find("server {") + 7;
    return text.substr(0, open + 1) + "\n    include " + snippet() + "; # managed by brisval" +
           text.substr(open + 1);
  }

  agent::testing::InTempDir cwd_;
  FakeInstance inst_;
  // Scans read the configuration file as it is, without nginx.
  decltype(discoverNginxFunc.override({})) scan_ =
      discoverNginxFunc.override([this](const NginxSettings& s) -> Result<std::vector<NginxSite>> {
        auto sites = sitesFromNginxSource(s, s.Config, readAll(s.Config));
        // The edit lands after the text was parsed, so the caller receives offsets and a hash of
        // the older content. It is cleared at once and affects a single scan.
        if (!editAfterScan_.empty()) writeAll(s.Config, readAll(s.Config) + editAfterScan_);
        editAfterScan_.clear();
        return sites;
      });
  // A fixed name makes the snippet and certificate paths known in advance. Later deployments must
  // reuse the existing snippet, as a second allocation would clash with it.
  decltype(newSnippetIDFunc.override({})) ids_ = newSnippetIDFunc.override(
      []() -> Result<std::string> { return std::string("0123456789abcdef"); });
  std::string editAfterScan_;
  korvane::testing::FakeProcesses procs_;  // no nginx workers to share keys with
  platform::ScopedProcessApi useProcs_{procs_};
  ScriptedNginx nginx_;
  std::string config_;
  NginxSite site_;
  NginxBinding binding_;
  // Must be declared before the leaves, whose initialisers sign with it. The three leaves share
  // the same names, so replacing one by another drops none.
  TestCert ca_ = korvane::testing::makeCA();
  TestCert first_ = korvane::testing::makeLeaf({"example.test", "www.example.test"}, &ca_);
  TestCert second_ = korvane::testing::makeLeaf({"example.test", "www.example.test"}, &ca_);
  TestCert third_ = korvane::testing::makeLeaf({"example.test", "www.example.test"}, &ca_);
};

TEST_F(ManagedDeployTest, FirstDeploymentAddsSnippetVersionAndInclude) {
  auto fp = deploy(first_, true);
  ASSERT_TRUE(fp) << fp.error().text();
  EXPECT_EQ(*fp, util::certificateFingerprint(first_.der));

  EXPECT_EQ(readAll(config_), withInclude());
  // IPv6 is off because the site listens on plain port 80 only, and HTTP/2 is off because no nginx
  // version has been reported for the instance.
  auto want = renderManagedSnippet(managed(), certDir() + "/v1", false, false, true);
  ASSERT_TRUE(want);
  EXPECT_EQ(readAll(snippet()), *want);
  EXPECT_THAT(*want, HasSubstr("return 301 https://$host$request_uri;"));
  EXPECT_EQ(modeOf(snippet()), 0644u);
  EXPECT_EQ(modeOf(certDir() + "/v1"), 0700u);
  EXPECT_EQ(readAll(certDir() + "/v1/fullchain.pem"), first_.chainPem(ca_));
  EXPECT_EQ(modeOf(certDir() + "/v1/fullchain.pem"), 0644u);
  EXPECT_EQ(readAll(certDir() + "/v1/privkey.pem"), first_.keyPem);
  EXPECT_EQ(modeOf(certDir() + "/v1/privkey.pem"), 0600u);
  EXPECT_THAT(nginx_.calls, ElementsAre("test", "test", "reload", "verify"));
  EXPECT_THAT(nginx_.verified, ElementsAre(*fp));

  auto dirs = backupDirs(managed() + "/backups");
  ASSERT_EQ(dirs.size(), 1u);
  auto j = tx::loadJournal(dirs[0] + "/journal.json");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->State, "committed");
  // Empty because the site had no certificate; a restore would then have no old fingerprint to
  // check for.
  EXPECT_EQ(j->OldFingerprint, "");
  std::vector<std::string> paths;
  for (const auto& f : j->Files) paths.push_back(f.Path);
  // The order of writing follows the references: certificate files, then the snippet that names
  // them, then the configuration that includes the snippet. No file is put in place before the one
  // it refers to.
  EXPECT_THAT(paths, ElementsAre(certDir() + "/v1/fullchain.pem", certDir() + "/v1/privkey.pem",
                                 snippet(), config_));

  // The registry's scan now shows the managed site.
  auto found = scannedSite(site_.BindingID);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->record.Site.Managed);
  EXPECT_EQ(found->record.Site.ManagedSnippet, snippet());
}

TEST_F(ManagedDeployTest, LaterDeploymentsSwitchVersionsAndKeepTwo) {
  ASSERT_TRUE(deploy(first_));
  ASSERT_TRUE(deploy(second_));
  // Clears the record of the first two deployments, so the check below sees the third alone.
  nginx_ = ScriptedNginx{};
  auto fp = deploy(third_);
  ASSERT_TRUE(fp) << fp.error().text();

  EXPECT_EQ(readAll(config_), withInclude());  // included once
  // The third deployment leaves its own version and the one before it; v1 is pruned.
  EXPECT_THAT(entries(certDir()), ElementsAre("v2", "v3"));
  EXPECT_EQ(managedSnippetCertPath(snippet()), certDir() + "/v3/fullchain.pem");
  EXPECT_THAT(nginx_.verified, ElementsAre(util::certificateFingerprint(third_.der)));
  auto dirs = backupDirs(managed() + "/backups");
  ASSERT_EQ(dirs.size(), 3u);
  for (const auto& d : dirs) {
    auto j = tx::loadJournal(d + "/journal.json");
    ASSERT_TRUE(j);
    // Picks the third deployment's journal by its fingerprint, since the directory listing says
    // nothing certain about which is newest.
    if (j->Fingerprint != *fp) continue;
    EXPECT_EQ(j->OldFingerprint, util::certificateFingerprint(second_.der));
    // The two certificate files and the snippet. The include line is already there, so the
    // configuration is left out of the transaction.
    EXPECT_EQ(j->Files.size(), 3u);  // no configuration change
  }
}

TEST_F(ManagedDeployTest, AChallengeOnlySnippetIsReusedAndRewritten) {
  // Sets up a site that is already managed for challenges but has no certificate yet.
  auto challenge = renderManagedSnippet(managed(), "", false, false, false);
  ASSERT_TRUE(challenge);
  ASSERT_TRUE(ensureManagedDirs(managed()));
  auto include = includeChanges({includeRequest{site_, snippet()}});
  ASSERT_TRUE(include) << include.error().text();
  std::vector<fileChange> prep = {{.Path = snippet(),
                                   .Data = *challenge,
                                   .Mode = 0644,
                                   .MustBeNew = true,
                                   .ACL = platform::newFileInherit}};
  // The snippet goes before the include that refers to it, as in a full deployment.
  prep.push_back((*include)[0]);
  // Without fingerprints the TLS check is skipped, which is needed here because the site does not
  // serve TLS yet.
  ASSERT_TRUE(runManagedTx(nginx_.runner(), nginx_.verifier(), inst_.settings(), "example.test",
                           managed() + "/backups", prep, "", ""));
  ASSERT_EQ(readAll(config_), withInclude());

  auto fp = deploy(first_, true);
  ASSERT_TRUE(fp) << fp.error().text();
  // The include is still there exactly once: the deployment recognised the existing snippet and
  // changed its content only.
  EXPECT_EQ(readAll(config_), withInclude());
  EXPECT_EQ(managedSnippetCertPath(snippet()), certDir() + "/v1/fullchain.pem");
  EXPECT_THAT(readAll(snippet()), HasSubstr("return 301"));
}

struct DeployFailure {
  std::string failing;
  const char* code;
};

TEST_F(ManagedDeployTest, FailedDeploymentsLeaveTheSiteAsItWas) {
  const std::vector<DeployFailure> failures = {{"test#2", "nginx_config_failed"},
                                               {"reload#1", "reload_failed"},
                                               {"verify#1", "tls_verify_failed"}};
  // Two starting points and three failures make six rounds. On a new site the snippet must
  // disappear again; on a managed one it must return to its first version.
  for (bool managedBefore : {false, true}) {
    for (const auto& f : failures) {
      SCOPED_TRACE(f.failing + (managedBefore ? " after a first deployment" : " first"));
      fs::remove_all(managed());
      writeAll(config_, kPlainSite);
      nginx_ = ScriptedNginx{};
      if (managedBefore) {
        ASSERT_TRUE(deploy(first_));
      }
      // Taken after the optional first deployment, so it describes the state that the failed one
      // has to leave behind.
      const std::string config = readAll(config_), snippetText = readAll(snippet());
      const auto versions = entries(certDir());

      // Reset once more so that the keys count from the deployment under test and not from the
      // first one.
      nginx_ = ScriptedNginx{};
      nginx_.failing = {f.failing};
      auto fp = deploy(second_, true);
      ASSERT_FALSE(fp);
      EXPECT_EQ(reasonOf(fp.error()), f.code);
      EXPECT_THAT(fp.error().text(), HasSubstr("previous files restored"));
      EXPECT_EQ(readAll(config_), config);
      EXPECT_EQ(exists(snippet()), managedBefore);
      EXPECT_EQ(readAll(snippet()), snippetText);
      // The version directory made for the failed deployment must be gone as well: the list is
      // empty again on a new site and holds just v1 on a managed one.
      EXPECT_EQ(entries(certDir()), versions);
      EXPECT_FALSE(exists(tx::lockDirPath(inst_.settings())));
    }
  }
}

TEST_F(ManagedDeployTest, ACertificateThatDropsANameIsRefusedBeforeAnyChange) {
  ASSERT_TRUE(deploy(first_));
  const std::string snippetText = readAll(snippet());
  nginx_ = ScriptedNginx{};
  auto narrower = korvane::testing::makeLeaf({"example.test"}, &ca_);
  auto fp = deploy(narrower);
  ASSERT_FALSE(fp);
  EXPECT_EQ(reasonOf(fp.error()), "certificate_invalid");
  EXPECT_THAT(fp.error().text(),
              HasSubstr("replacement would drop an existing certificate name: www.example.test"));
  EXPECT_EQ(readAll(snippet()), snippetText);
  // The refusal comes before a new version directory is made and before nginx is called.
  EXPECT_THAT(entries(certDir()), ElementsAre("v1"));
  EXPECT_TRUE(nginx_.calls.empty());
}

// In these cases the site has changed since it was bound or changes during the deployment. The
// refusal must come before nginx runs and leave no snippet and no version directory.
TEST_F(ManagedDeployTest, RefusesSitesThatCannotBeManaged) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    const char* code;
    std::string message;
  };
  auto otherCert = korvane::testing::makeLeaf({"other.test"}, &ca_);
  const std::vector<Case> cases = {
      {"https now",
       [&] {
         writeAll(config_,
                  "http {\n    server {\n        listen 80;\n        listen 443 ssl;\n"
                  "        server_name example.test;\n    }\n}\n");
       },
       "binding_invalid", "site is no longer a plain HTTP block that can be managed: "},
      {"gone", [&] { writeAll(config_, "http {\n}\n"); }, "binding_invalid",
       "该站点已不在当前 nginx 配置中"},
      {"edited after the scan", [&] { editAfterScan_ = "# edited\n"; }, "nginx_config_failed",
       "配置文件在扫描后发生了变化，请稍后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(config_, kPlainSite);
    c.arrange();
    // Read after arranging, because the arranged text is the one that must survive.
    const std::string before = readAll(config_);
    nginx_ = ScriptedNginx{};
    auto fp = deploy(first_);
    ASSERT_FALSE(fp);
    EXPECT_EQ(reasonOf(fp.error()), c.code);
    EXPECT_THAT(fp.error().text(), HasSubstr(c.message));
    EXPECT_TRUE(nginx_.calls.empty());
    EXPECT_FALSE(exists(snippet()));
    EXPECT_TRUE(versionDirs(certDir()).empty());
    // In the excluded case the scan hook itself appends a line to the file, so the text differs
    // from the earlier copy without the deployment having written it.
    if (c.name != "edited after the scan") {
      EXPECT_EQ(readAll(config_), before);
    }
  }

  // Restores the plain site, so the refusal that follows can come only from the certificate, which
  // is issued for other.test and does not cover example.test.
  writeAll(config_, kPlainSite);
  auto wrongName = deploy(otherCert);
  ASSERT_FALSE(wrongName);
  EXPECT_EQ(reasonOf(wrongName.error()), "certificate_invalid");
}

// The separate http2 directive exists in nginx from 1.25.1 on; an older one would reject the
// snippet. A version reported for another instance must not count, and without a report the line
// is left out.
TEST_F(ManagedDeployTest, HttpTwoFollowsTheReportedNginxVersion) {
  struct Case {
    std::string instance, version;
    bool http2;
  };
  const std::vector<Case> cases = {{site_.InstanceID, "1.25.0", false},
                                   {site_.InstanceID, "1.25.1", true},
                                   {site_.InstanceID, "1.27.3", true},
                                   {"another-instance", "1.27.3", false},
                                   {"", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instance + " " + c.version);
    // Starts each round as a first deployment, so the snippet is written for the version reported
    // in that round.
    fs::remove_all(managed());
    writeAll(config_, kPlainSite);
    ASSERT_TRUE(updateNginxRegistry([&](nginxRegistry& r) -> Status {
      // Removes the service of the previous round, whose version could otherwise still match. The
      // row with empty strings leaves the list empty.
      r.Services.clear();
      if (!c.instance.empty())
        r.Services.push_back({.Kind = "nginx", .InstanceID = c.instance, .Version = c.version});
      return {};
    }));
    ASSERT_TRUE(deploy(first_));
    EXPECT_EQ(readAll(snippet()).find("http2 on;\n") != std::string::npos, c.http2);
  }
}

}  // namespace
}  // namespace korvane::nginx
