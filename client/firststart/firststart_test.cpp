// A new user's first start, offline: a fresh home takes the shipped geo databases, the real
// core applies the default settings (whose DNS section names the "cn" and "gfw" lists)
// without a geo download, the account signs in to the fake panel named the way the command
// line names it (--panel-origin, --trusted-root), its subscription's profile becomes the
// current one, and Start carries curl's request through the profile's Shadowsocks node.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "client/common/app_path.h"
#include "client/controller/app_controller.h"
#include "client/controller/core_controller.h"
#include "client/controller/real_core_test_support.h"
#include "client/core/core_service.h"
#include "client/http/http_overrides.h"
#include "client/http/request.h"
#include "client/pannel/account/account_services.h"
#include "client/pannel/http_service.h"
#include "client/prefs/preferences.h"
#include "client/providers/app_notifiers.h"
#include "client/state/global_state.h"
#include "client/state/profile_services.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_core_script.h"
#include "client/testing/fake_panel.h"
#include "client/testing/run_task.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace zup::firststart {
namespace {

namespace dialer = interop::dialer;
namespace fs = std::filesystem;
using testing::RunTask;
using testing::WaitUntil;
using namespace std::chrono_literals;

// Reads in binary so that databases compare byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds a whole client around the real core, with nginx as the web page, ss-server as the node and
// a fake panel. SetUp works from the servers inward to the controller, because later parts take
// pointers to earlier ones; TearDown starts from the controller for the same reason.
class FirstStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUP_NEED_PROGRAMS("nginx", "ss-server", "curl");
    const char* corePath = std::getenv("ZUP_VANTIX_CORE");
    const char* assets = std::getenv("ZUP_CLIENT_ASSETS");
    // A fatal failure ends SetUp at this point. GoogleTest then skips the test body but still
    // calls TearDown, so TearDown has to cope with members that were never filled.
    ASSERT_TRUE(corePath && assets) << "ZUP_VANTIX_CORE and ZUP_CLIENT_ASSETS name the core and the built assets";
    shipped = std::string(assets) + "/data";

