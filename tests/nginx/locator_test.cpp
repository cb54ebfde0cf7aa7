/*
 * Checks how nginx installations are found, judged and described. Candidate paths come from the
 * search path, running processes, a well-known location and fixed patterns; the rights on each
 * file and its directories are then checked, and only an accepted binary is run with -V and its
 * output parsed into a record. The tests replace these sources and count the -V runs through
 * override hooks, which stay in place as long as the object holding them. Tests of real rights
 * need root and an installed nginx and are skipped otherwise, while the tests of candidate order
 * use a stubbed rights check.
 */
#include "nginx/instance/locator.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nginx/instance/binary_trust.h"
#include "platform/env.h"
#include "platform/system.h"
#include "support/access_list.h"
#include "support/fake_processes.h"
#include "support/scoped_env_var.h"
#include "support/temp_dir.h"
#include "support/trusted_dir.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Follows the path in the message for a file or directory that belongs to an account other than
// the accepted owners.
constexpr const char* kOwnerRule = " 的所有者不是 SYSTEM/Administrators/TrustedInstaller";

// The message names the account as the host knows it, so the expected text looks up uid 65534
// instead of fixing a name.
std::string nobodyName() {
  const struct passwd* pw = ::getpwuid(65534);
  return pw ? pw->pw_name : "?";
}

std::string shellScript(std::string_view body) { return "#!/bin/sh\n" + std::string(body); }

// The stream is a temporary, so it is flushed and closed before the chmod and before anything runs
// the file; a script still open for writing could not be executed. The explicit chmod is needed
// because the mode given at creation depends on the umask.
void writeFile(const std::string& path, std::string_view content, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// The sources of candidates, all under the test's control: an empty search
// path, no running nginx, nothing at the fixed locations.
class Sources {
 public:
  explicit Sources(const std::string& base) : path_("PATH", base + "/empty-path") {
    fs::create_directories(base + "/empty-path");
  }
  testing::FakeProcesses processes;
  NginxLocations locations;
  void addProcess(const std::string& image) {
    // Process ids only have to differ: the first entry gets 100, the next 101.
    processes.table.push_back({100 + static_cast<int>(processes.table.size()), "nginx", image, {}});
  }

 private:
  testing::ScopedEnvVar path_;
  // Refers to the public table above, which is declared earlier and therefore outlives it.
  // Processes added later are seen as well.
  platform::ScopedProcessApi scopedProcesses_{processes};
  // The hook captures this and copies the locations at each call, so a test may set them after
  // construction, but the object must stay where it was built.
  decltype(nginxLocationsFunc.override({})) locations_ =
      nginxLocationsFunc.override([this] { return locations; });
};

// Counts the -V runs per executable.
class VersionRuns {
 public:
  std::map<std::string, int> count;

 private:
  // Counts first, then calls the real function directly. Only runs that go through the hook are
  // counted; a test that calls nginxVersionOutput itself leaves the counts alone.
  decltype(nginxVersionOutputFunc.override({})) hook_ =
      nginxVersionOutputFunc.override([this](const std::string& path, platform::ProgramFile program) {
        ++count[path];
        return nginxVersionOutput(path, std::move(program));
      });
};

// A temporary directory whose ancestors only root can change, so what a test puts in it is judged on its own rights (/tmp lets
// everyone add files and fails every check below it).
class TrustedDir {
 public:
  TrustedDir() {
    std::string base = testing::trustedBaseDir();
    std::string tmpl = (base.empty() ? std::string(".") : base) + "/locator-XXXXXX";
    // mkdtemp replaces the X characters in place and creates the directory with mode 0700, which
    // the chmod then opens for reading. If it fails, path_ stays empty and unusable() reports
    // that.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
  }
  ~TrustedDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Empty when the directory serves; else why not.
  std::string unusable() const {
    if (path_.empty()) return "no directory";
    if (::geteuid() != 0) return "needs root to give files to other owners";
    // A root-owned file with mode 0755 has nothing wrong of its own, so if the check refuses it,
    // the cause lies in the directories above. The refusal text then becomes the skip reason.
    std::string probe = path_ + "/probe";
    writeFile(probe, "", 0755);
    auto st = checkNginxBinaryTrust(probe);
    fs::remove(probe);
    return st ? "" : st.error().text();
  }

 private:
  std::string path_;
};

// The defaults describe an acceptable installation, owned by root with mode 0755, so each table
// row states only the one right it changes.
struct Layout {
  std::string name;
  unsigned dirMode = 0755;
  uid_t dirOwner = 0;
  gid_t dirGroup = 0;
  unsigned fileMode = 0755;
  uid_t fileOwner = 0;
  std::string acl;    // access list entries added to the directory
  std::string error;  // "{dir}" and "{bin}" stand for the paths; empty: usable
};

class LocatorTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on root, a
    // usable base directory and an installed nginx.
    if (auto why = base_.unusable(); !why.empty()) GTEST_SKIP() << why;
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  }

  // base/<name>/nginx with the layout's owners and modes; a copy of the
  // real nginx.
  std::string place(const Layout& l) {
    std::string dir = base_.path() + "/" + l.name;
    std::string bin = dir + "/nginx";
    fs::create_directories(dir);
    fs::copy_file("/usr/sbin/nginx", bin, fs::copy_options::overwrite_existing);
    // The owner is changed before the mode, since a chown may clear special mode bits.
    EXPECT_EQ(::chown(bin.c_str(), l.fileOwner, 0), 0);
    EXPECT_EQ(::chmod(bin.c_str(), l.fileMode), 0);
    EXPECT_EQ(::chown(dir.c_str(), l.dirOwner, l.dirGroup), 0);
    EXPECT_EQ(::chmod(dir.c_str(), l.dirMode), 0);
    // The access list has to come after the chmod. On a directory with a list, chmod rewrites the
    // mask from the group bits: 0755 would set it to r-x and quietly take the write right from
    // u:nobody:rwx.
    if (!l.acl.empty()) EXPECT_EQ(testing::setAccessList(dir, l.acl), "") << l.name;
    return bin;
  }

  TrustedDir base_;
};

