// Download throughput over loopback: 256 MiB on one stream through our ShadowQUIC inbound to
// our ShadowQUIC outbound (JLS handshake, bbr), each round against a raw stream of the same
// QUIC layer, with the process's CPU per MiB (both ends run here); 1200-byte datagrams echoed
// through the inbound over QUIC datagrams and over streams; the median JLS handshake against
// a plain one; our Shadowsocks aes-128-gcm adapter through ss-server for comparison. Last
// line: the stream ratio.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/adapters/cpu_time.h"
#include "bench/rounds.h"
#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/adapter/outbound/shadowquic.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "core/engine/listener/shadowquic/shadowquic.h"
#include "core/engine/transport/shadowsocks/core/interop/peer.h"
#include "tests/interop/dialer/pki.h"

using namespace engine;
using namespace std::chrono_literals;
namespace quic = component::quic;
namespace utls = component::tls::utls;

namespace {

constexpr size_t kBody = 256u << 20;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The connection is taken by value so that the coroutine owns a reference while it writes. 256 MiB
// in 64 KiB chunks makes 4096 writes. A failed write ends the loop early, and CloseWrite runs in
// either case so that the reader sees an end instead of waiting.
awaitable<void> WriteBody(ConnPtr c) {
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  size_t left = kBody;
  while (left) {
    size_t n = std::min(left, chunk.size());
    if (!co_await c->Write(std::span<const uint8_t>(chunk.data(), n))) break;
    left -= n;
  }
  (void)c->CloseWrite();
}

// Returns the number of bytes received, which is less than kBody when a read failed. The caller
// has to compare it, as there is no error result.
awaitable<size_t> ReadBody(ConnPtr c) {
  std::vector<uint8_t> b(128 * 1024);
  size_t got = 0;
  while (got < kBody) {
    auto r = co_await c->Read(b);
    if (!r) break;
    got += *r;
  }
  co_return got;
}

// The tunnel behind the inbound: every stream gets the body, every datagram is echoed.
class SourceTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(ConnPtr conn, constant::MetadataPtr) override {
    // The lambda captures nothing and takes the connection as a parameter, because parameters live
    // in the coroutine frame while captures would vanish with the temporary lambda. The one-byte
    // read waits for the byte that Measure sends. The two-second sleep gives the peer time to read
    // what is still in flight before the close.
    Spawn([](ConnPtr c) -> awaitable<void> {
      uint8_t b[1];
      if (co_await c->Read(b)) co_await WriteBody(c);
      co_await SleepFor(2s);
      (void)c->Close();
    }(std::move(conn)));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    // The payload is copied before the coroutine starts, and the packet itself moves into it
    // because the reply goes through WriteBackTo.
    std::vector<uint8_t> d(p->Data().begin(), p->Data().end());
    // The reply carries the packet's original destination as its source, so the client sees the
    // echo coming from the address it wrote to.
    NetAddr from("udp", AddrPort(m->DstIP, m->DstPort));
    Spawn([](constant::UDPPacketPtr p, std::vector<uint8_t> d, NetAddr from) -> awaitable<void> {
      (void)co_await p->WriteBackTo(d, from);
    }(std::move(p), std::move(d), std::move(from)));
  }
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }
};

struct Fetch {
  double mbps = 0, cpuMsPerMiB = 0;
};

// Zero throughput stands for any failure, which callers test for. The clock and the CPU counter
// start before open(), so dialling counts, including a handshake if one is needed. With both ends
// in this process, SelfCPU covers sender and receiver.
awaitable<Fetch> Measure(std::function<awaitable<Result<ConnPtr>>()> open) {
  double cpu0 = zup::bench::SelfCPU();
  auto t0 = std::chrono::steady_clock::now();
  auto c = co_await open();
  if (!c) {
    std::printf("dial failed: %s\n", c.error().Message().c_str());
    co_return Fetch{};
  }
  const uint8_t go[1] = {'g'};
  if (!co_await (*c)->Write(go)) co_return Fetch{};
  size_t got = co_await ReadBody(*c);
  double s = Seconds(std::chrono::steady_clock::now() - t0);
  (void)(*c)->Close();
  // A body that ended early counts as a failure rather than as a fast download.
  if (got < kBody) co_return Fetch{};
  // For example, 268435456 bytes in 0.5 s is 536.9 MB/s, and 0.64 s of CPU over 256 MiB is 2.5 ms
  // per MiB. The rate uses decimal megabytes, the CPU figure binary ones.
  co_return Fetch{kBody / s / 1e6, (zup::bench::SelfCPU() - cpu0) * 1000 / double(kBody >> 20)};
}