    std::string why;
    webPort = dialer::FreePort();
    nginx = controller::realcore::StartAnsweringNginx(web, webPort, "return 200 \"first page\";", &why);
    ZUP_NEED_PEER(nginx, why);
    ssPort = dialer::FreePort();
    // The port, cipher and password must agree with the node that DemoAccount writes into the
    // profile, or the request through the proxy fails.
    ss = dialer::Peer::Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "first-start", "-m",
                              "aes-256-gcm"},
                             "127.0.0.1", ssPort, web.path() + "/ss.out", &why);
    ZUP_NEED_PEER(ss, why);
    // Any geo download would knock here.
    ASSERT_TRUE(geoTrap.listen(QHostAddress::LocalHost));
    // Counts each connection and drops it at once, so an attempted download fails quickly and
    // still leaves its mark in geoRequests for the end of the test.
    QObject::connect(&geoTrap, &QTcpServer::newConnection, [this] {
      ++geoRequests;
      delete geoTrap.nextPendingConnection();
    });

    // The installation: the built trust roots, the shipped geo databases.
    install = dir.filePath("install").toStdString();
    fs::create_directories(install + "/assets");
    fs::copy(std::string(assets) + "/certs", install + "/assets/certs", fs::copy_options::recursive);
    // The core's events are appended in the order they arrive. ChainToWeb and the final log check
    // read them from this list.
    real.create(dir, corePath, &clock, [this](core::CoreServiceOptions& o) {
      o.onEvent = [this](models::CoreEvent event) { events.push_back(std::move(event)); };
    });
    home = real.home;
    // overwrite_existing lets the shipped databases win over any file of the same name already in
    // the assets folder.
    for (const char* name : controller::kGeoFiles) {
      fs::copy_file(shipped + "/" + name, real.assets + "/" + name, fs::copy_options::overwrite_existing);
    }

    // The panel, named as the command line names it.
    fs::create_directories(dir.filePath("ca").toStdString());
    ca = testing::TestCa::create(dir.filePath("ca").toStdString());
    panel = std::make_unique<testing::FakePanel>(ca);
    ASSERT_TRUE(panel->listen());
    // Built only after listen(), when the panel has its port.
    origin = "https://localhost:" + std::to_string(panel->port());
    ASSERT_EQ(http::checkPanelOrigin(origin), "");
    // These overrides are process-wide. They are set before builtInPanelOrigins() is read below,
    // as that list is expected to hold the fake panel's origin and nothing else.
    http::setStartOverrides({.panelOrigin = origin, .trustedRoot = ca->caPath()});
    // Needs ssPort and the panel, so it comes after both exist.
    DemoAccount();
    overrides.emplace(http::HttpOverrides::create(http::rootAssetPaths(install)));
    overrides->install();
    http::HttpOverrides::setAuthHosts(http::builtInPanelOrigins());
    http::HttpOverrides::setProxyState(false, 0);
    pannel::PanelSettings panelSettings;
    panelSettings.overrides = &*overrides;
    panelSettings.clock = &clock;
    context = std::make_shared<pannel::PanelContext>(std::move(panelSettings));

    const std::string p = home + "/shared_preferences.json";
    prefs = std::make_unique<prefs::Preferences>(prefs::Preferences::Options{
        .path = [p]() -> QCoro::Task<std::string> { co_return p; }, .clock = &clock, .log = [](const std::string&) {}});
    global = std::make_unique<state::GlobalState>(state::GlobalStateOptions{
        .preferences = prefs.get(), .core = real.core.get(), .paths = real.paths.get(), .clock = &clock});
    // The built-in settings; only the ports are free ones, as parallel tests share the
    // machine, and the geo addresses are the trap's.
    const models::Config base;
    // The four geo addresses share the trap's port and differ only in the path, so a fetch of any
    // one of them raises geoRequests.
    const std::string trap = "http://127.0.0.1:" + std::to_string(geoTrap.serverPort()) + "/";
    global->setConfig(base.copyWith(
        {.patchOrvexConfig = base.patchOrvexConfig().copyWith(
             {.mixedPort = mixedPort,
              .dns = base.patchOrvexConfig().dns().copyWith(
                  {.listen = "127.0.0.1:" + std::to_string(dialer::FreePort())}),
              .geoXUrl = models::GeoXUrl({.mmdb = trap + "mmdb", .asn = trap + "asn", .geoip = trap + "geoip",
                                          .geosite = trap + "geosite"})})}));
    global->setAppState(models::AppState());
    global->isService = false;
    global->panelBaseUrl = origin;
    container = std::make_unique<providers::Container>(*global, &clock);
    request = std::make_unique<http::Request>(http::RequestOptions{
        .overrides = &*overrides, .endpoints = {}, .clock = &clock, .userAgent = [] { return std::string("Zup/v1"); }});
    // There is no account controller here, so that getter gives null. The origin is asked from the
    // context at the time of use, so it is the one the context holds after initialize().
    subscription = std::make_unique<pannel::UserSubscribeNotifier>(
        pannel::UserService(pannel::HttpService(context)),
        pannel::UserSubscribeOptions{.preferences = prefs.get(),
                                     .controller = [] { return static_cast<pannel::AccountController*>(nullptr); },
                                     .panelOrigin = [this] { return context->baseUrl(); },
                                     .clock = &clock});
    controller::AppControllerOptions c;
    c.global = global.get();
    c.container = container.get();
    c.core = real.core.get();
    c.clock = &clock;
    c.preferences = prefs.get();
    c.paths = real.paths.get();
    c.profileServices = std::make_shared<state::ClientProfileServices>(*request, *real.core, *real.paths);
    c.updateDownloadHosts = [] { return std::vector<std::string>(); };
    // Read when called, not when the controller is built: the subscription is fetched later, in
    // the test body.
    c.subscription = [this] { return subscription->state().subscription; };
    // Empty exit handlers keep the controller's way out from ending the test process.
    c.exitProcess = [] {};
    c.lastResortExit = [] {};
    app = std::make_unique<controller::AppController>(std::move(c));
  }
  // The controller goes first because it holds plain pointers to the settings, container, core and
  // paths. The service is shut down while the core object still exists, and the container goes
  // before the GlobalState it refers to. Clearing the start overrides keeps this panel's origin
  // out of later tests in the process, and the hour on the fake clock lets leftover waits run out.
  void TearDown() override {
    app.reset();
    if (real.service) RunTask(real.service->destroy(), 10s);
    subscription.reset();
    container.reset();
    global.reset();
    real.core.reset();
    real.service.reset();
    http::setStartOverrides({});
    clock.advance(std::chrono::hours(1));
  }

  // Sets up the chain the test follows: email and password give the token "first-access", that
  // token's subscription carries the token "first-sub", and "first-sub" leads to the profile. The
  // traffic allowance is 100 GiB, 100 * 1024^3 = 107374182400 bytes.
  void DemoAccount() {
    panel->enableAccountRoutes();
    panel->enableUserRoutes();
    panel->addPassportAccount(kEmail, kPassword, "first-access");
    panel->setSubscribeData("first-access", R"({"plan_id":1,"token":"first-sub","expired_at":0,"u":0,"d":0,)"
                                            R"("transfer_enable":107374182400,"plan":{"id":1,"name":"Demo"}})");
    // The profile has one route: the MATCH rule sends everything to the group Proxy, whose only
    // member is Demo node. ChainToWeb is later compared with exactly these two names.
    panel->setProfile("first-sub",
                      "proxies:\n"
                      "  - {name: Demo node, type: ss, server: 127.0.0.1, port: " + std::to_string(ssPort) +
                          ", cipher: aes-256-gcm, password: first-start}\n"
                          "proxy-groups:\n"
                          "  - {name: Proxy, type: select, proxies: [Demo node]}\n"
                          "rules:\n"
                          "  - MATCH,Proxy\n",
                      {{"content-disposition", "attachment; filename=Demo"}});
  }

  // Connecting needs real time for the core process to dial back and fake time for the minimum
  // connect time. So the call is started without waiting for it, and the fake clock is moved only
  // once the core has connected.
  void Connect() {
    bool done = false;
    // The pointers are passed as parameters because a coroutine copies those into its own frame,
    // while captures would stay in the lambda object.
    auto run = [](controller::AppController* a, bool* flag) -> QCoro::Task<void> {
      co_await a->connectCore();
      *flag = true;
    };
    run(app.get(), &done);
    ASSERT_TRUE(WaitUntil([&] { return real.service->isCompleted(); }, 60s)) << "the core did not dial back";
    clock.advance(controller::kMinConnectTime);
    ASSERT_TRUE(WaitUntil([&] { return done; }, 10s));
  }

  // The route of the last tracked connection to the web page.
  std::optional<std::vector<std::string>> ChainToWeb() const {
    // Stays empty until a matching event is seen and is overwritten by each further match, so the
    // latest connection wins.
    std::optional<std::vector<std::string>> found;
    for (const auto& e : events) {
      if (e.type() != enums::CoreEventType::request) continue;
      common::Json info = e.data().value;
      // The payload may be an object or a string that itself holds JSON text; the second kind is
      // parsed once more.
      if (info.is_string()) info = common::Json::parse(info.get<std::string>());
      const common::Json& meta = info["metadata"];
      // The port is text in the metadata, so webPort is compared as text too. Events without
      // metadata, and connections to other ports, are passed over.
      if (!meta.is_object() || meta.value("destinationPort", std::string()) != std::to_string(webPort)) continue;
      found = info["chains"].get<std::vector<std::string>>();
    }
    return found;
  }

  static constexpr const char* kEmail = "demo@zup.example";
  static constexpr const char* kPassword = "first-password";
  dialer::TempDir web;
  uint16_t webPort = 0, ssPort = 0;
  // Picked when the fixture is constructed, so the settings made in SetUp and curl's proxy address
  // in the test use the same port.
  uint16_t mixedPort = dialer::FreePort();
  std::unique_ptr<dialer::Peer> nginx, ss;
  QTcpServer geoTrap;
  int geoRequests = 0;
  QTemporaryDir dir;
  std::string install, home, shipped, origin;
  testing::FakeClock clock;
  // Declared after the clock it is given a pointer to, so it is destroyed before it.
  controller::realcore::RealCoreHome real;
  std::vector<models::CoreEvent> events;
  std::shared_ptr<testing::TestCa> ca;
  std::unique_ptr<testing::FakePanel> panel;
  // The panel context and the request object keep pointers into this. It is declared before both,
  // and members are destroyed in reverse order, so it outlives them.
  std::optional<http::HttpOverrides> overrides;
  std::shared_ptr<pannel::PanelContext> context;
  std::unique_ptr<prefs::Preferences> prefs;
  std::unique_ptr<state::GlobalState> global;
  std::unique_ptr<providers::Container> container;
  std::unique_ptr<http::Request> request;
  std::unique_ptr<pannel::UserSubscribeNotifier> subscription;
  std::unique_ptr<controller::AppController> app;
};

