/*
 * Runs one profile update through the real ClientProfileServices, with a test HTTPS server at one
 * end and a scripted core at the other. The downloaded text passes through validation before it is
 * saved, so the test checks both the file in the home directory and the request the core received.
 * The server, the core process and the file are real; the clock is fake.
 */
#include "client/state/profile_services.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/core/core_service.h"
#include "client/http/test_peers.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_core_script.h"
#include "client/testing/run_task.h"

namespace zup::state {
namespace profile_services_test {

using testing::FakeCoreScript;
using testing::RunTask;

common::Future<std::string> HomeAt(std::string value) {
  common::Completer<std::string> c;
  c.complete(std::move(value));
  return c.future();
}

class ProfileServicesPeers : public http::testpeers::PeersTest {};

// A subscription download end to end: fetched over HTTPS under the shipped root, checked by
// the core, saved as the profile file.
TEST_F(ProfileServicesPeers, ProfileUpdateDownloadsValidatesAndSaves) {
  const std::string body = "mixed-port: 7890\nproxies: []\n";
  peers_->nginx.Serve("sub.yaml", body);
  http::HttpOverrides overrides = http::HttpOverrides::create({peers_->pki.CaPath("a").toStdString()});
  overrides.install();
  // The proxy state is set by a static call and so is shared by the whole process, not tied to the
  // overrides object above.
  http::HttpOverrides::setProxyState(false, 0);

  QTemporaryDir dir;
  const std::string home = dir.filePath("home").toStdString();
  common::AppPath paths(HomeAt(home), HomeAt(home), dir.path().toStdString());
  testing::FakeClock clock;
  // The empty answer means that the core has no objection; any other text would be a refusal.
  FakeCoreScript script(std::vector<common::Json>{{{"on", "validateConfig"}, {"data", ""}}});
  core::CoreServiceOptions o;
  o.corePath = ZUP_FAKE_CORE;
  o.clock = &clock;
  o.onEvent = [](models::CoreEvent) {};
  o.coreEnvironment = script.environment();
  core::CoreService service(std::move(o));
  controller::CoreController core(controller::CoreControllerOptions{
      .service = &service, .paths = &paths, .assetsDir = "", .onGeoFailure = {}});
  // The core has to be running before the update, because validation sends it a request.
  RunTask(service.start());
  http::Request request(http::RequestOptions{.overrides = &overrides, .endpoints = {}, .clock = &clock,
                                             .userAgent = [] { return std::string("Zup/v1 Platform/windows"); }});
  // The services keep references to request, core and paths, so these are declared earlier and
  // outlive them.
  auto services = std::make_shared<ClientProfileServices>(request, core, paths);

  const std::string url = "https://127.0.0.1:" + std::to_string(peers_->nginx.httpsPortA) + "/files/sub.yaml";
  models::Profile saved = RunTask(profile::update(models::Profile::normal(url, clock), services, &clock));
  std::ifstream in(home + "/profiles/" + saved.id() + ".yaml");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), body);
  ASSERT_FALSE(script.received().empty());
  EXPECT_EQ(script.received().front()["method"], "validateConfig");
  RunTask(service.shutdown());
  clock.advance(std::chrono::hours(1));  // the link's pending reply timers end
}

}  // namespace profile_services_test
}  // namespace zup::state