// Covers one installation per kind of right, all found in a single LocateNginx call. A refused one
// still gets a record, with the reason and no other details.
TEST_F(LocatorTrustTest, InstallationsAreJudgedByTheirRights) {
  if (auto why = testing::accessListsUnsupported(base_.path())) GTEST_SKIP() << *why;
  // Write access for the root group is accepted, and so is a sticky directory open to everyone,
  // where others cannot replace a file of root's. The mask r-x cuts the named user's rwx down to
  // reading, so that row is usable too. In the refused rows the message names the directory or the
  // binary, whichever carries the offending right.
  const std::vector<Layout> layouts = {
      {.name = "trusted"},
      {.name = "root-group-writable", .dirMode = 0775},
      {.name = "world-writable", .dirMode = 0777,
       .error = "nginx 程序位置不安全：{dir} 允许 Everyone 写入"},
      {.name = "sticky-world-writable", .dirMode = 01777},
      {.name = "named-user-writable", .acl = "u:nobody:rwx",
       .error = "nginx 程序位置不安全：{dir} 允许用户 " + nobodyName() + " 写入"},
      {.name = "named-user-masked-to-read", .acl = "u:nobody:rwx,m::r-x"},
      {.name = "users-writable", .dirMode = 0775, .dirGroup = 100,
       .error = "nginx 程序位置不安全：{dir} 允许 Users 写入"},
      {.name = "worker-group-writable", .dirMode = 0775, .dirGroup = 33,
       .error = "nginx 程序位置不安全：{dir} 允许 www-data 写入"},
      {.name = "writable-binary", .fileMode = 0757,
       .error = "nginx 程序位置不安全：{bin} 允许 Everyone 写入"},
      {.name = "foreign-binary", .fileOwner = 65534,
       .error = std::string("nginx 程序位置不安全：{bin}") + kOwnerRule},
      {.name = "foreign-directory", .dirOwner = 65534,
       .error = std::string("nginx 程序位置不安全：{dir}") + kOwnerRule},
  };
  Sources sources(base_.path());
  VersionRuns runs;
  std::vector<std::string> binaries;
  // The binaries keep the order of the layouts, so one index serves both lists in the checks
  // below.
  for (const auto& l : layouts) binaries.push_back(place(l));
  // The reference is taken after the vector is filled; a later push_back could leave it dangling.
  const std::string& trusted = binaries[0];

  // The trusted one is named by every source: the search path, a running
  // process (twice, once through a link), the well-known location and the
  // fixed-location search.
  fs::create_symlink(trusted, base_.path() + "/empty-path/nginx");
  fs::create_symlink(trusted, base_.path() + "/trusted-link");
  sources.addProcess(base_.path() + "/trusted-link");
  // The process order fixes the order of the results: the trusted binary is already known from the
  // search path, and the others follow in table order.
  for (const auto& b : binaries) sources.addProcess(b);
  // The pattern matches every layout again, and the link in empty-path too, so it must add nothing
  // new.
  sources.locations = {trusted, {base_.path() + "/*/nginx"}};

  // The reference values come from the installed nginx. The copies have the same build options
  // compiled in, so they must report the same version and paths.
  auto expected = parseNginxV(nginxVersionOutput("/usr/sbin/nginx").output, "");
  ASSERT_FALSE(expected.Version.empty());
  auto installs = LocateNginx();
  // One record per binary, although each was named by at least two sources and the trusted one
  // also through links.
  ASSERT_EQ(installs.size(), layouts.size());
  for (size_t i = 0; i < layouts.size(); ++i) {
    const auto& got = installs[i];
    const std::string& bin = binaries[i];
    EXPECT_EQ(got.Binary, bin);
    if (layouts[i].error.empty()) {
      EXPECT_EQ(got.Err, "") << layouts[i].name;
      EXPECT_EQ(got.Version, expected.Version) << layouts[i].name;
      EXPECT_EQ(got.Prefix, expected.Prefix) << layouts[i].name;
      EXPECT_EQ(got.Config, expected.Config) << layouts[i].name;
      // A single run, however many sources named the file.
      EXPECT_EQ(runs.count[bin], 1) << layouts[i].name;
      continue;
    }
    std::string want = layouts[i].error;
    // Both placeholders are five characters long, so one replace at the brace serves either. {bin}
    // becomes the full path, {dir} its parent directory.
    want.replace(want.find('{'), 5, want.find("{bin}") != std::string::npos ? bin : platform::dirName(bin));
    EXPECT_EQ(got.Err, want) << layouts[i].name;
    EXPECT_EQ(got.Version + got.Prefix + got.Config, "") << layouts[i].name;
    // A refused binary must not be run at all. count() is used here because operator[] would
    // insert an entry and spoil the size check after the loop.
    EXPECT_EQ(runs.count.count(bin), 0u) << layouts[i].name;
  }
  // The four usable layouts: trusted, root-group-writable, sticky-world-writable and
  // named-user-masked-to-read.
  EXPECT_EQ(runs.count.size(), 4u);
}

