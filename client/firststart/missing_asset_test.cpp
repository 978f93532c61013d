// The real client in an installation that lacks one geo database: start-up stops with a
// message in the window, a log line naming the file and the folder, and a non-zero status, also
// where the desktop session's bus never answers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/testing/client_environment.h"
#include "client/testing/silent_socket.h"
#include "client/testing/virtual_display.h"
#include "tests/interop/dialer/peer_rule.h"

namespace zup::firststart {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGeoFiles[] = {"GEOIP.metadb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"};

// The root window of the display as an image; null when `import` is missing or fails.
QImage Screen(const QString& display, const QString& path) {
  QProcess import;
  import.start("import", {"-display", display, "-window", "root", path});
  if (!import.waitForFinished(20000) || import.exitCode() != 0) return {};
  return QImage(path);
}

// Whether a shown item of the probe's last writing has a text, title or label containing `text`.
bool ProbeShows(const QString& path, const QString& text) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QJsonObject state = QJsonDocument::fromJson(file.readAll()).object();
  for (const QJsonValue& window : state.value("windows").toArray()) {
    for (const QJsonValue& value : window.toObject().value("items").toArray()) {
      const QJsonObject item = value.toObject();
      for (const char* key : {"text", "title", "label"}) {
        if (item.value(key).toString().contains(text)) return true;
      }
    }
  }
  return false;
}

// What a client that stopped on its way tells about where: the boot log it keeps in its
// temporary folder and, where gdb is installed, the stack of each of its threads.
std::string WhereItStands(const QProcess& process, const QString& tmp) {
  std::string out;
  for (const QFileInfo& file : QDir(tmp).entryInfoList(QDir::Files)) {
    QFile log(file.filePath());
    if (!log.open(QIODevice::ReadOnly)) continue;
    out += "\n== " + file.fileName().toStdString() + ":\n" + log.read(16384).toStdString();
  }
  if (process.state() != QProcess::Running) return out;
  QProcess gdb;
  gdb.setProcessChannelMode(QProcess::MergedChannels);
  gdb.start("gdb", {"-batch", "-nx", "-p", QString::number(process.processId()), "-ex", "thread apply all bt 16"});
  if (gdb.waitForStarted(5000) && gdb.waitForFinished(90000)) {
    out += "\n== its threads:\n" + gdb.readAll().right(24000).toStdString();
  }
  return out;
}

