// The REALITY layer: Build's checks, accepted handshakes of the own client (each suite, X25519
// and hybrid hellos), the refused hellos passed on with their bytes intact, the fallback
// limits and the panic line.

#include "core/engine/listener/reality/reality.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/reality/reality.h"
#include "core/engine/component/tls/utls/utls.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/vless/vision/vision.h"

namespace engine::listener::reality {
namespace {

using namespace std::chrono_literals;
namespace treality = component::tls::reality;
namespace utls = component::tls::utls;
namespace hpke = common::crypto::hpke;
namespace b64 = common::encoding::base64;

// A fixed private key, bytes 0x40 to 0x5f, keeps the expected settings the same in each run. The
// public half is computed from it, so a client given pub matches a server given Text().
struct Keys {
  hpke::X25519Key priv{}, pub{};
  Keys() {
    for (size_t i = 0; i < priv.size(); i++) priv[i] = uint8_t(0x40 + i);
    pub = hpke::X25519Public(priv);
  }
  std::string Text() const { return b64::RawURLEncoding.EncodeToString(priv); }
};

// A section that Build accepts and the tests then alter. The short ID "ab" and the name
// "reality.test" are the ones a default Hello carries, so both must stay listed for the accepting
// tests. Port 9 is also the destination port the fallback test looks for in the tunnel.
Config Section(const Keys& k) {
  Config c;
  c.Dest = "127.0.0.1:9";
  c.PrivateKey = k.Text();
  c.ShortID = {"0123456789abcdef", "ab", ""};
  c.ServerNames = {"reality.test", "other.test"};
  return c;
}

// Each case edits a fresh section and expects either a refusal with a given message or settings
// holding the given short IDs. A second part checks the values that are converted or copied field
// by field.
TEST(RealityBuild, Table) {
  const Keys k;
  struct Case {
    const char* what;
    std::function<void(Config&)> edit;
    std::string error;  // empty: built
    std::vector<treality::ShortID> ids = {};
  };
  // 32 bytes take 43 base64 characters and one '=' of padding. The unpadded codec that Build uses
  // refuses that last character, whichever alphabet the rest is in.
  const std::string padded = b64::URLEncoding.EncodeToString(k.priv);
  const std::string std_padded = b64::StdEncoding.EncodeToString(k.priv);
  // 31 bytes encode and decode without trouble, so this key gets past the decoder and is stopped
  // by the length check.
  const std::vector<uint8_t> short_key(31, 7);
  const Case cases[] = {
      {"sixteen, two and no hex digits", [](Config&) {}, "",
       {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, {0xab, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}}},
      {"three hex digits", [](Config& c) { c.ShortID = {"abc"}; }, "decode short_id[0] 'abc': odd length hex string"},
      {"a non-hex digit", [](Config& c) { c.ShortID = {"ab", "zz"}; }, "decode short_id[1] 'zz': invalid byte: U+007A 'z'"},
      {"seventeen characters", [](Config& c) { c.ShortID = {"0123456789abcdef0"}; },
       "decode short_id[0] '0123456789abcdef0': odd length hex string"},
      {"eighteen characters", [](Config& c) { c.ShortID = {"", "0123456789abcdef01"}; },
       "invalid short_id[1]: 0123456789abcdef01"},
      {"padded URL-safe key", [&](Config& c) { c.PrivateKey = padded; }, "decode private key: "},
      {"padded standard key", [&](Config& c) { c.PrivateKey = std_padded; }, "decode private key: "},
      {"a 31-byte key", [&](Config& c) { c.PrivateKey = b64::RawURLEncoding.EncodeToString(short_key); },
       "invalid private key"},
  };
  for (const auto& c : cases) {
    Config cfg = Section(k);
    c.edit(cfg);
    // A null tunnel will do because Build only stores it in the dial closure, which does not run
    // in this test.
    auto b = Build(cfg, nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(b.has_value()) << c.what;
      // Only the start of the message is compared, so the cases for padded keys can leave out the
      // codec's own wording after "decode private key: ".
      EXPECT_EQ(b.error().Message().substr(0, c.error.size()), c.error) << c.what << ": " << b.error().Message();
      continue;
    }
    ASSERT_TRUE(b.has_value()) << c.what << ": " << b.error().Message();
    const auto& s = *(*b)->Settings();
    EXPECT_EQ(s.Network, "tcp");
    EXPECT_EQ(s.Dest, "127.0.0.1:9");
    EXPECT_TRUE(s.SessionTicketsDisabled);
    EXPECT_EQ(s.PrivateKey, k.priv);
    EXPECT_EQ(s.ServerNames, (std::set<std::string>{"reality.test", "other.test"}));
    // The expected IDs show the padding: "ab" becomes 0xab followed by seven zero bytes, and the
    // empty text becomes eight zero bytes. Being sets, they compare without regard to the order in
    // the section.
    EXPECT_EQ(s.ShortIds, std::set<treality::ShortID>(c.ids.begin(), c.ids.end())) << c.what;
    EXPECT_EQ(s.MaxTimeDiff, Duration::zero());
  }
  // One minute is 60000000 microseconds. The six limits all differ, so a swap of upload and
  // download or of two fields would show in the values checked below.
  Config minute = Section(k);
  minute.MaxTimeDifference = 60000000;
  minute.LimitFallbackUpload = {1, 2, 3};
  minute.LimitFallbackDownload = {4, 5, 6};
  auto b = Build(minute, nullptr);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)->Settings()->MaxTimeDiff, std::chrono::minutes(1));
  EXPECT_EQ((*b)->Settings()->LimitFallbackUpload.BurstBytesPerSec, 3u);
  EXPECT_EQ((*b)->Settings()->LimitFallbackDownload.AfterBytes, 4u);
  EXPECT_EQ((*b)->Settings()->LimitFallbackDownload.BytesPerSec, 5u);
}

