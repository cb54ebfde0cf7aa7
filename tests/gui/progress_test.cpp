#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <atomic>
#include <regex>

#include "gui/progress.h"
#include "gui/time_text.h"
#include "gui_fixture.h"
#include "util/output.h"

namespace korvane::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(Elapsed, CompactForms) {
  using std::chrono::milliseconds;
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {{0, "0s"},          {350, "350ms"},      {1000, "1s"},       {1500, "1.5s"},
               {123004, "2m3.004s"}, {3600000, "1h0m0s"}, {3723450, "1h2m3.45s"}, {60000, "1m0s"}};
  for (const auto& c : cases) EXPECT_EQ(formatElapsed(milliseconds(c.ms)), c.text) << c.ms;
}

class ProgressTest : public GuiTest {
 protected:
  std::vector<std::string> textLines(ProgressDialog& d) {
    QString all = child<QPlainTextEdit>(&d, "progressText")->toPlainText();
    std::vector<std::string> out;
    for (const auto& l : all.split('\n')) out.push_back(l.toStdString());
    return out;
  }
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    std::string text = testing::readAll(agentLog());
    for (size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
      out.push_back(text.substr(at, lf - at));
    return out;
  }
};

const char* kStamp = "\\[[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\] ";
const char* kWhen = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

TEST_F(ProgressTest, StampedLinesInDialogAndLogBetweenHeaderAndFooter) {
  ProgressDialog d(nullptr, QStringLiteral("更新所有证书"));
  std::atomic<bool> release{false};
  d.start([&]() -> Status {
    util::printOut("a\r\nb\n\x1b[32mc\x1b[0m");
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {};
  });
  auto* close = child<QPushButton>(&d, "progressClose");
  auto* status = child<QLabel>(&d, "progressStatus");
  ASSERT_TRUE(settleUntil([&] { return textLines(d).size() >= 3; }));
  EXPECT_FALSE(close->isEnabled());
  EXPECT_EQ(status->text().toStdString(), "正在执行...");
  // Neither the close control nor Escape ends it while it runs.
  d.show();
  d.close();
  QMetaObject::invokeMethod(&d, "reject");
  QApplication::processEvents();
  EXPECT_TRUE(d.isVisible());
  release = true;
  ASSERT_TRUE(settleUntil([&] { return close->isEnabled(); }));
  EXPECT_THAT(status->text().toStdString(), MatchesRegex("✓ 完成 \\(耗时 [0-9.]+m?s\\)"));

  auto text = textLines(d);
  ASSERT_EQ(text.size(), 6u);
  EXPECT_THAT(text[0], MatchesRegex(std::string("=== 更新所有证书 @ ") + kWhen + " ==="));
  EXPECT_THAT(text[1], MatchesRegex(std::string(kStamp) + "a"));
  EXPECT_THAT(text[2], MatchesRegex(std::string(kStamp) + "b"));
  EXPECT_THAT(text[3], MatchesRegex(std::string(kStamp) + "c"));
  EXPECT_THAT(text[4], MatchesRegex(std::string("=== 结束 @ ") + kWhen + " ==="));
  EXPECT_EQ(text[5], "");
  auto log = logLines();
  ASSERT_EQ(log.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(log[i], text[i]);
  close->click();
  EXPECT_FALSE(d.isVisible());
}

TEST_F(ProgressTest, SilentSuccessLogsHeaderAndFooterOnly) {
  ProgressDialog d(nullptr, QStringLiteral("t"));
  d.start([] { return Status{}; });
  ASSERT_TRUE(settleUntil([&] { return d.finished(); }));
  auto log = logLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0], StartsWith("=== t @ "));
  EXPECT_THAT(log[1], StartsWith("=== 结束 @ "));
  EXPECT_THAT(child<QLabel>(&d, "progressStatus")->text().toStdString(),
              MatchesRegex("✓ 完成 \\(耗时 [0-9.]+m?s\\)"));
}

