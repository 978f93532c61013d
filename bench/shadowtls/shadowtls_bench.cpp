// ShadowTLS against plain TLS 1.3 in one run, all on loopback in this process:
//   - bulk: 256 MiB up and 256 MiB down through our ShadowTLS client and server (versions 2
//     and 3, the camouflage site the standard TLS server) and through our TLS client to the
//     standard TLS server (AES-128-GCM);
//   - handshakes: dial to first echoed byte of 40 version-3 dials per round (the relayed
//     handshake and the first tagged records) against 40 direct TLS 1.3 handshakes with
//     the same site.
// Five alternating rounds; each round's ratios are printed, the medians last.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "bench/stream_bulk.h"
#include "bench/tls_bulk_site.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/shadowtls/shadowtls.h"
#include "tests/interop/dialer/pki.h"

using namespace engine;
namespace st = engine::transport::shadowtls;
namespace stdtls = engine::component::tls::stdtls;
using Clock = std::chrono::steady_clock;

namespace {

// Starts three listeners in one process: a TLS site and two ShadowTLS fronts whose handshake
// dialler leads back to that site. Each round first times one bulk transfer per path, one after
// another, then compares connection set-up over many short dials. Results gather as ratios in
// three RatioRounds objects, which are printed once the event loop has ended. A failed dial or
// transfer sets a shared flag that ends the rounds, and the program then exits with 1 and prints
// no medians.
constexpr int kDials = 40;

struct Setup {
  zup::interop::dialer::TestCert ca = zup::interop::dialer::MakeCA("ShadowTLS Bench Root");
  zup::interop::dialer::TestCert leaf =
      zup::interop::dialer::MakeCert({.common_name = "site.test", .dns = {"site.test"}}, &ca);
  std::shared_ptr<stdtls::Config> siteCfg;
  std::unique_ptr<TCPListener> site, front2, front3;
  uint16_t sitePort = 0, port2 = 0, port3 = 0;
};

zup::bench::BulkHandshake ShadowTLSHandshake(st::ServerConfigPtr cfg) {
  // The lambda is a coroutine, so cfg stays in the closure and is not copied into the coroutine's
  // frame. The returned handshake must therefore outlive every call still running.
  return [cfg](ConnPtr raw) -> awaitable<Result<ConnPtr>> { co_return co_await st::Server({}, raw, cfg); };
}

awaitable<Result<ConnPtr>> DialShadowTLS(uint16_t port, int version) {
  auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
  if (!raw) co_return raw.error();
  std::optional<st::ShadowTLSOption> o = st::ShadowTLSOption{};
  o->Password = "bench-pass";
  o->Host = "site.test";
  o->SkipCertVerify = true;
  o->Version = version;
  o->ALPN = {"h2", "http/1.1"};
  auto c = co_await st::NewShadowTLS({}, *raw, o);
  // After a failed handshake no wrapped connection came back, so the raw socket is closed here.
  if (!c) (void)(*raw)->Close();
  co_return c;
}

// Milliseconds from the dial to the first echoed byte.
awaitable<double> FirstByte(bool shadow, uint16_t port) {
  // The clock starts before the dial, so the TCP connect, the handshake and one round trip all
  // count.
  auto start = Clock::now();
  Result<ConnPtr> c = NewError("not dialled");
  if (shadow) {
    c = co_await DialShadowTLS(port, 3);
  } else {
    c = co_await zup::bench::DialTLS13(port);
  }
  // Failure is reported as 0, which no real dial reaches; main rejects a round whose median is not
  // above zero.
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
    co_return 0;
  }
  // All nine bytes are sent, 'E' and eight zeros, but only the first byte of the reply is awaited.
  uint8_t e[9] = {'E'};
  if (!co_await (*c)->Write(e)) co_return 0;
  if (!co_await ReadFull(**c, std::span(e).first(1))) co_return 0;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  (void)(*c)->Close();
  co_return ms;
}

}  // namespace

