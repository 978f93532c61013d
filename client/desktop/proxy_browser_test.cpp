// The proxy browser: the SOCKS probe against microsocks (plain and with a user) and a
// scripted server, the launch decisions, and the Linux side finding, starting and ending a
// browser (a stand-in script here; the real browser runs in the interop test).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include "client/desktop/proxy_browser.h"
#include "client/storage/atomic_file.h"
#include "client/testing/run_task.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace {

using namespace zup::desktop;
using std::chrono::milliseconds;

// Answers each connection's greeting with fixed bytes, then closes or keeps it open.
class ScriptedSocks : public QObject {
 public:
  // Port 0 lets the system pick a free port, which port() then reports.
  ScriptedSocks(QByteArray answer, bool closeAfter) : answer_(std::move(answer)), closeAfter_(closeAfter) {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // One signal may stand for several waiting connections, so the queue is emptied each time.
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          greeting += s->readAll();
          // Nothing is answered before the whole three-byte greeting is in, however TCP splits it.
          if (greeting.size() < 3) return;
          s->write(answer_);
          s->flush();
          // Closes only after the pending answer has been sent, so the probe sees the bytes first
          // and the close second.
          if (closeAfter_) s->disconnectFromHost();
        });
      }
    });
  }
  int port() const { return server_.serverPort(); }
  // Public so that a test can check what the probe sent. It grows over all connections, so each
  // case needs a server of its own.
  QByteArray greeting;

 private:
  QTcpServer server_;
  QByteArray answer_;
  bool closeAfter_;
};

// Runs the probe coroutine to its end, so the tests can compare a plain value.
ProxyBrowserReadiness probe(int port, milliseconds timeout = milliseconds(2000)) {
  return zup::testing::RunTask(probeProxyBrowserSocks(port, timeout));
}

TEST(ProxyBrowserProbe, ScriptedAnswers) {
  struct Case {
    const char* what;
    QByteArray answer;
    bool closeAfter;
    ProxyBrowserReadiness want;
  };
  // The byte arrays carry explicit lengths because some contain a zero byte, which would otherwise
  // cut them short.
  const Case cases[] = {
      {"no authentication", QByteArray("\x05\x00", 2), false, ProxyBrowserReadiness::ready},
      {"user and password", QByteArray("\x05\x02", 2), false, ProxyBrowserReadiness::authenticationRequired},
      {"no acceptable method", QByteArray("\x05\xff", 2), false, ProxyBrowserReadiness::authenticationRequired},
      {"SOCKS 4 answer", QByteArray("\x04\x00", 2), false, ProxyBrowserReadiness::unavailable},
      {"GSSAPI", QByteArray("\x05\x01", 2), false, ProxyBrowserReadiness::unavailable},
      {"one byte, then close", QByteArray("\x05", 1), true, ProxyBrowserReadiness::unavailable},
      {"one byte, then silence", QByteArray("\x05", 1), false, ProxyBrowserReadiness::unavailable},
      {"closed at once", QByteArray(), true, ProxyBrowserReadiness::unavailable},
  };
  for (const Case& c : cases) {
    ScriptedSocks server(c.answer, c.closeAfter);
    // The shortened wait matters for "one byte, then silence", where only the timer can end the
    // probe; that row takes the full 500 ms.
    EXPECT_EQ(probe(server.port(), milliseconds(500)), c.want) << c.what;
    // Holds for the failing rows too: the greeting goes out before any answer is judged.
    EXPECT_EQ(server.greeting, QByteArray("\x05\x01\x00", 3)) << c.what;
  }
}

TEST(ProxyBrowserProbe, PortsAndRefusal) {
  // Rejected by the range check before a socket exists. Without it, 65536 would wrap to port 0 in
  // the 16-bit cast.
  for (int port : {0, -1, 65536}) EXPECT_EQ(probe(port), ProxyBrowserReadiness::unavailable) << port;
  // Listening and closing again yields a port that was free a moment ago, so connecting to it
  // should be refused.
  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  const int port = closed.serverPort();
  closed.close();
  EXPECT_EQ(probe(port), ProxyBrowserReadiness::unavailable);
}