// ---- a server on loopback and the client's hellos ----

// What a destination received until the client's end, and the answer it gave.
struct Dest {
  std::unique_ptr<TCPListener> l;
  std::vector<uint8_t> got;
  std::string answer = "DEST-ANSWER";
  bool done = false;
  // Port 0 lets the system choose a free port, which the tests read back from the listener. The
  // serving task holds a bare pointer to this object, so a Dest must not be moved or destroyed
  // while that task runs.
  Dest() {
    l = std::move(*ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0)));
    Spawn(Serve(this));
  }
  ~Dest() { (void)l->Close(); }
  // Serves a single connection, so each case needs its own Dest. The answer is written only after
  // reading has ended; a client that receives it has therefore also had its half-close carried
  // through the relay.
  static awaitable<void> Serve(Dest* d) {
    auto c = co_await d->l->Accept();
    if (!c) co_return;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await (*c)->Read(buf);
      if (!r) break;
      d->got.insert(d->got.end(), buf.begin(), buf.begin() + *r);
    }
    (void)co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(d->answer.data()), d->answer.size()));
    (void)(*c)->Close();
    d->done = true;
  }
};

// A REALITY listener on loopback whose relay skips the tunnel. What EchoOne accepts is kept in
// accepted, so a test can inspect the wrapper after the loop has ended, and an empty list shows
// that nothing passed the handshake.
struct Server {
  std::unique_ptr<TCPListener> tcp;
  common::net::ListenerPtr l;
  uint16_t port = 0;
  std::vector<std::shared_ptr<realityConnWrapper>> accepted;
  bool vision_ok = false;

