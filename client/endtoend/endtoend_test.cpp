// The client's CoreService and CoreController start the real core, apply a profile and
// send curl's requests through the mixed port by rule and group to nginx: directly, through
// ss-server and through danted.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/common/app_path.h"
#include "client/common/values.h"
#include "client/controller/core_controller.h"
#include "client/controller/real_core_test_support.h"
#include "client/core/core_service.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_core_script.h"
#include "client/testing/run_task.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace zup::endtoend {
namespace {

namespace dialer = interop::dialer;
using common::Json;
using testing::RunTask;
using testing::WaitUntil;
using namespace std::chrono_literals;


// nginx answering on three ports with the port it was reached on.
struct Web {
  dialer::TempDir dir;
  std::vector<uint16_t> ports{dialer::FreePort(), dialer::FreePort(), dialer::FreePort()};
  std::string why;
  std::unique_ptr<dialer::Peer> peer =
      controller::realcore::StartAnsweringNginx(dir, ports, "return 200 \"port $server_port\";", &why);
};

const char* const kDanteConf =
    "logoutput: stderr\n"
    "internal: 127.0.0.1 port = %PORT%\n"
    "external: 127.0.0.1\n"
    "clientmethod: none\n"
    "socksmethod: none\n"
    "user.privileged: root\n"
    "user.unprivileged: nobody\n"
    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";

std::string Replace(std::string text, const std::string& key, const std::string& value) {
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUP_NEED_PROGRAMS("nginx", "ss-server", "danted", "curl");
    ASSERT_TRUE(web.peer) << web.why;
    ssPort = dialer::FreePort();
    ss = dialer::Peer::Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "e2e-secret", "-m",
                              "aes-128-gcm"},
                             "127.0.0.1", ssPort, peers.path() + "/ss.out", &why);
    ASSERT_TRUE(ss) << why;
    dantePort = dialer::FreePort();
    const std::string conf = peers.Write("danted.conf", Replace(kDanteConf, "%PORT%", std::to_string(dantePort)));
    dante = dialer::Peer::Start({"danted", "-f", conf, "-N", "1"}, "127.0.0.1", dantePort, peers.path() + "/dante.out",
                                &why);
    ASSERT_TRUE(dante) << why;

    real.create(homeDir, std::getenv("ZUP_VANTIX_CORE"), &clock, observe());
    home = real.home;
    StartCore(false);
  }
  void TearDown() override {
    if (real.service) RunTask(real.service->destroy(), 10s);
    real.core.reset();
    real.service.reset();
    clock.advance(std::chrono::hours(1));
  }

  // The service's events and the core's exits are recorded; the real core answers at once,
  // and the time-outs' timers are only released at the end.
  controller::realcore::RealCoreHome::Adjust observe() {
    return [this](core::CoreServiceOptions& o) {
      o.onEvent = [this](models::CoreEvent event) { events.push_back(std::move(event)); };
      o.onCoreExit = [this](int status, bool exited) { exits.push_back(exited ? status : -1); };
    };
  }

  // Starts the core of the home, first a new service and controller if `fresh`.
  void StartCore(bool fresh) {
    if (fresh) real.makeCore(std::getenv("ZUP_VANTIX_CORE"), &clock, observe());
    service = real.service.get();
    controller = real.core.get();
    RunTask(service->start(), 30s);
    ASSERT_TRUE(service->isCompleted());
    ASSERT_TRUE(RunTask(controller->init(1), 15s));
  }

  std::string Profile() const {
    const auto& p = web.ports;
    return "mixed-port: " + std::to_string(mixedPort) +
           "\nlog-level: info\nipv6: false\n"
           "proxies:\n"
           "  - {name: ss, type: ss, server: 127.0.0.1, port: " + std::to_string(ssPort) +
           ", cipher: aes-128-gcm, password: e2e-secret}\n"
           "  - {name: socks, type: socks5, server: 127.0.0.1, port: " + std::to_string(dantePort) + "}\n"
           "proxy-groups:\n"
           "  - {name: G, type: select, proxies: [DIRECT, ss, socks]}\n"
           "rules:\n"
           "  - DST-PORT," + std::to_string(p[0]) + ",ss\n"
           "  - DST-PORT," + std::to_string(p[1]) + ",socks\n"
           "  - DST-PORT," + std::to_string(p[2]) + ",G\n"
           "  - MATCH,REJECT\n";
  }

  // curl through the mixed port, as a SOCKS5 client or as an HTTP proxy client.
  std::string Fetch(uint16_t port, const std::string& scheme) const {
    return dialer::CommandOutput("curl -s --max-time 10 -x " + scheme + "://127.0.0.1:" + std::to_string(mixedPort) +
                                 " http://127.0.0.1:" + std::to_string(port) + "/");
  }

  // The chain of the last "request" event for a connection to the port.
  std::optional<std::vector<std::string>> ChainTo(uint16_t port) const {
    std::optional<std::vector<std::string>> found;
    for (const auto& e : events) {
      if (e.type() != enums::CoreEventType::request) continue;
      Json info = e.data().value;
      if (info.is_string()) info = Json::parse(info.get<std::string>());
      const Json& meta = info["metadata"];
      if (!meta.is_object() || meta.value("destinationPort", std::string()) != std::to_string(port)) continue;
      found = info["chains"].get<std::vector<std::string>>();
    }
    return found;
  }
  bool WaitForChain(uint16_t port, const std::vector<std::string>& want) {
    return WaitUntil([&] { return ChainTo(port) == want; }, 10s);
  }

  Web web;
  dialer::TempDir peers;
  std::string why;
  uint16_t ssPort = 0, dantePort = 0;
  uint16_t mixedPort = dialer::FreePort();
  std::unique_ptr<dialer::Peer> ss, dante;
  QTemporaryDir homeDir;
  controller::realcore::RealCoreHome real;
  std::string home;
  core::CoreService* service = nullptr;
  controller::CoreController* controller = nullptr;
  std::vector<models::CoreEvent> events;
  std::vector<int> exits;
  testing::FakeClock clock;
};

