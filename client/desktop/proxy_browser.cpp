/*
 * Checks that a local port works as an open SOCKS 5 proxy, then starts a browser on it or ends one
 * started before. ProxyBrowserService asks the platform to launch only after the probe reports
 * ready, and turns the platform's words and errors into enum results. LinuxProxyBrowser keeps no
 * process state in memory: a file in the profile folder carries pid and port from launch to later
 * launch and quit calls. That pid is acted on only while the process's command line still names
 * the profile folder.
 */
#include "client/desktop/proxy_browser.h"

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QDir>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include "client/common/async.h"
#include "client/storage/atomic_file.h"

namespace zup::desktop {

namespace {

// Signal 0 tests for the process without sending anything. A pid of zero or below is refused first
// because kill would take it to mean a process group. An unreadable command line comes back empty
// and counts as not alive.
bool browserProcessAlive(qint64 pid, const std::string& profileDir) {
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // The pid may have been reused: the process must still be the one with our profile.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return cmdline.find("--user-data-dir=" + profileDir) != std::string::npos;
}

// The record behind zup-browser.pid, stored as "pid port", for example "4321 7890". Zeros stand
// for no record.
struct BrowserPidFile {
  qint64 pid = 0;
  int port = 0;
};

// A missing or garbled file leaves the pid at 0, which browserProcessAlive rejects, so callers
// need no separate error path.
BrowserPidFile readBrowserPidFile(const std::string& path) {
  std::ifstream in(path);
  BrowserPidFile f;
  in >> f.pid >> f.port;
  return f;
}

}  // namespace

// These words are also compared in ProxyBrowserService::discover and name the profile folder, so
// changing one would separate users from their existing profile.
std::string kindName(ProxyBrowserKind kind) { return kind == ProxyBrowserKind::chrome ? "chrome" : "edge"; }

ProxyBrowser proxyBrowserOf(ProxyBrowserKind kind) {
  return kind == ProxyBrowserKind::chrome ? ProxyBrowser{kind, "Google Chrome"} : ProxyBrowser{kind, "Microsoft Edge"};
}

// Runs one greeting exchange and suspends until a signal or a timer decides. The handlers refer to
// locals of this coroutine, so they have to be disconnected before it returns.
QCoro::Task<ProxyBrowserReadiness> probeProxyBrowserSocks(int port, std::chrono::milliseconds timeout,
                                                          common::Clock* clock) {
  if (port < 1 || port > 65535) co_return ProxyBrowserReadiness::unavailable;
  common::Clock& time = clock != nullptr ? *clock : common::processClock();
  common::Completer<ProxyBrowserReadiness> done;
  // Several events may try to decide, such as an answer followed by a close; the first one wins
  // and the rest are ignored.
  auto finish = [done](ProxyBrowserReadiness readiness) mutable {
    if (!done.isCompleted()) done.complete(readiness);
  };
  // Deleted later: the outcome may be decided inside one of the socket's own signals.
  auto* socket = new QTcpSocket();
  std::unique_ptr<common::Timer> timer =
      time.startTimer(timeout, [finish]() mutable { finish(ProxyBrowserReadiness::unavailable); });
  auto answer = std::make_shared<QByteArray>();
  // Replacing the timer drops the connect limit, so the whole probe can take up to twice the
  // timeout: about 4 s with the default of 2000 ms.
  QObject::connect(socket, &QTcpSocket::connected, socket, [socket, &timer, &time, timeout, finish] {
    // The answer gets its own full wait, as the connect had.
    timer = time.startTimer(timeout, [finish]() mutable { finish(ProxyBrowserReadiness::unavailable); });
    // Version 5, one method offered, method 0. The length is given because the last byte is zero
    // and would otherwise end the string early.
    socket->write(QByteArray("\x05\x01\x00", 3));
    socket->flush();
  });
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, answer, finish]() mutable {
    *answer += socket->readAll();
    // TCP may deliver the two bytes apart. A lone first byte decides nothing and waits for more, a
    // close or the timer.
    if (answer->size() < 2) return;
    // Plain char may be signed, in which case 0xff would read as -1 and never equal 255.
    const auto version = static_cast<unsigned char>((*answer)[0]);
    const auto method = static_cast<unsigned char>((*answer)[1]);
    if (version == 5 && method == 0) {
      finish(ProxyBrowserReadiness::ready);
    } else if (version == 5 && (method == 2 || method == 255)) {
      // 255 means the proxy accepts none of the offered methods. As only "no authentication" was
      // offered, it is reported like a demand for a password.
      finish(ProxyBrowserReadiness::authenticationRequired);
    } else {
      finish(ProxyBrowserReadiness::unavailable);
    }
  });
  QObject::connect(socket, &QTcpSocket::disconnected, socket,
                   [finish]() mutable { finish(ProxyBrowserReadiness::unavailable); });
  QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                   [finish]() mutable { finish(ProxyBrowserReadiness::unavailable); });
  // Connects only after all handlers are in place, so no early signal is missed.
  socket->connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port));
  const ProxyBrowserReadiness readiness = co_await done.future();
  timer.reset();
  // Comes before abort, which can itself emit disconnected and would run a handler again.
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  socket->abort();
  socket->deleteLater();
  co_return readiness;
}

