#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// 256 MiB; ZUP_ANYTLS_BENCH_MIB sets another size for a quick look.
const size_t kTotal = [] {
  const char* v = std::getenv("ZUP_ANYTLS_BENCH_MIB");
  const long n = v ? std::atol(v) : 0;
  return size_t(n > 0 ? n : 256) << 20;
}();
constexpr size_t kChunk = 32 * 1024;
constexpr int kOpens = 41;

awaitable<void> Echo(ConnPtr c) {
  std::vector<uint8_t> b(64 * 1024);
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) break;
    if (!co_await c->Write(std::span(b).first(*r))) break;
  }
  (void)c->Close();
}

// Every stream the AnyTLS server hands over is echoed.
class EchoTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, constant::MetadataPtr) override { Spawn(Echo(conn)); }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }
};

// Writes kTotal bytes while reading the echo back; seconds until the last byte returned.
awaitable<double> Pump(ConnPtr c) {
  const auto start = SteadyClock::now();
  bool writeFailed = false;
  Spawn([](ConnPtr c, bool* failed) -> awaitable<void> {
    std::vector<uint8_t> b(kChunk, 0x5a);
    for (size_t sent = 0; sent < kTotal; sent += kChunk) {
      if (!co_await c->Write(b)) {
        *failed = true;
        co_return;
      }
    }
  }(c, &writeFailed));
  std::vector<uint8_t> b(64 * 1024);
  size_t got = 0;
  while (got < kTotal) {
    auto r = co_await c->Read(b);
    if (!r) co_return -1;
    got += *r;
  }
  if (writeFailed) co_return -1;
  co_return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

constant::MetadataPtr EchoMeta() {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = 7;
  return m;
}

awaitable<Result<ConnPtr>> DialTLS(AddrPort addr) {
  auto raw = co_await DialTCP({}, addr);
  if (!raw) co_return raw.error();
  auto cfg = std::make_shared<stdtls::Config>();
  cfg->server_name = "localhost";
  cfg->insecure_skip_verify = true;
  auto tc = co_await stdtls::ClientTLS(Context(), *raw, cfg);
  if (!tc) co_return tc.error();
  co_return ConnPtr(*tc);
}

// Seconds from the open to the first echoed byte.
awaitable<double> FirstByte(ConnPtr c, SteadyTime start) {
  const uint8_t one[1] = {1};
  if (!co_await c->Write(one)) co_return -1;
  uint8_t back[1];
  if (!co_await c->Read(back)) co_return -1;
  co_return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

}  // namespace

int main() {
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
    Spawn([](TCPListener* l, std::shared_ptr<const stdtls::Config> cfg) -> awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        Spawn([](ConnPtr c, std::shared_ptr<const stdtls::Config> cfg) -> awaitable<void> {
          auto t = co_await stdtls::ServerTLS(Context(), c, cfg);
          if (!t) {
            (void)c->Close();
            co_return;
          }
          co_await Echo(*t);
        }(*c, cfg));
      }
    }(tlsListener->get(), tlsConfig));

    // The idle session the warm opens reuse.
    auto first = co_await (*adapter)->DialContext(Context(), EchoMeta());
    if (!first) {
      std::printf("anytls dial: %s\n", first.error().Message().c_str());
      co_return;
    }
    (void)co_await FirstByte(*first, SteadyClock::now());
    (void)(*first)->Close();

    const int rounds = zup::bench::RoundCount();
    for (int round = 0; round < rounds; ++round) {
      std::vector<double> warm, fresh;
      for (int i = 0; i < kOpens; ++i) {
        auto start = SteadyClock::now();
        auto c = co_await (*adapter)->DialContext(Context(), EchoMeta());
        if (!c) co_return;
        warm.push_back(co_await FirstByte(*c, start));
        (void)(*c)->Close();
        start = SteadyClock::now();
        auto t = co_await DialTLS(tlsAddr);
        if (!t) co_return;
        fresh.push_back(co_await FirstByte(*t, start));
        (void)(*t)->Close();
      }
      const double w = zup::bench::Median(warm), f = zup::bench::Median(fresh);
      open.Add(w / f, "warm open %.1f us, TLS 1.3 handshake %.1f us", w * 1e6, f * 1e6);
    }

    for (int round = 0; round < rounds; ++round) {
      double a = 0, t = 0;
      auto measureAnyTLS = [&]() -> awaitable<void> {
        auto c = co_await (*adapter)->DialContext(Context(), EchoMeta());
        if (!c) co_return;
        a = co_await Pump(*c);
        (void)(*c)->Close();
      };
      auto measureTLS = [&]() -> awaitable<void> {
        auto c = co_await DialTLS(tlsAddr);
        if (!c) co_return;
        t = co_await Pump(*c);
        (void)(*c)->Close();
      };
      if (round % 2 == 0) {
        co_await measureAnyTLS();
        co_await measureTLS();
      } else {
        co_await measureTLS();
        co_await measureAnyTLS();
      }
      if (a <= 0 || t <= 0) {
        std::printf("round %d: a transfer failed\n", round + 1);
        co_return;
      }
      const double mib = double(kTotal) / (1 << 20);
      bulk.Add(t / a, "anytls %.1f MiB/s each way, TLS 1.3 %.1f MiB/s each way", mib / a, mib / t);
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