  // Settings from Build, the relay dialling dest_port directly; edit changes them further.
  Server(const Config& c, uint16_t dest_port, std::function<void(treality::ServerConfig&)> edit = {}) {
    auto b = Build(c, nullptr);
    EXPECT_TRUE(b.has_value());
    // The Builder's settings are const, so a copy is changed. The dial function has to be replaced
    // before any relay starts, because the one from Build holds the null tunnel passed above.
    auto s = std::make_shared<treality::ServerConfig>(*(*b)->Settings());
    s->DialContext = [dest_port](Context, std::string, std::string) -> awaitable<Result<ConnPtr>> {
      auto c = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), dest_port));
      if (!c) co_return c.error();
      co_return ConnPtr(*c);
    };
    if (edit) edit(*s);
    tcp = std::move(*ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0)));
    // The port is read here because the next line moves the listener away and leaves tcp null.
    port = tcp->Addr().Port();
    // The Builder is a temporary that ends with this statement; the listener lives on with its own
    // share of the settings.
    l = Builder(s).NewListener(common::net::NewTCPListener(std::move(tcp)));
  }
  ~Server() { (void)l->Close(); }
  // Accepts one connection and echoes it line by line until it ends.
  awaitable<void> EchoOne() {
    // Accept yields a connection only after its handshake has passed. With a refused client this
    // waits on, which is what keeps the accept loop running while the relay works.
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto w = std::dynamic_pointer_cast<realityConnWrapper>(*c);
    if (w) {
      accepted.push_back(w);
      // Vision finds the TLS layer beneath the wrapper, so it can go direct on this side.
      vision_ok = transport::vless::vision::NewConn(w, w, {}).has_value();
    }
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await (*c)->Read(buf);
      if (!r) break;
      if (!co_await (*c)->Write(std::span(buf).first(*r))) break;
    }
    (void)(*c)->Close();
  }
};

// The defaults fit Section, so once pub is set the hello is one the server accepts. A refusal case
// changes one field and leaves the rest valid, which ties the refusal to that field. With seal
// off, HelloBytes leaves the session ID as the hello builder made it.
struct Hello {
  uint16_t suite = utls::TLS_AES_128_GCM_SHA256;
  uint16_t group = utls::X25519;
  std::string name = "reality.test";
  treality::ShortID sid{0xab};
  hpke::X25519Key pub{};
  SystemTime now = std::chrono::system_clock::now();
  bool seal = true;
};

// The usual certificate check is switched off and the Verifier's Check takes its place through the
// callback. v may be null for hellos that are only built and sent as bytes, where no certificate
// is ever looked at.
std::shared_ptr<utls::Config> ClientCfg(const Hello& h, std::shared_ptr<treality::Verifier> v) {
  auto cfg = std::make_shared<utls::Config>();
  cfg->server_name = h.name;
  cfg->insecure_skip_verify = true;
  cfg->session_tickets_disabled = true;
  cfg->accept_any_signature_scheme = true;
  cfg->curve_preferences = {h.group, utls::X25519};
  if (v) cfg->verify_peer_certificate = [v](const std::vector<utls::Cert>& chain) { return v->Check(chain); };
  return cfg;
}

utls::HelloSpec Spec(const Hello& h, const utls::Config& cfg) {
  auto spec = utls::DefaultSpec(cfg);
  auto& s = spec.cipher_suites;
  // Erasing before inserting moves the wanted suite to the front without listing it twice. It is
  // put first even if the default list lacks it.
  s.erase(std::remove(s.begin(), s.end(), h.suite), s.end());
  s.insert(s.begin(), h.suite);
  for (auto& e : spec.extensions) {
    // A single key share leaves the server no other group to pick without a further round trip, so
    // the group in the result is the one under test.
    if (e.type == utls::kExtKeyShare) e.list = {h.group};
  }
  return spec;
}

// err holds a value when all went well and an error otherwise. The other fields are filled only
// once the handshake has succeeded, so after a failure they keep their defaults.
struct Dialed {
  Result<void> err;
  bool verified = false;
  std::string echo;
  uint16_t suite = 0, group = 0;
};