TEST_F(LocatorTrustTest, TheFixedLocationSearchSkipsUntrustedMatches) {
  // nginx-a matches the pattern and sorts first, but everyone may write to its directory, so the
  // search has to go on to nginx-b.
  place({.name = "nginx-a", .dirMode = 0777});
  std::string trusted = place({.name = "nginx-b"});
  Sources sources(base_.path());
  sources.locations = {"", {base_.path() + "/nginx-*/nginx"}};
  EXPECT_EQ(DetectNginxExecutable(), trusted);
}

// Real scripts stand in for nginx here, to show what a record holds when -V fails or prints
// something else.
TEST_F(LocatorTrustTest, VersionRunResultsShapeTheRecord) {
  struct Case {
    std::string name, script;
    unsigned mode;
    std::string version, err;  // err: its beginning
  };
  // A version in the output outweighs the exit status: the first script exits with 3 and still
  // gives a record without error. Failure is reported only when no version was found, and a
  // successful run without one leaves the version blank. Mode 0644 makes the start itself fail,
  // where only the beginning of the message is fixed.
  const std::vector<Case> cases = {
      {"version then failure", "echo 'nginx version: openresty/1.21.4.1' >&2\nexit 3\n", 0755,
       "1.21.4.1", ""},
      {"no version and failure", "echo oops\nexit 1\n", 0755, "", "无法执行 nginx -V：exit status 1"},
      {"no version but success", "echo hello\n", 0755, "", ""},
      {"cannot start", "exit 0\n", 0644, "", "无法执行 nginx -V："},
  };
  for (const auto& c : cases) {
    // The position in the table names the directory, so the cases use 0/nginx, 1/nginx and so on.
    std::string bin = base_.path() + "/" + std::to_string(&c - cases.data()) + "/nginx";
    writeFile(bin, shellScript(c.script), c.mode);
    auto records = inspectNginxBinary(bin);
    ASSERT_EQ(records.size(), 1u);
    const auto& got = records[0];
    EXPECT_EQ(got.Binary, bin) << c.name;
    EXPECT_EQ(got.Version, c.version) << c.name;
    EXPECT_TRUE(got.Err.starts_with(c.err)) << c.name << ": " << got.Err;
    // Needed beside the prefix check, because every string starts with an empty one and an
    // unexpected error would otherwise pass.
    EXPECT_EQ(got.Err.empty(), c.err.empty()) << c.name << ": " << got.Err;
    // None of the scripts prints build options, so the built-in default paths are filled in, even
    // in a record that carries an error.
    EXPECT_EQ(got.Prefix, "/usr/local/nginx") << c.name;
    EXPECT_EQ(got.Config, "/usr/local/nginx/conf/nginx.conf") << c.name;
  }
}