TEST_F(ProgressTest, EmptyPrintedLineIsStampedBlank) {
  ProgressDialog d(nullptr, QStringLiteral("t"));
  d.start([] {
    util::printOut("\n");
    return Status{};
  });
  ASSERT_TRUE(settleUntil([&] { return d.finished(); }));
  auto log = logLines();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_THAT(log[1], MatchesRegex(std::string(kStamp)));
  EXPECT_EQ(log[1].back(), ' ');
}

TEST_F(ProgressTest, FailureShowsErrorLineBeforeFooter) {
  ProgressDialog d(nullptr, QStringLiteral("强制重写证书: a.example"));
  d.start([] { return Status(fail("boom")); });
  ASSERT_TRUE(settleUntil([&] { return d.finished(); }));
  EXPECT_TRUE(child<QPushButton>(&d, "progressClose")->isEnabled());
  EXPECT_THAT(child<QLabel>(&d, "progressStatus")->text().toStdString(),
              MatchesRegex("✗ 失败 \\(耗时 [0-9.]+m?s\\): boom"));
  auto text = textLines(d);
  ASSERT_EQ(text.size(), 5u);
  EXPECT_EQ(text[1], "");
  EXPECT_EQ(text[2], "[ERROR] boom");
  EXPECT_THAT(text[3], StartsWith("=== 结束 @ "));
  auto log = logLines();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "[ERROR] boom");
  EXPECT_THAT(log[2], StartsWith("=== 结束 @ "));
}

// A failure text as long as a real one for a long domain, and a much longer
// one: the dialog stays on the screen with its button, the status line is cut
// short and the whole text is in its tooltip and in the text area.
TEST_F(ProgressTest, LongFailureKeepsTheDialogOnItsScreen) {
  std::string domain = std::string(60, 'a') + ".example.com";  // 72 characters
  for (std::string err : {"获取证书失败: " + domain + ": 服务端返回 404, 请检查 " + domain + " 的配置",
                          "写入失败: " + std::string(3000, 'x')}) {
    SCOPED_TRACE(err.size());
    ProgressDialog d(nullptr, QString::fromStdString("强制重写证书: " + domain));
    d.start([err] { return Status(fail(err)); });
    d.show();
    ASSERT_TRUE(settleUntil([&] { return d.finished(); }));
    QApplication::processEvents();
    QRect room = d.screen()->availableGeometry();
    EXPECT_LE(d.frameGeometry().width(), room.width());
    EXPECT_LE(d.minimumSizeHint().width(), room.width());
    auto* close = child<QPushButton>(&d, "progressClose");
    QRect button(close->mapTo(&d, QPoint(0, 0)), close->size());
    EXPECT_TRUE(d.rect().contains(button)) << button.x() << "+" << button.width() << " in " << d.width();

    auto* status = child<QLabel>(&d, "progressStatus");
    std::string shown = status->text().toStdString();
    EXPECT_THAT(shown, MatchesRegex("✗ 失败 \\(耗时 [0-9.]+m?s\\): .*"));
    EXPECT_THAT(shown, ::testing::EndsWith(err));
    EXPECT_EQ(status->toolTip().toStdString(), shown);
    EXPECT_THAT(child<QPlainTextEdit>(&d, "progressText")->toPlainText().toStdString(),
                ::testing::HasSubstr("[ERROR] " + err + "\n"));
  }
}

TEST_F(ProgressTest, ShortStatusHasNoTooltip) {
  ProgressDialog d(nullptr, QStringLiteral("t"));
  d.start([] { return Status{}; });
  d.show();
  ASSERT_TRUE(settleUntil([&] { return d.finished(); }));
  EXPECT_TRUE(child<QLabel>(&d, "progressStatus")->toolTip().isEmpty());
}

TEST_F(ProgressTest, RunUpdateReturnsWhenClosed) {
  bool ran = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* d = QApplication::activeModalWidget()) {
      auto* close = d->findChild<QPushButton*>("progressClose");
      if (close && close->isEnabled()) close->click();
    }
  });
  poll.start(10);
  RunUpdate(nullptr, QStringLiteral("t"), [&] {
    ran = true;
    return Status{};
  });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace korvane::gui
