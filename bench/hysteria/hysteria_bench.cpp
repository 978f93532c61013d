/*
 * Compares the upload speed and client CPU cost of a Hysteria client on loopback, plain and with
 * XPlus, with a bare QUIC stream under the same Brutal sender, and with Shadowsocks if ss-server
 * starts. main forks first; the child opens its sockets, sends their ports back through a pipe and
 * serves until it is killed. In each round the parent uploads the same body over the paths in
 * turn, and Push times it up to the sink's answer. The ratios of the rounds collect in
 * RatioRounds, and their medians are printed only if the rounds ran to the end.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/adapters/cpu_time.h"
#include "bench/async_rounds.h"
#include "bench/rounds.h"
#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/hysteria/congestion/brutal.h"
#include "core/engine/transport/hysteria/conns/udp/udp.h"
#include "core/engine/transport/hysteria/core/client.h"
#include "core/engine/transport/hysteria/core/testdialer_test.h"
#include "core/engine/transport/hysteria/core/testserver_test.h"
#include "tests/interop/dialer/peer.h"

using namespace engine;
using namespace std::chrono_literals;
namespace hy = engine::transport::hysteria;
namespace hyconns = engine::transport::hysteria::conns;
namespace quic = engine::component::quic;

namespace {

// 256 MiB; ZUP_HYSTERIA_BENCH_MIB sets another size for a quick look.
const size_t kTotal = [] {
  // Set before main runs and so before the fork: parent and child share one value. By default it
  // is 256 << 20, or 268,435,456 bytes; a value that is not a positive number also gives 256.
  const char* v = std::getenv("ZUP_HYSTERIA_BENCH_MIB");
  const long n = v ? std::atol(v) : 0;
  return size_t(n > 0 ? n : 256) << 20;
}();
constexpr uint64_t kBrutalBPS = 1'250'000'000;  // 10 Gbit/s: above what loopback carries here
const std::vector<uint8_t> kXPlusKey = {'b', 'e', 'n', 'c', 'h'};

// Crosses the pipe as raw bytes, which works because both ends are the same program after a fork
// and so have the same layout.
struct Ports {
  uint16_t sink = 0, plain = 0, xplus = 0, raw = 0;
};

// Reads kTotal bytes (or to the end) and answers "ok".
awaitable<void> Sink(ConnPtr c) {
  std::vector<uint8_t> b(256 * 1024);
  size_t got = 0;
  while (got < kTotal) {
    auto r = co_await c->Read(b);
    if (!r) break;
    got += *r;
  }
  const uint8_t ok[] = {'o', 'k'};
  // A stream that ended early gets no answer, so Push fails in ReadFull and does not report a rate
  // for a partial body.
  if (got >= kTotal) (void)co_await c->Write(ok);
  (void)c->CloseWrite();
  uint8_t rest[16];
  while (co_await c->Read(rest)) {
  }
  (void)c->Close();
}

// The child: a TCP sink, the Hysteria server half on plain UDP and on XPlus, and a raw QUIC
// server whose streams are sinks.
[[noreturn]] void Serve(int out) {
  Ports p;
  // Port 0 lets the kernel pick a free port; the chosen numbers are read back below and handed to
  // the parent.
  auto tcp = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  auto plain = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  auto xplus = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  auto raw = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!tcp || !plain || !xplus || !raw) _exit(1);
  p.sink = (*tcp)->Addr().Port();
  p.plain = (*plain)->LocalAddr().Port();
  p.xplus = (*xplus)->LocalAddr().Port();
  p.raw = (*raw)->LocalAddr().Port();
  // The server grants the client's rate: its own receive rate is above it.
  hy::testing::TestServerConfig cfg;
  cfg.sendBPS = kBrutalBPS;
  cfg.recvBPS = kBrutalBPS;
  auto s1 = hy::testing::TestServer::Start(*plain, cfg);
  // Same settings as s1, with the socket wrapped in XPlus under the key that makeClient gives its
  // client; the two ends must share it.
  auto s2 = hy::testing::TestServer::Start(std::make_shared<hyconns::udp::ObfsUDPConn>(
                                               *xplus, std::make_shared<hy::obfs::XPlusObfuscator>(kXPlusKey)),
                                           cfg);
  quic::ListenerConfig lc;
  auto ln = quic::ListenEarly(*raw, component::tls::utls::testing::ServerConfigFor(hy::testing::ServerLeaf(), {"hysteria"}), lc);
  if (!s1 || !s2 || !ln) _exit(1);
  // Written only once the servers exist, because the parent starts dialling after it has read
  // this. Any _exit above closes the pipe unwritten, which the parent sees as a short read.
  if (write(out, &p, sizeof p) != sizeof p) _exit(1);
  close(out);
  auto listener = std::move(*tcp);
  RunUntilComplete([&]() -> awaitable<void> {
    // The listener is passed as an argument, not captured: arguments are kept in the coroutine's
    // frame, while captures would die with this temporary lambda at the end of the statement.
    Spawn([](TCPListener* l) -> awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        Spawn(Sink(*c));
      }
    }(listener.get()));
    for (;;) {
      auto c = co_await (*ln)->Accept(Context());
      if (!c) co_return;
      // Taking the connection by value gives this task its own reference, so it outlives the c of
      // the accept loop's current pass.
      Spawn([](quic::ConnectionPtr c) -> awaitable<void> {
        for (;;) {
          auto s = co_await c->AcceptStream(Context());
          if (!s) co_return;
          Spawn(Sink(*s));
        }
      }(*c));
    }
  });
  _exit(0);
}

// Shared by the Hysteria clients and the raw connection, so the client's QUIC settings do not
// differ between the compared paths. The initial windows are a tenth of the maximum ones:
// 15,728,640 / 10 = 1,572,864, and 67,108,864 / 10 is cut to 6,710,886.
quic::Config QUIC() {
  quic::Config q;
  q.initial_stream_receive_window = 1'572'864;
  q.max_stream_receive_window = 15'728'640;
  q.initial_connection_receive_window = 6'710'886;
  q.max_connection_receive_window = 67'108'864;
  q.keep_alive_period = 10s;
  q.max_datagram_frame_size = 65535;
  return q;
}

// Plain loopback sockets, as the adapter's dialer gives them (the tests' counting wrapper
// would hide the socket from the QUIC layer's batched sends and reads).
class SocketDialer final : public hy::utils::PacketDialer {
 public:
  engine::Context Context() override { return engine::Context(); }
  awaitable<Result<PacketConnPtr>> ListenPacket(NetAddr) override {
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!u) co_return u.error();
    co_return PacketConnPtr(*u);
  }
  awaitable<Result<NetAddr>> RemoteAddr(std::string host) override { co_return NetAddr::Parse("udp", host); }
};

struct Upload {
  double mbps = 0, cpu = 0;  // MB/s, client CPU ms per MiB
};

awaitable<Upload> Push(ConnPtr c) {
  // Counts this process only. The server runs in the child, so its work stays out of the figure.
  const double cpu0 = zup::bench::SelfCPU();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<uint8_t> chunk(64 * 1024, 0x61);
  size_t sent = 0;
  while (sent < kTotal) {
    auto w = co_await c->Write(chunk);
    if (!w) co_return Upload{};
    sent += chunk.size();
  }
  uint8_t ok[2];
  if (!co_await ReadFull(*c, ok)) co_return Upload{};
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (void)c->Close();
  // 268,435,456 bytes in 0.5 s are about 536.9 MB/s, and 0.128 s of CPU over 256 MiB is 0.5 ms per
  // MiB. The earlier returns give zeros, which the rounds treat as failure.
  co_return Upload{double(kTotal) / s / 1e6, (zup::bench::SelfCPU() - cpu0) * 1000 / double(kTotal >> 20)};
}

}  // namespace

int main() {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    Serve(fds[1]);
  }
  // While the parent held a write end, a child that died early would leave the read below waiting;
  // with it closed, the read ends with a short count.
  close(fds[1]);
  Ports p;
  if (read(fds[0], &p, sizeof p) != sizeof p) {
    std::printf("the server process did not start\n");
    return 1;
  }
  auto stop = [&] {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
  };

  auto makeClient = [&](uint16_t port, bool xplus) {
    hy::core::Client::Options o;
    o.serverAddr = "127.0.0.1:" + std::to_string(port);
    o.protocol = "udp";
    o.sendBPS = kBrutalBPS;
    o.recvBPS = kBrutalBPS;
    o.auth = {'a', 'b', 'c'};
    // The same kind of sender that rawStream installs by hand, so a difference between the two
    // does not come from the congestion control.
    o.congestionFactory = [](uint64_t bps) -> std::unique_ptr<quic::CongestionControl> {
      return hy::congestion::NewBrutalSender(bps);
    };
    if (xplus) o.obfuscator = std::make_shared<hy::obfs::XPlusObfuscator>(kXPlusKey);
    o.tlsConfig = hy::testing::ClientTLS();
    o.quicConfig = QUIC();
    return std::make_shared<hy::core::Client>(std::move(o));
  };
  auto plainClient = makeClient(p.plain, false), xplusClient = makeClient(p.xplus, true);
  auto dialer = std::make_shared<SocketDialer>();

  const uint16_t ssPort = zup::interop::dialer::FreePort();
  zup::interop::dialer::TempDir logs;
  std::string why;
  auto ss = zup::interop::dialer::Peer::Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "bench",
                                               "-m", "aes-128-gcm"},
                                              "127.0.0.1", ssPort, logs.path() + "/ss-server.log", &why);
  // Stays null if ss-server or the adapter cannot be made. The rounds then skip Shadowsocks and
  // vsSS stays empty, but the run still counts.
  std::shared_ptr<adapter::outbound::ShadowSocks> ssAdapter;
  if (ss) {
    adapter::outbound::ShadowSocksOption o;
    o.Name = "bench";
    o.Server = "127.0.0.1";
    o.Port = ssPort;
    o.Cipher = "aes-128-gcm";
    o.Password = "bench";
    auto a = adapter::outbound::NewShadowSocks(o);
    if (a) ssAdapter = *a;
  } else {
    std::printf("ss-server did not start (%s): the Shadowsocks figure is left out\n", why.c_str());
  }

  // Above 1 is in our favour for speed and CPU alike. Speed is ours over theirs: 400 MB/s against
  // 500 gives 0.80. CPU is turned round, raw over ours: 0.6 ms against 0.8 gives 0.75.
  zup::bench::RatioRounds plainVsRaw("hysteria_plain_vs_quic_stream"), xplusVsRaw("hysteria_xplus_vs_quic_stream"),
      plainCpu("hysteria_plain_cpu_quic_stream_over_ours"), vsSS("hysteria_vs_ss_tcp");
  std::vector<double> smaller;
  quic::ConnectionPtr raw;
  // A failed round leaves the coroutine by a normal co_return, so the result of RunFor alone would
  // not tell it from a full run.
  bool complete = false;
  bool ok = RunFor(1800s, [&]() -> awaitable<void> {
    auto hysteria = [&](std::shared_ptr<hy::core::Client> c) -> awaitable<Upload> {
      auto s = co_await c->DialTCP("127.0.0.1", p.sink, dialer);
      if (!s) {
        std::printf("hysteria dial: %s\n", s.error().Message().c_str());
        co_return Upload{};
      }
      co_return co_await Push(*s);
    };
    auto rawStream = [&]() -> awaitable<Upload> {
      // One connection serves the rounds and is dialled again only after it has closed. The dial
      // happens before Push starts its clock, so the handshake is not in the rate.
      if (!raw || raw->CloseReason()) {
        auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
        if (!u) co_return Upload{};
        auto c = co_await quic::Dial(Context(), *u, NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), p.raw)), hy::testing::ClientTLS(), QUIC(),
                                     std::nullopt, true);
        if (!c) co_return Upload{};
        raw = *c;
        raw->ReplaceCongestionController(hy::congestion::NewBrutalSender(kBrutalBPS));
      }
      auto s = co_await raw->OpenStreamSync(Context());
      if (!s) co_return Upload{};
      co_return co_await Push(*s);
    };
    const int n = zup::bench::RoundCount();
    for (int i = 0; i < n; i++) {
      Upload a, b, r, t;
      // The order is reversed every other round, so that warm-up or drift in the machine's speed
      // does not favour the same path each time.
      if (i % 2 == 0) {
        r = co_await rawStream();
        a = co_await hysteria(plainClient);
        b = co_await hysteria(xplusClient);
      } else {
        b = co_await hysteria(xplusClient);
        a = co_await hysteria(plainClient);
        r = co_await rawStream();
      }
      if (ssAdapter) {
        auto m = std::make_shared<constant::Metadata>();
        m->DstIP = IP::V4(127, 0, 0, 1);
        m->DstPort = p.sink;
        auto c = co_await ssAdapter->DialContext(Context(), m);
        if (c) t = co_await Push(*c);
      }
      // Also keeps the divisions below from a zero rate. t is not checked here, because a missing
      // Shadowsocks figure only leaves out its own ratio.
      if (a.mbps == 0 || b.mbps == 0 || r.mbps == 0) {
        std::printf("round %d: an upload failed (plain %.1f, xplus %.1f, raw %.1f MB/s)\n", i + 1, a.mbps, b.mbps, r.mbps);
        co_return;
      }
      plainVsRaw.Add(a.mbps / r.mbps, "plain %.1f MB/s, raw QUIC stream %.1f MB/s", a.mbps, r.mbps);
      xplusVsRaw.Add(b.mbps / r.mbps, "xplus %.1f MB/s, raw QUIC stream %.1f MB/s", b.mbps, r.mbps);
      plainCpu.Add(a.cpu > 0 ? r.cpu / a.cpu : 0, "client CPU per MiB: plain %.2f ms, xplus %.2f ms, raw %.2f ms", a.cpu,
                   b.cpu, r.cpu);
      if (t.mbps > 0) vsSS.Add(a.mbps / t.mbps, "plain %.1f MB/s, Shadowsocks aes-128-gcm %.1f MB/s (%.2f ms CPU per MiB)",
                               a.mbps, t.mbps, t.cpu);
    }
    complete = true;
  });
  (void)plainClient->Close();
  (void)xplusClient->Close();
  stop();
  if (!ok || !complete) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  plainCpu.PrintMedian();
  if (!vsSS.Ratios().empty()) vsSS.PrintMedian();
  plainVsRaw.PrintMedian();
  xplusVsRaw.PrintMedian();
  // The closing figure is the worse of the two variants: medians of 0.95 and 0.80 print 0.80.
  std::printf("hysteria_vs_quic_stream: %.2f\n", std::min(plainVsRaw.Median(), xplusVsRaw.Median()));
  return 0;
}
