/*
 * Runs the default environment against real files in a TempDir, and checks the path helpers with a
 * table. Links, FIFOs, hard links and foreign owners are set up with raw system calls, so the
 * starting state does not depend on the code under test. Many of the tests are about refusals:
 * they check both the kind of error and that the file behind the path was left unchanged.
 */
#include "platform/env.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace korvane::platform {
namespace {

using korvane::testing::TempDir;
using ::testing::ElementsAre;

// Asks for the default environment itself and not env(), so a scoped replacement cannot stand in
// for it.
Env& e() { return defaultEnv(); }

// A dangling link counts as existing even though nothing is behind it. The last check makes sure
// that the create did not go through the link and make its target.
TEST(Env, CreateExclusiveRefusesWhatExists) {
  TempDir dir;
  auto existing = dir.write("existing", "old");
  auto dangling = dir.file("dangling");
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dangling.c_str()), 0);
  for (const auto& path : {existing, dangling}) {
    auto f = e().createExclusive(path, 0600);
    ASSERT_FALSE(f) << path;
    EXPECT_EQ(sysCode(f.error()), EEXIST) << f.error().text();
  }
  EXPECT_EQ(e().readFile(existing, 100).value(), "old");
  EXPECT_TRUE(isNotFound(e().lstat(dir.file("target")).error()));
}

TEST(Env, WritableFileWritesSyncsAndCloses) {
  TempDir dir;
  auto path = dir.file("new");
  auto f = e().createExclusive(path, 0600);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ((*f)->path(), path);
  ASSERT_TRUE((*f)->append("hello "));
  ASSERT_TRUE((*f)->append("world"));
  ASSERT_TRUE((*f)->sync());
  ASSERT_TRUE((*f)->close());
  // Closing a second time is reported as a failure, not passed over silently.
  EXPECT_FALSE((*f)->close());
  EXPECT_EQ(e().readFile(path, 100).value(), "hello world");
  EXPECT_EQ(e().stat(path)->mode, 0600u);
}

// The third argument turns on the strict mode, which refuses a link even if it leads to a file
// that was accepted a moment before.
TEST(Env, OpenAppendAppendsAndCanRefuseALink) {
  TempDir dir;
  auto log = dir.write("log", "a\n");
  auto link = dir.file("link");
  ASSERT_EQ(::symlink(log.c_str(), link.c_str()), 0);
  {
    // This file is never closed explicitly; leaving the block ends its life, and the later read
    // must still find the appended line.
    auto f = e().openAppend(log, 0600, true);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->append("b\n"));
  }
  auto viaLink = e().openAppend(link, 0600, true);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(sysCode(viaLink.error()), ELOOP);
  EXPECT_EQ(e().readFile(log, 100).value(), "a\nb\n");

  // A second name of the file, as a hard link planted beside it would be.
  auto hard = dir.file("hard");
  ASSERT_EQ(::link(log.c_str(), hard.c_str()), 0);
  // Once the file has two names, both are refused, including the one that worked above. A path
  // alone cannot tell which name came first, so the link count decides for either.
  for (const auto& path : {log, hard}) {
    auto f = e().openAppend(path, 0600, true);
    ASSERT_FALSE(f) << path;
    EXPECT_TRUE(isNotRegularFile(f.error())) << f.error().text();
  }
  EXPECT_EQ(e().readFile(log, 100).value(), "a\nb\n");
}

// Under POSIX a non-blocking open for writing fails on a FIFO that nobody reads and succeeds when
// there is a reader. Both cases are tried because they reach the refusal in different ways, yet
// must give the same kind of error.
TEST(Env, OpenAppendNoFollowRefusesFifos) {
  TempDir dir;
  auto fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody reading: a blocking open would wait for good.
  auto unread = e().openAppend(fifo, 0600, true);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(isNotRegularFile(unread.error())) << unread.error().text();

  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto read = e().openAppend(fifo, 0600, true);
  ASSERT_FALSE(read);
  EXPECT_TRUE(isNotRegularFile(read.error())) << read.error().text();
  char c;
  // A read gives 0 when no writer is left and -1 when one is open but has written nothing. Either
  // is fine here; only a received byte is a failure.
  EXPECT_LE(::read(reader, &c, 1), 0);  // nothing was written into it
  ::close(reader);
}

// Root could write to this file regardless of its mode, so the refusal has to come from comparing
// owners. The content and the owner must both be as before.
TEST(Env, OpenAppendNoFollowRefusesAnotherAccountsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  auto log = dir.write("log", "theirs\n");
  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
  auto f = e().openAppend(log, 0600, true);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().has<NotOwnFile>()) << f.error().text();
  EXPECT_EQ(e().readFile(log, 100).value(), "theirs\n");
  EXPECT_EQ(e().stat(log)->uid, 65534u);
}

