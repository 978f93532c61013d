// The REALITY server against OpenSSL's TLS 1.3 server (stdtls) in one run, the own client on
// the other end of both, on loopback in one process:
//   - handshakes: per round, alternately, handshakes of the REALITY client with the REALITY
//     server and of the plain own client with the stdtls server (X25519, AES-128-GCM, each on
//     a fresh TCP connection), 500 of each over the rounds; the median time of each side;
//   - throughput: per round 256 MiB written by the client through each server, which reads
//     and drops it.
// Ratios: reality_handshake_vs_openssl (OpenSSL's median time over ours) and
// reality_throughput_vs_openssl (our rate over OpenSSL's); the last line is the smaller.

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/rounds.h"
#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/reality/reality.h"
#include "core/engine/component/tls/reality/server.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/component/tls/utls/utls.h"
#include "core/engine/listener/reality/reality.h"
#include "tests/interop/dialer/pki.h"

using namespace engine;
using namespace zup::interop::dialer;
namespace utls = engine::component::tls::utls;
namespace stdtls = engine::component::tls::stdtls;
namespace treality = engine::component::tls::reality;
namespace hpke = engine::common::crypto::hpke;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHandshakes = 500;
constexpr size_t kBulk = size_t(256) << 20;
constexpr size_t kChunk = 64 << 10;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Setup {
  hpke::X25519Key priv{}, pub{};
  std::shared_ptr<treality::ServerConfig> reality;
  std::shared_ptr<stdtls::Config> openssl;
  Setup() {
    for (size_t i = 0; i < priv.size(); i++) priv[i] = uint8_t(0x21 + i);
    pub = hpke::X25519Public(priv);
    engine::listener::reality::Config c;
    c.Dest = "127.0.0.1:9";
    c.PrivateKey = engine::common::encoding::base64::RawURLEncoding.EncodeToString(priv);
    c.ShortID = {"ab"};
    c.ServerNames = {"bench.test"};
    auto b = engine::listener::reality::Build(c, nullptr);
    if (!b) {
      std::fprintf(stderr, "build: %s\n", b.error().Message().c_str());
      std::exit(1);
    }
    reality = std::make_shared<treality::ServerConfig>(*(*b)->Settings());
    LeafSpec s;
    s.common_name = "bench.test";
    s.dns = {"bench.test"};
    static TestCert ca = MakeCA("Bench Root");
    static TestCert leaf = MakeCert(s, &ca);
    openssl = std::make_shared<stdtls::Config>();
    openssl->min_version = stdtls::VersionTLS13;
    openssl->session_tickets_disabled = true;
    auto kp = stdtls::X509KeyPair(leaf.cert_pem, leaf.key_pem);
    if (!kp) std::exit(1);
    openssl->certificates = {*kp};
  }
};

// One accepted connection at a time, each served by `serve` in a task of its own.
struct Acceptor {
  std::unique_ptr<TCPListener> l = std::move(*ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0)));
  uint16_t Port() const { return l->Addr().Port(); }
};

awaitable<void> Drain(ConnPtr c) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
  }
  (void)c->Close();
}

awaitable<void> ServeReality(TCPListener* l, std::shared_ptr<const treality::ServerConfig> cfg) {
  for (;;) {
    auto raw = co_await l->Accept();
    if (!raw) co_return;
    Spawn([](ConnPtr raw, std::shared_ptr<const treality::ServerConfig> cfg) -> awaitable<void> {
      auto c = co_await treality::Server({}, raw, cfg);
      if (!c) {
        (void)raw->Close();
        co_return;
      }
      co_await Drain(*c);
    }(*raw, cfg));
  }
}

awaitable<void> ServeOpenSSL(TCPListener* l, std::shared_ptr<const stdtls::Config> cfg) {
  for (;;) {
    auto raw = co_await l->Accept();
    if (!raw) co_return;
    Spawn([](ConnPtr raw, std::shared_ptr<const stdtls::Config> cfg) -> awaitable<void> {
      auto c = co_await stdtls::ServerTLS({}, raw, cfg);
      if (!c) {
        (void)raw->Close();
        co_return;
      }
      co_await Drain(*c);
    }(*raw, cfg));
  }
}

std::shared_ptr<utls::Config> ClientCfg(std::shared_ptr<treality::Verifier> v) {
  auto cfg = std::make_shared<utls::Config>();
  cfg->server_name = "bench.test";
  cfg->insecure_skip_verify = true;
  cfg->session_tickets_disabled = true;
  cfg->accept_any_signature_scheme = true;
  cfg->curve_preferences = {utls::X25519};
  cfg->min_version = utls::VersionTLS13;
  if (v) cfg->verify_peer_certificate = [v](const std::vector<utls::Cert>& chain) { return v->Check(chain); };
  return cfg;
}