// The own client's REALITY handshake with a hello of the given shape, then one line.
awaitable<Dialed> DialReality(uint16_t port, Hello h) {
  Dialed out;
  auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
  if (!raw) {
    out.err = raw.error();
    co_return out;
  }
  // The order matters here. The config needs the Verifier for its callback, and the Verifier then
  // needs the connection made from that config. The hello must be built before its session ID can
  // be sealed, and sealing gives the auth key, which the Verifier must hold before the handshake
  // presents the certificate chain to it.
  auto v = std::make_shared<treality::Verifier>(h.name);
  auto cfg = ClientCfg(h, v);
  auto c = utls::NewConn(*raw, cfg, Spec(h, *cfg));
  v->SetConn(c);
  if (auto b = c->BuildHandshakeState(); !b) {
    out.err = b.error();
    co_return out;
  }
  component::tls::RealityConfig rc;
  rc.PublicKey = h.pub;
  rc.ShortID = h.sid;
  auto auth = treality::SealSessionID(c->Hello(), rc, h.now);
  if (!auth) {
    out.err = auth.error();
    co_return out;
  }
  v->SetAuthKey(*auth);
  // Ten seconds is below the 20 that the tests give the loop, so a stalled handshake comes back as
  // an error in err and not as a timeout of the whole run.
  auto [ctx, cancel] = WithTimeout({}, 10s);
  auto hs = co_await c->Handshake(ctx);
  cancel();
  if (!hs) {
    out.err = hs.error();
    (void)c->Close();
    co_return out;
  }
  out.verified = v->Verified();
  out.suite = c->State().cipher_suite;
  out.group = c->ServerHello().group;
  const std::string line = "over reality\n";
  (void)co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  std::vector<uint8_t> buf(64);
  // The echo may arrive in pieces, so reading goes on until the whole line is back or a read
  // fails.
  while (out.echo.size() < line.size()) {
    auto r = co_await c->Read(buf);
    if (!r) {
      out.err = r.error();
      break;
    }
    out.echo.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (void)c->Close();
  co_return out;
}

// Runs a full handshake and an echo for each pairing of suite and group, and checks that the
// client ends up with exactly the pair it asked for.
TEST(RealityServer, AcceptsTheOwnClient) {
  const Keys k;
  struct Case {
    uint16_t suite, group;
  };
  const Case cases[] = {
      {utls::TLS_AES_128_GCM_SHA256, utls::X25519},
      {utls::TLS_AES_256_GCM_SHA384, utls::X25519},
      {utls::TLS_CHACHA20_POLY1305_SHA256, utls::X25519},
      {utls::TLS_AES_128_GCM_SHA256, utls::X25519MLKEM768},
      {utls::TLS_CHACHA20_POLY1305_SHA256, utls::X25519MLKEM768},
  };
  Config cfg = Section(k);
  // The bound is one minute, and the client seals its current time from the same machine's clock,
  // well within it.
  cfg.MaxTimeDifference = 60000000;
  for (const auto& c : cases) {
    Dialed d;
    // No Dest is started for port 9, so the handshake has to succeed without an answer from a
    // destination.
    Server srv(cfg, 9);
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      Spawn(srv.EchoOne());
      Hello h;
      h.suite = c.suite;
      h.group = c.group;
      h.pub = k.pub;
      d = co_await DialReality(srv.port, h);
    }));
    EXPECT_TRUE(d.err.has_value()) << c.suite << "/" << c.group << ": " << d.err.error().Message();
    EXPECT_TRUE(d.verified) << c.suite;
    EXPECT_EQ(d.echo, "over reality\n");
    EXPECT_EQ(d.suite, c.suite);
    EXPECT_EQ(d.group, c.group);
    // An ASSERT, since the lines below index the first element and must not run on an empty list.
    ASSERT_EQ(srv.accepted.size(), 1u);
    EXPECT_EQ(srv.accepted[0]->ConnectionState().server_name, "reality.test");
    EXPECT_TRUE(srv.accepted[0]->ReaderReplaceable() && srv.accepted[0]->WriterReplaceable());
    // Upstream must hand out the very TLS object and not another wrapper, as copying code is
    // allowed to go straight to it.
    EXPECT_EQ(srv.accepted[0]->Upstream(), srv.accepted[0]->TLSConn());
    EXPECT_TRUE(srv.vision_ok);
  }
}

