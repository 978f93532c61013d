#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/echo_pump.h"
#include "bench/rounds.h"
#include "core/engine/adapter/outbound/anytls.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/listener/anytls/anytls.h"
#include "core/engine/listener/frame/frame.h"
#include "tests/interop/dialer/pki.h"

using namespace engine;
using namespace std::chrono_literals;
namespace out = engine::adapter::outbound;
namespace stdtls = engine::component::tls::stdtls;
namespace dialer = zup::interop::dialer;

namespace {

// 256 MiB each way a side a round; ZUP_ANYTLS_BENCH_MIB sets another size for a quick look.
// The two sides take turns in slices of 16 MiB: loopback rates on a shared machine drift
// within a second, and a side measured in one stretch would take a slow stretch alone.
const size_t kTotal = zup::bench::EchoTotal("ZUP_ANYTLS_BENCH_MIB");
const size_t kSlice = std::min<size_t>(kTotal, size_t{16} << 20);
constexpr int kOpens = 41;

// Every stream the AnyTLS server hands over is echoed.
class EchoTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, constant::MetadataPtr) override {
    Spawn(zup::bench::Echo(conn));
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }
};

constant::MetadataPtr EchoMeta() {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = 7;
  return m;
}

}  // namespace

int main() {
  // ZUP_ANYTLS_BENCH_ONLY=anytls or =tls runs one side of the bulk rounds alone, for a profile.
  const char* onlyEnv = std::getenv("ZUP_ANYTLS_BENCH_ONLY");
  const std::string_view only = onlyEnv ? onlyEnv : "";
  auto ca = dialer::MakeCA("AnyTLS Bench Root");
  dialer::LeafSpec spec;
  spec.common_name = "localhost";
  spec.dns = {"localhost"};
  auto leaf = dialer::MakeCert(spec, &ca);

  auto tunnel = std::make_shared<EchoTunnel>();
  listener::config::AnyTLSServer rec;
  rec.Enable = true;
  rec.Listen = "127.0.0.1:0";
  rec.Users = {{"bench", "bench-password"}};
  rec.Certificate = leaf.cert_pem;
  rec.PrivateKey = leaf.key_pem;
  auto server = listener::anytls::New(listener::inbound::ListenConfig(), tunnel, {}, rec);
  if (!server) {
    std::printf("anytls server: %s\n", server.error().Message().c_str());
    return 1;
  }
  const AddrPort anytlsAddr = *AddrPort::Parse((*server)->AddrList().at(0));

  auto tlsKeys = listener::frame::NewServerTLS({leaf.cert_pem, leaf.key_pem, "", "", ""});
  if (!tlsKeys) {
    std::printf("tls server: %s\n", tlsKeys.error().Message().c_str());
    return 1;
  }
  auto tlsListener = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!tlsListener) return 1;
  const AddrPort tlsAddr(IP::V4(127, 0, 0, 1), (*tlsListener)->Addr().Port());
  std::shared_ptr<const stdtls::Config> tlsConfig = tlsKeys->config;

  out::AnyTLSOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = anytlsAddr.Port();
  o.Password = "bench-password";
  o.SNI = "localhost";
  o.SkipCertVerify = true;
  auto adapter = out::NewAnyTLS(o);
  if (!adapter) {
    std::printf("anytls adapter: %s\n", adapter.error().Message().c_str());
    return 1;
  }

  zup::bench::RatioRounds open("anytls_warm_open_over_tls_handshake");
  zup::bench::RatioRounds bulk("anytls_vs_tls");
  bool ok = RunFor(std::chrono::minutes(20), [&]() -> awaitable<void> {
    Spawn(zup::bench::ServeEchoTLS(tlsListener->get(), tlsConfig));

    // The idle session the warm opens reuse.
    auto first = co_await (*adapter)->DialContext(Context(), EchoMeta());
    if (!first) {
      std::printf("anytls dial: %s\n", first.error().Message().c_str());
      co_return;
    }
    (void)co_await zup::bench::FirstByte(*first, SteadyClock::now());
    (void)(*first)->Close();

    const int rounds = zup::bench::RoundCount();
    for (int round = 0; round < rounds; ++round) {
      std::vector<double> warm, fresh;
      for (int i = 0; i < kOpens; ++i) {
        auto start = SteadyClock::now();
        auto c = co_await (*adapter)->DialContext(Context(), EchoMeta());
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
      open.Add(w / f, "warm open %.1f us, TLS 1.3 handshake %.1f us", w * 1e6, f * 1e6);
    }

    for (int round = 0; round < rounds; ++round) {
      // One stream and one connection a round, set up before the clock starts.
      auto c = co_await (*adapter)->DialContext(Context(), EchoMeta());
      auto tc = co_await zup::bench::DialEchoTLS(tlsAddr);
      if (!c || !tc) {
        std::printf("round %d: a dial failed\n", round + 1);
        co_return;
      }
      double a = 0, t = 0;
      bool failed = false;
      auto slice = [&](ConnPtr conn, double* sum) -> awaitable<void> {
        if (failed) co_return;
        const double s = co_await zup::bench::Pump(conn, kSlice);
        if (s <= 0) failed = true;
        *sum += s;
      };
      // The side that goes first alternates slice by slice, so a drift of the machine's load
      // within the round weighs on both.
      for (size_t i = 0; i < kTotal / kSlice; ++i) {
        if ((round + i) % 2 == 0) {
          if (only != "tls") co_await slice(*c, &a);
          if (only != "anytls") co_await slice(*tc, &t);
        } else {
          if (only != "anytls") co_await slice(*tc, &t);
          if (only != "tls") co_await slice(*c, &a);
        }
      }
      (void)(*c)->Close();
      (void)(*tc)->Close();
      if (failed) {
        std::printf("round %d: a transfer failed\n", round + 1);
        co_return;
      }
      const double mib = double(kTotal / kSlice * kSlice) / (1 << 20);
      // With one side alone (a profile) there is no ratio.
      bulk.Add(only.empty() ? t / a : 0.0, "anytls %.1f MiB/s each way, TLS 1.3 %.1f MiB/s each way", mib / a,
               mib / t);
    }
  });
  (void)(*adapter)->Close();
  (void)(*server)->Close();
  (*tlsListener)->Close();
  if (!ok || bulk.Ratios().empty() || open.Ratios().empty()) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  open.PrintMedian();
  bulk.PrintMedian();
  return 0;
}
