// The ZeroTier outbound's real data path against the kernel: the test moves into a network
// namespace of its own, where a Linux TUN (zt0, 10.147.17.1/24) stands for the rest of the
// ZeroTier network. The scripted node writes the payload of every frame the IP link sends to
// the TUN and delivers every packet the kernel sends back as a frame from its own reader
// thread, so packets cross the bridge queue, the inbound loop, the stack device and the pump
// as they would over a real node. Behind the TUN: nginx (curl through a SOCKS5 front that
// dials through the outbound), a socat UDP echo, and dnsmasq as the name server the controller
// pushes, asked through the network for `remote-dns-resolve`.
// Needs root, nginx, curl, socat and dnsmasq; without them the test fails.

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/engine/adapter/outbound/ipstack/tun_link.h"
#include "core/engine/adapter/outbound/zerotier.h"
#include "core/engine/adapter/outbound/zerotier/scripted_test.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/config/nameserver.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/dns/tunneldialer/tunneldialer.h"
#include "core/engine/transport/socks5/socks5.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::adapter::outbound {
namespace {

namespace zt = zerotier;
namespace idl = zup::interop::dialer;
namespace s5 = transport::socks5;
using namespace std::chrono_literals;

constexpr uint64_t kNetwork = 0x8056c2e21c000001ull;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The namespace, entered once for the program.
bool EnterNamespace(std::string* why) {
  static int state = 0;
  static std::string reason;
  if (state == 0) {
    if (::geteuid() != 0) {
      reason = "the ZeroTier namespace test needs root (network namespace and TUN)";
      state = -1;
    } else if (::unshare(CLONE_NEWNET) != 0) {
      reason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      state = -1;
    } else if (std::system("ip link set lo up") != 0) {
      reason = "ip link set lo up failed";
      state = -1;
    } else {
      state = 1;
    }
  }
  *why = reason;
  return state == 1;
}

// The TUN and its reader thread: what the kernel sends becomes a frame of the node.
class TunPeer {
 public:
  bool Open(std::string* why) {
    fd_ = ipstack::tunlink::OpenTun("zt0", 2800, "ip addr add 10.147.17.1/24 dev zt0", why, false);
    return fd_ >= 0;
  }
  ~TunPeer() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
  }
  void Stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  // Frames to the TUN; packets from it to the node.
  void Attach(std::shared_ptr<zt::scripted::ScriptedNode> node) {
    const int fd = fd_;
    node->sink = [fd](const zt::FrameView& f) -> Result<void> {
      if (f.EtherType == 0x0806) return Ok();
      if (::write(fd, f.Payload.data(), f.Payload.size()) < 0) return NewError("TUN write failed");
      return Ok();
    };
    reader_ = std::thread([this, node] {
      std::vector<uint8_t> b(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd_, b.data(), b.size());
        if (n <= 0) continue;
        zt::Frame f;
        f.NetworkID = kNetwork;
        f.Source = 0x02eeddccbbaa;
        f.Destination = 0x02aabbccddee;
        f.EtherType = (b[0] >> 4) == 6 ? 0x86dd : 0x0800;
        f.Payload.assign(b.begin(), b.begin() + n);
        node->DeliverFrame(std::move(f));
      }
    });
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// A SOCKS5 server whose connections go out through the outbound, by name or by address.
awaitable<void> SocksFront(std::shared_ptr<TCPListener> l, std::shared_ptr<ZeroTier> z) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    Spawn([](TCPConnPtr c, std::shared_ptr<ZeroTier> z) -> awaitable<void> {
      auto hs = co_await s5::ServerHandshake(*c, {});
      if (hs.err) {
        (void)c->Close();
        co_return;
      }
      auto md = std::make_shared<Metadata>();
      if (auto ap = s5::AddrUDPAddr(hs.addr)) {
        md->DstIP = ap->Addr();
        md->DstPort = ap->Port();
      } else if (!md->SetRemoteAddress(s5::AddrString(hs.addr))) {
        (void)c->Close();
        co_return;
      }
      auto out = co_await z->DialContext(Context(), md);
      if (!out) {
        (void)c->Close();
        co_return;
      }
      co_await common::net::Relay(c, ConnPtr(*out));
    }(*c, z));
  }
}

awaitable<std::string> Curl(uint16_t socks, const std::string& how, const std::string& url) {
  const std::string cmd = "curl -s --max-time 60 " + how + " 127.0.0.1:" + std::to_string(socks) + " " + url + " 2>&1";
  const std::string* c = &cmd;
  auto run = [c] { return idl::CommandOutput(*c); };
  std::string out = co_await RunBlocking(run);
  co_return out;
}

