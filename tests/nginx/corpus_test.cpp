// Real configuration trees: the crossplane test configurations, Debian's
// default configuration as nginx -T lists it, and the generated tree of the
// benchmarks.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nginx/parse/config_parser.h"
#include "platform/process.h"
#include "support/file_helpers.h"
#include "support/nginx_tree_gen.h"
#include "support/temp_dir.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNginx = "/usr/sbin/nginx";

std::string corpusDir() {
  // The environment variable lets a run use another corpus directory without a rebuild. The
  // fallback is joined at compile time, so KORVANE_FIXTURES_DIR has to be a string literal.
  const char* dir = std::getenv("KORVANE_NGINX_CORPUS");
  return dir ? dir : KORVANE_FIXTURES_DIR "/nginx-configs/crossplane";
}

// Finds the nth direct child of that name, counting from 0. The counter drops only on a name match
// because && skips its right side otherwise, so nth 1 gives the second listen whatever stands
// between the two. The pointer leads into the given vector and is valid only while that vector
// lives unchanged.
const nginxNode* child(const std::vector<nginxNode>& nodes, std::string_view name, size_t nth = 0) {
  for (const auto& n : nodes)
    if (n.name == name && nth-- == 0) return &n;
  return nullptr;
}

// Keeps the order and repeats of the nodes, so comparing the result also catches a missing, extra
// or moved directive.
std::vector<std::string> names(const std::vector<nginxNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

// Runs nginx -T on a tree and returns the files that its dump lists; empty
// when nginx refuses the configuration.
std::vector<std::string> nginxDumpFiles(const std::string& prefix, const std::string& conf) {
  // The trailing slash marks the prefix as a directory. The dump repeats the text of the files it
  // lists, hence the generous output cap of 64 MiB.
  platform::RunOptions run;
  run.argv = {kNginx, "-T", "-p", prefix + "/", "-c", conf};
  run.timeout = std::chrono::seconds(60);
  run.outputCap = 64 << 20;
  auto r = platform::runProcess(run);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  // The expectation above does not stop the function, and a fatal assertion cannot be used where a
  // value is returned. The result is therefore tested again before it is dereferenced, and callers
  // must cope with an empty list.
  if (!r || r->exitCode != 0) {
    ADD_FAILURE() << "nginx -T failed: " << (r ? r->output : "");
    return {};
  }
  std::vector<std::string> files;
  constexpr std::string_view kHeader = "# configuration file ";
  // A view into the output of r, which outlives the loop; the paths are copied into strings before
  // they are returned.
  std::string_view out = r->output;
  for (size_t pos = 0; pos < out.size();) {
    size_t lf = out.find('\n', pos);
    // A last line without a line break ends at the end of the text; pos then moves past it and the
    // loop stops.
    if (lf == std::string_view::npos) lf = out.size();
    std::string_view line = out.substr(pos, lf - pos);
    // For "# configuration file /a/b.conf:" the line has 31 bytes and the header 21, which leaves
    // 9 for the path once the colon is taken off. The header ends in a space, so a line that also
    // ends in ":" is longer than the header and the subtraction cannot wrap.
    if (line.starts_with(kHeader) && line.ends_with(':'))
      files.emplace_back(line.substr(kHeader.size(), line.size() - kHeader.size() - 1));
    pos = lf + 1;
  }
  return files;
}

struct CorpusFile {
  std::string path;   // below the corpus directory
  std::string error;  // empty: parses
};

// nginx 1.22 accepts directive-with-space, includes-globbed, quoted-right-brace,
// russian-text, simple and with-comments; the others are broken on purpose or
// need modules that Debian's nginx lacks.
const std::vector<CorpusFile> kCorpus = {
    {"bad-args/nginx.conf", ""},
    {"comments-between-args/nginx.conf", ""},
    {"directive-with-space/nginx.conf", ""},
    {"empty-value-map/nginx.conf", ""},
    {"includes-globbed/nginx.conf", ""},
    {"includes-globbed/http.conf", ""},
    {"includes-globbed/servers/server1.conf", ""},
    {"includes-globbed/servers/server2.conf", ""},
    {"includes-globbed/locations/location1.conf", ""},
    {"includes-globbed/locations/location2.conf", ""},
    {"includes-globbed/servers/locations/not-included.conf", "unfinished nginx directive"},
    {"includes-regular/nginx.conf", ""},
    {"includes-regular/foo.conf", ""},
    {"includes-regular/conf.d/server.conf", ""},
    {"includes-regular/conf.d/foo.conf", "unfinished nginx directive"},
    {"includes-regular/conf.d/bar.conf", "unfinished nginx directive"},
    {"lua-block-larger/nginx.conf", ""},
    {"lua-block-simple/nginx.conf", ""},
    // set_by_lua_block has an argument before its "{", so its Lua is read as
    // nginx text and a Lua comment swallows a ";".
    {"lua-block-tricky/nginx.conf", "missing nginx semicolon"},
    {"messy/nginx.conf", ""},
    {"missing-semicolon/broken-above.conf", "missing nginx semicolon"},
    {"missing-semicolon/broken-below.conf", "missing nginx semicolon"},
    {"non-unicode/nginx.conf", ""},
    // A quote opened in the middle of a word runs to the end of the file.
    {"quote-behavior/nginx.conf", "unclosed nginx quote"},
    // nginx accepts it, but a quoted "}" counts as a closing brace here.
    {"quoted-right-brace/nginx.conf", "missing nginx semicolon"},
    {"russian-text/nginx.conf", ""},
    {"simple/nginx.conf", ""},
    {"spelling-mistake/nginx.conf", ""},
    {"with-comments/nginx.conf", ""},
};

// GoogleTest builds a new fixture for each test, so each one works on its own copy of the corpus.
class CrossplaneCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test sees root_ unset.
    if (!fs::is_directory(corpusDir())) GTEST_SKIP() << "no corpus at " << corpusDir();
    root_ = dir_.path() + "/crossplane";
    fs::copy(corpusDir(), root_, fs::copy_options::recursive);
  }

  Result<std::vector<nginxNode>> parseFile(const std::string& path) {
    return parseNginx(testing::readAll(root_ + "/" + path));
  }

  testing::TempDir dir_;
  std::string root_;
};

