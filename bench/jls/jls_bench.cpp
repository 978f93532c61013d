// JLS against plain TLS 1.3 in one run, all on loopback in this process:
//   - bulk: 256 MiB up and 256 MiB down through our JLS client and server, and through our
//     TLS client to the standard TLS server (AES-128-GCM, a P-256 certificate);
//   - handshakes: 40 JLS handshakes per round (the client's proof, the server's check and its
//     sealed random) against 40 TLS 1.3 handshakes with the standard server.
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
#include "core/engine/transport/jls/jls.h"
#include "tests/interop/dialer/pki.h"

using namespace engine;
namespace jls = engine::transport::jls;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDials = 40;

awaitable<Result<ConnPtr>> DialJLS(uint16_t port, std::shared_ptr<const jls::ClientConfig> cfg) {
  auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
  if (!raw) co_return raw.error();
  auto c = co_await jls::NewClient({}, *raw, cfg);
  if (!c) (void)(*raw)->Close();
  co_return c;
}

}  // namespace

int main() {
  auto ca = zup::interop::dialer::MakeCA("JLS Bench Root");
  auto leaf = zup::interop::dialer::MakeCert({.common_name = "site.test", .dns = {"site.test"}}, &ca);
  // The standard server signs with P-256 as ours does: a P-256 leaf of the test CA.
  auto siteCfg = zup::bench::TLSSiteConfig(leaf.cert_pem, leaf.key_pem);
  if (!siteCfg) return 1;
  auto l1 = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  auto l2 = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!l1 || !l2) return 1;
  std::unique_ptr<TCPListener> site = std::move(*l1), front = std::move(*l2);
  const uint16_t sitePort = site->Addr().Port(), jlsPort = front->Addr().Port();
  jls::DialFunc dial = [sitePort](Context ctx, std::string, std::string) -> awaitable<Result<ConnPtr>> {
    auto c = co_await DialTCP(ctx, AddrPort(IP::V4(127, 0, 0, 1), sitePort));
    if (!c) co_return c.error();
    co_return ConnPtr(*c);
  };
  auto scfg = jls::NewServerConfig("site.test", "site.test:443", {{"bench", "bench-pass"}}, 0, dial, std::nullopt);
  auto ccfg = jls::NewClientConfig("site.test", "bench", "bench-pass", std::nullopt);
  if (!scfg || !ccfg) return 1;
  auto client = std::make_shared<const jls::ClientConfig>(*ccfg);

  zup::bench::RatioRounds bulk("jls_vs_tls"), hs("jls_handshake_over_tls");
  bool failed = false;
  RunUntilComplete([&]() -> awaitable<void> {
    Spawn(zup::bench::AcceptBulk(site.get(), zup::bench::TLSSiteHandshake(siteCfg)));
    jls::ServerConfigPtr serverCfg = *scfg;
    Spawn(zup::bench::AcceptBulk(front.get(), [serverCfg](ConnPtr raw) -> awaitable<Result<ConnPtr>> {
      co_return co_await jls::Server({}, raw, serverCfg);
    }));
    for (int round = 0; round < zup::bench::RoundCount() && !failed; round++) {
      auto tls = co_await zup::bench::DialTLS13(sitePort);
      auto j = co_await DialJLS(jlsPort, client);
      if (!tls || !j) {
        std::fprintf(stderr, "dial failed: %s\n", (!tls ? tls.error() : j.error()).Message().c_str());
        failed = true;
        break;
      }
      // The side that goes first alternates.
      double tTLS = 0, tJLS = 0;
      if (round % 2 == 0) {
        tTLS = co_await zup::bench::BulkSeconds(**tls);
        tJLS = co_await zup::bench::BulkSeconds(**j);
      } else {
        tJLS = co_await zup::bench::BulkSeconds(**j);
        tTLS = co_await zup::bench::BulkSeconds(**tls);
      }
      (void)(*tls)->Close();
      (void)(*j)->Close();
      if (tTLS <= 0 || tJLS <= 0) {
        std::fprintf(stderr, "transfer failed\n");
        failed = true;
        break;
      }
      std::vector<double> direct, proven;
      for (int i = 0; i < kDials && !failed; i++) {
        auto t0 = Clock::now();
        auto a = co_await zup::bench::DialTLS13(sitePort);
        auto t1 = Clock::now();
        auto b = co_await DialJLS(jlsPort, client);
        auto t2 = Clock::now();
        if (!a || !b) {
          std::fprintf(stderr, "handshake failed\n");
          failed = true;
          break;
        }
        direct.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        proven.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        (void)(*a)->Close();
        (void)(*b)->Close();
      }
      if (failed) break;
      const double md = zup::bench::Median(direct), mj = zup::bench::Median(proven);
      hs.Add(mj / md, "handshake: TLS 1.3 %.3f ms, JLS %.3f ms (medians of %d)", md, mj, kDials);
      bulk.Add(zup::bench::BulkMBs(tJLS) / zup::bench::BulkMBs(tTLS), "TLS 1.3 %.0f MB/s, JLS %.0f MB/s", zup::bench::BulkMBs(tTLS), zup::bench::BulkMBs(tJLS));
    }
    (void)site->Close();
    (void)front->Close();
  });
  if (failed) return 1;
  hs.PrintMedian();
  bulk.PrintMedian();
  return 0;
}