TEST(ZeroTierNamespace, CurlUdpAndNamesThroughTheLink) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string missing = idl::MissingPrograms({"nginx", "curl", "socat", "dnsmasq"});
  ASSERT_TRUE(missing.empty()) << missing;
  std::string why;
  ASSERT_TRUE(EnterNamespace(&why)) << why;
  TunPeer tun;
  ASSERT_TRUE(tun.Open(&why)) << why;

  const auto& dir = idl::TempDir::Lasting();
  const std::string d = dir.path() + "/zt-nginx";
  std::filesystem::create_directories(d);
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + (i * 7) % 26);
  std::ofstream(d + "/index.html") << "served over the ZeroTier link";
  std::ofstream(d + "/big.bin") << big;
  std::ofstream(d + "/nginx.conf") << "error_log " << d << "/error.log;\npid " << d
                                   << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
                                   << " client_body_temp_path " << d << "/body;\n proxy_temp_path " << d
                                   << "/proxy;\n fastcgi_temp_path " << d << "/fcgi;\n uwsgi_temp_path " << d
                                   << "/uwsgi;\n scgi_temp_path " << d << "/scgi;\n server {\n  listen 80;\n  root " << d
                                   << ";\n }\n}\n";
  auto nginx = idl::Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                                "10.147.17.1", 80, d + "/nginx.out", &why);
  ASSERT_TRUE(nginx) << why;
  auto echo = idl::Peer::Start({"socat", "UDP4-RECVFROM:7001,bind=10.147.17.1,fork", "PIPE"}, [] { return true; },
                               "start", dir.path() + "/zt-socat.log", &why);
  ASSERT_TRUE(echo) << why;
  const std::string dnsLog = dir.path() + "/zt-dnsmasq.log";
  auto dnsmasq = idl::Peer::Start({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                   "--listen-address=10.147.17.1", "--port=53", "--address=/named.test/10.147.17.1",
                                   "--log-queries", "--log-facility=" + dnsLog, "--pid-file="},
                                  [dnsLog] { return Slurp(dnsLog).find("started") != std::string::npos; },
                                  "dnsmasq started", dir.path() + "/zt-dnsmasq.out", &why);
  ASSERT_TRUE(dnsmasq) << why;

  const std::string home = dir.path() + "/zt-home";
  std::filesystem::create_directories(home);
  constant::Path().SetHomeDir(home);
  config::InitNameServerListParser();
  dns::InstallTunnelDNSDialer();
  auto lib = std::make_shared<zt::scripted::Library>();
  zt::SetNodeLibrary(lib);

  ZeroTierOption o;
  o.Name = "zt";
  o.Network = "8056c2e21c000001";
  o.UDP = true;
  o.RemoteDnsResolve = true;  // the servers come from the controller
  auto made = NewZeroTier(o);
  ASSERT_TRUE(made) << made.error().Message();
  auto z = *made;
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(l);
  std::shared_ptr<TCPListener> front = std::move(*l);
  const uint16_t socks = front->Addr().Port();

  const auto limit = std::chrono::duration_cast<Duration>(idl::ScaledTimeout(120s));
  EXPECT_TRUE(RunFor(limit, [&]() -> awaitable<void> {
    // The first dial starts the node; the controller's configuration arrives from the node.
    auto ctxcancel_ = WithTimeout(Context(), 50ms);
    auto ctx = ctxcancel_.first;
    auto cancel = ctxcancel_.second;
    (void)co_await z->ensureStarted(ctx);
    auto node = lib->Node();
    EXPECT_TRUE(node);
    if (!node) co_return;
    tun.Attach(node);
    zt::NetworkConfig c;
    c.NetworkID = kNetwork;
    c.Name = "lab";
    c.AssignedAddresses = {*Prefix::Parse("10.147.17.2/24")};
    c.Routes = {{*Prefix::Parse("10.147.17.0/24"), IP()}};
    c.DNS = {AddrPort(IP::V4(10, 147, 17, 1), 0)};
    node->Deliver(c);
    Spawn(SocksFront(front, z));

    EXPECT_EQ(co_await Curl(socks, "--socks5", "http://10.147.17.1/index.html"), "served over the ZeroTier link");
    const std::string got = co_await Curl(socks, "--socks5", "http://10.147.17.1/big.bin");
    EXPECT_TRUE(got == big) << "got " << got.size() << " bytes";
    // A name: the outbound resolves it through dnsmasq over the network.
    EXPECT_EQ(co_await Curl(socks, "--socks5-hostname", "http://named.test/index.html"),
              "served over the ZeroTier link");

    // UDP through the link to the socat echo.
    auto to = std::make_shared<Metadata>();
    to->DstIP = IP::V4(10, 147, 17, 1);
    to->DstPort = 7001;
    auto pc = co_await z->ListenPacketContext(Context(), to);
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
    if (!pc) co_return;
    const std::string text = "a datagram over the ZeroTier link";
    std::vector<uint8_t> b(2048);
    std::string echoed;
    for (int i = 0; i < 20 && echoed.empty(); i++) {
      (void)co_await (*pc)->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                    NetAddr("udp", AddrPort(IP::V4(10, 147, 17, 1), 7001)));
      (void)(*pc)->SetReadDeadline(SteadyClock::now() + 1s);
      auto r = co_await (*pc)->ReadFrom(b);
      if (r) echoed.assign(reinterpret_cast<char*>(b.data()), r->n);
    }
    EXPECT_EQ(echoed, text);
    (void)(*pc)->Close();
    (void)front->Close();
    tun.Stop();
    (void)co_await z->CloseContext();
  }));
  const std::string asked = Slurp(dnsLog);
  EXPECT_NE(asked.find("query[A] named.test from 10.147.17.2"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("query[AAAA]"), std::string::npos) << "IPv6 is off without an IPv6 prefix: " << asked;
  zt::SetNodeLibrary(nullptr);
}

}  // namespace
}  // namespace engine::adapter::outbound
