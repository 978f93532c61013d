// One origin selection against a real web server: nginx-light serves the origin list as a
// static file over HTTPS under the test CA, the candidates are fake panels.
#include <string>

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/http/test_peers.h"
#include "client/pannel/http_service.h"
#include "client/pannel/panel_test_support.h"

namespace zup::pannel {
namespace {

namespace peers = zup::http::testpeers;

class OriginListOverNginx : public testsupport::PanelTest {};

TEST_F(OriginListOverNginx, SelectionReadsTheStaticList) {
  QTemporaryDir dir;
  const QString d = dir.path();
  QDir().mkpath(d + "/www/client");
  peers::WriteFile(d + "/leaf.pem", ca_->leafPem());
  peers::WriteFile(d + "/leaf.key", ca_->leafKeyPem());
  auto down = NewPanel();
  const std::string unreachable = down->origin();
  down.reset();
  auto panel = NewPanel();
  peers::WriteFile(d + "/www/client/origins.json",
                   R"([{"url":")" + unreachable + R"(","note":"gone"},{"url":")" + panel->origin() + R"("}])");

  peers::Daemon nginx;
  std::string why;
  int port = 0;
  bool up = false;
  // A port picked free can be taken before nginx binds it: try again on a new one.
  for (int attempt = 0; attempt < 3 && !up; ++attempt) {
    port = peers::FreePort();
    const std::string p = d.toStdString();
    peers::WriteFile(d + "/nginx.conf",
                     "error_log " + p + "/error.log;\npid " + p + "/nginx.pid;\nevents { worker_connections 16; }\n" +
                         "http {\n access_log " + p + "/access.log;\n client_body_temp_path " + p +
                         "/body;\n proxy_temp_path " + p + "/proxy;\n fastcgi_temp_path " + p + "/fcgi;\n uwsgi_temp_path " +
                         p + "/uwsgi;\n scgi_temp_path " + p + "/scgi;\n types { application/json json; }\n" +
                         " server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl;\n  ssl_certificate " + p +
                         "/leaf.pem;\n  ssl_certificate_key " + p + "/leaf.key;\n  root " + p + "/www;\n }\n}\n");
    up = nginx.Start("nginx", {"-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"}, "127.0.0.1",
                     port, &why);
  }
  // nginx-light comes from scripts/deps/panel.list; without it the test fails.
  ASSERT_TRUE(up) << why;

  const std::string listUrl = "https://127.0.0.1:" + std::to_string(port) + "/client/origins.json";
  auto context = NewContext(listUrl, "https://default.invalid", "https://fallback.invalid");
  zup::testing::RunTask(context->initialize());
  EXPECT_EQ(context->baseUrl(), panel->origin());
  EXPECT_EQ(panel->countTo("/api/v1/guest/comm/config"), 1);
  EXPECT_NE(peers::ReadFile(d + "/access.log").find("GET /client/origins.json"), std::string::npos);
}

}  // namespace
}  // namespace zup::pannel