TEST_F(EndToEnd, TrafficFollowsRulesAndGroupsThroughTheMixedPort) {
  std::ofstream(home + "/config.yaml") << Profile();
  EXPECT_EQ(RunTask(controller->setupConfig(models::SetupParams()), 30s), "");
  ASSERT_TRUE(RunTask(controller->startListener(), 15s));

  const auto& p = web.ports;
  struct Route {
    uint16_t port;
    const char* scheme;
    std::vector<std::string> chain;
  };
  const Route routes[] = {
      {p[0], "socks5h", {"ss"}},
      {p[1], "http", {"socks"}},
      {p[2], "socks5", {"DIRECT", "G"}},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(std::to_string(r.port) + " " + r.scheme);
    EXPECT_EQ(Fetch(r.port, r.scheme), "port " + std::to_string(r.port));
    EXPECT_TRUE(WaitForChain(r.port, r.chain)) << "no request event with the route's chain";
  }

  // A new choice in the group moves the group's route.
  EXPECT_EQ(RunTask(controller->changeProxy(models::ChangeProxyParams({.groupName = "G", .proxyName = "socks"}))), "");
  EXPECT_EQ(Fetch(p[2], "http"), "port " + std::to_string(p[2]));
  EXPECT_TRUE(WaitForChain(p[2], {"socks", "G"}));
  EXPECT_EQ(RunTask(controller->changeProxy(models::ChangeProxyParams({.groupName = "G", .proxyName = "ss"}))), "");
  EXPECT_EQ(Fetch(p[2], "socks5h"), "port " + std::to_string(p[2]));
  EXPECT_TRUE(WaitForChain(p[2], {"ss", "G"}));

  // Stopping the listener frees the port.
  ASSERT_TRUE(RunTask(controller->stopListener(), 15s));
  EXPECT_TRUE(WaitUntil([&] { return !dialer::Accepts("127.0.0.1", mixedPort); }, 5s));
  EXPECT_EQ(Fetch(p[2], "http"), "");

  // Closing the link ends the core by itself, with status 0.
  RunTask(service->shutdown(), 10s);
  ASSERT_EQ(exits, std::vector<int>{0});
}

TEST_F(EndToEnd, CrashRepliesBeforeTheCoreFails) {
  auto reply = RunTask(service->invoke(enums::ActionMethod::crash, nullptr), 15s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data().value, Json(true));
  ASSERT_TRUE(WaitUntil([&] { return !exits.empty(); }, 10s));
  EXPECT_NE(exits[0], 0);

  // The client starts a fresh core after the crash.
  events.clear();
  StartCore(true);
  std::ofstream(home + "/config.yaml") << Profile();
  EXPECT_EQ(RunTask(controller->setupConfig(models::SetupParams()), 30s), "");
  ASSERT_TRUE(RunTask(controller->startListener(), 15s));
  EXPECT_EQ(Fetch(web.ports[0], "socks5h"), "port " + std::to_string(web.ports[0]));
}

// The control API's restart replaces the core in place: the client takes the same process
// back when it dials again, and the restarted core applies and carries traffic.
TEST_F(EndToEnd, TheClientTakesTheRestartedCoreBack) {
  const uint16_t api = dialer::FreePort();
  std::ofstream(home + "/config.yaml") << Profile() << "external-controller: 127.0.0.1:" << api
                                       << "\nsecret: e2e-api\n";
  EXPECT_EQ(RunTask(controller->setupConfig(models::SetupParams()), 30s), "");
  const qint64 pid = service->corePid();
  const std::string curl = "curl -s --max-time 10 -H 'Authorization: Bearer e2e-api' http://127.0.0.1:" +
                           std::to_string(api);
  ASSERT_EQ(dialer::CommandOutput(curl + "/"), "{\"hello\":\"dravik\"}\n");
  ASSERT_EQ(dialer::CommandOutput(curl + "/restart -X POST"), "{\"status\":\"ok\"}\n");
  // The old link ends (a crash event), then the same process dials back and is admitted.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& e : events) {
          if (e.type() == enums::CoreEventType::crash) return true;
        }
        return false;
      },
      10s));
  // The service keeps the ended link until the next dial-back replaces it, so the new link
  // is seen in the system's table; one more turn of the event loop lets the service take it.
  // The new image starts as slowly as a fresh core (the sanitizer tree's takes over a second
  // on a quiet machine, ten times that on a busy one), so it gets the limit of a start.
  const std::string linked = "ss -Htn state established '( sport = :" + std::to_string(service->port()) + " )'";
  int seen = 0;
  ASSERT_TRUE(WaitUntil([&] { return (seen += !dialer::CommandOutput(linked).empty()) >= 2; }, 60s));
  EXPECT_EQ(service->corePid(), pid);
  EXPECT_TRUE(exits.empty());
  ASSERT_TRUE(RunTask(controller->init(1), 15s));
  EXPECT_EQ(RunTask(controller->setupConfig(models::SetupParams()), 30s), "");
  ASSERT_TRUE(RunTask(controller->startListener(), 15s));
  EXPECT_EQ(Fetch(web.ports[1], "http"), "port " + std::to_string(web.ports[1]));
}

}  // namespace
}  // namespace zup::endtoend
