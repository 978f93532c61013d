// An Xvfb server on a display it picks itself, for the tests that start the real client;
// stopped when the object goes. Header-only: test programs only.
#pragma once

#include <algorithm>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

namespace zup::testing {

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

}  // namespace zup::testing
