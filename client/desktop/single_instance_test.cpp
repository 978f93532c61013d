// The single-instance lock (held across processes, not inherited by children) and the
// link socket (links in order, over-long lines refused).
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