LinuxProxyBrowser::LinuxProxyBrowser(Options options) : options_(std::move(options)) {}

// Tries the kind's program names in order and returns the first one found; an unknown kind has no
// names and gives nullopt. An empty path list makes findExecutable search the PATH.
std::optional<std::string> LinuxProxyBrowser::executableFor(const std::string& kind) const {
  QStringList paths;
  if (options_.searchPath) paths = QString::fromStdString(*options_.searchPath).split(':', Qt::SkipEmptyParts);
  auto find = [&](const char* name) -> std::optional<std::string> {
    const QString found = QStandardPaths::findExecutable(name, paths);
    if (found.isEmpty()) return std::nullopt;
    return found.toStdString();
  };
  const std::vector<const char*> names =
      kind == "chrome" ? std::vector<const char*>{"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}
      : kind == "edge" ? std::vector<const char*>{"microsoft-edge", "microsoft-edge-stable"}
                       : std::vector<const char*>{};
  // Google's own browser is preferred to Debian's build when both are there.
  for (const char* name : names) {
    if (auto path = find(name)) return path;
  }
  return std::nullopt;
}

// Edge ranks between Google's Chrome and Chromium, so with Edge and Chromium installed the answer
// is "edge", although executableFor("chrome") would still find Chromium.
std::optional<std::string> LinuxProxyBrowser::discover() {
  QStringList paths;
  if (options_.searchPath) paths = QString::fromStdString(*options_.searchPath).split(':', Qt::SkipEmptyParts);
  auto has = [&](const char* name) { return !QStandardPaths::findExecutable(name, paths).isEmpty(); };
  if (has("google-chrome") || has("google-chrome-stable")) return "chrome";
  if (has("microsoft-edge") || has("microsoft-edge-stable")) return "edge";
  if (has("chromium") || has("chromium-browser")) return "chrome";
  return std::nullopt;
}

// The folder also identifies the process: browserProcessAlive looks for this exact text, so a
// change in how it is built makes running browsers unrecognisable.
std::string LinuxProxyBrowser::profileDir(const std::string& kind) const {
  return options_.home + "/proxy_browser/" + kind;
}

std::string LinuxProxyBrowser::launch(const std::string& kind, int port) {
  const auto exe = executableFor(kind);
  if (!exe) throw ProxyBrowserPlatformError("no " + kind + " browser installed");
  const std::string dir = profileDir(kind);
  const std::string pidPath = dir + "/zup-browser.pid";
  std::filesystem::create_directories(dir);
  const BrowserPidFile running = readBrowserPidFile(pidPath);
  const bool alive = browserProcessAlive(running.pid, dir);
  // A running instance keeps the proxy it was started with; another port needs a restart.
  if (alive && running.port != port) return "needsRestart";
  // The --user-data-dir argument must keep the form browserProcessAlive searches for, or launch
  // and quit would take the browser for dead.
  QStringList args{QString::fromStdString("--proxy-server=socks5://127.0.0.1:" + std::to_string(port)),
                   QString::fromStdString("--user-data-dir=" + dir), "--no-first-run",
                   "--no-default-browser-check"};
  for (const std::string& extra : options_.extraArguments) args << QString::fromStdString(extra);
  // Recorded only when no instance was running; otherwise the file must go on naming the first
  // process, since the new one soon exits.
  qint64 pid = 0;
  if (!QProcess::startDetached(QString::fromStdString(*exe), args, QString(), &pid)) {
    throw ProxyBrowserPlatformError("the browser could not be started");
  }
  // A second start hands its window to the running instance and leaves.
  if (!alive) storage::writeFileAtomically(pidPath, std::to_string(pid) + " " + std::to_string(port) + "\n");
  return "launched";
}

// Returns false when no browser of this profile is running. Otherwise it blocks the calling thread
// while the process shuts down.
bool LinuxProxyBrowser::quit(const std::string& kind) {
  const std::string dir = profileDir(kind);
  const BrowserPidFile running = readBrowserPidFile(dir + "/zup-browser.pid");
  if (!browserProcessAlive(running.pid, dir)) return false;
  ::kill(static_cast<pid_t>(running.pid), SIGTERM);
  // Asks politely for up to 100 × 50 ms, or 5 s, before SIGKILL. The process is checked again just
  // before that, so a pid reused in the meantime is not killed. One that has exited but is not yet
  // reaped has an empty command line and counts as gone.
  for (int i = 0; i < 100 && browserProcessAlive(running.pid, dir); ++i) QThread::msleep(50);
  if (browserProcessAlive(running.pid, dir)) ::kill(static_cast<pid_t>(running.pid), SIGKILL);
  std::error_code ec;
  std::filesystem::remove(dir + "/zup-browser.pid", ec);
  return true;
}

ProxyBrowserService::ProxyBrowserService(std::shared_ptr<ProxyBrowserPlatform> platform, Probe probe)
    : platform_(std::move(platform)), probe_(std::move(probe)) {
  if (!probe_) {
    probe_ = [](int port, std::chrono::milliseconds timeout) { return probeProxyBrowserSocks(port, timeout); };
  }
}

// No platform, a platform error, no browser and an unknown word all give nullopt.
std::optional<ProxyBrowser> ProxyBrowserService::discover() {
  if (!platform_) return std::nullopt;
  std::optional<std::string> kind;
  try {
    kind = platform_->discover();
  } catch (const ProxyBrowserPlatformError&) {
    return std::nullopt;
  }
  if (kind == "chrome") return proxyBrowserOf(ProxyBrowserKind::chrome);
  if (kind == "edge") return proxyBrowserOf(ProxyBrowserKind::edge);
  return std::nullopt;
}

// The checks run from port to probe to platform, so a bad proxy is reported even when no platform
// exists. The browser is taken by value because the coroutine still needs it after the probe
// suspends.
QCoro::Task<ProxyBrowserLaunchResult> ProxyBrowserService::launch(ProxyBrowser browser, int port) {
  if (port < 1 || port > 65535) co_return ProxyBrowserLaunchResult::proxyUnavailable;
  ProxyBrowserReadiness readiness = ProxyBrowserReadiness::unavailable;
  try {
    readiness = co_await probe_(port, kProbeTimeout);
  } catch (const std::exception&) {
    co_return ProxyBrowserLaunchResult::proxyUnavailable;
  }
  if (readiness == ProxyBrowserReadiness::authenticationRequired) {
    co_return ProxyBrowserLaunchResult::proxyAuthenticationRequired;
  }
  if (readiness == ProxyBrowserReadiness::unavailable) co_return ProxyBrowserLaunchResult::proxyUnavailable;
  if (!platform_) co_return ProxyBrowserLaunchResult::unavailable;
  std::string answer;
  try {
    answer = platform_->launch(kindName(browser.kind), port);
  } catch (const ProxyBrowserPlatformError&) {
    co_return ProxyBrowserLaunchResult::unavailable;
  }
  if (answer == "launched") co_return ProxyBrowserLaunchResult::launched;
  if (answer == "needsRestart") co_return ProxyBrowserLaunchResult::needsRestart;
  // Any other word from the platform counts as a failed launch.
  co_return ProxyBrowserLaunchResult::unavailable;
}

bool ProxyBrowserService::quit(const ProxyBrowser& browser) {
  if (!platform_) return false;
  try {
    return platform_->quit(kindName(browser.kind));
  } catch (const ProxyBrowserPlatformError&) {
    return false;
  }
}

}  // namespace zup::desktop