// One client connection: the handshake (REALITY with `pub`, else plain), then `bulk` bytes.
awaitable<Result<utls::UConnPtr>> Connect(uint16_t port, const hpke::X25519Key* pub) {
  auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
  if (!raw) co_return raw.error();
  std::shared_ptr<treality::Verifier> v = pub ? std::make_shared<treality::Verifier>("bench.test") : nullptr;
  auto c = utls::NewConn(*raw, ClientCfg(v), std::nullopt);
  if (pub) {
    v->SetConn(c);
    if (auto b = c->BuildHandshakeState(); !b) co_return b.error();
    engine::component::tls::RealityConfig rc;
    rc.PublicKey = *pub;
    rc.ShortID = {0xab};
    auto auth = treality::SealSessionID(c->Hello(), rc, std::chrono::system_clock::now());
    if (!auth) co_return auth.error();
    v->SetAuthKey(*auth);
  }
  auto h = co_await c->Handshake();
  if (!h) co_return h.error();
  if (pub && !v->Verified()) co_return NewError("the REALITY server was not verified");
  co_return c;
}

// Median handshake time over n handshakes.
double HandshakeMedian(uint16_t port, const hpke::X25519Key* pub, int n, long* failed) {
  std::vector<double> times;
  RunUntilComplete([&]() -> awaitable<void> {
    for (int i = 0; i < n; i++) {
      auto t0 = Clock::now();
      auto c = co_await Connect(port, pub);
      auto t1 = Clock::now();
      if (!c) {
        if ((*failed)++ == 0) std::fprintf(stderr, "handshake: %s\n", c.error().Message().c_str());
        continue;
      }
      times.push_back(Seconds(t1 - t0));
      (void)(*c)->Close();
    }
  });
  return zup::bench::Median(times);
}

// Bytes per second of kBulk through one connection.
double Throughput(uint16_t port, const hpke::X25519Key* pub) {
  double rate = 0;
  RunUntilComplete([&]() -> awaitable<void> {
    auto c = co_await Connect(port, pub);
    if (!c) {
      std::fprintf(stderr, "connect: %s\n", c.error().Message().c_str());
      co_return;
    }
    std::vector<uint8_t> chunk(kChunk, 0x5a);
    auto t0 = Clock::now();
    size_t sent = 0;
    while (sent < kBulk) {
      auto w = co_await (*c)->Write(chunk);
      if (!w) break;
      sent += *w;
    }
    // The server has read everything once it answers our close_notify by closing.
    (void)(*c)->CloseWrite();
    std::vector<uint8_t> b(256);
    for (;;) {
      auto r = co_await (*c)->Read(b);
      if (!r) break;
    }
    rate = double(sent) / Seconds(Clock::now() - t0);
    (void)(*c)->Close();
  });
  return rate;
}

}  // namespace

int main() {
  Setup s;
  Acceptor ra, oa;
  Spawn(ServeReality(ra.l.get(), s.reality));
  Spawn(ServeOpenSSL(oa.l.get(), s.openssl));
  const int rounds = zup::bench::RoundCount();
  const int per_round = (kHandshakes + rounds - 1) / rounds;
  zup::bench::RatioRounds hs("reality_handshake_vs_openssl"), tp("reality_throughput_vs_openssl");
  long failed = 0;
  for (int r = 0; r < rounds; r++) {
    const double ours = HandshakeMedian(ra.Port(), &s.pub, per_round, &failed);
    const double theirs = HandshakeMedian(oa.Port(), nullptr, per_round, &failed);
    hs.Add(theirs / ours, "REALITY %.1f us, OpenSSL %.1f us median handshake", ours * 1e6, theirs * 1e6);
    const double our_rate = Throughput(ra.Port(), &s.pub);
    const double their_rate = Throughput(oa.Port(), nullptr);
    tp.Add(our_rate / their_rate, "REALITY %.0f MiB/s, OpenSSL %.0f MiB/s", our_rate / (1 << 20), their_rate / (1 << 20));
  }
  if (failed) std::printf("failed handshakes: %ld\n", failed);
  hs.PrintMedian();
  tp.PrintMedian();
  std::printf("reality_server_vs_openssl: %.2f\n", std::min(hs.Median(), tp.Median()));
  (void)ra.l->Close();
  (void)oa.l->Close();
  return failed ? 1 : 0;
}
