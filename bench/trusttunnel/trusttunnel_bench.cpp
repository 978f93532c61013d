/*
 * Compares a TrustTunnel stream with a plain TLS 1.3 connection over loopback, with both servers
 * and both clients in this one process. The service hands its streams to a handler that echoes
 * them, so the destination given to a tunnel dial is never contacted. One first dial warms the
 * pool; then come the rounds that time opening until the first byte, and after them the rounds
 * that pump bulk data. Each phase gathers its ratios in its own RatioRounds, and the medians are
 * printed once both phases have results.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/echo_pump.h"
#include "bench/rounds.h"
#include "core/engine/common/net/listener.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/transport/trusttunnel/client.h"
#include "core/engine/transport/trusttunnel/service.h"
#include "tests/interop/dialer/pki.h"

using namespace engine;
using namespace std::chrono_literals;
namespace tt = engine::transport::trusttunnel;
namespace stdtls = engine::component::tls::stdtls;
namespace dialer = zup::interop::dialer;

namespace {

// 256 MiB; ZUP_TRUSTTUNNEL_BENCH_MIB sets another size for a quick look.
const size_t kTotal = zup::bench::EchoTotal("ZUP_TRUSTTUNNEL_BENCH_MIB");
// For a profile of one side: ZUP_TRUSTTUNNEL_BENCH_ONLY=tunnel or =tls pumps only through
// that side (the ratios then mean nothing).
const std::string kOnly = std::getenv("ZUP_TRUSTTUNNEL_BENCH_ONLY") ? std::getenv("ZUP_TRUSTTUNNEL_BENCH_ONLY") : "";
// An odd count, so the sorted samples have a single middle one.
constexpr int kOpens = 41;
// The pieces of a round's total that the two sides take turns with.
constexpr int kPieces = 16;

// Every stream the server hands over is echoed.
class EchoHandler final : public tt::Handler {
 public:
  // The echo runs as its own coroutine, so the handler returns at once while the stream lives on.
  // The shared ConnPtr goes with it.
  awaitable<Result<void>> NewConnection(Context, ConnPtr conn, tt::Metadata) override {
    Spawn(zup::bench::Echo(conn));
    co_return Ok();
  }
  awaitable<Result<void>> NewPacketConnection(Context, PacketConnPtr pc, tt::Metadata) override {
    (void)pc->Close();
    co_return Ok();
  }
};

// The pool client reaches the server through this dialer. It does no name lookup, so the address
// has to be a literal IP and port; the network argument is ignored.
class TCPDialer final : public constant::Dialer {
 public:
  awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string, std::string address) override {
    auto a = AddrPort::Parse(address);
    if (!a) co_return NewError("bench dialer: bad address");
    auto c = co_await DialTCP(ctx, *a);
    if (!c) co_return c.error();
    co_return ConnPtr(*c);
  }
  awaitable<Result<PacketConnPtr>> ListenPacket(Context, std::string, std::string, AddrPort) override {
    co_return NewError("bench dialer: no UDP");
  }
};

}  // namespace

int main() {
  auto ca = dialer::MakeCA("TrustTunnel Bench Root");
  dialer::LeafSpec spec;
  spec.common_name = "localhost";
  spec.dns = {"localhost"};
  auto leaf = dialer::MakeCert(spec, &ca);

  auto tlsKeys = listener::frame::NewServerTLS({leaf.cert_pem, leaf.key_pem, "", "", ""});
  if (!tlsKeys) {
    std::printf("tls server: %s\n", tlsKeys.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<const stdtls::Config> tlsConfig = tlsKeys->config;
  // The tunnel gets a second key set of its own because its ALPN list is changed below. Sharing
  // one config would make the plain TLS server advertise h2 as well.
  auto h2Keys = listener::frame::NewServerTLS({leaf.cert_pem, leaf.key_pem, "", "", ""});
  if (!h2Keys) return 1;
  h2Keys->config->next_protos = {"h2", "http/1.1"};

  // The name and password have to match those in the client options below.
  auto service = std::make_shared<tt::Service>(Context(), std::map<std::string, std::string>{{"bench", "pw"}},
                                               std::make_shared<EchoHandler>());
  // Windows that loopback never fills, on both sides: flow control does not wait.
  service->SetHTTP2Windows(64u << 20, 256u << 20);
  auto ttListener = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!ttListener) return 1;
  // Port 0 let the system choose, so the real port is read here, before the listener is moved into
  // the service.
  const uint16_t ttPort = (*ttListener)->Addr().Port();
  if (auto r = service->Start(common::net::NewTCPListener(std::move(*ttListener)), nullptr, h2Keys->config); !r) {
    std::printf("trusttunnel server: %s\n", r.error().Message().c_str());
    return 1;
  }
  auto tlsListener = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!tlsListener) return 1;
  const AddrPort tlsAddr(IP::V4(127, 0, 0, 1), (*tlsListener)->Addr().Port());

  tt::ClientOptions o;
  o.Dialer = std::make_shared<TCPDialer>();
  o.Server = "127.0.0.1:" + std::to_string(ttPort);
  o.Username = "bench";
  o.Password = "pw";
  o.TLSConfig = std::make_shared<transport::vmess::TLSConfig>();
  o.TLSConfig->Host = "localhost";
  o.TLSConfig->SkipCertVerify = true;
  // These match the server's windows: 64 MiB per stream and 256 MiB per connection. Echoed data
  // flows both ways, so the receive window of either end could otherwise stall the pump.
  o.StreamWindow = 64u << 20;
  o.ConnectionWindow = 256u << 20;
  auto pool = tt::NewPoolClient(Context(), o);
  if (!pool) {
    std::printf("trusttunnel client: %s\n", pool.error().Message().c_str());
    return 1;
  }

  zup::bench::RatioRounds open("trusttunnel_warm_open_over_tls_handshake");
  zup::bench::RatioRounds bulk("trusttunnel_vs_tls");
  // The time limit covers both phases together. The lambda captures main's locals by reference,
  // which holds because main waits here until the run ends.
  bool ok = RunFor(std::chrono::minutes(20), [&]() -> awaitable<void> {
    Spawn(zup::bench::ServeEchoTLS(tlsListener->get(), tlsConfig));

    // The open connection the warm opens reuse.
    auto first = co_await (*pool)->Dial(Context(), "127.0.0.1:7");
    if (!first) {
      std::printf("trusttunnel dial: %s\n", first.error().Message().c_str());
      co_return;
    }
    (void)co_await zup::bench::FirstByte(*first, SteadyClock::now());
    (void)(*first)->Close();

    const int rounds = zup::bench::RoundCount();
    for (int round = 0; round < rounds; ++round) {
      std::vector<double> warm, fresh;
      // Both clocks start before the dial. A warm sample covers opening a stream on the pool's
      // open connection, while a fresh one also pays for the TCP connect and the TLS handshake.
      // Taking them in turn exposes both to the same load.
      for (int i = 0; i < kOpens; ++i) {
        auto start = SteadyClock::now();
        auto c = co_await (*pool)->Dial(Context(), "127.0.0.1:7");
        if (!c) co_return;
        warm.push_back(co_await zup::bench::FirstByte(*c, start));
        (void)(*c)->Close();
        start = SteadyClock::now();
        auto t = co_await zup::bench::DialEchoTLS(tlsAddr);
        if (!t) co_return;
        fresh.push_back(co_await zup::bench::FirstByte(*t, start));
        (void)(*t)->Close();
      }
      const double w = zup::bench::Median(warm), f = zup::bench::Median(fresh);
      // The samples are in seconds, so 0.00012 prints as 120.0 us. A ratio below 1 means the warm
      // open is quicker.
      open.Add(w / f, "warm open %.1f us, TLS 1.3 handshake %.1f us", w * 1e6, f * 1e6);
    }

    // Each round pumps the whole total each way over one CONNECT stream and over one TLS
    // connection, in pieces that take turns: the machine's speed drifts within a second on a
    // shared host, and a drift then weighs on both sides alike instead of on one of them.
    for (int round = 0; round < rounds; ++round) {
      ConnPtr tunnel, tls;
      // A side left out by kOnly keeps a null ConnPtr, which the pumping loop skips. An empty or
      // unknown setting opens both.
      if (kOnly != "tls") {
        auto c = co_await (*pool)->Dial(Context(), "127.0.0.1:7");
        if (!c) co_return;
        tunnel = *c;
      }
      if (kOnly != "tunnel") {
        auto c = co_await zup::bench::DialEchoTLS(tlsAddr);
        if (!c) co_return;
        tls = *c;
      }
      double a = 0, t = 0;
      bool failed = false;
      for (int piece = 0; piece < kPieces && !failed; ++piece) {
        // In round 0, piece 0 goes tunnel then TLS and piece 1 goes TLS then tunnel; round 1
        // starts with TLS. With 16 pieces each side goes first 8 times a round.
        for (int k = 0; k < 2 && !failed; ++k) {
          // The side that goes first alternates from piece to piece.
          const bool tunnelNow = (k == 0) == ((round + piece) % 2 == 0);
          ConnPtr& c = tunnelNow ? tunnel : tls;
          if (!c) continue;
          const double s = co_await zup::bench::Pump(c, kTotal / kPieces);
          // A time of zero or less means the pump failed, and the flag ends both loops.
          if (s <= 0) failed = true;
          (tunnelNow ? a : t) += s;
        }
      }
      if (tunnel) (void)tunnel->Close();
      if (tls) (void)tls->Close();
      // The side that was not pumped gets a nominal 1 s, so that the check below passes and the
      // division is defined.
      if (kOnly == "tls") a = 1;
      if (kOnly == "tunnel") t = 1;
      if (failed || a <= 0 || t <= 0) {
        std::printf("round %d: a transfer failed\n", round + 1);
        co_return;
      }
      const double mib = double(kTotal) / (1 << 20);
      // Both sides move the same bytes, so TLS time over tunnel time is the tunnel's relative
      // throughput. With 256 MiB, 2 s for the tunnel and 1.5 s for TLS give 0.75, printed with
      // 128.0 and 170.7 MiB/s.
      bulk.Add(t / a, "trusttunnel %.1f MiB/s each way, TLS 1.3 %.1f MiB/s each way", mib / a, mib / t);
    }
  });
  (void)(*pool)->Close();
  (void)service->Close();
  (*tlsListener)->Close();
  // A failed dial or transfer ends the coroutine by a normal return, so the empty ratio lists are
  // what show that a phase never produced a result.
  if (!ok || bulk.Ratios().empty() || open.Ratios().empty()) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  open.PrintMedian();
  bulk.PrintMedian();
  return 0;
}
