// One client per home folder. The first process holds an exclusive lock on
// <home>/Vantix.lock for its whole life and listens on a per-user local socket; a later
// process hands the links in its arguments to it over that socket and exits.
#pragma once

#include <cstddef>
#include <string>

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

namespace zup::desktop {

inline constexpr std::size_t kMaxLinkLine = 8 * 1024;

class SingleInstanceLock {
 public:
  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // Creates the file when missing and takes the lock without waiting. The descriptor is
  // close-on-exec, so the core child does not inherit the lock and outlive the client.
  bool acquire(const std::string& path);

 private:
  int fd_ = -1;
};

// The link socket of a home folder: <home>/Vantix.sock, or a name in the runtime folder
// derived from the home path when that path is too long for a socket address.
QString linkSocketPath(const QString& home);

// Receives links from later instances: connections from other users are closed unread,
// and a line longer than kMaxLinkLine ends its connection.
class LinkServer : public QObject {
  Q_OBJECT

 public:
  explicit LinkServer(QObject* parent = nullptr);
  ~LinkServer() override;
  // Replaces a socket file a crashed instance left (the caller holds the lock).
  bool listen(const QString& socketPath);

 signals:
  void linkReceived(const QString& link);

 private:
  void accept();
  void readLines(QLocalSocket* socket);

  QLocalServer* server_;
};

// Sends each link as one line to the running instance; false when it cannot be reached.
bool forwardLinks(const QString& socketPath, const QStringList& links, int timeoutMs = 5000);

// The arguments that are links of the client's URL schemes, in order.
QStringList linksIn(const QStringList& arguments);

}  // namespace zup::desktop
