#include "client/desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>

#include "client/common/common_print.h"
#include "client/desktop/desktop_entry.h"

namespace zup::desktop {

namespace {

// sun_path holds 108 bytes with the terminating zero.
constexpr qsizetype kMaxSocketPath = 100;

bool peerIsThisUser(QLocalSocket* socket) {
  ucred cred{};
  socklen_t size = sizeof(cred);
  const int fd = static_cast<int>(socket->socketDescriptor());
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == ::getuid();
}

}  // namespace

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool SingleInstanceLock::acquire(const std::string& path) {
  if (fd_ >= 0) return true;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

QString linkSocketPath(const QString& home) {
  const QString inHome = QDir(home).filePath("Vantix.sock");
  if (inHome.toLocal8Bit().size() <= kMaxSocketPath) return inHome;
  QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (runtime.isEmpty()) runtime = QDir::tempPath();
  const QByteArray digest = QCryptographicHash::hash(home.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  return QDir(runtime).filePath("zup-" + QString::fromLatin1(digest) + ".sock");
}

LinkServer::LinkServer(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &LinkServer::accept);
}

LinkServer::~LinkServer() = default;

bool LinkServer::listen(const QString& socketPath) {
  QLocalServer::removeServer(socketPath);
  if (server_->listen(socketPath)) return true;
  common::commonPrint().log("link socket unavailable: " + server_->errorString().toStdString(),
                            enums::LogLevel::warning);
  return false;
}

void LinkServer::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsThisUser(socket)) {
      common::commonPrint().log("link from another user refused", enums::LogLevel::warning);
      socket->abort();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readLines(socket); });
    readLines(socket);
  }
}

void LinkServer::readLines(QLocalSocket* socket) {
  while (socket->canReadLine()) {
    QByteArray line = socket->readLine(kMaxLinkLine + 2);
    if (!line.endsWith('\n')) break;
    line.chop(1);
    if (line.endsWith('\r')) line.chop(1);
    if (!line.isEmpty()) emit linkReceived(QString::fromUtf8(line));
  }
  if (socket->bytesAvailable() > static_cast<qint64>(kMaxLinkLine)) {
    common::commonPrint().log("link line too long, connection closed", enums::LogLevel::warning);
    socket->abort();
  }
}

bool forwardLinks(const QString& socketPath, const QStringList& links, int timeoutMs) {
  QLocalSocket socket;
  // The first instance holds the lock a moment before it listens: retry until the deadline.
  QDeadlineTimer deadline(timeoutMs);
  for (;;) {
    socket.connectToServer(socketPath);
    if (socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) break;
    socket.abort();
    if (deadline.hasExpired()) return false;
    QThread::msleep(50);
  }
  for (const QString& link : links) {
    QByteArray line = link.toUtf8();
    if (line.size() > static_cast<qsizetype>(kMaxLinkLine) || line.contains('\n')) continue;
    socket.write(line + '\n');
  }
  while (socket.bytesToWrite() > 0) {
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
  }
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
  return true;
}

QStringList linksIn(const QStringList& arguments) {
  QStringList links;
  for (const QString& argument : arguments) {
    const QUrl url(argument, QUrl::StrictMode);
    if (!url.isValid()) continue;
    for (std::string_view scheme : kSchemes) {
      if (url.scheme().compare(QLatin1String(scheme.data(), static_cast<qsizetype>(scheme.size())),
                               Qt::CaseInsensitive) == 0) {
        links.push_back(argument);
      }
    }
  }
  return links;
}

}  // namespace zup::desktop
