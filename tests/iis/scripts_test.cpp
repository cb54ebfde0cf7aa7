// Static checks of the two PowerShell scripts, which cannot run here: the
// carried text is the file's, ASCII only, every message is there, the
// request path is the one parameter, nothing is evaluated as code, nothing
// known to fail on real hosts is used, and both parse without a single error
// under the PowerShell grammar.
#include "iis/scripts.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/iis/iis_model.h"
#include "support/temp_dir.h"

namespace korvane::iis {
namespace {

using ::testing::HasSubstr;

std::string readScript(const std::string& name) {
  std::ifstream in(std::string(KORVANE_IIS_SCRIPTS_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Parsed {
  int exitCode;
  std::string output;
};

// scripts/setup.sh installs the grammar into the build tree; a build tree
// made without it has no such folder at all.
bool grammarInstalled() { return std::filesystem::is_directory(KORVANE_NPM_MODULES); }

Parsed parseWithGrammar(const std::vector<std::string>& files) {
  platform::RunOptions opts;
  opts.argv = {"/usr/bin/env", "node", "--no-deprecation", KORVANE_PS_SYNTAX_CHECK, KORVANE_NPM_MODULES};
  opts.argv.insert(opts.argv.end(), files.begin(), files.end());
  opts.timeout = std::chrono::seconds(60);
  auto r = platform::runProcess(opts);
  if (!r) return {-1, r.error().text()};
  return {r->exitCode, r->output};
}

TEST(ScriptsTest, CarriedTextIsTheFilesAndAscii) {
  EXPECT_EQ(inventoryScriptText(), readScript(kInventoryScriptName));
  EXPECT_EQ(operationsScriptText(), readScript(kOperationsScriptName));
  for (auto text : {inventoryScriptText(), operationsScriptText()}) {
    auto bad = std::find_if(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) > 0x7E || (c < 0x20 && c != '\n' && c != '\r' && c != '\t');
    });
    EXPECT_EQ(bad, text.end()) << "non-ASCII byte at offset " << (bad - text.begin());
  }
}

TEST(ScriptsTest, RequestPathIsTheMandatoryParameterAndNothingIsEvaluated) {
  const std::regex param(R"(param\(\s*\[Parameter\(Mandatory = \$true\)\]\s*\[string\]\$RequestPath\s*\))");
  const std::regex evaluated(R"((invoke-expression|\biex\b|\[scriptblock\]::create|addscript))", std::regex::icase);
  for (auto text : {inventoryScriptText(), operationsScriptText()}) {
    const std::string s(text);
    EXPECT_TRUE(std::regex_search(s, param));
    EXPECT_FALSE(std::regex_search(s, evaluated));
    EXPECT_THAT(s, HasSubstr("Get-Content -LiteralPath $RequestPath"));
    EXPECT_THAT(s, HasSubstr("$ErrorActionPreference = 'Stop'"));
    EXPECT_THAT(s, HasSubstr("$ProgressPreference = 'SilentlyContinue'"));
  }
}

// What fails on real hosts: a module that a default web-server install
// lacks, the provider's SSL binding list that one foreign entry breaks, a
// console code page changed (or no console at all), the managed SHA-256
// that FIPS policy refuses, and the password handed to a function or read
// from the request, which goes through ConvertFrom-Json.
TEST(ScriptsTest, NeitherUsesWhatFailsOnRealHosts) {
  const std::regex forbidden(
      R"((Import-Module|IIS:\\|\[Console\]::OutputEncoding|SHA256\]::Create|Import-Chain[^\n]*\$password|'password'))",
      std::regex::icase);
  for (auto text : {inventoryScriptText(), operationsScriptText()}) {
    const std::string s(text);
    std::smatch m;
    EXPECT_FALSE(std::regex_search(s, m, forbidden)) << m.str();
  }
}

TEST(ScriptsTest, EveryMessageIsPresent) {
  EXPECT_THAT(std::string(inventoryScriptText()), HasSubstr("'Unknown local IIS inventory operation.'"));
  for (const char* message : {
           "Exactly one existing IIS site is required.",
           "Invalid certificate thumbprint.",
           "New bindings are created only on *:443.",
           "An https binding for this host name already exists.",
           "HTTP.sys already has an SNI certificate binding for this host name.",
           "Imported PFX did not contain the expected leaf and private key.",
           "The new https binding was not found after creation.",
           "The https binding now uses another certificate; refusing to remove it.",
           "Invalid redirect rule name.",
           "Exactly one existing HTTPS binding with the requested host name is required.",
           "A host-specific SNI binding without Central Certificate Store is required.",
           "The binding must already use a certificate in LocalMachine/My or LocalMachine/WebHosting.",
           "The original certificate is unavailable for rollback.",
           "The IIS binding changed outside this transaction.",
           "Rollback certificate is no longer available.",
           "Unknown local IIS operation.",
           korvane::testing::kModelKeyStillThere,
       })
    EXPECT_THAT(std::string(operationsScriptText()), HasSubstr(std::string("throw '") + message + "'"));
  // A key that cannot be acquired is named with the system's own reason.
  const std::string locked = korvane::testing::kModelKeyLocked;
  EXPECT_THAT(std::string(operationsScriptText()),
              HasSubstr("throw ('" + locked.substr(0, locked.find(": ") + 2) + "' + "));
}

TEST(ScriptsTest, BothParseWithoutAnErrorNode) {
  if (!grammarInstalled()) GTEST_SKIP() << "no PowerShell grammar in " << KORVANE_NPM_MODULES << "; run scripts/setup.sh";
  auto r = parseWithGrammar({std::string(KORVANE_IIS_SCRIPTS_DIR) + "/" + kInventoryScriptName,
                             std::string(KORVANE_IIS_SCRIPTS_DIR) + "/" + kOperationsScriptName});
  ASSERT_NE(r.exitCode, 2) << "the PowerShell grammar is not installed (scripts/setup.sh installs it): "
                           << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "");
}

TEST(ScriptsTest, ABrokenBraceIsFoundWithItsLine) {
  if (!grammarInstalled()) GTEST_SKIP() << "no PowerShell grammar in " << KORVANE_NPM_MODULES << "; run scripts/setup.sh";
  std::string text(operationsScriptText());
  const std::string anchor = "function Assert-Thumbprint([string]$Thumbprint) {\n";
  const size_t at = text.find(anchor);
  ASSERT_NE(at, std::string::npos);
  const size_t close = text.find("\n}\n", at);
  text.erase(close + 1, 2);  // the function's closing brace
  korvane::testing::TempDir dir;
  const std::string broken = dir.write("broken.ps1", text);
  auto r = parseWithGrammar({broken});
  ASSERT_NE(r.exitCode, 2) << r.output;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.output, HasSubstr(broken + ":"));
}

}  // namespace
}  // namespace korvane::iis
