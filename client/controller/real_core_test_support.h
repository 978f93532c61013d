// Shared set-up of the tests that run the real core: nginx answering on loopback, and a
// temporary home with the core service and its controller. Header-only: test programs only.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/common/app_path.h"
#include "client/controller/core_controller.h"
#include "client/core/core_service.h"
#include "client/testing/fake_clock.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace zup::controller::realcore {

// nginx on 127.0.0.1 at each of `ports` answering every request with `answer` (a directive
// such as `return 204;`), its files in `dir`.
inline std::unique_ptr<interop::dialer::Peer> StartAnsweringNginx(const interop::dialer::TempDir& dir,
                                                                  const std::vector<uint16_t>& ports,
                                                                  const std::string& answer, std::string* why) {
  const std::string& d = dir.path();
  std::string listens;
  for (uint16_t port : ports) listens += "  listen 127.0.0.1:" + std::to_string(port) + ";\n";
  dir.Write("nginx.conf", "error_log " + d + "/error.log;\npid " + d +
                              "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
                              " client_body_temp_path " + d + "/body;\n proxy_temp_path " + d + "/proxy;\n"
                              " fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n"
                              " scgi_temp_path " + d + "/scgi;\n server {\n" + listens + "  location / { " + answer +
                              " }\n }\n}\n");
  return interop::dialer::Peer::Start(
      {"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"}, "127.0.0.1", ports.at(0),
      d + "/nginx.out", why);
}

inline std::unique_ptr<interop::dialer::Peer> StartAnsweringNginx(const interop::dialer::TempDir& dir, uint16_t port,
                                                                  const std::string& answer, std::string* why) {
  return StartAnsweringNginx(dir, std::vector<uint16_t>{port}, answer, why);
}

// A home below `root` for the core at `corePath`: "home", and "assets" with empty geo
// databases (the profiles these tests run have no geo rules), the paths, the core service
// and its controller. Nothing is started. `adjust` may change the service's options.
struct RealCoreHome {
  using Adjust = std::function<void(core::CoreServiceOptions&)>;

  void create(const QTemporaryDir& root, const char* corePath, testing::FakeClock* clock, Adjust adjust = {}) {
    home = root.filePath("home").toStdString();
    std::filesystem::create_directories(home);
    assets = root.filePath("assets").toStdString();
    std::filesystem::create_directories(assets);
    for (const char* name : kGeoFiles) std::ofstream(assets + "/" + name);
    paths = std::make_unique<common::AppPath>(ready(home), ready(home), root.path().toStdString());
    makeCore(corePath, clock, std::move(adjust));
  }

  // A new core service and controller over the same home (after a core has gone).
  void makeCore(const char* corePath, testing::FakeClock* clock, Adjust adjust = {}) {
    core.reset();
    service.reset();
    core::CoreServiceOptions o;
    o.corePath = corePath;
    o.clock = clock;
    o.onEvent = [](models::CoreEvent) {};
    if (adjust) adjust(o);
    service = std::make_unique<core::CoreService>(std::move(o));
    core = std::make_unique<CoreController>(CoreControllerOptions{
        .service = service.get(), .paths = paths.get(), .assetsDir = assets,
        .onGeoFailure = [](const GeoFailure& f) {
          ADD_FAILURE() << f.message();
          return true;
        }});
  }

  std::string home, assets;
  std::unique_ptr<common::AppPath> paths;
  std::unique_ptr<core::CoreService> service;
  std::unique_ptr<CoreController> core;

 private:
  static common::Future<std::string> ready(std::string value) {
    common::Completer<std::string> c;
    c.complete(std::move(value));
    return c.future();
  }
};

}  // namespace zup::controller::realcore
