// The client in QUIC mode against the own server half over a pair of record layers that hand
// handshake messages across by encryption level, as QUIC's CRYPTO streams do: the hello's
// shape, the secrets of each level agreeing on both sides, the server's transport parameters,
// the refusals (no parameters, no ALPN, a KeyUpdate), and resumption from the server's
// tickets with and without early data.

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <deque>
#include <functional>
#include <map>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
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
  // 0-RTT keys protect packets, not handshake messages: the levels stay.
  Result<void> SetReadSecret(Level l, uint16_t, std::span<const uint8_t> s) override {
    if (l != Level::kEarly) read_level = l;
    secrets[{l, false}].assign(s.begin(), s.end());
    return Ok();
  }
  Result<void> SetWriteSecret(Level l, uint16_t, std::span<const uint8_t> s) override {
    if (l != Level::kEarly) write_level = l;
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
  ServerState server_state;
};

// session: resume with it (and offer early data when early is set). ticket: the server's
// NewSessionTicket after the handshake, given to the client's post-handshake handling.
void RunPair(std::shared_ptr<Config> ccfg, std::shared_ptr<ServerConfig> scfg, Outcome& out,
             std::shared_ptr<const ClientSession> session = nullptr, bool early = false, bool ticket = false) {
  out.c.peer = &out.s;
  out.s.peer = &out.c;
  HelloSpec spec = QUICSpec(*ccfg);
  if (early) {
    auto psk = std::find_if(spec.extensions.begin(), spec.extensions.end(),
                            [](const Ext& e) { return e.type == kExtPreSharedKey; });
    spec.extensions.insert(psk, Ext{.type = kExtEarlyData});
  }
  auto hello = BuildHello(spec, *ccfg, session);
  ASSERT_TRUE(hello) << hello.error().Message();
  auto parsed = ParseClientHello(hello->raw);
  ASSERT_TRUE(parsed);
  out.hello = *parsed;
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    ClientHandshake ch(ccfg, out.c, *hello, session);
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
    out.server_state = sh.State();
    if (ticket && out.client && out.server) {
      auto t = sh.NewSessionTicket();
      EXPECT_TRUE(t) << (t ? "" : t.error().Message());
      bool reply = false;
      if (t) EXPECT_TRUE(ch.HandlePostHandshake(*t, &reply));
    }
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

// A ticket from a first handshake with a server of these tickets, then a second handshake
// offering it (and early data) to a server changed as each case says.
TEST(UTLSQUICMode, ResumptionAndEarlyData) {
  struct Case {
    const char* what;
    std::function<void(ServerConfig&)> second;  // the second handshake's server
    std::function<void(ClientSession&, Config&)> client;
    bool resumed, early;
    uint8_t alert = 0;  // the handshake fails with it
    bool hello_retry = false;
  };
  auto other_sealer = std::make_shared<TicketSealer>();
  int64_t shift_ms = 0;  // the second server's clock runs this far ahead
  const Case cases[] = {
      {"the same server", nullptr, nullptr, true, true},
      {"another listener's ticket key", [&](ServerConfig& c) { c.tickets = other_sealer; }, nullptr, false, false},
      {"an altered ticket", nullptr, [](ClientSession& s, Config&) { s.ticket[s.ticket.size() / 2] ^= 1; }, false, false},
      {"another server name", nullptr, [](ClientSession&, Config& c) { c.server_name = "other.test"; }, false, false},
      {"past its 24 hours", [&](ServerConfig&) { shift_ms = 24 * 3600 * 1000 + 1000; }, nullptr, false, false},
      {"its age off by 11 s", [&](ServerConfig&) { shift_ms = 11'000; }, nullptr, true, false},
      {"its age off by 9 s", [&](ServerConfig&) { shift_ms = 9'000; }, nullptr, true, true},
      {"early data off now", [](ServerConfig& c) { c.early_data = false; }, nullptr, true, false},
      {"the transport refuses it", [](ServerConfig& c) { c.accept_early_data = [](const TicketState&) { return false; }; },
       nullptr, true, false},
      {"another protocol chosen now",
       [](ServerConfig& c) { c.next_protos = {"hq-interop", "h3"}; },
       [](ClientSession&, Config& c) { c.next_protos = {"hq-interop", "h3"}; }, true, false},
      // The client sends an X25519 share only; P-256 asked for by a HelloRetryRequest.
      {"after a HelloRetryRequest", [](ServerConfig& c) { c.groups = {CurveP384}; }, nullptr, true, false, 0, true},
      {"a binder of another secret", nullptr, [](ClientSession& s, Config&) { s.psk[0] ^= 1; }, false, false,
       alert::kDecryptError},
  };
  for (const auto& tc : cases) {
    shift_ms = 0;
    auto sealer = std::make_shared<TicketSealer>();
    auto first = Server(true, {"h3"});
    first->tickets = sealer;
    first->early_data = true;
    first->ticket_app_data = {1, 2, 3};
    std::vector<uint8_t> seen_app;
    auto ccfg = Client();
    ccfg->client_session_cache = std::make_shared<ClientSessionCache>();
    Outcome o1;
    RunPair(ccfg, first, o1, nullptr, false, true);
    ASSERT_TRUE(o1.client && o1.server) << tc.what;
    EXPECT_FALSE(o1.server_state.did_resume) << tc.what;
    auto kept = ccfg->client_session_cache->Get("quic.test");
    ASSERT_NE(kept, nullptr) << tc.what << ": the client kept the ticket";
    EXPECT_EQ(kept->max_early_data, 0xffffffffu) << tc.what;
    auto session = std::make_shared<ClientSession>(*kept);
    auto second = std::make_shared<ServerConfig>(*first);
    second->accept_early_data = [&](const TicketState& t) {
      seen_app = t.app_data;
      return true;
    };
    if (tc.second) tc.second(*second);
    second->time = [&] { return std::chrono::system_clock::now() + std::chrono::milliseconds(shift_ms); };
    auto c2 = std::make_shared<Config>(*ccfg);
    if (tc.client) tc.client(*session, *c2);
    Outcome o2;
    RunPair(c2, second, o2, session, true);
    if (tc.alert) {
      ASSERT_FALSE(o2.server) << tc.what;
      const auto* a = As<AlertError>(o2.server.error());
      ASSERT_NE(a, nullptr) << tc.what;
      EXPECT_EQ(a->alert, tc.alert) << tc.what;
      continue;
    }
    ASSERT_TRUE(o2.client) << tc.what << ": " << o2.client.error().Message();
    ASSERT_TRUE(o2.server) << tc.what << ": " << o2.server.error().Message();
    EXPECT_EQ(o2.server_state.hello_retry, tc.hello_retry) << tc.what;
    EXPECT_EQ(o2.server_state.did_resume, tc.resumed) << tc.what;
    EXPECT_EQ(o2.state.did_resume, tc.resumed) << tc.what;
    EXPECT_EQ(o2.server_state.early_data_accepted, tc.early) << tc.what;
    EXPECT_EQ(o2.state.early_data_accepted, tc.early) << tc.what;
    const auto& ce = o2.c.secrets[std::pair(Level::kEarly, true)];
    const auto& se = o2.s.secrets[std::pair(Level::kEarly, false)];
    EXPECT_FALSE(ce.empty()) << tc.what << ": the client offered early data";
    if (tc.early) {
      EXPECT_EQ(ce, se) << tc.what << ": both ends have the same early secret";
      EXPECT_EQ(seen_app, (std::vector<uint8_t>{1, 2, 3})) << tc.what << ": the transport saw its own bytes";
    } else {
      EXPECT_TRUE(se.empty()) << tc.what << ": no early keys on the server";
    }
    for (Level l : {Level::kHandshake, Level::kApplication}) {
      EXPECT_EQ(o2.c.secrets[std::pair(l, true)], o2.s.secrets[std::pair(l, false)]) << tc.what << " " << int(l);
    }
  }
}

// The server's key types, each with the scheme the plain client's list makes it pick (RSA
// signs off the loop).
TEST(UTLSQUICMode, ServerKeyTypes) {
  struct Case {
    const char* what;
    std::function<EVP_PKEY*()> make;
  };
  const Case cases[] = {
      {"RSA 2048 (RSA-PSS)", [] { return EVP_RSA_gen(2048); }},
      {"ECDSA P-256", [] { return EVP_EC_gen("P-256"); }},
      {"ECDSA P-384", [] { return EVP_EC_gen("P-384"); }},
      {"Ed25519", [] { return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); }},
  };
  for (const auto& tc : cases) {
    std::shared_ptr<EVP_PKEY> key(tc.make(), EVP_PKEY_free);
    ASSERT_TRUE(key) << tc.what;
    const auto der = testing::SelfSigned(key.get());
    ASSERT_FALSE(der.empty()) << tc.what;
    auto scfg = Server(true, {"h3"});
    scfg->get_certificate = [key, der](const ParsedClientHello&) -> Result<ServerCertificate> {
      ServerCertificate sc;
      sc.chain = {der};
      sc.key = key;
      return sc;
    };
    Outcome o;
    RunPair(Client(), scfg, o);
    EXPECT_TRUE(o.client) << tc.what << ": " << (o.client ? "" : o.client.error().Message());
    EXPECT_TRUE(o.server) << tc.what << ": " << (o.server ? "" : o.server.error().Message());
    ASSERT_EQ(o.state.peer_certificates.size(), 1u) << tc.what;
    EXPECT_EQ(o.state.peer_certificates[0].Raw(), der) << tc.what;
  }
}

// The client keeps the certificates it parsed for the next handshakes of its thread: each
// handshake must still see exactly the certificate its server sent, also when another one
// of the same length, or one byte apart, came just before.
TEST(UTLSQUICMode, ServerCertificateSeenAgain) {
  std::shared_ptr<EVP_PKEY> key_a(EVP_EC_gen("P-256"), EVP_PKEY_free), key_b(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_TRUE(key_a && key_b);
  const auto a = testing::SelfSigned(key_a.get());
  std::vector<uint8_t> b;
  // ECDSA signatures vary by a byte or two: a second certificate of exactly a's length.
  for (int i = 0; i < 64 && b.size() != a.size(); i++) b = testing::SelfSigned(key_b.get());
  ASSERT_EQ(a.size(), b.size());
  // a's bytes with the signature's last byte changed: it parses, and its key is a's.
  auto a_other = a;
  a_other.back() ^= 0x01;
  struct Case {
    const char* what;
    const std::vector<uint8_t>* der;
    std::shared_ptr<EVP_PKEY> key;
  };
  const Case cases[] = {
      {"a", &a, key_a},       {"b, same length", &b, key_b}, {"a again", &a, key_a},
      {"a, one byte apart", &a_other, key_a}, {"b again", &b, key_b},     {"a once more", &a, key_a},
  };
  for (const auto& tc : cases) {
    auto scfg = Server(true, {"h3"});
    scfg->get_certificate = [tc](const ParsedClientHello&) -> Result<ServerCertificate> {
      ServerCertificate sc;
      sc.chain = {*tc.der};
      sc.key = tc.key;
      return sc;
    };
    Outcome o;
    RunPair(Client(), scfg, o);
    EXPECT_TRUE(o.client) << tc.what << ": " << (o.client ? "" : o.client.error().Message());
    ASSERT_EQ(o.state.peer_certificates.size(), 1u) << tc.what;
    EXPECT_EQ(o.state.peer_certificates[0].Raw(), *tc.der) << tc.what;
  }
}

TEST(UTLSQUICMode, TicketSealer) {
  TicketSealer a, b;
  TicketState t;
  t.cipher_suite = TLS_AES_256_GCM_SHA384;
  t.alpn = "h3";
  t.server_name = "quic.test";
  t.psk = std::vector<uint8_t>(48, 0x5a);
  t.issued_ms = 1'700'000'000'123;
  t.age_add = 0xdeadbeef;
  t.id.fill(7);
  t.early_data = true;
  t.app_data = {9, 8, 7};
  const auto sealed = a.Seal(t);
  ASSERT_FALSE(sealed.empty());
  auto back = a.Open(sealed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cipher_suite, t.cipher_suite);
  EXPECT_EQ(back->alpn, t.alpn);
  EXPECT_EQ(back->server_name, t.server_name);
  EXPECT_EQ(back->psk, t.psk);
  EXPECT_EQ(back->issued_ms, t.issued_ms);
  EXPECT_EQ(back->age_add, t.age_add);
  EXPECT_EQ(back->id, t.id);
  EXPECT_TRUE(back->early_data);
  EXPECT_EQ(back->app_data, t.app_data);
  EXPECT_FALSE(b.Open(sealed)) << "another sealer's key";
  for (size_t i = 0; i < sealed.size(); i += 7) {
    auto bad = sealed;
    bad[i] ^= 0x80;
    EXPECT_FALSE(a.Open(bad)) << "byte " << i << " altered";
  }
  EXPECT_FALSE(a.Open(std::span<const uint8_t>(sealed).first(sealed.size() - 1)));
  EXPECT_FALSE(a.Open({}));
  EXPECT_NE(a.Seal(t), sealed) << "a fresh nonce each time";
}

}  // namespace quic_mode
}  // namespace engine::component::tls::utls
