/*
 * Checks the daily update task: the time it accepts, the XML it is defined by, and the schtasks
 * calls that create, query and delete it. FakeSchtasks supplies a system folder with a schtasks
 * program of its own, keeps the tasks and records the calls, so whole sequences run without the
 * real scheduler. Creating and deleting report errors with the program's output, while a query
 * turns a failure into "disabled".
 */
#include "schedule/schtasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/system.h"
#include "support/fake_runner.h"
#include "support/schtasks/fake_schtasks.h"
#include "support/scoped_env_var.h"

namespace korvane::schedule {
namespace {

using ::testing::HasSubstr;
using testing::FakeSchtasks;
using testing::xmlElement;

TEST(StartTime, OnlyTwoDigitHoursAndMinutesOfOneDay) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"00:00", true}, {"04:00", true}, {"23:59", true}, {"19:30", true},
               {"4:00", false}, {"24:00", false}, {"23:60", false}, {" 04:00", false},
               {"04:00 ", false}, {"04-00", false}, {"", false}, {"0a:00", false}};
  for (const auto& c : cases) EXPECT_EQ(validStartTime(c.text), c.ok) << c.text;
}

TEST(StartTime, RefusedBeforeAnythingRuns) {
  testing::FakeRunner runner;
  for (const char* t : {"4:00", "24:00", " 04:00"}) {
    // The time is checked first, so a bad one neither reaches the runner nor depends on a system
    // folder being set.
    auto s = CreateOrReplaceTask(t);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "invalid time, want HH:MM");
  }
  EXPECT_TRUE(runner.runs().empty());
}

TEST(TaskDefinition, QuotesNothingAndEscapesMarkup) {
  auto xml = taskDefinitionXml({"/opt/Program Files/A&B <x>/korvane", "/srv/\"k\" dir"}, "23:59");
  // The path has spaces but gets no quotes, because it stands alone in its element. The characters
  // that mean something in XML are escaped.
  EXPECT_EQ(xmlElement(xml, "Command"), "/opt/Program Files/A&amp;B &lt;x&gt;/korvane");
  EXPECT_EQ(xmlElement(xml, "Arguments"), "update");
  EXPECT_EQ(xmlElement(xml, "WorkingDirectory"), "/srv/&quot;k&quot; dir");
  EXPECT_EQ(xmlElement(xml, "StartBoundary"), "2024-01-01T23:59:00");
  EXPECT_EQ(xmlElement(xml, "DaysInterval"), "1");
  EXPECT_EQ(xmlElement(xml, "RunLevel"), "HighestAvailable");
}

TEST(TaskDefinition, Utf16WithSurrogatePairs) {
  // The bytes are the mark FF FE, then "a" as 61 00, U+8BC1 as C1 8B, and U+1F600 as the pair D83D
  // DE00, low byte first: 2 + 2 + 2 + 4 = 10. The length is given because the text contains zero
  // bytes. The literal is split because the "a" would otherwise be read as another hex digit of
  // \xFE.
  EXPECT_EQ(utf16leWithBom("a证😀"), std::string("\xFF\xFE" "a\0\xC1\x8B\x3D\xD8\x00\xDE", 10));
}

TEST(Schtasks, CreateReplaceQueryDeleteEndToEnd) {
  FakeSchtasks fake;
  EXPECT_EQ(QueryTaskStatus(), kTaskDisabled);
  ASSERT_TRUE(CreateOrReplaceTask("04:00"));
  // Creating the task again replaces it, so the later time is the one found in the XML below.
  ASSERT_TRUE(CreateOrReplaceTask("23:59"));
  EXPECT_EQ(QueryTaskStatus(), kTaskEnabled);

  auto xml = fake.taskXml(kTaskName);
  ASSERT_TRUE(xml);
  EXPECT_EQ(xmlElement(*xml, "StartBoundary"), "2024-01-01T23:59:00");
  EXPECT_EQ(xmlElement(*xml, "Command"), *platform::executablePath());
  EXPECT_EQ(xmlElement(*xml, "WorkingDirectory"), std::filesystem::current_path().string());

  ASSERT_TRUE(DeleteTask());
  EXPECT_EQ(QueryTaskStatus(), kTaskDisabled);
  EXPECT_FALSE(fake.taskXml(kTaskName));
  // Deleting what is not there is no failure when schtasks says "cannot find".
  EXPECT_TRUE(DeleteTask());

  auto calls = fake.calls();
  // In order: query, create, create, query, delete, query, delete. Index 1 is thus the first
  // create, 3 the second query and 4 the first delete.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[1][0], "/create");
  EXPECT_EQ(calls[1][1], "/tn");
  EXPECT_EQ(calls[1][2], "Korvane Update");
  EXPECT_EQ(calls[1][3], "/xml");
  EXPECT_EQ(calls[1][5], "/f");
  EXPECT_FALSE(std::filesystem::exists(calls[1][4])) << "task file left behind";
  EXPECT_EQ(calls[3], (std::vector<std::string>{"/query", "/tn", "Korvane Update"}));
  EXPECT_EQ(calls[4], (std::vector<std::string>{"/delete", "/tn", "Korvane Update", "/f"}));
}

TEST(Schtasks, RunsTheProgramOfTheSystemDirectoryOnly) {
  FakeSchtasks fake;
  // Set up after the fake schtasks, this runner takes the call and records it, while the system
  // folder is still the fake's.
  testing::FakeRunner runner;
  (void)QueryTaskStatus();
  ASSERT_EQ(runner.runs().size(), 1u);
  EXPECT_EQ(runner.runs()[0].argv[0], fake.systemDir() + "/schtasks");
  EXPECT_GT(runner.runs()[0].timeout.count(), 0);
}

TEST(Schtasks, DeleteInAnotherLanguageFails) {
  FakeSchtasks fake;
  fake.speakGerman();
  // A missing task is recognised by the English message alone. In another language the same
  // situation is reported as a failure, with the output kept in the error.
  auto s = DeleteTask();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "schtasks delete failed: exit status 1: FEHLER: Das System kann die angegebene Datei "
            "nicht finden.\n");
}

TEST(Schtasks, CreateFailureCarriesStatusAndOutput) {
  FakeSchtasks fake;
  fake.failWith("ERROR: Access is denied.\n");
  auto s = CreateOrReplaceTask("04:00");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "schtasks failed: exit status 1: ERROR: Access is denied.\n");
}

TEST(Schtasks, WithoutSystemDirectory) {
  testing::ScopedEnvVar unset("SystemRoot", std::nullopt);
  EXPECT_EQ(QueryTaskStatus(), kTaskDisabled);
  auto s = CreateOrReplaceTask("04:00");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("schtasks failed: SystemRoot is not set"));
  // A relative folder is refused like a missing one. The two variables are restored in reverse
  // order, so the value from before the test comes back last.
  testing::ScopedEnvVar relative("SystemRoot", "Windows");
  EXPECT_EQ(QueryTaskStatus(), kTaskDisabled);
}

TEST(Schtasks, MissingProgramReadsDisabled) {
  FakeSchtasks fake;
  // With the program gone, a query still answers "disabled", but creating a task must fail so that
  // the user hears of it.
  std::filesystem::remove(fake.systemDir() + "/schtasks");
  EXPECT_EQ(QueryTaskStatus(), kTaskDisabled);
  EXPECT_FALSE(CreateOrReplaceTask("04:00"));
}

}  // namespace
}  // namespace korvane::schedule