// The user name and password have to match the entry in the inbound's Users in main, and bbr is
// set on both ends.
Result<std::shared_ptr<adapter::outbound::ShadowQuic>> Outbound(uint16_t port, bool overStream) {
  adapter::outbound::ShadowQuicOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Username = "bench";
  o.Password = "bench";
  o.SNI = "bench.test";
  o.CongestionController = "bbr";
  o.UDPOverStream = overStream;
  return adapter::outbound::NewShadowQuic(std::move(o));
}

// Datagrams of 1200 bytes, at most 32 outstanding, for a fixed count: echoed datagrams per
// second and the payload rate.
awaitable<void> Datagrams(std::shared_ptr<adapter::outbound::ShadowQuic> a, const char* mode) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = 9;
  auto pc = co_await a->ListenPacketContext(Context(), m);
  if (!pc) {
    std::printf("udp %s: %s\n", mode, pc.error().Message().c_str());
    co_return;
  }
  const NetAddr dst("udp", AddrPort(IP::V4(127, 0, 0, 1), 9));
  std::vector<uint8_t> d(1200, 0x33), b(2048);
  const int total = 20000;
  int sent = 0, got = 0;
  auto t0 = std::chrono::steady_clock::now();
  // got counts echoes plus datagrams given up as lost, so sent - got is the number still awaited.
  // The inner loop tops that up to 32 and then waits for one echo, which lets one more datagram
  // out.
  while (got < total) {
    while (sent < total && sent - got < 32) {
      if (!co_await (*pc)->WriteTo(d, dst)) break;
      sent++;
    }
    (void)(*pc)->SetReadDeadline(SteadyClock::now() + 200ms);
    auto r = co_await (*pc)->ReadFrom(b);
    if (!r) {
      if (sent >= total) break;
      // Without this the lost datagrams would occupy the window for good and sending would stall.
      // With 500 sent and 480 echoed, a read that times out after 200 ms sets got to 500, and the
      // next pass may send up to 532. Once everything has been sent, the first timeout ends the
      // loop instead.
      got = sent;  // lost ones are not waited for
      continue;
    }
    got++;
  }
  double s = Seconds(std::chrono::steady_clock::now() - t0);
  std::printf("udp %s: %d datagrams of 1200 bytes in %.2f s: %.0f datagrams/s, %.1f MB/s\n", mode, total, s,
              total / s, total * 1200.0 / s / 1e6);
  (void)(*pc)->Close();
}

}  // namespace

