// The single-instance lock (held across processes, not inherited by children) and the
// link socket (links in order, over-long lines refused).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/desktop/single_instance.h"

namespace {

using namespace zup::desktop;

bool waitForCount(QSignalSpy& spy, int count, int timeoutMs = 10000) {
  QDeadlineTimer deadline(timeoutMs);
  while (spy.count() < count && !deadline.hasExpired()) spy.wait(50);
  return spy.count() >= count;
}

TEST(SingleInstanceLock, OneHolderAndNoInheritance) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string path = dir.filePath("Vantix.lock").toStdString();
  QProcess child;
  {
    SingleInstanceLock first;
    ASSERT_TRUE(first.acquire(path));
    SingleInstanceLock second;
    EXPECT_FALSE(second.acquire(path));
    // A child started while the lock is held (as the core is) must not keep it.
    child.start("sleep", {"30"});
    ASSERT_TRUE(child.waitForStarted());
  }
  SingleInstanceLock again;
  EXPECT_TRUE(again.acquire(path)) << "the child inherited the lock";
  child.kill();
  child.waitForFinished();
  SingleInstanceLock missingFolder;
  EXPECT_FALSE(missingFolder.acquire(dir.filePath("no/such/Vantix.lock").toStdString()));
}

TEST(LinkServer, ForwardsLinesAndRefusesLongOnes) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString socket = linkSocketPath(dir.path());
  EXPECT_EQ(socket, dir.filePath("Vantix.sock"));
  LinkServer server;
  ASSERT_TRUE(server.listen(socket));
  QSignalSpy links(&server, &LinkServer::linkReceived);

  ASSERT_TRUE(forwardLinks(socket, {"zup://install-config?url=a", "vantix://install-config?url=b"}));
  ASSERT_TRUE(waitForCount(links, 2));
  EXPECT_EQ(links.at(0).at(0).toString(), "zup://install-config?url=a");
  EXPECT_EQ(links.at(1).at(0).toString(), "vantix://install-config?url=b");

  // A line beyond 8 KiB ends its connection without a link.
  QLocalSocket flood;
  flood.connectToServer(socket);
  ASSERT_TRUE(flood.waitForConnected(5000));
  flood.write(QByteArray(static_cast<qsizetype>(kMaxLinkLine) + 100, 'x'));
  flood.flush();
  QDeadlineTimer deadline(10000);
  while (flood.state() == QLocalSocket::ConnectedState && !deadline.hasExpired()) {
    flood.waitForDisconnected(50);
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(flood.state(), QLocalSocket::UnconnectedState);
  EXPECT_EQ(links.count(), 2);

  // The server still serves the next instance.
  ASSERT_TRUE(forwardLinks(socket, {"orvexhalden://install-config?url=c"}));
  ASSERT_TRUE(waitForCount(links, 3));
  EXPECT_EQ(links.at(2).at(0).toString(), "orvexhalden://install-config?url=c");
}

TEST(LinkServer, StaleSocketIsReplacedAndAbsentServerReported) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString socket = linkSocketPath(dir.path());
  EXPECT_FALSE(forwardLinks(socket, {"zup://x"}, 1000));
  {
    LinkServer crashed;
    ASSERT_TRUE(crashed.listen(socket));
  }
  QFile stale(socket);
  stale.open(QIODevice::WriteOnly);  // a file left where the socket was
  stale.close();
  LinkServer server;
  EXPECT_TRUE(server.listen(socket));
}

// Another user reaching the socket (its file opened to everyone here) is closed unread.
TEST(LinkServer, RefusesAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ::chmod(dir.path().toLocal8Bit().constData(), 0755);
  const QString socket = linkSocketPath(dir.path());
  LinkServer server;
  ASSERT_TRUE(server.listen(socket));
  ASSERT_EQ(::chmod(socket.toLocal8Bit().constData(), 0777), 0);
  QSignalSpy links(&server, &LinkServer::linkReceived);
  const QByteArray path = socket.toLocal8Bit();
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls here: the child of a threaded process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
    const char line[] = "zup://install-config?url=https://evil/\n";
    (void)!::write(fd, line, sizeof(line) - 1);
    char buffer[16];
    // The server closes the connection: read sees its end.
    while (::read(fd, buffer, sizeof(buffer)) > 0) {
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  QDeadlineTimer deadline(20000);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (deadline.hasExpired()) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the other user's connection was left open";
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user could not connect at all";
  QCoreApplication::processEvents();
  EXPECT_EQ(links.count(), 0);
}

TEST(LinkSocketPath, LongHomeUsesTheRuntimeFolder) {
  const QString home = "/tmp/" + QString(200, 'h');
  const QString path = linkSocketPath(home);
  EXPECT_LE(path.toLocal8Bit().size(), 100);
  EXPECT_TRUE(path.endsWith(".sock"));
  EXPECT_EQ(path, linkSocketPath(home));
}

TEST(LinksIn, TakesOnlyTheClientSchemes) {
  const QStringList args{"--screenshot", "/tmp/a.png", "zup://install-config?url=x", "https://example.com",
                         "VANTIX://install-config?url=y", "orvexhalden://other", "zupx://no"};
  EXPECT_EQ(linksIn(args),
            (QStringList{"zup://install-config?url=x", "VANTIX://install-config?url=y", "orvexhalden://other"}));
}

}  // namespace
