// Starts the client under a virtual X display and checks the screenshot of its main
// window: the QML shell loads, renders and presents its window.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/testing/client_environment.h"
#include "client/testing/virtual_display.h"
#include "tests/interop/dialer/peer_rule.h"

namespace {

using zup::testing::IsolatedClientEnvironment;
using zup::testing::VirtualDisplay;

TEST(Shell, MainWindowScreenshot) {
  const char* exe = std::getenv("ZUP_EXECUTABLE");
  ASSERT_NE(exe, nullptr) << "ZUP_EXECUTABLE names the client program";

  VirtualDisplay xvfb;
  QString why;
  QString display = xvfb.start(&why);
  ZUP_NEED_PROGRAMS("Xvfb");
  ASSERT_FALSE(display.isEmpty()) << "no virtual display, screenshot not taken: " << why.toStdString();

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString shot = dir.filePath("main-window.png");

  QProcess zup;
  // The software scene graph needs no GL driver on the test machine.
  QProcessEnvironment env = IsolatedClientEnvironment(display, dir.path(), dir.filePath("run"));
  zup.setProcessEnvironment(env);
  zup.setProcessChannelMode(QProcess::ForwardedChannels);
  zup.start(QString::fromLocal8Bit(exe), {"--screenshot", shot});
  ASSERT_TRUE(zup.waitForStarted(10000)) << zup.errorString().toStdString();
  if (!zup.waitForFinished(60000)) {
    zup.kill();
    zup.waitForFinished(5000);
    FAIL() << "the client did not present its window within 60 s";
  }
  ASSERT_EQ(zup.exitStatus(), QProcess::NormalExit);
  ASSERT_EQ(zup.exitCode(), 0);

  QImage image(shot);
  ASSERT_FALSE(image.isNull()) << "no screenshot at " << shot.toStdString();
  EXPECT_EQ(image.size(), QSize(680, 580));
  // The title bar is tinted with the secondary colour over the window's surface, so it
  // differs from the page below it.
  const QColor header = image.pixelColor(image.width() / 2, 4);
  const QColor page = image.pixelColor(image.width() / 2, 60);
  EXPECT_NE(header.rgb(), page.rgb()) << header.name().toStdString() << " " << page.name().toStdString();
  // The title text adds further colours to the header.
  std::set<QRgb> colours;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 120; ++x) colours.insert(image.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 2u);
}

// The first frame waits for every module the window's files import: the support chat's media
// viewers (Qt Multimedia with the sound libraries, Qt Quick Dialogs) come when they are first
// opened, not with the title bar that imports the chat's module. The dynamic loader's record
// of the run names each library the client loaded.
TEST(Shell, FirstFrameLeavesTheMediaModulesUnloaded) {
  const char* exe = std::getenv("ZUP_EXECUTABLE");
  ASSERT_NE(exe, nullptr) << "ZUP_EXECUTABLE names the client program";
  VirtualDisplay xvfb;
  QString why;
  QString display = xvfb.start(&why);
  ZUP_NEED_PROGRAMS("Xvfb");
  ASSERT_FALSE(display.isEmpty()) << "no virtual display: " << why.toStdString();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QProcess zup;
  QProcessEnvironment env = IsolatedClientEnvironment(display, dir.path(), dir.filePath("run"));
  env.insert("LD_DEBUG", "files");
  env.insert("LD_DEBUG_OUTPUT", dir.filePath("loaded"));
  zup.setProcessEnvironment(env);
  zup.setProcessChannelMode(QProcess::ForwardedChannels);
  zup.start(QString::fromLocal8Bit(exe), {"--screenshot", dir.filePath("first.png")});
  ASSERT_TRUE(zup.waitForStarted(10000)) << zup.errorString().toStdString();
  if (!zup.waitForFinished(60000)) {
    zup.kill();
    zup.waitForFinished(5000);
    FAIL() << "the client did not present its window within 60 s";
  }
  ASSERT_EQ(zup.exitCode(), 0);
  QString loaded;
  for (const QFileInfo& f : QDir(dir.path()).entryInfoList({"loaded.*"}, QDir::Files)) {
    QFile file(f.filePath());
    if (file.open(QIODevice::ReadOnly)) loaded += QString::fromUtf8(file.readAll());
  }
  // The record holds the window's own libraries, so an empty one means it was not written.
  ASSERT_TRUE(loaded.contains("libQt6Quick.so")) << "no record of the loaded libraries";
  for (const char* library : {"libQt6Multimedia.so", "libQt6QuickDialogs2.so", "libpulse.so"}) {
    EXPECT_FALSE(loaded.contains(QString::fromLatin1(library))) << library << " was loaded before the first frame";
  }
}

