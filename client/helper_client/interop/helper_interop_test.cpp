#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thread>

#include "client/core/helper_core_access.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_core_script.h"
#include "client/testing/run_task.h"
#include "helper/src/service/hub/server.h"

namespace zup::helper_client {
namespace {

using testing::RunTask;
using Json = nlohmann::ordered_json;

std::string Sha256(const std::string& path) {
  QFile f(QString::fromStdString(path));
  f.open(QIODevice::ReadOnly);
  return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

// Reports a running service with exit code 0, so that checkService goes on to the real ping, which
// then decides the status.
class RunningService : public ServiceControl {
 public:
  QCoro::Task<ServiceQuery> query(std::string) override {
    co_return ServiceQuery{0, "        STATE              : 4  RUNNING\n"};
  }
};

// Refuses elevation, so registerService can succeed only through its early return for a service
// that already runs.
class NoElevation : public Elevation {
 public:
  QCoro::Task<bool> runas(std::string, std::vector<std::string>) override { co_return false; }
};

// The helper's own HTTP hub, served on a free port inside the test, allowing a copy of
// the stand-in core.
class RealHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = dir_.filePath("VantixCore").toStdString();
    ASSERT_TRUE(QFile::copy(ZUP_FAKE_CORE, QString::fromStdString(core_)));
    QFile::setPermissions(QString::fromStdString(core_), QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    other_ = dir_.filePath("OtherCore").toStdString();
    ASSERT_TRUE(QFile::copy(ZUP_FAKE_CORE, QString::fromStdString(other_)));
    {
      // One more byte gives this copy another digest than core_. The scope closes the file, so the
      // byte is written before the helper can read it.
      QFile f(QString::fromStdString(other_));
      f.open(QIODevice::Append);
      f.write("x");
    }
    digest_ = Sha256(core_);
    helper::HubOptions o;
    o.allowed_digest = digest_;
    o.port = 0;
    o.threads = 2;
    o.state = state_;
    auto server = helper::HubServer::Listen(std::move(o));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when server_ may still be null.
    // Shutdown comes before join, which waits for Serve to return.
    if (server_) {
      server_->hub().stop_core();
      server_->Shutdown();
      thread_.join();
    }
    clock_.advance(std::chrono::hours(1));
  }
  // Call it only after SetUp: the hub is given port 0, so the real port is known once the server
  // listens.
  HelperRequestOptions Options(const std::string& corePath) {
    return {.origin = "http://127.0.0.1:" + std::to_string(server_->Port()),
            .expectedDigest = digest_,
            .corePath = corePath,
            .clock = &clock_};
  }

  QTemporaryDir dir_;
  std::string core_, other_, digest_;
  std::shared_ptr<helper::HubState> state_ = std::make_shared<helper::HubState>();
  std::unique_ptr<helper::HubServer> server_;
  std::thread thread_;
  testing::FakeClock clock_;
};

TEST_F(RealHelper, PingStartAndStopAgainstTheHelperHub) {
  HelperRequest request(Options(core_));
  EXPECT_TRUE(RunTask(request.pingHelper()));
  // Same hub, same request; only the digest that the client compares the answer with differs.
  HelperRequest wrongDigest({.origin = Options(core_).origin, .expectedDigest = std::string(64, '0'), .clock = &clock_});
  EXPECT_FALSE(RunTask(wrongDigest.pingHelper()));

  // A file with another digest is refused with a text: not started.
  HelperRequest other(Options(other_));
  EXPECT_FALSE(RunTask(other.startCoreByHelper("1")));
  EXPECT_FALSE(state_->core_slot.Pid());
  // No core was started in this test, and the stop still counts as a success.
  EXPECT_TRUE(RunTask(request.stopCoreByHelper()));
}

TEST_F(RealHelper, TheCoreServiceStartsTheCoreThroughTheHelperAndTalksToIt) {
  testing::FakeCoreScript script(std::vector<Json>{{{"on", "getIsInit"}, {"data", true}}});
  // The hub starts the core as a child of this process, so it sees this environment.
  for (const auto& entry : script.environment()) {
    // Splits at the first equals sign, so a value may contain more of them: A=b=c sets A to b=c.
    const auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  HelperRequest request(Options(core_));
  // These objects are handed on by address, so they are declared before their users; link comes
  // last and is destroyed first.
  RunningService control;
  NoElevation elevation;
  HelperService service({.serviceControl = &control, .elevation = &elevation, .request = &request});
  System system(&service);
  core::HelperCoreAccess access(&system, &request);
  core::CoreServiceOptions o;
  o.corePath = core_;
  o.helper = &access;
  o.clock = &clock_;
  o.onEvent = [](models::CoreEvent) {};
  o.helperUid = ::getuid();
  core::CoreService link(std::move(o));
  RunTask(link.start());
  // The link has no core process of its own: the core is a child of the hub, whose slot holds the
  // pid.
  EXPECT_EQ(link.corePid(), 0);
  ASSERT_TRUE(state_->core_slot.Pid());
  auto reply = RunTask(link.invokeGated(enums::ActionMethod::getIsInit));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data().value, Json(true));
  EXPECT_TRUE(RunTask(link.shutdown()));
  EXPECT_FALSE(state_->core_slot.Pid());
  ::unsetenv("ZUP_FAKE_CORE_SCRIPT");
  ::unsetenv("ZUP_FAKE_CORE_RECORD");
}

}  // namespace
}  // namespace zup::helper_client