// Follows a first start step by step, each step using what the last one left: connect, apply the
// defaults, sign in, fetch the subscription, add its profile, apply it, then send one request.
// ASSERT marks the steps without which the rest would mean nothing.
TEST_F(FirstStart, OfflineStartSignInProfileAndOneRequestThroughTheNode) {
  // The command line's origin replaces the built-in ones, with no origin list to ask.
  EXPECT_EQ(http::builtInPanelOrigins(), std::vector<std::string>{origin});
  EXPECT_EQ(pannel::builtInOriginListUrl(), "");
  RunTask(context->initialize(), 10s);
  EXPECT_EQ(context->baseUrl(), origin);

  // Start-up: the geo databases come from the installation, the default settings apply.
  Connect();
  ASSERT_EQ(global->appState().coreStatus(), enums::CoreStatus::connected);
  RunTask(app->initCore(), 60s);
  // Compares the copies in the home folder with the installation's files, so a database that was
  // fetched or altered on the way would show.
  for (const char* name : controller::kGeoFiles) {
    EXPECT_EQ(FileBytes(home + "/" + name), FileBytes(shipped + "/" + name)) << name << " is not the shipped file";
  }
  ASSERT_TRUE(global->lastSetupState.has_value()) << "nothing was applied";

  // Sign-in and the subscription's profile.
  const common::Json answer = RunTask(pannel::AuthService(pannel::HttpService(context)).login(kEmail, kPassword), 20s);
  const std::string token = answer["data"]["auth_data"].get<std::string>();
  ASSERT_EQ(token, "first-access");
  global->login(token);
  // The subscription notifier was given the preferences and not GlobalState, so the token is
  // stored there as well before the fetch.
  RunTask(prefs->saveStringByKey(prefs::keys::accessToken, token), 5s);
  RunTask(subscription->fetchSubscription(), 20s);
  ASSERT_TRUE(subscription->state().subscription.has_value());
  ASSERT_TRUE(RunTask(app->autoAddProfileFromURL(), 60s));
  // In the program a change of the current profile re-applies it (a listener on the derived
  // state, not wired here).
  RunTask(app->applyProfile(false), 60s);
  const models::Profile* current = global->config().currentProfile();
  ASSERT_NE(current, nullptr);
  // The address carries the subscription's token, "first-sub", not the access token from the
  // sign-in.
  EXPECT_EQ(current->url(), origin + "/api/v1/client/subscribe?token=first-sub");
  const models::GroupList groups = *global->appState().groups();
  EXPECT_NE(models::getGroup(groups, "Proxy"), nullptr);
  // The engine took the default DNS section with its geo lists, from the shipped files.
  const std::string applied = FileBytes(home + "/config.yaml");
  // On failure only the first 800 characters of the configuration are printed.
  EXPECT_NE(applied.find("geosite:cn"), std::string::npos) << applied.substr(0, 800);
  EXPECT_NE(applied.find("gfw"), std::string::npos) << applied.substr(0, 800);

  // Start, and the page through the mixed port and the node.
  RunTask(app->updateStatus(true), 30s);
  // The fake clock moves only by hand, so it is stepped once before the started state is read.
  clock.advance(common::Milliseconds(1));
  ASSERT_TRUE(global->isStart());
  // curl makes a single attempt, so the mixed port has to accept connections before it runs.
  ASSERT_TRUE(WaitUntil([&] { return dialer::Accepts("127.0.0.1", mixedPort); }, 10s));
  EXPECT_EQ(dialer::CommandOutput("curl -s --max-time 10 -x http://127.0.0.1:" + std::to_string(mixedPort) +
                                  " http://127.0.0.1:" + std::to_string(webPort) + "/"),
            "first page");
  // The right page alone does not prove the route, as a direct connection would fetch it too. The
  // chain lists the node first and then the group that chose it. The core reports it in an event
  // of its own, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return ChainToWeb() == std::vector<std::string>{"Demo node", "Proxy"}; }, 10s))
      << "the request did not take the subscription's node";

  // Checked at the end so that it covers the default settings, the profile and the start alike.
  EXPECT_EQ(geoRequests, 0) << "a geo database was downloaded";
  // The trap sees only downloads aimed at its own addresses; the core's log would also tell of one
  // that went elsewhere.
  for (const auto& e : events) {
    if (e.type() != enums::CoreEventType::log) continue;
    EXPECT_EQ(e.data().value.dump().find("start download"), std::string::npos) << e.data().value.dump();
  }
  // Stops the proxy while the controller and the core are still whole, before TearDown.
  RunTask(app->updateStatus(false), 30s);
}

}  // namespace
}  // namespace zup::firststart