// The hello's record as a client sends it.
std::vector<uint8_t> Record(std::span<const uint8_t> msg) {
  // The header is type 22 (handshake), the legacy version 3.1 and the length with its high byte
  // first: a 517-byte message gives 2, 5.
  std::vector<uint8_t> r = {22, 3, 1, uint8_t(msg.size() >> 8), uint8_t(msg.size())};
  r.insert(r.end(), msg.begin(), msg.end());
  return r;
}

// Builds the bytes of a hello without a connection, so a test can send them as they are and
// compare them with what the destination received.
std::vector<uint8_t> HelloBytes(const Hello& h, bool p256_only = false) {
  auto cfg = ClientCfg(h, nullptr);
  auto spec = Spec(h, *cfg);
  if (p256_only) {
    // The group list is changed along with the share, so the hello stays consistent and X25519 is
    // not offered anywhere. Such a hello is left unsealed below.
    for (auto& e : spec.extensions) {
      if (e.type == utls::kExtKeyShare) e.list = {utls::CurveP256};
      if (e.type == utls::kExtSupportedGroups) e.list = {utls::CurveP256};
    }
  }
  auto st = utls::BuildHello(spec, *cfg);
  EXPECT_TRUE(st.has_value());
  if (h.seal && !p256_only) {
    component::tls::RealityConfig rc;
    rc.PublicKey = h.pub;
    rc.ShortID = h.sid;
    EXPECT_TRUE(treality::SealSessionID(*st, rc, h.now).has_value());
  }
  // The raw bytes are taken last, because sealing works on this same state.
  return Record(st->raw);
}

// Each case spoils one thing about a hello, or sends no hello at all. The destination must receive
// exactly the bytes the client sent, including those the server had already read to make its
// decision, and its answer must come back.
TEST(RealityServer, RefusedHellosReachTheDestinationIntact) {
  const Keys k;
  const Keys other = [] {
    Keys o;
    o.priv[1] ^= 1;  // bit 0 of byte 0 is cleared by the clamping
    o.pub = hpke::X25519Public(o.priv);
    return o;
  }();
  Hello good;
  good.pub = k.pub;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  {
    Hello h = good;
    h.seal = false;  // a browser's own hello: a random session id
    cases.push_back({"browser hello", HelloBytes(h)});
  }
  {
    Hello h = good;
    h.pub = other.pub;
    cases.push_back({"wrong public key", HelloBytes(h)});
  }
  {
    Hello h = good;
    // The ID is 1, 2, 3 and five zero bytes, which matches none of the three in Section.
    h.sid = {1, 2, 3};
    cases.push_back({"unknown short id", HelloBytes(h)});
  }
  {
    Hello h = good;
    // Two minutes back, against the one-minute bound set for the server below.
    h.now = std::chrono::system_clock::now() - 2min;
    cases.push_back({"time past the bound", HelloBytes(h)});
  }
  {
    Hello h = good;
    h.name = "unlisted.test";
    cases.push_back({"unlisted name", HelloBytes(h)});
  }
  cases.push_back({"no X25519 share", HelloBytes(good, true)});
  {
    auto b = HelloBytes(good);
    b.resize(b.size() / 2);  // the record announces more than comes before the end
    cases.push_back({"truncated hello", b});
  }
  {
    auto b = HelloBytes(good);
    // The offset skips the record header (5), handshake header (4), version (2), random (32),
    // session ID length (1) and session ID (32), which is 76 bytes, then one more to reach the low
    // byte of the suites' length at index 77. It relies on the session ID being 32 bytes long.
    b[5 + 4 + 2 + 32 + 1 + 32 + 1] ^= 0xff;  // the suites' length: the record stays whole
    cases.push_back({"malformed hello", b});
  }
  {
    const std::string get = "GET / HTTP/1.1\r\nHost: reality.test\r\n\r\n";
    cases.push_back({"not TLS", std::vector<uint8_t>(get.begin(), get.end())});
  }
  Config cfg = Section(k);
  cfg.MaxTimeDifference = 60000000;
  for (const auto& c : cases) {
    // Dest is declared before the server, so it is destroyed after it and is still there while the
    // server closes.
    Dest dest;
    Server srv(cfg, dest.l->Addr().Port());
    std::string answer;
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      // The accept loop runs while someone accepts; nothing is handed over here.
      Spawn(srv.EchoOne());
      auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), srv.port));
      if (!raw) co_return;
      (void)co_await (*raw)->Write(c.bytes);
      (void)(*raw)->CloseWrite();
      std::vector<uint8_t> buf(256);
      // Reads until the connection ends, so extra bytes after the destination's answer would also
      // fail the comparison.
      for (;;) {
        auto r = co_await (*raw)->Read(buf);
        if (!r) break;
        answer.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
    })) << c.what;
    EXPECT_EQ(dest.got, c.bytes) << c.what;
    EXPECT_EQ(answer, dest.answer) << c.what;
  }
}

