// The proxy browser with a real browser: Debian's chromium, found as kind chrome, started
// headless through microsocks to nginx. microsocks dials out from 127.0.0.2, so nginx's log
// shows that the page came through the proxy; quit then ends the browser it started.
#include <filesystem>

#include <QDeadlineTimer>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include "client/desktop/proxy_browser.h"
#include "client/http/test_peers.h"
#include "client/testing/run_task.h"
#include "tests/interop/dialer/peer_rule.h"

namespace {

using namespace zup::desktop;
namespace peers = zup::http::testpeers;

TEST(ProxyBrowserInterop, ChromiumThroughMicrosocksToNginx) {
  ZUP_NEED_PROGRAMS("chromium");
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString d = dir.path();
  const std::string p = d.toStdString();
  QDir().mkpath(d + "/www");
  peers::WriteFile(d + "/www/page.html", "<html><body>zup-through-proxy</body></html>\n");

  peers::Daemon nginx;
  peers::Daemon socks;
  std::string why;
  int webPort = 0;
  int socksPort = 0;
  bool up = false;
  // A port picked free can be taken before the peer binds it: try again on a new one.
  for (int attempt = 0; attempt < 3 && !up; ++attempt) {
    webPort = peers::FreePort();
    peers::WriteFile(d + "/nginx.conf",
                     "error_log " + p + "/error.log;\npid " + p + "/nginx.pid;\nevents { worker_connections 16; }\n" +
                         "http {\n log_format src '$remote_addr $request';\n access_log " + p + "/access.log src;\n" +
                         " client_body_temp_path " + p + "/body;\n proxy_temp_path " + p + "/proxy;\n fastcgi_temp_path " +
                         p + "/fcgi;\n uwsgi_temp_path " + p + "/uwsgi;\n scgi_temp_path " + p + "/scgi;\n" +
                         " server {\n  listen 127.0.0.1:" + std::to_string(webPort) + ";\n  root " + p + "/www;\n }\n}\n");
    up = nginx.Start("nginx", {"-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"}, "127.0.0.1",
                     webPort, &why);
  }
  ASSERT_TRUE(up) << why;
  up = false;
  for (int attempt = 0; attempt < 3 && !up; ++attempt) {
    socksPort = peers::FreePort();
    up = socks.Start("microsocks", {"-i", "127.0.0.1", "-p", QString::number(socksPort), "-b", "127.0.0.2"}, "127.0.0.1",
                     socksPort, &why);
  }
  ASSERT_TRUE(up) << why;

  const std::string home = p + "/home";
  auto platform = std::make_shared<LinuxProxyBrowser>(LinuxProxyBrowser::Options{
      .home = home,
      // Headless as root in a container; loopback addresses go through the proxy too.
      .extraArguments = {"--headless=new", "--no-sandbox", "--disable-gpu", "--proxy-bypass-list=<-loopback>",
                         "http://127.0.0.1:" + std::to_string(webPort) + "/page.html"},
      .searchPath = std::nullopt});
  ProxyBrowserService service(platform);
  const auto browser = service.discover();
  ASSERT_TRUE(browser.has_value());
  EXPECT_EQ(browser->kind, ProxyBrowserKind::chrome);
  ASSERT_EQ(zup::testing::RunTask(service.launch(*browser, socksPort), std::chrono::seconds(30)),
            ProxyBrowserLaunchResult::launched);

  QDeadlineTimer deadline(60000);
  std::string log;
  while (log.find("127.0.0.2 GET /page.html") == std::string::npos && !deadline.hasExpired()) {
    QThread::msleep(100);
    log = peers::ReadFile(d + "/access.log");
  }
  const bool quit = service.quit(*browser);
  EXPECT_NE(log.find("127.0.0.2 GET /page.html"), std::string::npos) << "nginx log: " << log;
  EXPECT_EQ(log.find("127.0.0.1 GET /page.html"), std::string::npos) << "the page bypassed the proxy: " << log;
  EXPECT_TRUE(quit);
  EXPECT_TRUE(std::filesystem::exists(home + "/proxy_browser/chrome"));
}

}  // namespace
