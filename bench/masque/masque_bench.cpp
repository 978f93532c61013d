// Download throughput over loopback: 256 MiB on one layer-4 CONNECT stream through our
// MASQUE outbound (HTTP/3 DATA frames on a QUIC stream, pinned-key TLS both ways) from the
// MASQUE test server half, each round against the same bytes on one raw stream of the same
// QUIC layer from the same server code. Both ends run in this process.
// Last line: masque_l4_vs_quic_stream.

#include <chrono>
#include <cstdio>

#include "bench/rounds.h"
#include "core/engine/adapter/outbound/masque.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/transport/masque/test_server.h"

using namespace engine;
using namespace std::chrono_literals;
namespace tp = transport::masque::testpeer;
namespace quic = component::quic;

namespace {

constexpr size_t kBody = 256u << 20;

// MB/s of reading kBody from c after one byte was written (0 on a short body).
awaitable<double> Download(ConnPtr c) {
  const auto t0 = std::chrono::steady_clock::now();
  uint8_t one[1] = {1};
  if (!co_await c->Write(one)) co_return 0;
  std::vector<uint8_t> b(128 * 1024);
  size_t got = 0;
  while (got < kBody) {
    auto r = co_await c->Read(b);
    if (!r) break;
    got += *r;
  }
  (void)c->Close();
  if (got < kBody) co_return 0;
  co_return double(kBody) / 1e6 / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  bool ok = true;
  RunFor(3600s, [&]() -> awaitable<void> {
    tp::Seen l4seen, rawseen;
    tp::Behaviour l4b;
    l4b.l4 = true;
    l4b.l4_send = kBody;
    tp::Behaviour rawb;
    rawb.raw_send = kBody;
    auto l4s = tp::StartServer(tp::ServerKey(), l4b, &l4seen);
    auto raws = tp::StartServer(tp::ServerKey(), rawb, &rawseen);
    const std::string yaml = "{name: m, server: 127.0.0.1, port: " + std::to_string(l4s.addr.Port()) +
                             ", private-key: '" + tp::KeyB64(tp::ClientKey().get(), true) + "', public-key: '" +
                             tp::KeyB64(tp::ServerKey().get(), false) +
                             "', uri: 'https://masque.test/', sni: masque.test, network: h3-l4proxy}";
    auto v = common::structure::LoadYAML(yaml);
    auto o = adapter::outbound::option::DecodeProxyOption<adapter::outbound::MasqueOption>(*v);
    auto m = adapter::outbound::NewMasque(*o);
    if (!m) {
      std::printf("masque outbound: %s\n", m.error().Message().c_str());
      ok = false;
      co_return;
    }
    zup::bench::RatioRounds rounds("masque_l4_vs_quic_stream");
    for (int i = 0; i < zup::bench::RoundCount(); i++) {
      auto l4 = [&]() -> awaitable<double> {
        auto md = std::make_shared<constant::Metadata>();
        md->DstIP = IP::V4(192, 0, 2, 80);
        md->DstPort = 80;
        auto c = co_await (*m)->DialContext(Context(), md);
        if (!c) co_return 0;
        co_return co_await Download(ConnPtr(*c));
      };
      auto raw = [&]() -> awaitable<double> {
        auto qc = co_await tp::DialServer(raws, tp::ServerKey());
        if (!qc) co_return 0;
        auto st = co_await (*qc)->OpenStreamSync(Context());
        if (!st) co_return 0;
        const double r = co_await Download(*st);
        (void)(*qc)->CloseWithError(0, "");
        co_return r;
      };
      double a = 0, b = 0;
      if (i % 2 == 0) {
        a = co_await l4();
        b = co_await raw();
      } else {
        b = co_await raw();
        a = co_await l4();
      }
      if (a == 0 || b == 0) {
        std::printf("round %d: a download came short (l4 %.0f, raw %.0f MB/s)\n", i + 1, a, b);
        ok = false;
        co_return;
      }
      rounds.Add(a / b, "layer-4 CONNECT stream %.0f MB/s, raw QUIC stream %.0f MB/s", a, b);
    }
    std::printf("masque_ip_vs_quic_stream: not measured (no TCP source behind the tunnel in this process)\n");
    rounds.PrintMedian();
    (void)(*m)->Close();
    (void)l4s.ln->Close();
    (void)raws.ln->Close();
  });
  return ok ? 0 : 1;
}
