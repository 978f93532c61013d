// The fake panel as a program (for the QML tests): it prints its origin and CA, serves the
// list naming itself and the scripted answers, and ends when its input closes.
#include <cstdlib>
#include <string>

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/pannel/http_service.h"
#include "client/pannel/panel_test_support.h"

namespace zup::pannel {
namespace {

// Runs the real program as a child process and drives a panel context against it, covering the
// origin list, the scripted answer and the exit on closed input.
TEST(FakePanelProgram, ServesItsListAndScript) {
  const char* program = std::getenv("ZUP_FAKE_PANEL");
  ASSERT_NE(program, nullptr) << "CTest gives the program's path";
  QTemporaryDir dir;
  testsupport::WriteTextFile(dir.path() + "/script.json",
                             R"([{"method":"GET","target":"/api/v1/user/info","status":401,)"
                             R"("headers":{"Content-Type":"application/json"},"body":"{\"message\":\"expired\"}"}])");
  QProcess process;
  process.start(program, {"--dir", dir.path(), "--script", dir.path() + "/script.json"});
  ASSERT_TRUE(process.waitForStarted(10000));
  std::string origin, caPath;
  QDeadlineTimer deadline(20000);
  // Both lines are needed before going on, in either order. Each wait lasts at most 200 ms, so the
  // 20 s deadline is checked even when the program prints nothing.
  while ((origin.empty() || caPath.empty()) && !deadline.hasExpired()) {
    if (!process.canReadLine() && !process.waitForReadyRead(200)) continue;
    while (process.canReadLine()) {
      const std::string line = process.readLine().trimmed().toStdString();
      // The prefix is cut by its length: "origin=" is 7 characters and "ca=" is 3.
      if (line.rfind("origin=", 0) == 0) origin = line.substr(7);
      if (line.rfind("ca=", 0) == 0) caPath = line.substr(3);
    }
  }
  ASSERT_FALSE(origin.empty());
  ASSERT_FALSE(caPath.empty());

  http::HttpOverrides overrides = http::HttpOverrides::create({caPath});
  zup::testing::FakeClock clock;
  PanelSettings s;
  // Neither the default nor the fallback can equal the program's origin, so the base URL check
  // below passes only if the list was fetched and its entry answered the probe.
  s.defaultOrigin = "https://default.invalid";
  s.fallbackOrigin = "https://fallback.invalid";
  s.originListUrl = origin + zup::testing::FakePanel::kListPath;
  s.overrides = &overrides;
  s.clock = &clock;
  // An empty function replaces the default one, which would register the host process-wide.
  s.addAuthHost = {};
  auto context = std::make_shared<PanelContext>(s);
  zup::testing::RunTask(context->initialize());
  EXPECT_EQ(context->baseUrl(), origin);
  HttpService service(context);
  testsupport::Started<Json> call(service.getRequest("/api/v1/user/info", {{"Authorization", "t"}}));
  ASSERT_TRUE(call.finish());
  // The scripted 401 carries "expired" under "message"; getting "fallback" would mean the panel's
  // text was lost on the way.
  EXPECT_EQ(errorToMessage(call.outcome().error, "fallback"), "expired");

  process.closeWriteChannel();
  EXPECT_TRUE(process.waitForFinished(10000));
  EXPECT_EQ(process.exitCode(), 0);
}

}  // namespace
}  // namespace zup::pannel
