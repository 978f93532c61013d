/*
 * Measures Hysteria 2 uploads on loopback, plain and with Salamander, each under Brutal and BBR,
 * against a bare QUIC stream with the same kind of sender, and against Shadowsocks if ss-server
 * starts. A forked child holds the servers and reports their ports through a pipe; the parent
 * holds the clients and does the timing. Within a round each selected side is paired with a raw
 * upload made right next to it, and the ratio goes to the entry with that side's index. Medians
 * are printed after the child has been stopped, and the lowest speed ratio comes last.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/adapters/cpu_time.h"
#include "bench/rounds.h"
#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/transport/hysteria2/testpeer_test.h"
#include "core/engine/transport/tuic/common/congestion.h"
#include "core/engine/transport/tuic/congestion_v2/brutal.h"
#include "tests/interop/dialer/peer.h"

using namespace engine;
using namespace std::chrono_literals;
namespace hy2 = engine::transport::hysteria2;
namespace quic = engine::component::quic;

namespace {

// 256 MiB; ZUP_HYSTERIA2_BENCH_MIB sets another size for a quick look.
const size_t kTotal = [] {
  // Read before main forks, so the sender and the sinks agree on the size. Text that is not a
  // number, zero and negative values fall back to 256, which is 268,435,456 bytes.
  const char* v = std::getenv("ZUP_HYSTERIA2_BENCH_MIB");
  const long n = v ? std::atol(v) : 0;
  return size_t(n > 0 ? n : 256) << 20;
}();
constexpr uint64_t kBrutalBPS = 1'250'000'000;  // 10 Gbit/s: above what loopback carries here
const std::string kObfs = "bench-obfs";

struct Ports {
  uint16_t sink = 0, plain = 0, salamander = 0, raw = 0;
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
  // The two bytes confirm the whole body; without them Push returns zeros instead of a rate.
  if (got >= kTotal) (void)co_await c->Write(ok);
  (void)c->CloseWrite();
  uint8_t rest[16];
  // Reads on until the sender closes or fails, so that the connection is not closed under an
  // answer still on its way.
  while (co_await c->Read(rest)) {
  }
  (void)c->Close();
}

// The server's streams are sinks.
class SinkHandler final : public hy2::ConnectionHandler {
 public:
  // Runs the sink within this call, so the call lasts as long as the stream does. Target and user
  // are not looked at.
  awaitable<void> NewConnection(hy2::ProxyStreamPtr s, std::string, std::string) override { co_await Sink(s); }
  // The benchmark sends no UDP, so a packet session is closed at once.
  awaitable<void> NewPacketConnection(PacketConnPtr s, std::string) override {
    (void)s->Close();
    co_return;
  }
};

// The child: a TCP sink, the library's server on plain UDP and with Salamander, and a raw
// QUIC server with the same settings whose streams are sinks.
[[noreturn]] void Serve(int out) {
  Ports p;
  auto tcp = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  auto plain = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  auto salamander = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  auto raw = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!tcp || !plain || !salamander || !raw) _exit(1);
  p.sink = (*tcp)->Addr().Port();
  p.plain = (*plain)->LocalAddr().Port();
  p.salamander = (*salamander)->LocalAddr().Port();
  p.raw = (*raw)->LocalAddr().Port();
  hy2::ServerOptions so;
  so.tls = hy2::testing::ServerTLS();
  so.users = {{"bench", "bench"}};
  so.handler = std::make_shared<SinkHandler>();
  so.recvBPS = kBrutalBPS;
  auto s1 = hy2::NewServer(so);
  // Set after the first server is made, so only the second one asks for Salamander; the other
  // options are the same for both.
  so.salamanderPassword = kObfs;
  auto s2 = hy2::NewServer(so);
  if (!s1 || !s2 || !(*s1)->Start(*plain) || !(*s2)->Start(*salamander)) _exit(1);
  quic::ListenerConfig lc;
  // QUIC and TLS settings are taken from the running plain server rather than from so, so the raw
  // listener works with the values that server really uses.
  lc.conn = (*s1)->Options().quic;
  auto ln = quic::ListenEarly(*raw, (*s1)->Options().tls, lc);
  if (!ln) _exit(1);
  // This is the parent's signal to go on, so it comes after the last step that can fail. A child
  // that exits sooner makes the parent's read come up short.
  if (write(out, &p, sizeof p) != sizeof p) _exit(1);
  close(out);
  auto listener = std::move(*tcp);
  RunUntilComplete([&]() -> awaitable<void> {
    // The lambda has no captures on purpose: it is a temporary and is gone while its coroutine
    // still runs, whereas the pointer argument lives in the coroutine's frame. The listener itself
    // outlives the loop in Serve.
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

struct Upload {
  double mbps = 0, cpu = 0;  // MB/s, client CPU ms per MiB
};

// Times one body from the first write to the sink's answer, so data still waiting in send buffers
// does not count as delivered. The dial is done by the caller and is not in the figure. Failure
// gives zeros in both fields.
awaitable<Upload> Push(ConnPtr c) {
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
  // SelfCPU is in seconds, hence the 1000: 0.256 s over 256 MiB is 1 ms per MiB. The rate uses
  // 10^6 bytes, the CPU figure 2^20.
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
  // Needed for the read below to end when the child dies: a pipe reports its end only when no
  // write end is open.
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
  auto dialer = std::make_shared<hy2::testing::LoopbackDialer>();
  auto makeClient = [&](uint16_t port, bool salamander, bool brutal) {
    hy2::ClientOptions o;
    o.quicDialer = hy2::testing::DirectQuicDial();
    o.packetDialer = dialer;
    o.serverAddr = "127.0.0.1:" + std::to_string(port);
    o.password = "bench";
    o.tls = hy2::testing::ClientTLS();
    o.handshakeTimeout = 30s;
    // Only the Brutal sides state a rate. setBBR is given to every client and makes the same call
    // that rawStream makes for its BBR connection.
    if (brutal) o.sendBPS = o.recvBPS = kBrutalBPS;
    o.setBBR = [](quic::Connection& c) { engine::transport::tuic::common::SetCongestionController(c, "bbr", 0, ""); };
    if (salamander) o.salamanderPassword = kObfs;
    auto c = hy2::NewClient(std::move(o));
    // A failed client becomes null here, and the check after the table stops the child and names
    // the side.
    return c ? *c : nullptr;
  };
  struct Side {
    const char* name;
    hy2::ClientPtr client;
    bool brutal;
  };
  std::vector<Side> sides = {{"plain_brutal", makeClient(p.plain, false, true), true},
                             {"plain_bbr", makeClient(p.plain, false, false), false},
                             {"salamander_brutal", makeClient(p.salamander, true, true), true},
                             {"salamander_bbr", makeClient(p.salamander, true, false), false}};
  // ZUP_HYSTERIA2_ONLY=<side> measures that side alone (for a profile).
  if (const char* only = std::getenv("ZUP_HYSTERIA2_ONLY")) std::erase_if(sides, [&](const Side& s) { return s.name != std::string(only); });
  for (const auto& s : sides)
    if (!s.client) {
      std::printf("client %s could not be made\n", s.name);
      stop();
      return 1;
    }

  const uint16_t ssPort = zup::interop::dialer::FreePort();
  zup::interop::dialer::TempDir logs;
  std::string why;
  auto ss = zup::interop::dialer::Peer::Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "bench",
                                               "-m", "aes-128-gcm"},
                                              "127.0.0.1", ssPort, logs.path() + "/ss-server.log", &why);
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

  // Both run parallel to sides: entry i belongs to sides[i]. They are filled after the selection
  // above, so sides must not change from here on.
  std::vector<zup::bench::RatioRounds> vsRaw, cpu;
  for (const auto& s : sides) {
    vsRaw.emplace_back(std::string("hysteria2_") + s.name + "_vs_quic_stream");
    cpu.emplace_back(std::string("hysteria2_") + s.name + "_cpu_quic_stream_over_ours");
  }
  zup::bench::RatioRounds vsSS("hysteria2_vs_ss_tcp");
  // A congestion controller belongs to a connection, not to a stream, so each kind of sender needs
  // a raw connection of its own. These are reused over the rounds.
  quic::ConnectionPtr rawConn[2];  // Brutal, BBR
  bool complete = false;
  const auto qcfg = hy2::CompleteQuicConfig(quic::Config{}, false, false);
  bool ok = RunFor(3600s, [&]() -> awaitable<void> {
    auto hysteria2 = [&](hy2::Client& c) -> awaitable<Upload> {
      auto s = co_await c.DialConn(Context(), "127.0.0.1:" + std::to_string(p.sink));
      if (!s) {
        std::printf("hysteria2 dial: %s\n", s.error().Message().c_str());
        co_return Upload{};
      }
      co_return co_await Push(*s);
    };
    auto rawStream = [&](bool brutal) -> awaitable<Upload> {
      auto& raw = rawConn[brutal ? 0 : 1];
      if (!raw || raw->CloseReason()) {
        auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
        if (!u) co_return Upload{};
        // Works on a copy, so the protocol list is changed for the raw connection only and not in
        // the config that ClientTLS returned.
        auto tls = std::make_shared<component::tls::utls::Config>(*hy2::testing::ClientTLS());
        tls->next_protos = {"h3"};
        auto c = co_await quic::Dial(Context(), *u, NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), p.raw)), tls, qcfg,
                                     std::nullopt, true);
        if (!c) co_return Upload{};
        raw = *c;
        // Done once, right after the dial; later uploads on this connection keep the sender.
        if (brutal) {
          raw->ReplaceCongestionController(engine::transport::tuic::congestion_v2::NewBrutalSender(kBrutalBPS));
        } else {
          engine::transport::tuic::common::SetCongestionController(*raw, "bbr", 0, "");
        }
      }
      auto s = co_await raw->OpenStreamSync(Context());
      if (!s) co_return Upload{};
      co_return co_await Push(*s);
    };
    const int n = zup::bench::RoundCount();
    for (int i = 0; i < n; i++) {
      // Each side against the raw stream with its sender, measured right after it; the
      // order turns every round.
      for (size_t k = 0; k < sides.size(); k++) {
        // The starting side moves on by one each round: with four sides, round index 1 measures 1,
        // 2, 3, 0. With i odd the raw stream also goes first in each pair, so neither place in the
        // order stays with one side.
        const auto& side = sides[(k + size_t(i)) % sides.size()];
        const size_t idx = (k + size_t(i)) % sides.size();
        Upload a, r;
        if (i % 2 == 0) {
          a = co_await hysteria2(*side.client);
          r = co_await rawStream(side.brutal);
        } else {
          r = co_await rawStream(side.brutal);
          a = co_await hysteria2(*side.client);
        }
        // One failed upload ends the whole run with complete still false, so no medians are
        // printed from a partial set. It also keeps zero out of the division below.
        if (a.mbps == 0 || r.mbps == 0) {
          std::printf("round %d: an upload failed (%s %.1f, raw %.1f MB/s)\n", i + 1, side.name, a.mbps, r.mbps);
          co_return;
        }
        vsRaw[idx].Add(a.mbps / r.mbps, "%s %.1f MB/s, raw QUIC stream %.1f MB/s", side.name, a.mbps, r.mbps);
        // Raw over ours, the reverse of the speed ratio, so that above 1 is good in both: raw 0.9
        // ms against ours 1.2 ms gives 0.75.
        cpu[idx].Add(a.cpu > 0 ? r.cpu / a.cpu : 0, "client CPU per MiB: %s %.2f ms, raw %.2f ms", side.name, a.cpu,
                     r.cpu);
        // Once a round, next to the upload it is compared with. If it fails, t stays zero and only
        // this ratio is left out.
        if (ssAdapter && idx == 0) {
          auto m = std::make_shared<constant::Metadata>();
          m->DstIP = IP::V4(127, 0, 0, 1);
          m->DstPort = p.sink;
          auto c = co_await ssAdapter->DialContext(Context(), m);
          Upload t;
          if (c) t = co_await Push(*c);
          if (t.mbps > 0)
            vsSS.Add(a.mbps / t.mbps, "plain Brutal %.1f MB/s, Shadowsocks aes-128-gcm %.1f MB/s (%.2f ms CPU per MiB)",
                     a.mbps, t.mbps, t.cpu);
        }
      }
    }
    complete = true;
  });
  // The clients are closed while the server still runs; the child is killed only after that.
  for (auto& s : sides) (void)s.client->CloseWithError(NewError("bench over"));
  stop();
  if (!ok || !complete) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  for (auto& c : cpu) c.PrintMedian();
  if (!vsSS.Ratios().empty()) vsSS.PrintMedian();
  // Starts far above any real ratio, so the first median replaces it. Medians of 0.92, 0.97, 0.81
  // and 0.88 end in 0.81.
  double smallest = 1e9;
  for (auto& v : vsRaw) {
    v.PrintMedian();
    smallest = std::min(smallest, v.Median());
  }
  std::printf("hysteria2_vs_quic_stream: %.2f\n", smallest);
  return 0;
}