TEST(MissingGeoAsset, MessageLogLineAndNonZeroStatus) {
  const char* exe = std::getenv("ZUP_EXECUTABLE");
  const char* core = std::getenv("ZUP_VANTIX_CORE");
  const char* assets = std::getenv("ZUP_CLIENT_ASSETS");
  ASSERT_TRUE(exe && core && assets);
  testing::VirtualDisplay xvfb;
  QString why;
  const QString display = xvfb.start(&why);
  ZUP_NEED_PROGRAMS("Xvfb", "import");
  ASSERT_FALSE(display.isEmpty()) << "no virtual display: " << why.toStdString();

  struct Case {
    const char* missing;
    // The desktop session's bus takes connections and never answers: the start goes on
    // without it.
    bool silentBus;
  };
  for (const Case& c : {Case{"GEOSITE.dat", false}, Case{"GEOIP.metadb", true}}) {
    SCOPED_TRACE(c.missing);
    // An installation of its own: the program, its trust roots and three of the four databases.
    QTemporaryDir dir;
    const std::string bin = dir.filePath("bin").toStdString();
    fs::create_directories(bin + "/assets/data");
    fs::copy_file(exe, bin + "/zup");
    fs::permissions(bin + "/zup", fs::perms::owner_all);
    fs::copy(std::string(assets) + "/certs", bin + "/assets/certs", fs::copy_options::recursive);
    for (const char* name : kGeoFiles) {
      if (std::string(name) != c.missing) fs::copy_file(std::string(assets) + "/data/" + name, bin + "/assets/data/" + name);
    }
    ASSERT_TRUE(QDir().mkpath(dir.filePath("home")) && QDir().mkpath(dir.filePath("tmp")));

    QProcess zup;
    QProcessEnvironment env =
        testing::IsolatedClientEnvironment(display, dir.filePath("home"), dir.filePath("run"), dir.filePath("tmp"));
    env.insert("ZUP_CORE_PATH", QString::fromLocal8Bit(core));
    // The steps on the way to the first frame, on the standard error.
    env.insert("ZUP_FIRST_FRAME_STAMP", "1");
    // The window's shown items, which the probe rewrites a few times a second.
    const QString probe = dir.filePath("probe.json");
    env.insert("ZUP_UI_PROBE", probe);
    testing::SilentSocket bus(dir.filePath("silent-bus").toStdString());
    if (c.silentBus) {
      ASSERT_TRUE(bus.ok());
      env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath("silent-bus"));
    }
    zup.setProcessEnvironment(env);
    zup.setProcessChannelMode(QProcess::SeparateChannels);
    zup.start(QString::fromStdString(bin + "/zup"), {});
    ASSERT_TRUE(zup.waitForStarted(10000)) << zup.errorString().toStdString();

    // The log line names the file and the installation's folder.
    const QString folder = QString::fromStdString(bin + "/assets/data");
    const QString want = QString("The geo database %1 is missing or unreadable in %2").arg(c.missing, folder);
    QString out;
    QDeadlineTimer deadline(120000);
    while (!out.contains(want) && zup.state() == QProcess::Running && !deadline.hasExpired()) {
      zup.waitForReadyRead(500);
      out += QString::fromLocal8Bit(zup.readAllStandardOutput());
    }
    // A client that never gets there leaves what it wrote on both channels for the log.
    ASSERT_TRUE(out.contains(want)) << out.toStdString() << "\nits standard error:\n"
                                    << QString::fromLocal8Bit(zup.readAllStandardError()).toStdString()
                                    << WhereItStands(zup, dir.filePath("tmp"));
    EXPECT_TRUE(out.contains("[APP] ")) << out.toStdString();
    // The message waits for the user; the window shows it over the first page, with no
    // reminder over it. Escape closes it and ends the client; a press that comes before the
    // window has the keyboard is sent again, so the screen before the last press shows it.
    ASSERT_EQ(zup.state(), QProcess::Running) << "the client ended without showing the message";
    // The window shows the message under its title.
    bool shown = false;
    while (!shown && zup.state() == QProcess::Running && !deadline.hasExpired()) {
      shown = ProbeShows(probe, "Zup cannot start") && ProbeShows(probe, want);
      if (!shown) zup.waitForFinished(200);
    }
    ASSERT_TRUE(shown) << "the window shows no message naming " << c.missing;
    QString last;
    for (int press = 0; press < 6 && zup.state() == QProcess::Running; ++press) {
      const QString shot = dir.filePath(QString("screen-%1.png").arg(press));
      if (!Screen(display, shot).isNull()) last = shot;
      QProcess key;
      key.setProcessEnvironment(env);
      key.start("xdotool", {"key", "Escape"});
      ASSERT_TRUE(key.waitForFinished(10000));
      zup.waitForFinished(4000);
    }
    ASSERT_EQ(zup.state(), QProcess::NotRunning) << "closing the messages did not end the client";
    EXPECT_EQ(zup.exitStatus(), QProcess::NormalExit);
    const QString errors = QString::fromLocal8Bit(zup.readAllStandardError());
    EXPECT_EQ(zup.exitCode(), 1) << errors.toStdString();
    EXPECT_FALSE(errors.contains("Sanitizer")) << errors.toStdString();
    // Kept in the build tree for a person to look at.
    QDir().mkpath("screenshots");
    const QString kept = QString("screenshots/missing-%1.png").arg(QFileInfo(c.missing).baseName());
    QFile::remove(kept);
    ASSERT_FALSE(last.isEmpty()) << "ImageMagick's import took no screenshot";
    QFile::copy(last, kept);

    // Start-up stopped there: the file is not in the home, and nothing was applied.
    const std::string home = dir.filePath("home/.local/share/zup").toStdString();
    EXPECT_FALSE(fs::exists(home + "/" + c.missing));
    EXPECT_FALSE(fs::exists(home + "/config.yaml")) << "a configuration was applied after the failure";
    QFile bootLog(dir.filePath("tmp/zup_startup.log"));
    ASSERT_TRUE(bootLog.open(QIODevice::ReadOnly));
    EXPECT_EQ(bootLog.readAll().contains("did not answer"), c.silentBus) << "the start-up log's word on the bus";
  }
}

}  // namespace
}  // namespace zup::firststart