// Runs the client under the display with `home` as its home and `tmp` as its temporary
// folder, and gives its first frame (an empty image when it failed).
QImage RunClientForScreenshot(const QString& exe, const QString& display, const QString& home, const QString& tmp,
                              const QString& shot) {
  QProcess zup;
  QProcessEnvironment env = IsolatedClientEnvironment(display, home, home + "/run", tmp);
  zup.setProcessEnvironment(env);
  zup.setProcessChannelMode(QProcess::ForwardedChannels);
  zup.start(exe, {"--screenshot", shot});
  if (!zup.waitForStarted(10000)) {
    ADD_FAILURE() << zup.errorString().toStdString();
    return {};
  }
  if (!zup.waitForFinished(60000)) {
    zup.kill();
    zup.waitForFinished(5000);
    ADD_FAILURE() << "the client did not present a window within 60 s";
    return {};
  }
  EXPECT_EQ(zup.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(zup.exitCode(), 0);
  // Kept in the build tree for a person to look at.
  QDir().mkpath("screenshots");
  QFile::remove("screenshots/" + QFileInfo(shot).fileName());
  QFile::copy(shot, "screenshots/" + QFileInfo(shot).fileName());
  return QImage(shot);
}

QString ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A broken installation (the trust roots missing beside the program) is not about the
// settings: nothing is reset, the failure window shows the error and the log holds it.
TEST(Shell, BootFailureWindowResetsNothingForOtherErrors) {
  const char* exe = std::getenv("ZUP_EXECUTABLE");
  ASSERT_NE(exe, nullptr);
  VirtualDisplay xvfb;
  QString why;
  QString display = xvfb.start(&why);
  ZUP_NEED_PROGRAMS("Xvfb");
  ASSERT_FALSE(display.isEmpty()) << "no virtual display, screenshot not taken: " << why.toStdString();

  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkpath("bin") && QDir(dir.path()).mkpath("tmp"));
  const QString copy = dir.filePath("bin/zup");
  ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(exe), copy));
  const QString data = dir.filePath(".local/share/zup");
  ASSERT_TRUE(QDir().mkpath(data + "/profiles"));
  const QByteArray settings = R"({"zupdata.name":"kept"})";
  {
    QFile f(data + "/shared_preferences.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(settings);
  }

  QImage image = RunClientForScreenshot(copy, display, dir.path(), dir.filePath("tmp"), dir.filePath("boot-failure.png"));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(560, 400));
  const QString log = ReadAll(dir.filePath("tmp/zup_startup.log"));
  EXPECT_TRUE(log.contains("initApp ok")) << log.toStdString();
  EXPECT_TRUE(log.contains(" FATAL: cannot read the trust root ")) << log.toStdString();
  EXPECT_FALSE(log.contains("httpOverrides ok")) << log.toStdString();
  // The start's own writes (the default settings) aside, the store is as it was.
  EXPECT_TRUE(ReadAll(data + "/shared_preferences.json").contains(R"("zupdata.name":"kept")"));
  EXPECT_TRUE(QDir(data + "/profiles").exists());
  EXPECT_TRUE(QDir(data).entryList({"*.corrupt-*"}).isEmpty());
}