// These tests are about order and selection, so the rights check is replaced by a rule on the
// path. A plain temporary directory would not pass the real one.
class CandidatesTest : public ::testing::Test {
 protected:
  std::string script(const std::string& rel, unsigned mode = 0755) {
    std::string path = dir_.file(rel);
    writeFile(path, shellScript("echo 'nginx version: nginx/1.0.0'\n"), mode);
    return path;
  }

  testing::TempDir dir_;
  // Declared before the hook that appends to it, so it still exists whenever the hook runs. It
  // shows which files reached the rights check, and in which order.
  std::vector<std::string> checked_;
  decltype(checkNginxBinaryTrustFunc.override({})) trust_ =
      checkNginxBinaryTrustFunc.override([this](const std::string& path) -> Status {
        checked_.push_back(path);
        if (path.find("untrusted") != std::string::npos) return fail(path + " 允许 Everyone 写入");
        return {};
      });
};

// The expected order is search path, processes, well-known location, patterns. The first three
// search path entries yield nothing: one is relative, one is empty and one holds a file without
// execute permission.
TEST_F(CandidatesTest, SourcesInOrderEachFileOnce) {
  std::string a = script("on-path/nginx");
  std::string b = script("running/nginx");
  std::string c = script("well-known/nginx");
  std::string d = script("fixed/nginx");
  script("not-executable/nginx", 0644);
  fs::create_directories(dir_.file("empty"));
  Sources sources(dir_.path());
  // Set after Sources has pointed PATH at its empty directory, so this value is the one in force.
  testing::ScopedEnvVar path("PATH", "relative:" + dir_.file("empty") + ":" +
                                         dir_.file("not-executable") + ":" + dir_.file("on-path"));
  sources.addProcess(b);
  // Resolves to the file already found on the search path, so it adds no second entry.
  sources.addProcess(dir_.file("on-path/../on-path/nginx"));
  sources.locations = {c, {dir_.file("fixed/nginx")}};
  EXPECT_THAT(nginxCandidateBinaries(), ElementsAre(a, b, c, d));
}