// Runs the probe against a real server, once open and once with a user and password set. Either
// refusal a server may give, method 2 or 255, maps to authenticationRequired, so the test does not
// depend on which one is sent.
TEST(ProxyBrowserProbe, Microsocks) {
  ZUP_NEED_PROGRAMS("microsocks");
  namespace peers = zup::interop::dialer;
  QTemporaryDir logs;
  struct Case {
    std::vector<std::string> extra;
    ProxyBrowserReadiness want;
  } cases[] = {
      {{}, ProxyBrowserReadiness::ready},
      {{"-u", "user", "-P", "secret"}, ProxyBrowserReadiness::authenticationRequired},
  };
  for (const auto& c : cases) {
    // Each case starts its own server on a new port, so the two configurations cannot mix.
    const uint16_t port = peers::FreePort();
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    std::string why;
    auto socks = peers::Peer::Start(argv, "127.0.0.1", port, logs.path().toStdString() + "/microsocks.log", &why);
    ASSERT_NE(socks, nullptr) << why;
    EXPECT_EQ(probe(port), c.want) << c.extra.size();
  }
}

// A platform steered through public fields: kind and answer are handed back as they are, and fail
// makes each call throw. Launches are recorded as "kind:port", after the failure check, so a
// throwing call leaves no record.
class FakeBrowserPlatform : public ProxyBrowserPlatform {
 public:
  std::optional<std::string> discover() override {
    if (fail) throw ProxyBrowserPlatformError("no plug-in");
    return kind;
  }
  std::string launch(const std::string& k, int port) override {
    if (fail) throw ProxyBrowserPlatformError("no plug-in");
    launches.push_back(k + ":" + std::to_string(port));
    return answer;
  }
  bool quit(const std::string&) override {
    if (fail) throw ProxyBrowserPlatformError("no plug-in");
    return true;
  }
  std::optional<std::string> kind;
  std::string answer = "launched";
  bool fail = false;
  std::vector<std::string> launches;
};

// Walks one service through its results by changing the fake between calls, so the order of the
// steps matters: the launch record builds up over the whole test.
TEST(ProxyBrowserService, Decisions) {
  auto platform = std::make_shared<FakeBrowserPlatform>();
  ProxyBrowserReadiness readiness = ProxyBrowserReadiness::ready;
  // Captures readiness by reference, so assigning the variable changes what the next probe
  // answers.
  ProxyBrowserService service(platform, [&](int, milliseconds) -> QCoro::Task<ProxyBrowserReadiness> {
    co_return readiness;
  });
  using zup::testing::RunTask;
  const ProxyBrowser chrome = proxyBrowserOf(ProxyBrowserKind::chrome);
  EXPECT_EQ(chrome.displayName, "Google Chrome");
  EXPECT_EQ(proxyBrowserOf(ProxyBrowserKind::edge).displayName, "Microsoft Edge");

  EXPECT_EQ(service.discover(), std::nullopt);
  platform->kind = "edge";
  EXPECT_EQ(service.discover(), proxyBrowserOf(ProxyBrowserKind::edge));
  // The platform may name a browser the service does not know; that counts as none found.
  platform->kind = "firefox";
  EXPECT_EQ(service.discover(), std::nullopt);

  // The probe would answer ready here, so this result can only come from the port check.
  EXPECT_EQ(RunTask(service.launch(chrome, 0)), ProxyBrowserLaunchResult::proxyUnavailable);
  readiness = ProxyBrowserReadiness::authenticationRequired;
  EXPECT_EQ(RunTask(service.launch(chrome, 7890)), ProxyBrowserLaunchResult::proxyAuthenticationRequired);
  readiness = ProxyBrowserReadiness::unavailable;
  EXPECT_EQ(RunTask(service.launch(chrome, 7890)), ProxyBrowserLaunchResult::proxyUnavailable);
  EXPECT_TRUE(platform->launches.empty()) << "the browser was started against a proxy it cannot use";
  readiness = ProxyBrowserReadiness::ready;
  EXPECT_EQ(RunTask(service.launch(chrome, 7890)), ProxyBrowserLaunchResult::launched);
  platform->answer = "needsRestart";
  EXPECT_EQ(RunTask(service.launch(chrome, 7890)), ProxyBrowserLaunchResult::needsRestart);
  platform->answer = "whatever";
  EXPECT_EQ(RunTask(service.launch(chrome, 7890)), ProxyBrowserLaunchResult::unavailable);
  // Three entries for the three launches with a ready proxy; the three refused earlier left none.
  EXPECT_EQ(platform->launches, (std::vector<std::string>{"chrome:7890", "chrome:7890", "chrome:7890"}));

  platform->fail = true;
  EXPECT_EQ(service.discover(), std::nullopt);
  EXPECT_EQ(RunTask(service.launch(chrome, 7890)), ProxyBrowserLaunchResult::unavailable);
  EXPECT_FALSE(service.quit(chrome));
  // With no platform both calls return before using the pointer.
  ProxyBrowserService missing(nullptr);
  EXPECT_EQ(missing.discover(), std::nullopt);
  EXPECT_FALSE(missing.quit(chrome));
}