// Settings that cannot be read are reset before the failure window says so.
TEST(Shell, BootFailureWindowAfterAReset) {
  const char* exe = std::getenv("ZUP_EXECUTABLE");
  ASSERT_NE(exe, nullptr);
  VirtualDisplay xvfb;
  QString why;
  QString display = xvfb.start(&why);
  ZUP_NEED_PROGRAMS("Xvfb");
  ASSERT_FALSE(display.isEmpty()) << "no virtual display, screenshot not taken: " << why.toStdString();

  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkpath("tmp"));
  const QString data = dir.filePath(".local/share/zup");
  ASSERT_TRUE(QDir().mkpath(data + "/profiles"));
  {
    QFile f(data + "/shared_preferences.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"zupdata.config":42})");
  }
  QImage image = RunClientForScreenshot(QString::fromLocal8Bit(exe), display, dir.path(), dir.filePath("tmp"),
                                        dir.filePath("boot-failure-reset.png"));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(560, 400));
  const QString log = ReadAll(dir.filePath("tmp/zup_startup.log"));
  EXPECT_TRUE(log.contains("FATAL: CorruptPreferencesException: config key holds int, expected String")) << log.toStdString();
  EXPECT_FALSE(QFile::exists(data + "/shared_preferences.json"));
  EXPECT_FALSE(QDir(data + "/profiles").exists());
  const QStringList backups = QDir(data).entryList({"*.corrupt-*"});
  ASSERT_EQ(backups.size(), 2) << backups.join(", ").toStdString();
  // One stamp for both names.
  auto stampOf = [](const QString& name) { return name.section(".corrupt-", 1).section('.', 0, 0); };
  EXPECT_EQ(stampOf(backups[0]), stampOf(backups[1]));
}

// The process id of a child of `parent` whose command name is `name`, none when there is none.
std::optional<pid_t> ChildNamed(qint64 parent, const std::string& name) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": the name may hold spaces, so it ends at the last ')'.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    long long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %lld", &state, &ppid) != 2) continue;
    if (comm == name && ppid == parent && state != 'Z') return static_cast<pid_t>(std::stoll(pid));
  }
  return std::nullopt;
}

// Waits until the process has ended (a zombie has: only its parent's wait is missing);
// false when it still runs after the time.
bool WaitGone(pid_t pid, int ms) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd ended{fd, POLLIN, 0};
  const int ready = ::poll(&ended, 1, ms);
  ::close(fd);
  return ready == 1;
}

// Repeats the step (which itself waits a little for output) until the condition holds.
template <class F>
bool PollUntil(F condition, int ms) {
  QDeadlineTimer deadline(ms);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
  }
  return true;
}