// A source that always has bytes.
class Endless final : public Conn {
 public:
  // Fills whatever buffer it gets and never waits, so any time that passes in the limit test comes
  // from the limiter.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    std::fill(b.begin(), b.end(), uint8_t(7));
    co_return b.size();
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
};

// A refused client's relay enters the tunnel with the client's address as its source: with the
// destination at this very port, the direct outbound's loop check refuses the second hop
// (the relay's own local end is the next client's source) instead of relaying without end.
TEST(RealityFallback, TheRelayCarriesTheClientAsSource) {
  const Keys k;
  auto t = std::make_shared<testing::FakeTunnel>();
  auto b = Build(Section(k), t);
  ASSERT_TRUE(b);
  auto tcp = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(tcp);
  const uint16_t port = (*tcp)->Addr().Port();
  auto l = (*b)->NewListener(common::net::NewTCPListener(std::move(*tcp)));
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    // The listener goes in as an argument because a coroutine keeps its arguments in its own
    // frame, while captures would vanish with this temporary lambda.
    Spawn([](common::net::ListenerPtr l) -> awaitable<void> { (void)co_await l->Accept(); }(l));
    auto c = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
    EXPECT_TRUE(c);
    // Written as EXPECT and a co_return because ASSERT_TRUE contains a plain return, which a
    // coroutine does not allow.
    if (!c) co_return;
    (void)co_await (*c)->Write(testing::AsBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The plain HTTP request is refused as a handshake, so the relay's dial is what turns up in
    // the tunnel.
    auto seen = co_await testing::NextOf(t->tcp);
    EXPECT_TRUE(seen);
    if (!seen) co_return;
    EXPECT_EQ(seen->metadata->Type, constant::Type::INNER);
    EXPECT_EQ(seen->metadata->DstPort, 9);
    EXPECT_EQ(seen->metadata->SrcIP, IP::V4(127, 0, 0, 1));
    // The source port must be the client's own local port, not one belonging to the relay.
    EXPECT_EQ(seen->metadata->SrcPort, (*c)->LocalAddr().Port());
    (void)seen->conn->Close();
    (void)(*c)->Close();
  }));
  (void)l->Close();
}