// Checks both directions: each row must name a file with the expected outcome, and each .conf file
// on disk must have a row. A file added to the corpus without a row therefore fails the test.
TEST_F(CrossplaneCorpus, EveryFileParsesOrFailsAsExpected) {
  std::set<std::string> covered;
  for (const auto& f : kCorpus) {
    SCOPED_TRACE(f.path);
    ASSERT_TRUE(fs::is_regular_file(root_ + "/" + f.path));
    covered.insert(f.path);
    auto tree = parseFile(f.path);
    if (f.error.empty()) {
      EXPECT_TRUE(tree.has_value()) << tree.error().text();
    } else {
      ASSERT_FALSE(tree.has_value());
      EXPECT_EQ(tree.error().text(), f.error);
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    // Made relative to the copy, so that it has the same form as the paths in the table.
    std::string rel = fs::relative(e.path(), root_).string();
    if (e.is_regular_file() && rel.ends_with(".conf")) {
      EXPECT_TRUE(covered.contains(rel)) << rel;
    }
  }
}

TEST_F(CrossplaneCorpus, LuaBlocksAreSteppedOver) {
  auto tree = parseFile("lua-block-simple/nginx.conf");
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  const nginxNode* http = child(*tree, "http");
  ASSERT_NE(http, nullptr);
  // The exact list shows that no Lua text leaked out as directives and that parsing went on
  // correctly after each Lua body.
  EXPECT_EQ(names(http->children),
            (std::vector<std::string>{"init_by_lua_block", "init_worker_by_lua_block",
                                      "body_filter_by_lua_block", "header_filter_by_lua_block",
                                      "server", "upstream"}));
  for (const auto& n : http->children) {
    if (!n.name.ends_with("_by_lua_block")) continue;
    // The node still records its block through open, although the body gives no children.
    EXPECT_GE(n.open, 0) << n.name;
    EXPECT_TRUE(n.children.empty()) << n.name;
  }
  const nginxNode* server = child(http->children, "server");
  ASSERT_NE(server, nullptr);
  const nginxNode* root = child(server->children, "location");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(names(root->children), (std::vector<std::string>{"content_by_lua_block", "return"}));
  const nginxNode* upstream = child(http->children, "upstream");
  ASSERT_NE(upstream, nullptr);
  EXPECT_EQ(names(upstream->children),
            (std::vector<std::string>{"server", "balancer_by_lua_block", "log_by_lua_block"}));
}

TEST_F(CrossplaneCorpus, CommentsBetweenArgumentsAndEscapes) {
  auto tree = parseFile("comments-between-args/nginx.conf");
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  const nginxNode* logFormat = child(tree->front().children, "log_format");
  ASSERT_NE(logFormat, nullptr);
  EXPECT_EQ(logFormat->args, (std::vector<std::string>{"#arg 1", "#arg 2"}));

  // This replaces the tree that logFormat points into, so that pointer must not be used from here
  // on.
  tree = parseFile("messy/nginx.conf");
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  const nginxNode* http = child(*tree, "http");
  ASSERT_NE(http, nullptr);
  const nginxNode* first = child(http->children, "server");
  ASSERT_NE(first, nullptr);
  const nginxNode* ret = child(first->children, "return");
  ASSERT_NE(ret, nullptr);
  // Every backslash takes the byte after it literally, "\n" included.
  EXPECT_EQ(ret->args, (std::vector<std::string>{
                           "200", "Ser\" ' ' ver\\  $server_addr:$server_portnnTime: $time_localnn"}));
  // An unquoted "#" ends a word even after an escaped one.
  const nginxNode* second = child(http->children, "server", 1);
  ASSERT_NE(second, nullptr);
  // Takes the fourth location of the second server. A comment does not end a directive, so words
  // on later lines still join its arguments; that is why "location" and "/status.html" show up as
  // arguments here and not as a directive of their own.
  const nginxNode* odd = child(second->children, "location", 3);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->args, (std::vector<std::string>{"/{;} ", "if", "($request_method", "=", "P{O)#",
                                                 "location", "/status.html"}));
}