// The client asked to end (SIGTERM, as the session or the tray's exit does) while its core
// is still starting and while it runs: it ends with 0, the core it started is stopped, and
// (in the sanitizer build) nothing leaks; an end during the start-up opens no links.
class ShellExit : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = QString::fromLocal8Bit(qgetenv("ZUP_EXECUTABLE"));
    ASSERT_FALSE(exe_.isEmpty()) << "ZUP_EXECUTABLE names the client program";
    QString why;
    display_ = xvfb_.start(&why);
    ZUP_NEED_PROGRAMS("Xvfb");
    ASSERT_FALSE(display_.isEmpty()) << "no virtual display: " << why.toStdString();
    ASSERT_TRUE(dir_.isValid());
    env_ = IsolatedClientEnvironment(display_, dir_.path(), dir_.filePath("run"), dir_.filePath("tmp"));
    env_.insert("XDG_DATA_HOME", dir_.filePath("data"));
    env_.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
    env_.insert("XDG_CACHE_HOME", dir_.filePath("cache"));
    for (const char* sub : {"tmp", "data/zup"}) QDir().mkpath(dir_.filePath(sub));
    // The geo databases the start-up would copy from the installation are there already.
    for (const char* name : {"GEOIP.metadb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"}) {
      std::ofstream(dir_.filePath(QString("data/zup/") + name).toStdString());
    }
  }
  void TearDown() override {
    if (zup_.state() != QProcess::NotRunning) {
      zup_.kill();
      zup_.waitForFinished(5000);
    }
  }
  void start(const QString& core) {
    env_.insert("ZUP_CORE_PATH", core);
    zup_.setProcessEnvironment(env_);
    zup_.setProcessChannelMode(QProcess::MergedChannels);
    zup_.start(exe_, {});
    ASSERT_TRUE(zup_.waitForStarted(20000)) << zup_.errorString().toStdString();
  }
  // Reads the client's output until it holds the text; false after the time.
  bool outputHas(const QByteArray& text, int ms) {
    return PollUntil(
        [&] {
          zup_.waitForReadyRead(20);
          output_ += zup_.readAll();
          return output_.contains(text);
        },
        ms);
  }
  std::optional<pid_t> coreOf(const std::string& name, int ms) {
    std::optional<pid_t> pid;
    PollUntil(
        [&] {
          zup_.waitForReadyRead(20);
          output_ += zup_.readAll();
          pid = ChildNamed(zup_.processId(), name);
          return pid.has_value();
        },
        ms);
    return pid;
  }
  // Asks the client to end and waits for it; the output is kept for the messages.
  void terminate() {
    ::kill(static_cast<pid_t>(zup_.processId()), SIGTERM);
    const bool ended = zup_.waitForFinished(60000);
    output_ += zup_.readAll();
    ASSERT_TRUE(ended) << "the client did not end: " << output_.toStdString();
    EXPECT_EQ(zup_.exitStatus(), QProcess::NormalExit) << output_.toStdString();
    EXPECT_EQ(zup_.exitCode(), 0) << output_.toStdString();
  }

  VirtualDisplay xvfb_;
  QString display_;
  QString exe_;
  QTemporaryDir dir_;
  QProcessEnvironment env_;
  QProcess zup_;
  QByteArray output_;
};

TEST_F(ShellExit, DuringTheStartUpTheWaitingCoreIsStopped) {
  const QString fake = QString::fromLocal8Bit(qgetenv("ZUP_FAKE_CORE"));
  ASSERT_FALSE(fake.isEmpty()) << "ZUP_FAKE_CORE names the stand-in core";
  // A core that never dials back: the start-up waits for it.
  const QString script = dir_.filePath("core-script.jsonl");
  {
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"dial\": false}\n");
  }
  env_.insert("ZUP_FAKE_CORE_SCRIPT", script);
  start(fake);
  const std::optional<pid_t> core = coreOf("zup_fake_core", 60000);
  ASSERT_TRUE(core.has_value()) << "the client started no core: " << output_.toStdString();
  terminate();
  EXPECT_TRUE(WaitGone(*core, 5000)) << "the core outlived the client";
  EXPECT_FALSE(output_.contains("initAppLinksListen")) << "links opened after the end began: " << output_.toStdString();
}

TEST_F(ShellExit, WhileTheCoreRunsItIsStopped) {
  const QString core = QString::fromLocal8Bit(qgetenv("ZUP_VANTIX_CORE"));
  if (core.isEmpty()) GTEST_SKIP() << "VantixCore is not part of this build";
  start(core);
  // The links listen once the start-up with the core is done.
  ASSERT_TRUE(outputHas("initAppLinksListen", 90000)) << "the start-up did not finish: " << output_.toStdString();
  const std::optional<pid_t> pid = coreOf("VantixCore", 5000);
  ASSERT_TRUE(pid.has_value()) << "no core runs: " << output_.toStdString();
  terminate();
  EXPECT_TRUE(WaitGone(*pid, 5000)) << "the core outlived the client";
  EXPECT_TRUE(output_.contains("[APP] exit")) << output_.toStdString();
}

}  // namespace