// Reads a known amount through the limiter and compares the time it waited with the amount over
// the rate. In the first case 112000 bytes less 4000 free and 8000 of burst leave 100000, which
// take 5 seconds at 20000 a second.
TEST(RealityFallback, LimitsAfterBytesThenTheRate) {
  struct Case {
    treality::LimitFallback limit;
    uint64_t counted;  // bytes before (the replayed hello)
    uint64_t read;     // bytes read through the limit
    double want_seconds;
  };
  const Case cases[] = {
      // 4000 free bytes, a bucket of 8000, then 100 000 bytes at 20 000/s.
      {{4000, 20000, 8000}, 0, 4000 + 8000 + 100000, 5.0},
      // The hello counts toward the free bytes.
      {{4000, 20000, 8000}, 3000, 1000 + 8000 + 100000, 5.0},
      // No burst: the bucket holds one second of the rate.
      {{0, 50000, 0}, 0, 50000 + 250000, 5.0},
      // Under the free bytes: no wait at all.
      {{1 << 20, 1000, 0}, 0, 500000, 0.0},
  };
  for (const auto& c : cases) {
    SteadyTime now{};
    // Sleeping only moves the variable that the clock reads, so five seconds of waiting pass at
    // once and the result does not depend on the machine's load.
    treality::LimitClock lc{[&] { return now; }, [&](Duration d) -> awaitable<void> {
                       now += d;
                       co_return;
                     }};
    auto conn = treality::NewLimitedConn(std::make_shared<Endless>(), c.limit, c.counted, lc);
    uint64_t total = 0;
    size_t largest = 0;
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      std::vector<uint8_t> buf(16384);
      while (total < c.read) {
        // The last read is cut to what is left, so the total lands exactly on c.read and the
        // expected time holds.
        auto r = co_await conn->Read(std::span(buf).first(std::min<uint64_t>(buf.size(), c.read - total)));
        if (!r) co_return;
        total += *r;
        largest = std::max(largest, *r);
      }
    }));
    EXPECT_EQ(total, c.read);
    const double secs = std::chrono::duration<double>(now - SteadyTime{}).count();
    // The tolerance is a tenth of the expected time plus 0.01, so 0.51 seconds for the 5-second
    // cases and 0.01 where no wait is expected.
    EXPECT_NEAR(secs, c.want_seconds, c.want_seconds * 0.1 + 0.01) << c.limit.AfterBytes << "/" << c.limit.BytesPerSec;
  }
  // No rate: the connection itself.
  auto e = std::make_shared<Endless>();
  EXPECT_EQ(treality::NewLimitedConn(e, {100, 0, 0}, 0), e);
}

// An exception thrown inside a handshake must end that one connection, with a log entry, and leave
// the test process running.
TEST(RealityServer, APanickingHandshakeIsLoggedAndClosed) {
  const Keys k;
  Config cfg = Section(k);
  cfg.MaxTimeDifference = 60000000;
  Server srv(cfg, 9, [](treality::ServerConfig& s) {
    // The hello itself is valid, so the failure comes from the server's clock and not from a
    // refusal.
    s.Now = []() -> SystemTime { throw std::runtime_error("the clock broke"); };
  });
  // The subscription is made before the handshake, so the error line is there to be drained
  // afterwards.
  auto logs = *log::Subscribe();
  Dialed d;
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    Spawn(srv.EchoOne());
    Hello h;
    h.pub = k.pub;
    d = co_await DialReality(srv.port, h);
  }));
  EXPECT_FALSE(d.err.has_value());
  bool found = false;
  while (auto e = logs->TryReceive()) {
    // The prefix includes the line break after the message, which shows that the exception's own
    // text was used. The stack trace behind it differs between builds and is not compared.
    if (e->Level == log::LogLevel::kError && e->Payload.starts_with("reality server panic: the clock broke\n")) found = true;
  }
  log::UnSubscribe(logs);
  EXPECT_TRUE(found);
  EXPECT_TRUE(srv.accepted.empty());
}

}  // namespace
}  // namespace engine::listener::reality
