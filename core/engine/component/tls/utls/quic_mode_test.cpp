// The client in QUIC mode against the own server half over a pair of record layers that hand
// handshake messages across by encryption level, as QUIC's CRYPTO streams do: the hello's
// shape, the secrets of each level agreeing on both sides, the server's transport parameters,
// and the refusals (no parameters, no ALPN, a KeyUpdate).

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/utls.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::tls::utls {
namespace quic_mode {

using namespace std::chrono_literals;

// One side of the pair. Messages written go to the peer's queue of the level the writer is
// at; reads take from the queue of the level the reader is at.
struct LevelPipe final : RecordLayer {
  LevelPipe* peer = nullptr;
  std::map<Level, std::deque<std::vector<uint8_t>>> in;
  std::vector<uint8_t> current;
  Level read_level = Level::kInitial, write_level = Level::kInitial;
  std::map<std::pair<Level, bool>, std::vector<uint8_t>> secrets;  // (level, write)
  std::vector<uint8_t> alerts;
  WaitQueue wake;
  bool ccs = false;

  Result<void> WriteHandshake(std::span<const uint8_t> msg) override {
    peer->in[write_level].emplace_back(msg.begin(), msg.end());
    peer->wake.NotifyAll();
    return Ok();
  }
  awaitable<Result<void>> Flush() override { co_return Ok(); }
  awaitable<Result<std::span<const uint8_t>>> ReadHandshake() override {
    while (in[read_level].empty()) {
      if (!peer->alerts.empty()) co_return AlertErr(peer->alerts.back(), "peer alert");
      auto w = co_await wake.Wait();
      if (!w) co_return w.error();
    }
    current = std::move(in[read_level].front());
    in[read_level].pop_front();
    co_return std::span<const uint8_t>(current);
  }
  Result<void> SetReadSecret(Level l, uint16_t, std::span<const uint8_t> s) override {
    read_level = l;
    secrets[{l, false}].assign(s.begin(), s.end());
    return Ok();
  }
  Result<void> SetWriteSecret(Level l, uint16_t, std::span<const uint8_t> s) override {
    write_level = l;
    secrets[{l, true}].assign(s.begin(), s.end());
    return Ok();
  }
  awaitable<void> SendAlert(uint8_t a) override {
    alerts.push_back(a);
    peer->wake.NotifyAll();
    co_return;
  }
  void WriteChangeCipherSpec() override { ccs = true; }
};

const zup::interop::dialer::TestCert& Leaf() {
  static const auto* c = new zup::interop::dialer::TestCert(
      zup::interop::dialer::MakeCert({.common_name = "quic.test", .dns = {"quic.test"}}, nullptr));
  return *c;
}

std::shared_ptr<ServerConfig> Server(bool params, std::vector<std::string> alpn) {
  auto c = std::make_shared<ServerConfig>();
  c->next_protos = std::move(alpn);
  if (params) c->extra_encrypted_extensions.push_back({kExtQUICTransportParameters, {0x01, 0x01, 0x05}});
  c->get_certificate = [](const ParsedClientHello&) -> Result<ServerCertificate> {
    ServerCertificate sc;
    sc.chain = {Leaf().Der()};
    EVP_PKEY* k = Leaf().key.get();
    EVP_PKEY_up_ref(k);
    sc.key = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
    return sc;
  };
  return c;
}

std::shared_ptr<Config> Client() {
  auto c = std::make_shared<Config>();
  c->server_name = "quic.test";
  c->insecure_skip_verify = true;
  c->quic = true;
  c->min_version = VersionTLS13;
  c->next_protos = {"h3"};
  return c;
}

HelloSpec QUICSpec(const Config& cfg) {
  HelloSpec spec = DefaultSpec(cfg);
  spec.extensions.push_back(Ext{.type = kExtQUICTransportParameters, .raw = true, .data = {0x0f, 0x00}});
  return spec;
}

struct Outcome {
  Result<void> client = Ok(), server = Ok();
  ConnectionState state;
  LevelPipe c, s;
  ParsedClientHello hello;
};

void RunPair(std::shared_ptr<Config> ccfg, std::shared_ptr<ServerConfig> scfg, Outcome& out) {
  out.c.peer = &out.s;
  out.s.peer = &out.c;
  auto hello = BuildHello(QUICSpec(*ccfg), *ccfg);
  ASSERT_TRUE(hello) << hello.error().Message();
  auto parsed = ParseClientHello(hello->raw);
  ASSERT_TRUE(parsed);
  out.hello = *parsed;
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    ClientHandshake ch(ccfg, out.c, *hello, nullptr);
    ServerHandshake sh(scfg, out.s);
    bool server_done = false;
    WaitQueue done;
    // Named: the lambda holds the captures the server's task uses after its first wait.
    auto server_task = [&]() -> awaitable<void> {
      out.server = co_await sh.Run();
      server_done = true;
      out.c.wake.NotifyAll();
      done.NotifyAll();
    };
    Spawn(server_task());
    out.client = co_await ch.Run();
    out.state = ch.State();
    out.s.wake.NotifyAll();
    while (!server_done) (void)co_await done.Wait();
    if (out.client) {
      // A KeyUpdate after the handshake is refused over QUIC.
      const uint8_t key_update[] = {24, 0, 0, 1, 0};
      bool reply = false;
      auto r = ch.HandlePostHandshake(key_update, &reply);
      EXPECT_FALSE(r);
      const auto* a = r ? nullptr : As<AlertError>(r.error());
      EXPECT_TRUE(a && a->alert == alert::kUnexpectedMessage);
    }
  }));
}

