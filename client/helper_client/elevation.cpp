/*
 * Launches a program through pkexec and refuses, with a log line, when pkexec is not found. The
 * arguments are joined with spaces for the log alone; the process gets them item by item, with no
 * shell in between. True means that pkexec started, not that the user agreed or the program
 * succeeded.
 */
#include "client/helper_client/elevation.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include "client/common/common_print.h"

namespace zup::helper_client {

QCoro::Task<bool> PkexecElevation::runas(std::string program, std::vector<std::string> arguments) {
  QStringList paths;
  for (const auto& p : searchPath_) paths << QString::fromStdString(p);
  const QString pkexec = QStandardPaths::findExecutable("pkexec", paths);
  std::string shown = program;
  for (const auto& a : arguments) shown += " " + a;
  if (pkexec.isEmpty()) {
    common::commonPrint().log("runas: pkexec is not installed, cannot run with administrator rights: " + shown,
                              enums::LogLevel::warning);
    co_return false;
  }
  QStringList argv{QString::fromStdString(program)};
  for (const auto& a : arguments) argv << QString::fromStdString(a);
  const bool started = QProcess::startDetached(pkexec, argv);
  common::commonPrint().log("runas: " + shown + " resultCode:" + std::to_string(started ? 0 : -1),
                            enums::LogLevel::warning);
  co_return started;
}

}  // namespace zup::helper_client