// The files that nginx reads for a tree all parse.
void expectDumpParses(const std::vector<std::string>& files, const std::string& under) {
  // An empty list would pass without checking anything, so callers test the list themselves.
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    // The added slash keeps a sibling directory whose name merely begins with the same text from
    // passing.
    EXPECT_TRUE(f.starts_with(under + "/"));
    auto tree = parseNginx(testing::readAll(f));
    EXPECT_TRUE(tree.has_value()) << tree.error().text();
  }
}

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" ends after one step. The searched text must not be empty, as it
// would match at every position and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

TEST(DebianDefault, EveryFileThatNginxListsParses) {
  if (::access(kNginx, X_OK) != 0 || !fs::is_regular_file("/etc/nginx/nginx.conf"))
    GTEST_SKIP() << "no Debian nginx";
  testing::TempDir dir;
  const std::string root = dir.path() + "/etc";
  // Links are followed, so the copy holds the enabled sites and modules as files.
  fs::copy("/etc/nginx", root, fs::copy_options::recursive);
  // nginx opens its log files even when it only tests a configuration, and it does not create
  // missing directories for them.
  fs::create_directory(dir.path() + "/logs");
  // A relative load_module path is resolved against the prefix, which is the copy here, so the
  // modules must be reachable below it.
  if (fs::is_directory("/usr/share/nginx/modules"))
    fs::create_directory_symlink("/usr/share/nginx/modules", root + "/modules");
  // Every path that named the machine's own files now lies in the copy.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Checking for links as well keeps the rewrite from writing through a link into a file outside
    // the copy. The iterator does not descend into the linked modules directory by default.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    std::string text = testing::readAll(e.path());
    std::string changed = text;
    replaceAll(changed, "/etc/nginx/", root + "/");
    replaceAll(changed, "/var/log/nginx/", dir.path() + "/logs/");
    replaceAll(changed, "/run/nginx.pid", dir.path() + "/nginx.pid");
    if (changed != text) testing::writeAll(e.path(), changed);
  }

  auto files = nginxDumpFiles(root, root + "/nginx.conf");
  // Stops before front() is called on an empty list, and asks for at least one included file
  // besides the main one.
  ASSERT_GE(files.size(), 2u);
  EXPECT_EQ(files.front(), root + "/nginx.conf");
  expectDumpParses(files, root);
}

TEST(GeneratedTree, ParsesAndNginxAcceptsIt) {
  testing::TempDir dir;
  auto tree = testing::writeNginxTree(dir.path(), 25);
  ASSERT_EQ(tree.files.size(), 4u);  // the main file and three with 10, 10 and 5 blocks
  int servers = 0;
  // Starts at 1 to pass over the main file; the included files hold server blocks at their top
  // level.
  for (size_t i = 1; i < tree.files.size(); ++i) {
    auto nodes = parseNginx(testing::readAll(tree.files[i]));
    ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
    for (const auto& s : *nodes) {
      ASSERT_EQ(s.name, "server");
      ++servers;
      // Stops the test if the second listen is missing, because the next line dereferences it.
      ASSERT_NE(child(s.children, "listen", 1), nullptr);
      EXPECT_EQ(child(s.children, "listen", 1)->args, (std::vector<std::string>{"443", "ssl"}));
      EXPECT_EQ(child(s.children, "ssl_certificate")->args.at(0), tree.certFile);
      EXPECT_EQ(child(s.children, "server_name")->args.size(), 2u);
      EXPECT_GE(std::count_if(s.children.begin(), s.children.end(),
                              [](const nginxNode& n) { return n.name == "location"; }),
                3);
    }
  }
  // The sum over the three files, 10 + 10 + 5, shows that no block was lost or split.
  EXPECT_EQ(servers, 25);

  // The skip comes after the parser checks, so these run even on a machine without nginx.
  if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << "no nginx";
  auto files = nginxDumpFiles(dir.path(), tree.mainFile);
  // Compared as sets, because the order in which nginx lists the files does not matter here.
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
            std::set<std::string>(tree.files.begin(), tree.files.end()));
  expectDumpParses(files, dir.path());
}

}  // namespace
}  // namespace korvane::nginx