// A relative image path, a link to nowhere and a directory are each dropped without an error, and
// the good file after them is still found.
TEST_F(CandidatesTest, UnusableCandidatesAreDropped) {
  std::string good = script("bin/nginx");
  fs::create_symlink(dir_.file("missing"), dir_.file("dangling"));
  fs::create_directories(dir_.file("dir"));
  Sources sources(dir_.path());
  for (auto image : {std::string("bin/nginx"), dir_.file("dangling"), dir_.file("dir"), good})
    sources.addProcess(image);
  EXPECT_THAT(nginxCandidateBinaries(), ElementsAre(good));
}

// Finding nothing is a normal outcome: the list is empty, no error record is made and no -V run
// takes place.
TEST_F(CandidatesTest, NoNginxAnywhereIsAnEmptyResult) {
  Sources sources(dir_.path());
  sources.locations = {dir_.file("none/nginx"), {dir_.file("nginx*/nginx")}};
  VersionRuns runs;
  EXPECT_THAT(LocateNginx(), IsEmpty());
  EXPECT_THAT(runs.count, IsEmpty());
}

TEST_F(CandidatesTest, DetectTakesTheFirstTrustedFileInPatternOrder) {
  fs::create_directories(dir_.file("nginx-a/nginx"));      // a directory
  script("nginx-b-untrusted/nginx");
  std::string c = script("nginx-c/nginx");
  std::string other = script("other/nginx");
  Sources sources(dir_.path());
  // The lone bracket is a malformed pattern. Like the pattern without matches after it, it yields
  // nothing and does not end the search.
  sources.locations.patterns = {"[", dir_.file("none/nginx"), dir_.file("nginx-*/nginx"),
                                dir_.file("other/nginx")};
  EXPECT_EQ(DetectNginxExecutable(), c);
  // The directory nginx-a/nginx is passed over before the rights check, and other/nginx is not
  // looked at because the search stops at the first accepted file.
  EXPECT_THAT(checked_, ElementsAre(dir_.file("nginx-b-untrusted/nginx"), c));

  fs::remove(c);
  // With nginx-c gone, its pattern has only unusable matches left, so the next pattern decides.
  // Once that one is removed too, the result is an empty path.
  EXPECT_EQ(DetectNginxExecutable(), other);
  sources.locations.patterns.pop_back();
  EXPECT_EQ(DetectNginxExecutable(), "");
}

TEST(NginxVersionOutput, RunsInTheBinarysDirectoryWithCappedOutput) {
  testing::TempDir dir;
  std::string pwd = dir.file("pwd");
  writeFile(pwd, shellScript("pwd\n"), 0755);
  auto out = nginxVersionOutput(pwd);
  EXPECT_FALSE(out.error.has_value());
  // Compared with the canonical path, since the temporary directory may itself be reached through
  // a link.
  EXPECT_EQ(out.output, fs::canonical(dir.path()).string() + "\n");

  std::string chatty = dir.file("chatty");
  // Writes 70000 characters to stderr, the stream on which nginx prints its -V text. What exceeds
  // the cap is cut off, and the part before it is kept.
  writeFile(chatty, shellScript("head -c 70000 /dev/zero | tr '\\0' v >&2\n"), 0755);
  EXPECT_EQ(nginxVersionOutput(chatty).output, std::string(kVersionOutputCap, 'v'));
}

