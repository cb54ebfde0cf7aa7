// The pairing prompts against the server double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/activation_flow.h"
#include "cli/menu/steps.h"
#include "cli/menu_fixture.h"
#include "support/mirvo/mirvo_double.h"

namespace korvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using korvane::testing::MirvoDouble;

// Runs the menu inside the test process on an unpaired host, with a server double to pair against.
// SetUp marks the host unpaired, registers one good code and stores the double's URL as the
// default, so an empty first answer reaches the double. Each test then scripts the answers and
// checks the returned status, the printed text and the stored settings.
class MenuPairingTest : public testing::MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    // Replaces the "1" set by the base class; "true" does not count as paired.
    ASSERT_TRUE(config::SetConfig("", "is_init", "true"));
    auto started = MirvoDouble::start();
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    server_->acceptCode("AB12", {"kid-1", "secret-1", 42});
    ASSERT_TRUE(config::SetConfig("", "gui_server_url", server_->url()));
  }
  std::unique_ptr<MirvoDouble> server_;
};

TEST_F(MenuPairingTest, DefaultsAreTakenAndAnEmptyCodeIsAskedAgain) {
  // URL and host name take their defaults, the empty code is refused, AB12 pairs, Enter opens the
  // menu and 0 leaves it.
  auto r = runMenu({"", "", "", "AB12", "", "0"});
  ASSERT_TRUE(r.status) << r.status.error().text();
  const std::string host = DefaultHostname();
  EXPECT_THAT(r.out, HasSubstr("检测到尚未激活,请先完成激活流程。\n  服务端 URL [" + server_->url() + "]: " +
                               "  主机名 [" + host + "]: " +
                               "  激活码 (在 web 端「主机管理 → 下载 Windows GUI Agent」生成): 不能为空，请重新输入\n"));
  EXPECT_THAT(r.out, HasSubstr("正在激活...\n✓ 激活成功 (host_id=42)\n"));
  EXPECT_THAT(r.out, HasSubstr("\n\n按回车回到主菜单 (Ctrl+D 退出)...\n"));
  EXPECT_THAT(r.out, HasSubstr("请选择操作:"));
  EXPECT_EQ(menuSetting("", "is_init"), "1");
  EXPECT_EQ(menuSetting("", "hostname"), host);
  EXPECT_EQ(menuSetting("third.mirvo", "key_id"), "kid-1");
}

TEST_F(MenuPairingTest, AFailureOffersARetryThatCanBeDeclined) {
  // The empty fourth answer accepts the retry, whose default is yes; the second round fails with
  // WRONG2 and "n" ends it.
  auto r = runMenu({"", "web-1", "WRONG", "", "", "", "WRONG2", "n"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "用户放弃激活");
  EXPECT_THAT(r.out, HasSubstr("激活失败: "));
  EXPECT_THAT(r.out, HasSubstr("重试? [Y/n]: "));
  EXPECT_THAT(r.out, HasSubstr("  主机名 [" + DefaultHostname() + "]: "));
  EXPECT_THAT(r.out, Not(HasSubstr("请选择操作:")));
  EXPECT_NE(menuSetting("", "is_init"), "1");
}

TEST_F(MenuPairingTest, EndOfInputAtAnyPairingPromptCancels) {
  // With 0, 1 or 2 empty answers the input ends at the URL, the host name or the code.
  for (size_t answered = 0; answered < 3; ++answered) {
    std::vector<std::string> answers(answered, "");
    auto r = runMenu(answers);
    ASSERT_FALSE(r.status);
    // Differs from the text for a declined retry, so the two ways out stay distinguishable.
    EXPECT_EQ(r.status.error().text(), "用户取消激活") << answered;
  }
}

TEST_F(MenuPairingTest, APairedHostOpensTheMenuAtOnce) {
  ASSERT_TRUE(config::SetConfig("", "is_init", "1"));
  auto r = runMenu({"0"});
  EXPECT_THAT(r.out, Not(HasSubstr("检测到尚未激活")));
  // Opening and leaving the menu on a paired host sends nothing to the server.
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace korvane::cli