int main() {
  // Allocated once and not freed, so the certificate stays valid for the whole process, including
  // coroutines that are still running when main's work is done.
  static const auto* leaf = new zup::interop::dialer::TestCert(
      zup::interop::dialer::MakeCert({.common_name = "bench.test", .dns = {"bench.test"}}, nullptr));
  double smallest = 0;
  bool ok = true;
  RunUntilComplete([&]() -> awaitable<void> {
    auto tunnel = std::make_shared<SourceTunnel>();
    listener::shadowquic::ShadowQuicServer rec;
    // Port 0 lets the system choose a free port; the chosen one is read back from AddrList below.
    rec.Listen = "127.0.0.1:0";
    rec.Users = std::vector<listener::shadowquic::ShadowQuicUser>{{"bench", "bench"}};
    rec.JLSUpstream.Addr = "127.0.0.1:9";
    rec.CongestionController = "bbr";
    auto l = listener::shadowquic::New(listener::inbound::ListenConfig(), rec, tunnel);
    if (!l) {
      std::printf("inbound: %s\n", l.error().Message().c_str());
      ok = false;
      co_return;
    }
    auto server = *l;
    auto hp = SplitHostPort(server->AddrList()[0]);
    const uint16_t port = uint16_t(std::stoi(hp->second));
    // This outbound serves all the throughput rounds, whereas the handshake samples below build a
    // new one each time.
    auto client = Outbound(port, false);
    if (!client) {
      ok = false;
      co_return;
    }
    zup::bench::RatioRounds rounds{"ratio"};

    // The raw stream: a listener of the same QUIC layer that sends the body on every stream.
    auto sock = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    quic::ListenerConfig lc;
    // The client in openRaw sets the same four values. For the download it is the client's windows
    // that limit the sender: 1.5 MiB growing to 15 MiB per stream, and about 6.4 MiB growing to 64
    // MiB per connection. The 256 MiB body exceeds them all, so the reader has to keep granting
    // credit. Change both places together.
    lc.conn.initial_stream_receive_window = 1572864;
    lc.conn.max_stream_receive_window = 15728640;
    lc.conn.initial_connection_receive_window = 6710886;
    lc.conn.max_connection_receive_window = 67108864;
    // The protocol name "h3" has to appear in the client's next_protos as well, or the two ends
    // have no application protocol in common.
    auto raw = quic::ListenEarly(*sock, utls::testing::ServerConfigFor(*leaf, {"h3"}), lc);
    if (!raw) {
      ok = false;
      co_return;
    }
    // Three nested levels accept connections, then streams, then serve each stream in its own
    // coroutine. Each level receives its handle as a parameter, so it does not depend on locals of
    // the level above, and an accept loop ends when its accept fails.
    Spawn([](quic::ListenerPtr l) -> awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept(Context());
        if (!c) co_return;
        Spawn([](quic::ConnectionPtr c) -> awaitable<void> {
          for (;;) {
            auto s = co_await c->AcceptStream(Context());
            if (!s) co_return;
            Spawn([](quic::StreamPtr s) -> awaitable<void> {
              uint8_t b[1];
              // A QUIC stream becomes visible to the peer only when something is sent on it, so
              // the byte written by Measure is also what makes AcceptStream return.
              if (co_await s->Read(b)) co_await WriteBody(s);
            }(*s));
          }
        }(*c));
      }
    }(*raw));
    const NetAddr rawAddr("udp", (*sock)->LocalAddr().AddrPortValue());
    quic::ConnectionPtr rawConn;
    // Keeps one connection in rawConn and opens a new stream on it per call, dialling again only
    // when there is none or it has closed. In the throughput rounds, only a call that finds no
    // live connection pays for a handshake. Callers that want a handshake each time must reset
    // rawConn first.
    auto openRaw = [&]() -> awaitable<Result<ConnPtr>> {
      if (!rawConn || rawConn->CloseReason()) {
        auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
        if (!u) co_return u.error();
        auto tls = std::make_shared<utls::Config>();
        tls->server_name = "bench.test";
        // No root for the generated leaf is given to this config, so verification is switched off.
        tls->insecure_skip_verify = true;
        tls->next_protos = {"h3"};
        quic::Config cfg;
        cfg.initial_stream_receive_window = 1572864;
        cfg.max_stream_receive_window = 15728640;
        cfg.initial_connection_receive_window = 6710886;
        cfg.max_connection_receive_window = 67108864;
        auto c = co_await quic::Dial(Context(), *u, rawAddr, tls, cfg, std::nullopt, true);
        if (!c) co_return c.error();
        rawConn = *c;
      }
      auto s = rawConn->OpenStream();
      if (!s) co_return s.error();
      co_return ConnPtr(*s);
    };

    // Nothing has to listen on this address: SourceTunnel ignores the metadata of a TCP stream and
    // answers with the body itself.
    auto target = std::make_shared<constant::Metadata>();
    target->DstIP = IP::V4(127, 0, 0, 1);
    target->DstPort = 80;
    const int n = zup::bench::RoundCount();
    // The throughput of each round is kept for the Shadowsocks comparison at the end, which does
    // not download through ShadowQUIC again.
    std::vector<double> sqMbps;
    for (int round = 0; round < n; round++) {
      auto through = [&]() -> awaitable<Result<ConnPtr>> {
        auto c = co_await (*client)->DialContext(Context(), target);
        if (!c) co_return c.error();
        co_return ConnPtr(*c);
      };
      Fetch a, b;
      // The order swaps each round so that neither side always runs first.
      if (round % 2 == 0) {
        a = co_await Measure(through);
        b = co_await Measure(openRaw);
      } else {
        b = co_await Measure(openRaw);
        a = co_await Measure(through);
      }
      if (a.mbps == 0 || b.mbps == 0) {
        std::printf("a download failed\n");
        ok = false;
        co_return;
      }
      sqMbps.push_back(a.mbps);
      rounds.Add(a.mbps / b.mbps, "shadowquic %.0f MB/s (%.2f ms CPU/MiB), raw QUIC stream %.0f MB/s (%.2f ms CPU/MiB)",
                 a.mbps, a.cpuMsPerMiB, b.mbps, b.cpuMsPerMiB);
    }
    // Despite its name, this holds the median of the ratios. It is set only after all rounds
    // passed.
    smallest = rounds.Median();
    std::printf("shadowquic over the raw stream, median: %.2f\n", smallest);

    // Handshakes: a JLS one through the outbound's dial against a plain one to the raw
    // listener, alternating.
    {
      std::vector<double> jlsMs, plainMs;
      for (int i = 0; i < 21; i++) {
        // A fresh outbound has no connection to reuse, so dial has to perform a full handshake.
        // Its construction stays outside the timed part.
        auto fresh = Outbound(port, false);
        if (!fresh) break;
        auto t0 = std::chrono::steady_clock::now();
        auto c = co_await (*fresh)->dial(Context());
        if (!c) {
          std::printf("jls handshake: %s\n", c.error().Message().c_str());
          ok = false;
          co_return;
        }
        jlsMs.push_back(Seconds(std::chrono::steady_clock::now() - t0) * 1000);
        (void)(*c)->CloseWithError(0, "");
        // Dropping the connection forces openRaw to dial. The plain sample therefore covers the
        // UDP socket, the TLS config, the handshake and the opening of a stream.
        rawConn.reset();
        t0 = std::chrono::steady_clock::now();
        auto r = co_await openRaw();
        // A failed plain dial only ends the sampling early, while a failed JLS dial above fails
        // the whole benchmark.
        if (!r) break;
        plainMs.push_back(Seconds(std::chrono::steady_clock::now() - t0) * 1000);
        (void)rawConn->CloseWithError(0, "");
        rawConn.reset();
      }
      const double j = zup::bench::Median(jlsMs), p = zup::bench::Median(plainMs);
      std::printf("handshake, median of %zu: JLS %.2f ms, plain %.2f ms\n", jlsMs.size(), j, p);
      // JLS time over plain time, so 3.0 ms against 2.0 ms prints 1.50 and a higher figure means a
      // costlier JLS handshake. A plain median of zero prints 0 instead of dividing by it.
      std::printf("shadowquic_jls_vs_plain_handshake: %.2f\n", p > 0 ? j / p : 0);
    }

    // Datagrams through the inbound in both UDP modes.
    for (bool overStream : {false, true}) {
      // The UDP mode is an option of the outbound, so each mode needs an outbound of its own.
      auto c = Outbound(port, overStream);
      if (c) co_await Datagrams(*c, overStream ? "over streams" : "over QUIC datagrams");
    }

    // Our Shadowsocks adapter through ss-server, with the same body from a TCP source.
    {
      using engine::transport::shadowsocks::interop::FreePort;
      using engine::transport::shadowsocks::interop::Peer;
      auto src = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      std::shared_ptr<TCPListener> srcL(std::move(*src));
      // The source plays the part of SourceTunnel for plain TCP: wait for one byte, send the body,
      // linger, close. The shared pointer gives the accept coroutine its own hold on the listener,
      // while this scope still needs it for the port.
      Spawn([](std::shared_ptr<TCPListener> l) -> awaitable<void> {
        for (;;) {
          auto c = co_await l->Accept();
          if (!c) co_return;
          Spawn([](ConnPtr c) -> awaitable<void> {
            uint8_t b[1];
            if (co_await c->Read(b)) co_await WriteBody(c);
            co_await SleepFor(2s);
            (void)c->Close();
          }(*c));
        }
      }(srcL));
      uint16_t ssPort = FreePort();
      Peer ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "bench", "-m", "aes-128-gcm"}, ssPort);
      if (!ss.Ready()) {
        std::printf("ss-server did not start (scripts/install-deps installs shadowsocks-libev)\n");
        ok = false;
        co_return;
      }
      adapter::outbound::ShadowSocksOption so;
      so.Name = "ss";
      so.Server = "127.0.0.1";
      so.Port = ssPort;
      so.Cipher = "aes-128-gcm";
      so.Password = "bench";
      auto ssa = adapter::outbound::NewShadowSocks(so);
      if (!ssa) {
        ok = false;
        co_return;
      }
      auto m = std::make_shared<constant::Metadata>();
      m->DstIP = IP::V4(127, 0, 0, 1);
      // Unlike the ShadowQUIC target, this has to be a real listener, because ss-server connects
      // to it over TCP.
      m->DstPort = srcL->Addr().Port();
      std::vector<double> ratios;
      for (int round = 0; round < n; round++) {
        auto f = co_await Measure([&]() -> awaitable<Result<ConnPtr>> {
          auto c = co_await (*ssa)->DialContext(Context(), m);
          if (!c) co_return c.error();
          co_return ConnPtr(*c);
        });
        if (f.mbps == 0) {
          ok = false;
          co_return;
        }
        // The ShadowQUIC figure comes from the earlier round of the same index, measured before
        // this one and not side by side. The modulo keeps the index within the vector.
        double t = sqMbps[size_t(round) % sqMbps.size()];
        std::printf("round %d: shadowsocks aes-128-gcm %.0f MB/s (%.2f ms CPU/MiB), shadowquic %.0f MB/s\n", round + 1,
                    f.mbps, f.cpuMsPerMiB, t);
        ratios.push_back(t / f.mbps);
      }
      std::printf("shadowquic_vs_ss_tcp: %.2f\n", zup::bench::Median(ratios));
    }
    (void)server->Close();
  });
  if (!ok) return 1;
  // Reached only when each part set no failure, so the summary line is not printed for a partial
  // run.
  std::printf("shadowquic_vs_quic_stream: %.2f\n", smallest);
  return 0;
}