TEST(ParseNginxV, VersionAndBuildPaths) {
  struct Case {
    std::string name, output, version, prefix, config;
  };
  // The --prefix inside the quoted --with-cc-opt value belongs to the compiler and must not be
  // taken. A relative --conf-path is joined to the prefix, whose trailing slash is dropped:
  // /opt/ng/ and etc/main.conf give /opt/ng/etc/main.conf. A version needs a product name and
  // slash before it, and the arguments header counts only at the start of a line.
  const std::vector<Case> cases = {
      {"debian",
       "nginx version: nginx/1.22.1\nbuilt with OpenSSL 3.0.11\nconfigure arguments: "
       "--with-cc-opt='-g -O2 --prefix=/wrong' --prefix=/usr/share/nginx "
       "--conf-path=/etc/nginx/nginx.conf --with-http_ssl_module\n",
       "1.22.1", "/usr/share/nginx", "/etc/nginx/nginx.conf"},
      {"openresty", "nginx version: openresty/1.21.4.1\n", "1.21.4.1", "/usr/local/nginx",
       "/usr/local/nginx/conf/nginx.conf"},
      {"distribution suffix", "nginx version: nginx/1.25.3 (Ubuntu)\n", "1.25.3",
       "/usr/local/nginx", "/usr/local/nginx/conf/nginx.conf"},
      {"relative conf path", "configure arguments: --prefix=/opt/ng/ --conf-path=etc/main.conf\n",
       "", "/opt/ng", "/opt/ng/etc/main.conf"},
      {"last option wins",
       "nginx version: nginx/1.2\nconfigure arguments: --prefix=/a --prefix=\"/b c\"\n", "1.2",
       "/b c", "/b c/conf/nginx.conf"},
      {"no product word", "nginx version: 1.2.3\n", "", "/usr/local/nginx",
       "/usr/local/nginx/conf/nginx.conf"},
      {"header inside a line", "x configure arguments: --prefix=/x\n", "", "/usr/local/nginx",
       "/usr/local/nginx/conf/nginx.conf"},
  };
  for (const auto& c : cases) {
    auto got = parseNginxV(c.output, "/opt/bin/nginx");
    EXPECT_EQ(got.Binary, "/opt/bin/nginx") << c.name;
    EXPECT_EQ(got.Version, c.version) << c.name;
    EXPECT_EQ(got.Prefix, c.prefix) << c.name;
    EXPECT_EQ(got.Config, c.config) << c.name;
    EXPECT_EQ(got.Err, "") << c.name;
  }
}

TEST(NginxVersionAtLeast, AgainstOneTwentyFiveOne) {
  struct Case {
    std::string version;
    bool atLeast;
  };
  // The first differing part decides, so 2.x passes without its second part being read. A missing
  // or non-numeric part does not reach the minimum: 1.25 and 1.25.1-rc fail. Anything after the
  // third part is ignored, so 1.25.1.x passes, and a number too large for an int counts as not
  // reaching the minimum.
  const std::vector<Case> cases = {
      {"", false},         {"1.25.1", true},  {"1.25", false},     {"1.25.1.9", true},
      {"2.x", true},       {"1.x", false},    {"1.26", true},      {"1.24.99", false},
      {"1.25.2", true},    {"1.25.0", false}, {"1.25.", false},    {"1.25.1.x", true},
      {"0.99.99", false},  {"1", false},      {"1.25.1-rc", false}, {"99999999999", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nginxVersionAtLeast(c.version, 1, 25, 1), c.atLeast) << c.version;
}

// The three paths are carried over unchanged, while the verify address is not part of the
// installation and is filled in with a fixed value.
TEST(NginxInstall, SettingsForVerifiesOnLoopback443) {
  NginxInstall install{"/usr/sbin/nginx", "/etc/nginx/nginx.conf", "/usr/share/nginx", "1.22.1", ""};
  auto s = install.settingsFor();
  EXPECT_EQ(s.Binary, "/usr/sbin/nginx");
  EXPECT_EQ(s.Config, "/etc/nginx/nginx.conf");
  EXPECT_EQ(s.Prefix, "/usr/share/nginx");
  EXPECT_EQ(s.VerifyAddress, "127.0.0.1:443");
}

}  // namespace
}  // namespace korvane::nginx
