// Download throughput inside a network namespace of the benchmark's own (root): 256 MiB from
// nginx through our MASQUE outbound, in the HTTP/3 IP-tunnel mode (our user-space stack,
// HTTP datagrams, the quic-go harness's TUN device in front of nginx) and in the layer-4
// mode (an HTTP/3 CONNECT stream the harness relays to nginx), each round against the same
// bytes on one plain QUIC stream from the same harness. Pinned-key TLS both ways.
// Lines: masque_ip_vs_quic_stream, then masque_l4_vs_quic_stream last.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/rounds.h"
#include "core/engine/adapter/outbound/masque/harness.h"

using namespace engine;
using namespace std::chrono_literals;
namespace mh = adapter::outbound::masque_harness;
namespace tp = transport::masque::testpeer;
namespace quic = component::quic;

namespace {

constexpr size_t kBody = 256u << 20;

// MB/s of the body of GET /bulk.bin on c (0 when it came short).
awaitable<double> HttpDownload(ConnPtr c) {
  const auto t0 = std::chrono::steady_clock::now();
  static const char req[] = "GET /bulk.bin HTTP/1.0\r\nHost: bulk\r\n\r\n";
  if (!co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req), sizeof req - 1))) co_return 0;
  std::vector<uint8_t> b(128 * 1024);
  size_t got = 0, head = 0;
  std::string start;
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) break;
    if (!head) {
      start.append(reinterpret_cast<const char*>(b.data()), std::min<size_t>(*r, 4096));
      const auto end = start.find("\r\n\r\n");
      if (end != std::string::npos) head = end + 4;
    }
    got += *r;
  }
  (void)c->Close();
  if (!head || got - head != kBody) co_return 0;
  co_return double(kBody) / 1e6 / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The plain QUIC connection to the harness (ALPN zup-test), dialled once like the outbound's,
// so every side reuses a connection that has warmed up.
awaitable<Result<quic::ConnectionPtr>> DialPlain(uint16_t port) {
  auto tls = transport::masque::PrepareTlsConfig(tp::Wrap(tp::ClientKey()), tp::Wrap(tp::ServerKey()), "masque.test", false);
  if (!tls) co_return tls.error();
  (*tls)->next_protos = {"zup-test"};
  auto pc = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!pc) co_return pc.error();
  auto cfg = tp::QuicConfig();
  cfg.connection_id_length = 20;
  cfg.keep_alive_period = 30s;
  co_return co_await quic::Dial(WithTimeout(Context(), 60s).first, *pc, NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), port)),
                                *tls, cfg, std::nullopt, true);
}

// MB/s of kBody on a new plain stream (0 when it came short).
awaitable<double> StreamDownload(quic::ConnectionPtr qc) {
  auto st = co_await qc->OpenStreamSync(Context());
  if (!st) co_return 0;
  const auto t0 = std::chrono::steady_clock::now();
  uint8_t one[1] = {1};
  if (!co_await (*st)->Write(one)) co_return 0;
  std::vector<uint8_t> b(128 * 1024);
  size_t got = 0;
  while (got < kBody) {
    auto n = co_await (*st)->Read(b);
    if (!n) break;
    got += *n;
  }
  (void)(*st)->Close();
  if (got != kBody) co_return 0;
  co_return double(kBody) / 1e6 / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

awaitable<double> ThroughOutbound(std::shared_ptr<adapter::outbound::Masque> m, IP ip) {
  auto md = std::make_shared<constant::Metadata>();
  md->DstIP = ip;
  md->DstPort = 80;
  auto c = co_await m->DialContext(WithTimeout(Context(), 60s).first, md);
  if (!c) {
    std::printf("dial through the outbound: %s\n", c.error().Message().c_str());
    co_return 0;
  }
  co_return co_await HttpDownload(ConnPtr(*c));
}

}  // namespace

int main() {
  ::setenv("ZUP_QUIC_PEER", ZUP_QUIC_PEER_PATH, 0);
  std::string why;
  if (!mh::EnterNamespace(&why)) {
    std::printf("masque bench: %s\n", why.c_str());
    return 1;
  }
  mh::Nginx nginx;
  mh::Harness ip_server, l4_server;
  if (!nginx.Start(kBody)) {
    std::printf("nginx: %s\n", nginx.why.c_str());
    return 1;
  }
  // An idle time-out longer than the outbound's keep-alive, so a tunnel outlives the other
  // sides' rounds.
  if (!ip_server.Start({"-masque", "h3", "-tun", "mqbench", "-tun-addr", "10.99.0.1/24", "-bytes", std::to_string(kBody),
                        "-idle", "120s"}) ||
      !l4_server.Start({"-masque", "l4", "-idle", "120s"})) {
    std::printf("harness: %s%s\n", ip_server.why.c_str(), l4_server.why.c_str());
    return 1;
  }
  bool ok = true;
  RunFor(3600s, [&]() -> awaitable<void> {
    // quic-go takes DATAGRAM frames of at most 1220 bytes: MTU 1200 (the harness's TUN has
    // the same).
    auto ip = mh::MakeOutbound(ip_server.port, ", ip: 10.99.0.2, mtu: 1200");
    auto l4 = mh::MakeOutbound(l4_server.port, ", network: h3-l4proxy");
    if (!ip || !l4) {
      std::printf("masque outbound: %s\n", (!ip ? ip.error() : l4.error()).Message().c_str());
      ok = false;
      co_return;
    }
    auto plain = co_await DialPlain(ip_server.port);
    if (!plain) {
      std::printf("plain QUIC dial: %s\n", plain.error().Message().c_str());
      ok = false;
      co_return;
    }
    zup::bench::RatioRounds ip_rounds("masque_ip_vs_quic_stream"), l4_rounds("masque_l4_vs_quic_stream");
    for (int i = 0; i < zup::bench::RoundCount(); i++) {
      double a = 0, b = 0, raw = 0;
      if (i % 2 == 0) {
        a = co_await ThroughOutbound(*ip, IP::V4(10, 99, 0, 1));
        b = co_await ThroughOutbound(*l4, IP::V4(127, 0, 0, 1));
        raw = co_await StreamDownload(*plain);
      } else {
        raw = co_await StreamDownload(*plain);
        b = co_await ThroughOutbound(*l4, IP::V4(127, 0, 0, 1));
        a = co_await ThroughOutbound(*ip, IP::V4(10, 99, 0, 1));
      }
      if (a == 0 || b == 0 || raw == 0) {
        std::printf("round %d: a download came short (ip %.0f, l4 %.0f, raw %.0f MB/s)\n%s", i + 1, a, b, raw,
                    ip_server.Log().c_str());
        ok = false;
        co_return;
      }
      ip_rounds.Add(a / raw, "IP tunnel %.0f MB/s, plain QUIC stream %.0f MB/s", a, raw);
      l4_rounds.Add(b / raw, "layer-4 CONNECT stream %.0f MB/s, plain QUIC stream %.0f MB/s", b, raw);
    }
    ip_rounds.PrintMedian();
    l4_rounds.PrintMedian();
    (void)(*plain)->CloseWithError(0, "");
    (void)(*ip)->Close();
    (void)(*l4)->Close();
  });
  return ok ? 0 : 1;
}