TEST(Env, ReadRegularNoFollowReadsOnlyRegularFiles) {
  TempDir dir;
  auto file = dir.write("cert.pem", "PEM", 0640);
  auto link = dir.file("link.pem");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  auto sub = dir.file("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  auto fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto ok = e().readRegularNoFollow(file, 100);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->second, "PEM");
  EXPECT_EQ(ok->first.type, FileType::Regular);
  EXPECT_EQ(ok->first.mode, 0640u);

  // The link leads to a regular file and is still refused. The FIFO has no writer, so an ordinary
  // blocking open for reading would hang here.
  for (const auto& path : {link, sub, fifo}) {
    auto r = e().readRegularNoFollow(path, 100);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(isNotRegularFile(r.error())) << r.error().text();
  }
  auto missing = e().readRegularNoFollow(dir.file("absent"), 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  // Missing and wrong type must stay distinct, so that a caller can treat an absent file as normal
  // without also accepting a link or directory.
  EXPECT_FALSE(isNotRegularFile(missing.error()));
}

// The cap is inclusive: 100 bytes fit a cap of 100. With a cap of 99 the read fails with EFBIG and
// does not return a cut-off text.
TEST(Env, ReadsAreCapped) {
  TempDir dir;
  auto path = dir.write("f", std::string(100, 'x'));
  EXPECT_EQ(e().readFile(path, 100)->size(), 100u);
  auto over = e().readFile(path, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(sysCode(over.error()), EFBIG);
  EXPECT_FALSE(e().readRegularNoFollow(path, 99));
}

TEST(Env, MissingPathsAreNotFound) {
  TempDir dir;
  auto p = dir.file("absent");
  EXPECT_TRUE(isNotFound(e().readFile(p, 10).error()));
  EXPECT_TRUE(isNotFound(e().stat(p).error()));
  EXPECT_TRUE(isNotFound(e().lstat(p).error()));
  EXPECT_TRUE(isNotFound(e().removeFile(p).error()));
  EXPECT_TRUE(isNotFound(e().rename(p, dir.file("b")).error()));
  EXPECT_TRUE(isNotFound(e().listDir(p).error()));
  // The error text has to name the path, as the code alone does not say which file was missing.
  EXPECT_THAT(e().readFile(p, 10).error().text(), ::testing::HasSubstr(p));
}

// createDirs accepts a directory that is already there, while createDir reports EEXIST for the
// same path. A plain file in the middle of the path is ENOTDIR for createDirs.
TEST(Env, DirectoriesAndListing) {
  TempDir dir;
  auto deep = joinPath(dir.path(), "a/b/c");
  ASSERT_TRUE(e().createDirs(deep, 0700));
  ASSERT_TRUE(e().createDirs(deep, 0700));  // already there
  EXPECT_EQ(e().stat(deep)->type, FileType::Directory);
  EXPECT_EQ(sysCode(e().createDir(deep, 0700).error()), EEXIST);
  dir.write("z", "");
  dir.write("m", "");
  // Names come back sorted, since "z" was written before "m", and without the "." and ".."
  // entries. Only the top of a/b/c is listed.
  EXPECT_THAT(e().listDir(dir.path()).value(), ElementsAre("a", "m", "z"));
  auto file = dir.file("z");
  EXPECT_EQ(sysCode(e().createDirs(joinPath(file, "x"), 0700).error()), ENOTDIR);
  EXPECT_TRUE(e().removeDir(deep));
  EXPECT_TRUE(e().syncDir(dir.path()));
}

TEST(Env, RenameReplacesAndChmodSets) {
  TempDir dir;
  auto a = dir.write("a", "new");
  auto b = dir.write("b", "old");
  ASSERT_TRUE(e().rename(a, b));
  EXPECT_EQ(e().readFile(b, 10).value(), "new");
  ASSERT_TRUE(e().chmod(b, 0604));
  EXPECT_EQ(e().stat(b)->mode, 0604u);
}

TEST(Env, LstatSeesTheLink) {
  TempDir dir;
  auto file = dir.write("f", "x");
  auto link = dir.file("l");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  EXPECT_EQ(e().lstat(link)->type, FileType::Symlink);
  EXPECT_EQ(e().stat(link)->type, FileType::Regular);
}

// A trailing slash is ignored, so "/etc/nginx/" splits into "/etc" and "nginx". A bare name has
// the directory ".", the root is both its own directory and its own base, and a double slash
// counts as one.
TEST(PathHelpers, Table) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  };
  const Case cases[] = {
      {"/etc/nginx/nginx.conf", "/etc/nginx", "nginx.conf"},
      {"/etc/nginx/", "/etc", "nginx"},
      {"nginx.conf", ".", "nginx.conf"},
      {"/nginx.conf", "/", "nginx.conf"},
      {"/", "/", "/"},
      {"a//b", "a", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
  }
  EXPECT_EQ(joinPath("/etc", "nginx"), "/etc/nginx");
  EXPECT_EQ(joinPath("/etc/", "nginx"), "/etc/nginx");
  EXPECT_EQ(joinPath("", "nginx"), "nginx");
  // An absolute second part is placed under the first and does not replace it, unlike in
  // std::filesystem.
  EXPECT_EQ(joinPath("/etc", "/abs"), "/etc/abs");
  EXPECT_EQ(joinPath("/", "etc"), "/etc");
  EXPECT_TRUE(isAbsolutePath("/x"));
  EXPECT_FALSE(isAbsolutePath("x/y"));
  EXPECT_FALSE(isAbsolutePath(""));
}

}  // namespace
}  // namespace korvane::platform
