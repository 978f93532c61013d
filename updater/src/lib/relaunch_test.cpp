/*
 * Covers the path to the client's program, the logged outcome of a start, and the wait for a
 * health report. Fake processes and a fake clock make pids and waiting times exact, while reports
 * are real files in temporary folders. One start goes through the real process table to get a
 * genuine system error.
 */
#include "updater/src/lib/relaunch.h"

#include <gtest/gtest.h>

#include "updater/src/lib/test_support.h"

namespace zup::updater {
namespace {

using namespace testing;
using std::chrono::milliseconds;

TEST(Relaunch, ProgramPath) {
  EXPECT_EQ(ClientProgramPath("/opt/zup", "client.exe"), stdfs::path("/opt/zup/client.exe"));
  EXPECT_EQ(ClientProgramPath("/opt/zup", "Client.app"), stdfs::path("/opt/zup/Client.app/Contents/MacOS/Client"));
  EXPECT_EQ(ClientProgramPath("/opt/zup", "Client.app.app"),
            stdfs::path("/opt/zup/Client.app.app/Contents/MacOS/Client"));
  // Without the dot, "app" is a plain file name and not a bundle.
  EXPECT_EQ(ClientProgramPath("/opt/zup", "app"), stdfs::path("/opt/zup/app"));
}

TEST(Relaunch, LogsTheStartOrItsFailure) {
  FakeProcesses procs;
  std::vector<std::string> log;
  auto l = relaunch_app(procs, "/opt/zup", "Client.app", [&](const std::string& s) { log.push_back(s); });
  EXPECT_TRUE(l.started);
  EXPECT_EQ(l.pid, 4242u);
  ASSERT_EQ(procs.workdirs.size(), 1u);
  EXPECT_EQ(procs.workdirs[0], stdfs::path("/opt/zup"));
  EXPECT_EQ(log, (std::vector<std::string>{"launched /opt/zup/Client.app/Contents/MacOS/Client pid=4242"}));

  // The temporary folder holds no client.exe, so the real spawn fails and its system message must
  // reach the log.
  auto real = NewLinuxProcesses();
  TempDir tmp;
  log.clear();
  l = relaunch_app(*real, tmp.path(), "client.exe", [&](const std::string& s) { log.push_back(s); });
  EXPECT_FALSE(l.started);
  // A failed start gives a fresh Launch, so the earlier pid 4242 must not survive.
  EXPECT_EQ(l.pid, 0u);
  EXPECT_EQ(log, (std::vector<std::string>{"launch " + (tmp.path() / "client.exe").string() +
                                           " failed: no such file or directory"}));
}

TEST(Health, ReportRule) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // The number must be written as a whole one: 12.0 and 1.2e1 equal 12 but are refused. Of two
  // "build" members the last decides, in both orders.
  const Case cases[] = {
      {R"({"build":12})", true},
      {" {\"core\":\"connected\", \"build\": 12}\n", true},
      {R"({"build":11,"build":12})", true},
      {R"({"build":12,"build":11})", false},
      {R"({"build":11})", false},
      {R"({"build":"12"})", false},
      {R"({"build":12.0})", false},
      {R"({"build":1.2e1})", false},
      {R"({"build":-12})", false},
      {R"({"other":12})", false},
      {R"([12])", false},
      {R"({"build":12} x)", false},
      {R"({"build":12)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHealthyReport(c.text, 12), c.want) << c.text;
}

TEST(Health, WaitEndsWhenTheReportArrivesOrRunsOut) {
  struct Case {
    std::string name;
    std::string report;  // written once 10 s have passed
    bool want;
    milliseconds waited;
  };
  // With 45 s and a poll of 200 ms, the check at exactly 45000 ms still runs, and one more sleep
  // follows before the loop ends. A wait that fails therefore totals 45200 ms.
  const Case cases[] = {
      {"matching report after 10 s", R"({"build":12})", true, milliseconds(10000)},
      {"one build lower", R"({"build":11})", false, milliseconds(45200)},
      {"build as text", R"({"build":"12"})", false, milliseconds(45200)},
  };
  auto fs = NewLinuxFileSystem();
  for (const auto& c : cases) {
    // Each case gets its own folder, so a report from the case before cannot be seen.
    TempDir tmp;
    FakeClock clock;
    const auto report = tmp.path() / "healthy.json";
    clock.on_sleep = [&](milliseconds slept) {
      // `slept` is the running total, not the length of one pause. The equality is met because
      // 10000 is a multiple of the 200 ms poll, after the fiftieth sleep; a poll that does not
      // divide it would never write the report.
      if (slept == milliseconds(10000)) WriteFile(report, c.report);
    };
    EXPECT_EQ(wait_healthy(*fs, clock, report, 12, milliseconds(45000), milliseconds(200)), c.want) << c.name;
    EXPECT_EQ(clock.slept(), c.waited) << c.name;
  }
}

TEST(Health, FirstCheckRunsAtOnce) {
  TempDir tmp;
  WriteFile(tmp.path() / "healthy.json", R"({"build":3})");
  FakeClock clock;
  auto fs = NewLinuxFileSystem();
  // With a wait of 0 the deadline equals the start time, and the one check must succeed before any
  // sleep.
  EXPECT_TRUE(wait_healthy(*fs, clock, tmp.path() / "healthy.json", 3, milliseconds(0), milliseconds(200)));
  EXPECT_EQ(clock.slept(), milliseconds(0));
}

}  // namespace
}  // namespace zup::updater