// The shell keeps the arguments on its own command line, where browserProcessAlive looks for the
// profile folder. The sleep runs in the background because a shell runs a trap only after a
// foreground command ends, whereas wait is interrupted at once by SIGTERM.
void writeBrowserScript(const std::string& path, const std::string& argsFile) {
  // Stays the process with the arguments (as a browser does) and ends with its child.
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << argsFile
                      << "'\nsleep 60 &\ntrap 'kill $!; exit 0' TERM\nwait\n";
  ::chmod(path.c_str(), 0755);
}

// Each row fills an empty folder with named scripts and searches only there, so browsers installed
// on the machine do not affect the result. The last row lists the names in reverse rank to show
// that discover's own order decides.
TEST(LinuxProxyBrowser, DiscoverOrder) {
  struct Case {
    std::vector<const char*> installed;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"chromium"}, "chrome"},
      {{"microsoft-edge", "chromium"}, "edge"},
      {{"chromium", "microsoft-edge", "google-chrome"}, "chrome"},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char* name : c.installed) writeBrowserScript(dir.filePath(name).toStdString(), "/dev/null");
    LinuxProxyBrowser browser({.home = dir.path().toStdString(), .extraArguments = {}, .searchPath = dir.path().toStdString()});
    EXPECT_EQ(browser.discover(), c.want) << c.installed.size();
  }
}

// Follows one profile through start, refused port change, quit and a new start. Later steps rely
// on the pid file and the process left by earlier ones.
TEST(LinuxProxyBrowser, LaunchRestartAndQuit) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string bin = dir.filePath("bin").toStdString();
  std::filesystem::create_directories(bin);
  const std::string argsFile = dir.filePath("args").toStdString();
  writeBrowserScript(bin + "/chromium", argsFile);
  const std::string home = dir.filePath("home").toStdString();
  LinuxProxyBrowser browser({.home = home, .extraArguments = {}, .searchPath = bin});
  // Only a chromium script is installed, so edge has no executable while chrome resolves to it.
  EXPECT_THROW(browser.launch("edge", 7890), ProxyBrowserPlatformError);
  ASSERT_EQ(browser.launch("chrome", 7890), "launched");
  // One 10 s limit covers both waits below. The shell creates the file before printf fills it, so
  // finding the file is not enough and its content is polled as well.
  QDeadlineTimer deadline(10000);
  while (!std::filesystem::exists(argsFile) && !deadline.hasExpired()) QThread::msleep(20);
  std::string args;
  while (args.find("--user-data-dir") == std::string::npos && !deadline.hasExpired()) {
    args = zup::storage::readWholeFile(argsFile);
  }
  // The newline closes the match, so a longer port such as 78901 would not pass.
  EXPECT_NE(args.find("--proxy-server=socks5://127.0.0.1:7890\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--user-data-dir=" + home + "/proxy_browser/chrome\n"), std::string::npos) << args;
  // Running with the same port: a new window in it; another port needs a restart.
  EXPECT_EQ(browser.launch("chrome", 7891), "needsRestart");
  EXPECT_TRUE(browser.quit("chrome"));
  // The first quit ended the process and removed the pid file, so nothing is left to end.
  EXPECT_FALSE(browser.quit("chrome"));
  // The port refused above is accepted now that no instance runs.
  EXPECT_EQ(browser.launch("chrome", 7891), "launched");
  // Ends the second script too, so no process outlives the test.
  EXPECT_TRUE(browser.quit("chrome"));
}

}  // namespace