int main() {
  Setup s;
  s.siteCfg = zup::bench::TLSSiteConfig(s.leaf.cert_pem, s.leaf.key_pem);
  if (!s.siteCfg) return 1;
  // Port 0 lets the system pick a free port, so the real numbers are read back from the listeners
  // below.
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  auto l2 = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  auto l3 = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!l || !l2 || !l3) return 1;
  s.site = std::move(*l);
  s.front2 = std::move(*l2);
  s.front3 = std::move(*l3);
  s.sitePort = s.site->Addr().Port();
  s.port2 = s.front2->Addr().Port();
  s.port3 = s.front3->Addr().Port();
  const uint16_t sitePort = s.sitePort;
  // Both name arguments are ignored: whatever host the server asks for, the connection goes to the
  // local site, so "site.test" needs no DNS entry.
  st::DialFunc dial = [sitePort](Context ctx, std::string, std::string) -> awaitable<Result<ConnPtr>> {
    auto c = co_await DialTCP(ctx, AddrPort(IP::V4(127, 0, 0, 1), sitePort));
    if (!c) co_return c.error();
    co_return ConnPtr(*c);
  };
  // Version 2 takes the single password, version 3 the user list. Both must match the password in
  // DialShadowTLS.
  auto cfg2 = st::NewServerConfig(2, "bench-pass", {}, {"site.test:443", dial}, {}, false, 0);
  auto cfg3 = st::NewServerConfig(3, "", {{"bench", "bench-pass"}}, {"site.test:443", dial}, {}, false, 0);
  if (!cfg2 || !cfg3) return 1;

  zup::bench::RatioRounds v2("shadowtls_v2_vs_tls"), v3("shadowtls_v3_vs_tls"),
      hs("shadowtls_v3_handshake_over_tls");
  bool failed = false;
  RunUntilComplete([&]() -> awaitable<void> {
    Spawn(zup::bench::AcceptBulk(s.site.get(), zup::bench::TLSSiteHandshake(s.siteCfg)));
    Spawn(zup::bench::AcceptBulk(s.front2.get(), ShadowTLSHandshake(*cfg2)));
    Spawn(zup::bench::AcceptBulk(s.front3.get(), ShadowTLSHandshake(*cfg3)));
    for (int round = 0; round < zup::bench::RoundCount() && !failed; round++) {
      // All three connections are up before the first transfer is timed, which keeps set-up cost
      // out of the bulk figures.
      auto tls = co_await zup::bench::DialTLS13(s.sitePort);
      auto c2 = co_await DialShadowTLS(s.port2, 2);
      auto c3 = co_await DialShadowTLS(s.port3, 3);
      if (!tls || !c2 || !c3) {
        std::fprintf(stderr, "dial failed\n");
        failed = true;
        break;
      }
      const double tTLS = co_await zup::bench::BulkSeconds(**tls);
      const double t2 = co_await zup::bench::BulkSeconds(**c2);
      const double t3 = co_await zup::bench::BulkSeconds(**c3);
      (void)(*tls)->Close();
      (void)(*c2)->Close();
      (void)(*c3)->Close();
      if (tTLS <= 0 || t2 <= 0 || t3 <= 0) {
        std::fprintf(stderr, "transfer failed\n");
        failed = true;
        break;
      }
      std::vector<double> direct, shadow;
      // Direct and ShadowTLS dials take turns, so a drift in machine load falls on both samples
      // alike.
      for (int i = 0; i < kDials; i++) {
        direct.push_back(co_await FirstByte(false, s.sitePort));
        shadow.push_back(co_await FirstByte(true, s.port3));
      }
      const double md = zup::bench::Median(direct), ms = zup::bench::Median(shadow);
      if (md <= 0 || ms <= 0) {
        failed = true;
        break;
      }
      v2.Add(zup::bench::BulkMBs(t2) / zup::bench::BulkMBs(tTLS), "TLS 1.3 %.0f MB/s, v2 %.0f MB/s", zup::bench::BulkMBs(tTLS), zup::bench::BulkMBs(t2));
      v3.Add(zup::bench::BulkMBs(t3) / zup::bench::BulkMBs(tTLS), "TLS 1.3 %.0f MB/s, v3 %.0f MB/s", zup::bench::BulkMBs(tTLS), zup::bench::BulkMBs(t3));
      // This ratio is a cost, unlike the two throughput ratios: 0.5 ms direct and 0.8 ms through
      // version 3 give 1.6, and lower is better.
      hs.Add(ms / md, "first byte: direct TLS 1.3 %.3f ms, v3 %.3f ms (medians of %d)", md, ms, kDials);
    }
    (void)s.site->Close();
    (void)s.front2->Close();
    (void)s.front3->Close();
  });
  if (failed) return 1;
  hs.PrintMedian();
  v2.PrintMedian();
  v3.PrintMedian();
  return 0;
}
