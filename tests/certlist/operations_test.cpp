// The installer fills the operation set both front ends call; without it the
// set says the certificate list is absent, and the store operations still
// answer from the local store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/ops/certlist.h"
#include "certlist/operations.h"
#include "certlist_fixture.h"

namespace korvane::certlist::testing {
namespace {

using ::testing::HasSubstr;

TEST_F(CertListTest, TheInstallerFillsTheFrontEndOperations) {
  auto& ops = agent::certListOps();
  auto absent = ops.printCertTableFunc();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "the certificate list is not part of this build");
  EXPECT_FALSE(ops.updateAllCertificatesFunc());
  ASSERT_TRUE(db::AddCertificateToDBWrapper({.Domain = "a.test", .CertPath = "/a.crt", .KeyPath = "/a.key"}));
  auto all = ops.getAllCertificatesFunc();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  {
    platform::ScopedInstall installed(installCertListOperations);
    ASSERT_TRUE(ops.printCertTableFunc());
    EXPECT_THAT(out_->text(), HasSubstr("a.test"));
  }
  ASSERT_TRUE(ops.deleteCertificateFunc(all->front().ID));
  EXPECT_TRUE(ops.getAllCertificatesFunc()->empty());
  EXPECT_FALSE(ops.printCertTableFunc());
}

}  // namespace
}  // namespace korvane::certlist::testing
