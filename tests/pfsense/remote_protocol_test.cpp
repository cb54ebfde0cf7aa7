// The result line and the output limits of the SSH exchange.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pfsense/errors.h"
#include "pfsense/ssh/remote_protocol.h"
#include "util/token.h"

namespace korvane::pfsense {
namespace {

using ::testing::HasSubstr;

// Runs parseRemoteOutput on whole outputs and checks either the dumped data or the reason and
// message of the RemoteError in the failure.
TEST(RemoteOutput, TheLastResultLineCounts) {
  struct Case {
    std::string out;
    std::string data;  // dumped, or "" for a failure
    std::string reason, message;
  };
  const std::string noResult =
      "pfSense returned no result; ensure the SSH user can execute commands and "
      "/usr/local/bin/php exists";
  // The marker counts only at the start of the output or of a line, so "x BRISVAL-RESULT:" is no
  // result. Spaces around the JSON and later lines do no harm. Protocol 2 and broken JSON give the
  // same parse message. A refusal without a reason becomes pfsense_apply_failed, and a message of
  // 400 characters is cut to 300.
  const std::vector<Case> cases = {
      {"noise\nBRISVAL-RESULT:{\"ok\":true,\"protocol\":1,\"data\":1}\n"
       "BRISVAL-RESULT:{\"ok\":true,\"protocol\":1,\"data\":2}\n",
       "2"},
      {"BRISVAL-RESULT:{\"ok\":true,\"protocol\":1,\"data\":\"start\"}", "\"start\""},
      {"\nBRISVAL-RESULT: {\"ok\":true,\"protocol\":1,\"data\":[]} \nmore text\n", "[]"},
      {"x BRISVAL-RESULT:{\"ok\":true,\"protocol\":1}\n", "", "pfsense_protocol", noResult},
      {"\nBRISVAL-RESULT:{\"ok\":true,\"protocol\":2,\"data\":1}\n", "", "pfsense_protocol",
       "Cannot parse the pfSense response"},
      {"\nBRISVAL-RESULT:{not json\n", "", "pfsense_protocol", "Cannot parse the pfSense response"},
      {"\nBRISVAL-RESULT:{\"ok\":false,\"protocol\":1,\"message\":\"m\"}\n", "",
       "pfsense_apply_failed", "m"},
      {"\nBRISVAL-RESULT:{\"ok\":false,\"protocol\":1,\"reason\":\"pfsense_names_dropped\","
       "\"message\":\"" + std::string(400, 'x') + "\",\"details\":{\"names\":[\"a.test\"],"
       "\"rolledBack\":true,\"probes\":[]}}\n",
       "", "pfsense_names_dropped", std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    auto r = parseRemoteOutput(c.out);
    if (!c.data.empty()) {
      ASSERT_TRUE(r) << c.out << r.error().text();
      EXPECT_EQ(r->dump(), c.data);
      continue;
    }
    ASSERT_FALSE(r) << c.out;
    auto* remote = r.error().find<RemoteError>();
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->Reason, c.reason) << c.out;
    EXPECT_EQ(remote->Message, c.message) << c.out;
  }
  // Reads the last case again for its details, so that case has to stay at the end of the list.
  auto details = parseRemoteOutput(cases.back().out);
  auto* remote = details.error().find<RemoteError>();
  EXPECT_TRUE(remote->RolledBack);
  EXPECT_EQ(remote->Names, std::vector<std::string>{"a.test"});
}

TEST(RemoteOutput, BuffersKeepTheirCapAndCountEveryWrite) {
  LimitedBuffer b(5);
  EXPECT_EQ(b.write("abc"), 3u);
  // Only "de" still fits under the cap of 5, yet the write reports all 5 bytes it was given.
  EXPECT_EQ(b.write("defgh"), 5u);
  EXPECT_EQ(b.bytes(), "abcde");
  // 4 MiB for stdout and 64 KiB for stderr.
  EXPECT_EQ(kStdoutCap, 4194304u);
  EXPECT_EQ(kStderrCap, 65536u);
}

// The cut to the limit comes before the cleaning, so the result may be shorter than the limit:
// here 160 bytes are kept and 157 remain.
TEST(RemoteOutput, PrintableTail) {
  // 219 bytes: the first 59 fall away, the control bytes are dropped.
  EXPECT_EQ(printableTail(std::string(200, 'a') + "\tPHP Fatal\x01\xff error\n", 160),
            std::string(141, 'a') + " PHP Fatal error");
  // Line breaks and tabs turn into single spaces, and the ends are trimmed.
  EXPECT_EQ(printableTail("  line one\nline\ttwo\x7f\n", 160), "line one line two");
  EXPECT_EQ(printableTail("\x01\x02\n", 160), "");
}

TEST(RemoteOutput, ProgramTextCarriesTheRequestInBase64) {
  // ordered_json keeps the keys as inserted; plain json would sort "action" before "v" and the
  // exact comparison below would fail.
  nlohmann::ordered_json req{{"v", 1}, {"action", "inventory"}};
  std::string text = programText(req, "<?php echo 1;");
  const std::string prefix = "<?php $BRISVAL_REQUEST = '";
  ASSERT_TRUE(text.starts_with(prefix));
  // Base64 has no quote character, so the first match is the end of the PHP string.
  auto end = text.find("'; ?>");
  EXPECT_EQ(*util::base64Decode(text.substr(prefix.size(), end - prefix.size())),
            "{\"v\":1,\"action\":\"inventory\"}");
  EXPECT_EQ(text.substr(end), "'; ?><?php echo 1;");
  // The request part ends with "?>", so the program must open PHP again or it would be printed as
  // plain text.
  EXPECT_TRUE(deviceProgram().starts_with("<?php\n"));
}

}  // namespace
}  // namespace korvane::pfsense