TEST(UTLSQUICMode, HandshakeByLevels) {
  Outcome o;
  RunPair(Client(), Server(true, {"h3"}), o);
  ASSERT_TRUE(o.client) << o.client.error().Message();
  ASSERT_TRUE(o.server) << o.server.error().Message();
  EXPECT_TRUE(o.hello.session_id.empty()) << "no middlebox compatibility session id";
  EXPECT_NE(std::find(o.hello.extensions.begin(), o.hello.extensions.end(), kExtQUICTransportParameters),
            o.hello.extensions.end());
  EXPECT_EQ(o.hello.versions, std::vector<uint16_t>{VersionTLS13});
  EXPECT_FALSE(o.c.ccs) << "no cipher-change record";
  EXPECT_EQ(o.state.quic_transport_parameters, (std::vector<uint8_t>{0x01, 0x01, 0x05}));
  EXPECT_EQ(o.state.negotiated_protocol, "h3");
  for (Level l : {Level::kHandshake, Level::kApplication}) {
    const auto cw = o.c.secrets[std::pair(l, true)], cr = o.c.secrets[std::pair(l, false)];
    const auto sw = o.s.secrets[std::pair(l, true)], sr = o.s.secrets[std::pair(l, false)];
    EXPECT_EQ(cw, sr) << int(l);
    EXPECT_EQ(cr, sw) << int(l);
    EXPECT_FALSE(cw.empty()) << int(l);
  }
}

TEST(UTLSQUICMode, Refusals) {
  struct Case {
    const char* what;
    bool params;
    std::vector<std::string> alpn;
    uint8_t alert;
  };
  const Case cases[] = {
      {"no transport parameters", false, {"h3"}, alert::kMissingExtension},
      {"no ALPN answer", true, {}, alert::kNoApplicationProtocol},
  };
  for (const auto& c : cases) {
    Outcome o;
    RunPair(Client(), Server(c.params, c.alpn), o);
    ASSERT_FALSE(o.client) << c.what;
    const auto* a = As<AlertError>(o.client.error());
    ASSERT_NE(a, nullptr) << c.what << ": " << o.client.error().Message();
    EXPECT_EQ(a->alert, c.alert) << c.what;
    EXPECT_EQ(o.c.alerts, std::vector<uint8_t>{c.alert}) << c.what << ": the alert goes to the transport";
  }
}

}  // namespace quic_mode
}  // namespace engine::component::tls::utls
