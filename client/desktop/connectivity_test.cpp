// Connectivity: the interface types, and the kernel's own answers for a veth pair and a
// TUN device inside a user and network namespace made for the test.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/if.h>
#include <linux/if_tun.h>

#include <cstdlib>

#include <QDeadlineTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include "client/desktop/connectivity.h"
#include "tests/interop/dialer/peer_rule.h"

namespace {

using namespace zup::desktop;

constexpr unsigned short kEther = 1;       // ARPHRD_ETHER
constexpr unsigned short kPpp = 512;       // ARPHRD_PPP
constexpr unsigned short kNoHeader = 65534;  // ARPHRD_NONE (tun, WireGuard)

// Checks the classification rules on hand-made facts, without touching the kernel, then how
// connectionTypes merges and orders the results.
TEST(Connectivity, ClassifiesLinks) {
  struct Case {
    LinkFacts link;
    ConnectionType want;
  };
  // Builds a link that is up and has an address. The cases for none below start from it and change
  // one flag, so that the flag is what decides the result.
  auto usable = [](std::string name, std::string kind, unsigned short arphrd, bool wireless = false) {
    LinkFacts l;
    l.name = std::move(name);
    l.kind = std::move(kind);
    l.arphrd = arphrd;
    l.up = true;
    l.hasAddress = true;
    l.wireless = wireless;
    return l;
  };
  LinkFacts down = usable("eth1", "", kEther);
  down.up = false;
  LinkFacts bare = usable("eth2", "", kEther);
  bare.hasAddress = false;
  LinkFacts lo = usable("lo", "", 772);
  lo.loopback = true;
  // The tap0 row guards the order of the rules: its header type is Ethernet, but its kind "tun"
  // must win and give vpn. The veth0 row shows that a kind outside the VPN list falls through to
  // the header type.
  const Case cases[] = {
      {usable("eth0", "", kEther), ConnectionType::ethernet},
      {usable("veth0", "veth", kEther), ConnectionType::ethernet},
      {usable("wlan0", "", kEther, true), ConnectionType::wifi},
      {usable("tun0", "tun", kNoHeader), ConnectionType::vpn},
      {usable("tap0", "tun", kEther), ConnectionType::vpn},
      {usable("wg0", "wireguard", kNoHeader), ConnectionType::vpn},
      {usable("ppp0", "", kPpp), ConnectionType::vpn},
      {down, ConnectionType::none},
      {bare, ConnectionType::none},
      {lo, ConnectionType::none},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyLink(c.link), c.want) << c.link.name;

  EXPECT_EQ(connectionTypes({}), std::vector<ConnectionType>{ConnectionType::none});
  // The input order is vpn, wifi, ethernet, ethernet; the result must come out in the fixed order
  // with ethernet listed once.
  EXPECT_EQ(connectionTypes({usable("tun0", "tun", kNoHeader), usable("wlan0", "", kEther, true), usable("eth0", "", kEther),
                             usable("eth1", "", kEther)}),
            (std::vector<ConnectionType>{ConnectionType::wifi, ConnectionType::ethernet, ConnectionType::vpn}));
}

// The namespace half runs in a child of this program started under `unshare -rn`.
constexpr const char* kInNamespace = "ZUP_CONNECTIVITY_IN_NAMESPACE";

// Gives false when the tool cannot be started, takes over 10 seconds or exits with an error.
bool runIp(const QStringList& args) {
  QProcess ip;
  ip.start(QStandardPaths::findExecutable("ip", {"/usr/sbin", "/sbin", "/usr/bin"}), args);
  return ip.waitForFinished(10000) && ip.exitCode() == 0;
}

// The result points into `links`, so the vector has to outlive it; a temporary from readLinks
// would not do. Null means no such interface.
const LinkFacts* findLink(const std::vector<LinkFacts>& links, const std::string& name) {
  for (const LinkFacts& l : links) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

// spy.wait runs the event loop, without which neither the monitor's notifier nor its timer would
// fire. The loop checks current() rather than the signal count, so intermediate states are passed
// over. Running out of time is not reported here; the caller has to check the types afterwards.
void waitForTypes(QSignalSpy& spy, const std::vector<ConnectionType>& want, ConnectivityMonitor& monitor) {
  QDeadlineTimer deadline(15000);
  while (monitor.current() != want && !deadline.hasExpired()) spy.wait(50);
}

TEST(Connectivity, VethAndTunInANamespace) {
  // Without the variable this is the outer run, which only starts the child and judges its output.
  // The child gets the variable set, so it goes on to the real checks instead of starting another
  // child.
  if (std::getenv(kInNamespace) == nullptr) {
    ZUP_NEED_PROGRAMS("unshare", "ip");
    const QString unshare = QStandardPaths::findExecutable("unshare");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kInNamespace, "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // -r maps the user to root in a new user namespace and -n adds a new network namespace, which
    // together allow making interfaces without touching the machine's own.
    child.start(unshare, {"-rn", QCoreApplication::applicationFilePath(),
                          "--gtest_filter=Connectivity.VethAndTunInANamespace"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString out = QString::fromLocal8Bit(child.readAll());
    // A skipped test exits with code 0, so the child's skip would look like a pass; the printed
    // marker carries it over. Merged channels bring in the text that unshare writes to standard
    // error.
    if (out.contains("NAMESPACE-REFUSED") || out.contains("unshare failed")) {
      GTEST_SKIP() << "the machine refuses network namespaces or TUN devices: " << out.toStdString();
    }
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    return;
  }
  if (!runIp({"link", "set", "lo", "up"})) {
    std::puts("NAMESPACE-REFUSED");
    GTEST_SKIP();
  }
  ConnectivityMonitor monitor;
  ASSERT_TRUE(monitor.start());
  // The loopback interface is up by now, yet it does not count.
  EXPECT_EQ(monitor.current(), std::vector<ConnectionType>{ConnectionType::none});
  QSignalSpy changed(&monitor, &ConnectivityMonitor::changed);

  ASSERT_TRUE(runIp({"link", "add", "zv0", "type", "veth", "peer", "name", "zv1"}));
  ASSERT_TRUE(runIp({"addr", "add", "10.77.0.1/24", "dev", "zv0"}));
  // Both ends have to be up before either has a carrier, and without IFF_RUNNING zv0 would not
  // count as up.
  ASSERT_TRUE(runIp({"link", "set", "zv1", "up"}));
  ASSERT_TRUE(runIp({"link", "set", "zv0", "up"}));
  waitForTypes(changed, {ConnectionType::ethernet}, monitor);
  ASSERT_EQ(monitor.current(), std::vector<ConnectionType>{ConnectionType::ethernet});
  // At least one signal, not exactly one, as the ip commands may fall into several coalescing
  // windows.
  ASSERT_GE(changed.count(), 1);
  // The peer is up but has no address, so it is not a connection of its own.
  const auto links = readLinks();
  ASSERT_NE(findLink(links, "zv1"), nullptr);
  EXPECT_EQ(classifyLink(*findLink(links, "zv1")), ConnectionType::none);
  EXPECT_EQ(findLink(links, "zv0")->kind, "veth");

  // A TUN device with a reader attached has a carrier.
  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) {
    std::puts("NAMESPACE-REFUSED no /dev/net/tun");
    GTEST_SKIP();
  }
  ifreq request{};
  // IFF_TUN asks for a device that carries bare IP packets, and IFF_NO_PI leaves out the extra
  // header before each of them.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(request.ifr_name, IFNAMSIZ, "zt0");
  ASSERT_EQ(::ioctl(tun, TUNSETIFF, &request), 0);
  ASSERT_TRUE(runIp({"addr", "add", "10.78.0.1/24", "dev", "zt0"}));
  ASSERT_TRUE(runIp({"link", "set", "zt0", "up"}));
  // zv0 is still up, so the new device must add vpn beside ethernet, not replace it.
  waitForTypes(changed, {ConnectionType::ethernet, ConnectionType::vpn}, monitor);
  EXPECT_EQ(monitor.current(), (std::vector<ConnectionType>{ConnectionType::ethernet, ConnectionType::vpn}));
  const auto withTun = readLinks();
  ASSERT_NE(findLink(withTun, "zt0"), nullptr);
  EXPECT_EQ(findLink(withTun, "zt0")->kind, "tun");

  // Taking the veth down leaves the VPN alone.
  ASSERT_TRUE(runIp({"link", "set", "zv0", "down"}));
  // The descriptor stays open until after this check: the TUN device is not persistent, so closing
  // it would remove zt0 and leave only none.
  waitForTypes(changed, {ConnectionType::vpn}, monitor);
  EXPECT_EQ(monitor.current(), std::vector<ConnectionType>{ConnectionType::vpn});
  ::close(tun);
}

}  // namespace
