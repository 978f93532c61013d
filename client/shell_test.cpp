// Starts the client under a virtual X display and checks the screenshot of its main
// window: the QML shell loads, renders and presents its window.
#include <cstdlib>
#include <set>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// An Xvfb server on a display it picks itself; stopped when the object goes.
class VirtualDisplay {
 public:
  // Gives an empty display name when Xvfb is missing or does not come up.
  QString start(QString* why) {
    QString xvfb = QStandardPaths::findExecutable("Xvfb");
    if (xvfb.isEmpty()) {
      *why = "Xvfb is not installed";
      return {};
    }
    // -displayfd writes the display number once the server accepts clients.
    process_.start(xvfb, {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
    if (!process_.waitForStarted(10000)) {
      *why = "Xvfb did not start: " + process_.errorString();
      return {};
    }
    QByteArray out;
    QDeadlineTimer deadline(20000);
    while (!out.contains('\n') && process_.state() == QProcess::Running && !deadline.hasExpired()) {
      process_.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
      out += process_.readAllStandardOutput();
    }
    if (!out.contains('\n')) {
      *why = "Xvfb did not report a display: " + QString::fromLocal8Bit(process_.readAllStandardError());
      return {};
    }
    return ":" + QString::fromLatin1(out.trimmed());
  }

  ~VirtualDisplay() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
      }
    }
  }

 private:
  QProcess process_;
};

TEST(Shell, MainWindowScreenshot) {
  const char* exe = std::getenv("ZUP_EXECUTABLE");
  ASSERT_NE(exe, nullptr) << "ZUP_EXECUTABLE names the client program";

  VirtualDisplay xvfb;
  QString why;
  QString display = xvfb.start(&why);
  if (display.isEmpty()) GTEST_SKIP() << "no virtual display, screenshot not taken: " << why.toStdString();

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString shot = dir.filePath("main-window.png");

  QProcess zup;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  env.insert("QT_QPA_PLATFORM", "xcb");
  // The software scene graph needs no GL driver on the test machine.
  env.insert("QT_QUICK_BACKEND", "software");
  env.insert("XDG_RUNTIME_DIR", dir.path());
  env.insert("HOME", dir.path());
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
  // The header bar is drawn in the primary colour over the page's background.
  const QColor header = image.pixelColor(image.width() - 4, 4);
  const QColor page = image.pixelColor(image.width() / 2, image.height() / 2);
  EXPECT_EQ(header.rgb() & 0xffffff, 0x3f51b5u) << header.name().toStdString();
  EXPECT_NE(header.rgb(), page.rgb());
  // The title text adds further colours to the header.
  std::set<QRgb> colours;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 120; ++x) colours.insert(image.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 2u);
}

}  // namespace
