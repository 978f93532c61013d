// The ECH client hellos opened as a server would open them: the configuration the client
// picks, the sealed inner hello, its padding, and the outer hello around it.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/ech_test_config.h"
#include "core/engine/component/tls/utls/internal.h"
#include "core/engine/component/tls/utls/profiles.h"
#include "core/engine/component/tls/utls/utls.h"

namespace engine::component::tls::utls {
namespace {

namespace hpke = engine::common::crypto::hpke;
using namespace std::chrono_literals;
using crypto::Bytes;
using crypto::Reader;
using crypto::Writer;

using ConfigSpec = testconfig::ECHConfigSpec;
std::vector<uint8_t> ConfigBytes(const ConfigSpec& c) { return testconfig::ECHConfigBytes(c); }
std::vector<uint8_t> List(const std::vector<ConfigSpec>& cs) { return testconfig::ECHConfigList(cs); }

// A row that wants id 2 puts the unusable configuration first and a usable one behind it, so it
// shows that the search moves on rather than fails.
TEST(ECH, ConfigurationChoice) {
  struct Case {
    std::string what;
    std::vector<ConfigSpec> list;
    int want_id;  // -1: no usable configuration
    uint16_t want_aead = 1;
  };
  const std::vector<Case> cases = {
      {"first usable of two", {{.id = 1}, {.id = 2}}, 1},
      {"unsupported KEM skipped", {{.id = 1, .kem = 0x0010}, {.id = 2}}, 2},
      {"hybrid KEM skipped", {{.id = 1, .kem = 0x647a}, {.id = 2}}, 2},
      {"other version skipped", {{.id = 1, .version = 0xfe0c}, {.id = 2}}, 2},
      {"unknown AEAD skipped within the suites", {{.id = 1, .suites = {{1, 0xffff}, {1, 3}}}}, 1, 3},
      {"suites taken in list order", {{.id = 1, .suites = {{1, 2}, {1, 1}}}}, 1, 2},
      {"other KDF skipped", {{.id = 1, .suites = {{2, 1}}}, {.id = 2, .suites = {{1, 3}}}}, 2, 3},
      {"mandatory extension skipped", {{.id = 1, .exts = {{0x8001, {}}}}, {.id = 2, .exts = {{0x0001, {1}}}}}, 2},
      {"IPv4 public name skipped", {{.id = 1, .public_name = "192.0.2.1"}, {.id = 2}}, 2},
      {"IPv6 public name skipped", {{.id = 1, .public_name = "2001:db8::1"}, {.id = 2}}, 2},
      {"numeric last label skipped", {{.id = 1, .public_name = "example.123"}, {.id = 2}}, 2},
      {"bad characters skipped", {{.id = 1, .public_name = "pub lic.test"}, {.id = 2}}, 2},
      {"trailing dot skipped", {{.id = 1, .public_name = "public.test."}, {.id = 2}}, 2},
      {"empty name skipped", {{.id = 1, .public_name = ""}, {.id = 2}}, 2},
      {"short public key skipped", {{.id = 1, .public_key = Bytes(31, 1)}, {.id = 2}}, 2},
      {"none usable", {{.id = 1, .kem = 0x0010}, {.id = 2, .suites = {{1, 0xffff}}}, {.id = 3, .public_name = "10.0.0.1"}}, -1},
  };
  for (const auto& c : cases) {
    auto got = internal::SelectECHConfig(List(c.list));
    if (c.want_id < 0) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().Message(), "tls: no usable configuration in the ECH configuration list") << c.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Message();
    EXPECT_EQ(got->config.ConfigID, c.want_id) << c.what;
    EXPECT_EQ(uint16_t(got->aead), c.want_aead) << c.what;
    // HKDF-SHA256 is the sole KDF the selection accepts, so this holds even in the row whose first
    // configuration offers KDF 2.
    EXPECT_EQ(got->kdf, 1) << c.what;
  }
  // A malformed list is the parser's error.
  Bytes bad = List({{}});
  // Raises the low byte of the two-byte list length, so the list claims one byte more than it has.
  bad[1]++;
  auto r = internal::SelectECHConfig(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "tls: malformed ECHConfigList");
}

// data is a copy and outlives the message, while at keeps the place in the original, which Open
// needs to find the payload there.
struct Extension {
  uint16_t type;
  Bytes data;
  size_t at;  // the body's offset in the hello body
};

// The extensions of an encoded hello body, in order.
std::vector<Extension> Extensions(std::span<const uint8_t> body, size_t* used = nullptr) {
  Reader r(body);
  uint16_t ver;
  std::span<const uint8_t> rnd, sid, suites, comp, exts;
  // gtest's ASSERT macros need a void function, so a bad parse is only recorded here and the code
  // runs on.
  EXPECT_TRUE(r.U16(&ver) && r.Bytes(32, &rnd) && r.Block(1, &sid) && r.Block(2, &suites) && r.Block(1, &comp) &&
              r.Block(2, &exts));
  // What the reader has consumed is the hello itself. In a decrypted inner hello the rest is
  // padding, so this gives the length without it.
  if (used) *used = body.size() - r.Rest().size();
  std::vector<Extension> out;
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t t;
    std::span<const uint8_t> d;
    if (!e.U16(&t) || !e.Block(2, &d)) break;
    out.push_back({t, Bytes(d.begin(), d.end()), size_t(d.data() - body.data())});
  }
  return out;
}

std::vector<uint16_t> Types(const std::vector<Extension>& exts) {
  std::vector<uint16_t> t;
  // GREASE types can differ from hello to hello, so they are folded into one value and two lists
  // can be compared by position.
  for (const auto& e : exts) t.push_back(IsGrease(e.type) ? kGrease : e.type);
  return t;
}

// The result points into exts, so the vector must be kept in a variable for as long as the pointer
// is used. Null means the type is absent, and of duplicates the first is returned.
const Extension* FindExt(const std::vector<Extension>& exts, uint16_t type) {
  for (const auto& e : exts) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

// Valid as long as FindExt's result; null keeps an absent extension apart from one with an empty
// body.
const Bytes* Find(const std::vector<Extension>& exts, uint16_t type) {
  const Extension* e = FindExt(exts, type);
  return e ? &e->data : nullptr;
}

// server_name carries the host name as plain consecutive bytes, so a byte search over the whole
// message finds it wherever it sits.
bool Contains(std::span<const uint8_t> hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The server's side of one configuration. key is made before the constructor body runs, and its
// public half replaces any public_key in the given spec, so the private key matches what the
// client is offered.
struct Server {
  hpke::X25519KeyPair key = hpke::X25519GenerateKeyPair();
  ConfigSpec spec;
  Bytes config;
  Bytes list;
  explicit Server(ConfigSpec s) : spec(std::move(s)) {
    spec.public_key.assign(key.public_key.begin(), key.public_key.end());
    // Built after the key is in place. Open uses these bytes as HPKE info, so they must equal the
    // configuration inside list.
    config = ConfigBytes(spec);
    list = List({spec});
  }
};

// When opening fails, encoded and inner stay empty, so a comparison with the client's own inner
// hello fails too.
struct Opened {
  Bytes encoded;       // the decrypted EncodedClientHelloInner, padding included
  size_t unpadded = 0;
  Bytes inner;         // the inner hello rebuilt with the outer session id
  std::optional<hpke::Context> ctx;
};

// Opens the outer hello as the server does and rebuilds the inner hello from it.
Opened Open(const HandshakeState& st, const Server& srv) {
  Opened o;
  auto body = std::span<const uint8_t>(st.raw).subspan(4);
  auto exts = Extensions(body);
  const Extension* ext = FindExt(exts, kExtECH);
  EXPECT_NE(ext, nullptr);
  if (!ext) return o;
  Reader r(ext->data);
  uint8_t type, id;
  uint16_t kdf, aead;
  std::span<const uint8_t> enc, payload;
  // Nothing may follow payload, because the offset computed below counts back from the end of the
  // extension.
  EXPECT_TRUE(r.U8(&type) && r.U16(&kdf) && r.U16(&aead) && r.U8(&id) && r.Block(2, &enc) && r.Block(2, &payload) &&
              r.Empty());
  EXPECT_EQ(type, 0);
  EXPECT_EQ(kdf, 1);
  EXPECT_EQ(id, srv.spec.id);
  // Holds for a first hello; one sealed on a retry has an empty enc, so it can't be opened by this
  // function.
  EXPECT_EQ(enc.size(), 32u);
  // aad: the outer body with the payload zeroed.
  Bytes aad(body.begin(), body.end());
  // Body start plus everything ahead of the payload: a 186-byte body with a 144-byte payload puts
  // it 42 bytes in.
  size_t at = ext->at + ext->data.size() - payload.size();
  std::fill(aad.begin() + at, aad.begin() + at + payload.size(), 0);
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  // Must repeat the info of SealECH byte for byte: the label, a zero byte and the raw
  // configuration. A difference gives other keys and the payload won't open.
  info.insert(info.end(), srv.config.begin(), srv.config.end());
  auto ctx = hpke::SetupBaseRX25519(hpke::AEAD(aead), enc, srv.key.private_key, info);
  EXPECT_TRUE(ctx.has_value());
  if (!ctx) return o;
  auto pt = ctx->Open(aad, payload);
  EXPECT_TRUE(pt.has_value()) << "the payload opens with the server's key";
  if (!pt) return o;
  o.ctx.emplace(std::move(*ctx));
  o.encoded = *pt;
  // Called for the length alone: the extensions block ends the hello, and unpadded is where it
  // stops.
  Extensions(o.encoded, &o.unpadded);
  EXPECT_TRUE(std::all_of(o.encoded.begin() + o.unpadded, o.encoded.end(), [](uint8_t b) { return b == 0; }));
  // The inner hello: the encoded one with the outer session id and no padding.
  Bytes in_body(o.encoded.begin(), o.encoded.begin() + 34);
  auto sid = st.SessionID();
  // The version (2) and the random (32) fill bytes 0 to 33, so byte 34 is the session id length
  // and, with an empty id, byte 35 starts the cipher suites.
  EXPECT_EQ(o.encoded[34], 0) << "empty legacy_session_id";
  in_body.push_back(uint8_t(sid.size()));
  in_body.insert(in_body.end(), sid.begin(), sid.end());
  in_body.insert(in_body.end(), o.encoded.begin() + 35, o.encoded.begin() + o.unpadded);
  // The handshake header is type 1 and a 24-bit length, so a 300-byte body gives 1, 0, 1, 44.
  o.inner = {1, uint8_t(in_body.size() >> 16), uint8_t(in_body.size() >> 8), uint8_t(in_body.size())};
  o.inner.insert(o.inner.end(), in_body.begin(), in_body.end());
  return o;
}

// Adding 31 first leaves exact multiples alone: 96 stays 96, 97 becomes 128.
size_t RoundUp32(size_t n) { return (n + 31) / 32 * 32; }

// A TLS 1.3 session fit to be offered: received now, so it is well within its hour, and with a
// 32-byte psk to suit the cipher suite's SHA-256.
std::shared_ptr<ClientSession> Session() {
  auto s = std::make_shared<ClientSession>();
  s->version = VersionTLS13;
  s->cipher_suite = TLS_AES_128_GCM_SHA256;
  s->ticket = Bytes(40, 0x5a);
  s->psk = Bytes(32, 0x33);
  s->lifetime_s = 3600;
  s->received = std::chrono::system_clock::now();
  return s;
}

// Each row builds a hello, opens it with the server's key and compares the outer hello, the
// decrypted inner one and the inner one the client keeps.
TEST(ECH, PlainClientHellos) {
  struct Case {
    std::string what;
    std::string name;
    uint8_t max_name;
    uint16_t aead;
    bool psk;
  };
  // The rows cover the padding rules: 32 - 14 = 18 bytes, none for a 33-byte name against 8, and
  // 20 + 9 = 29 for an address. They also use each of the AEAD ids 1 to 3 once.
  const std::vector<Case> cases = {
      {"name shorter than the maximum", "secret.example", 32, 1, true},
      {"name longer than the maximum", "a-rather-long-secret-name.example", 8, 3, false},
      {"no SNI (an address)", "192.0.2.7", 20, 2, false},
  };
  for (const auto& c : cases) {
    Server srv({.id = 9, .suites = {{1, c.aead}}, .max_name = c.max_name});
    Config cfg;
    cfg.server_name = c.name;
    cfg.next_protos = {"h2", "http/1.1"};
    cfg.encrypted_client_hello_config_list = srv.list;
    auto st = BuildHello(DefaultSpec(cfg), cfg, c.psk ? Session() : nullptr);
    ASSERT_TRUE(st.has_value()) << c.what << ": " << st.error().Message();
    ASSERT_TRUE(st->ech) << c.what;
    const HandshakeState& inner = st->ech->inner;
    auto outer = ParseClientHello(st->raw);
    ASSERT_TRUE(outer.has_value());
    EXPECT_EQ(outer->server_name, "public.test") << c.what;
    EXPECT_FALSE(Contains(st->raw, c.name)) << c.what << ": the real name is not in the outer hello";
    auto outer_exts = Extensions(std::span<const uint8_t>(st->raw).subspan(4));
    // The row with a session is the one that tests this: its ticket belongs in the inner hello,
    // where a check further down looks for it.
    EXPECT_EQ(Find(outer_exts, kExtPreSharedKey), nullptr) << c.what << ": no PSK outside";

    Opened o = Open(*st, srv);
    ASSERT_FALSE(o.encoded.empty()) << c.what;
    EXPECT_EQ(o.inner, inner.raw) << c.what << ": the server rebuilds exactly the inner hello";
    // Works out the name padding separately from EncodeInner, 9 being the framing of a server_name
    // extension that isn't sent.
    size_t l = c.name == "192.0.2.7" ? c.max_name + 9u : c.name.size() < c.max_name ? c.max_name - c.name.size() : 0u;
    EXPECT_EQ(o.encoded.size(), RoundUp32(o.unpadded + l)) << c.what;
    EXPECT_EQ(o.encoded.size() % 32, 0u) << c.what;

    auto in = ParseClientHello(inner.raw);
    ASSERT_TRUE(in.has_value());
    // An address isn't sent as SNI, so the inner hello names no host either.
    EXPECT_EQ(in->server_name, c.name == "192.0.2.7" ? "" : c.name) << c.what;
    EXPECT_EQ(in->versions, std::vector<uint16_t>{VersionTLS13}) << c.what;
    EXPECT_EQ(in->alpn, cfg.next_protos) << c.what;
    EXPECT_EQ(outer->versions, (std::vector<uint16_t>{VersionTLS13, VersionTLS12})) << c.what;
    auto in_exts = Extensions(std::span<const uint8_t>(inner.raw).subspan(4));
    const Bytes* marker = Find(in_exts, kExtECH);
    ASSERT_NE(marker, nullptr) << c.what;
    EXPECT_EQ(*marker, Bytes{1}) << c.what;
    EXPECT_EQ(Find(in_exts, kExtPreSharedKey) != nullptr, c.psk) << c.what;
    // One set of keys, one session id, two randoms.
    EXPECT_EQ(in->key_shares, outer->key_shares) << c.what;
    // The server rebuilds the inner hello with the outer session id, so a different one would
    // leave the two sides with different transcripts.
    EXPECT_EQ(in->session_id, outer->session_id) << c.what;
    // The acceptance confirmation is derived from the inner random, so that value must not be
    // readable from the outer hello.
    EXPECT_NE(in->random, outer->random) << c.what;
    EXPECT_EQ(in->cipher_suites, outer->cipher_suites) << c.what;
  }
}

TEST(ECH, BrowserProfilesKeepTheirShape) {
  // With a maximum of 0 no padding is added for the name, which leaves the rounding to 32 alone.
  Server srv({.id = 3, .max_name = 0});
  for (ClientHelloID id : {ClientHelloID{"Chrome", "133"}, ClientHelloID{"Firefox", "120"}}) {
    auto spec = SpecFor(id);
    ASSERT_TRUE(spec.has_value());
    spec->shuffle_extensions = false;  // so both hellos can be compared in order
    Config plain;
    plain.server_name = "secret.example";
    // The same profile without ECH sets the expected order of extensions for both hellos.
    auto ref = BuildHello(*spec, plain);
    ASSERT_TRUE(ref.has_value());
    Config cfg = plain;
    cfg.encrypted_client_hello_config_list = srv.list;
    auto st = BuildHello(*spec, cfg);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto want = Types(Extensions(std::span<const uint8_t>(ref->raw).subspan(4)));
    auto outer = Types(Extensions(std::span<const uint8_t>(st->raw).subspan(4)));
    auto inner = Types(Extensions(std::span<const uint8_t>(st->ech->inner.raw).subspan(4)));
    // The comparison below shows a replacement only if the profile has an ECH extension to
    // replace; without one StartECH would insert its own and the lists would differ.
    ASSERT_EQ(std::count(want.begin(), want.end(), kExtECH), 1) << id.client << ": the profile has a GREASE ECH";
    EXPECT_EQ(outer, want) << id.client << ": the real extension in the GREASE one's place";
    EXPECT_EQ(inner, want) << id.client;
    auto p = ParseClientHello(st->raw);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->server_name, "public.test");
    EXPECT_FALSE(Contains(st->raw, "secret.example")) << id.client;
    Opened o = Open(*st, srv);
    EXPECT_EQ(o.inner, st->ech->inner.raw) << id.client;
    EXPECT_EQ(o.encoded.size() % 32, 0u) << id.client;
    auto in = ParseClientHello(st->ech->inner.raw);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->server_name, "secret.example");
    for (uint16_t v : in->versions) EXPECT_TRUE(v == VersionTLS13 || IsGrease(v)) << id.client << " " << v;
    EXPECT_EQ(in->groups, p->groups) << id.client;
  }
}

// Edits the outer spec after the first build. ApplySpec has to seal again, and the edit has to
// arrive in the inner hello, whose spec is derived from the outer one.
TEST(ECH, RebuiltAfterASpecEdit) {
  Server srv({.id = 4});
  auto cfg = std::make_shared<Config>();
  cfg->server_name = "secret.example";
  cfg->encrypted_client_hello_config_list = srv.list;
  auto c = NewConn(std::make_shared<ScriptedConn>(Bytes{}), cfg, std::nullopt);
  ASSERT_TRUE(c->BuildHandshakeState().has_value());
  auto& h = c->Hello();
  h.spec.extensions.push_back(Ext{.type = kExtALPN, .protos = {"http/1.1"}});
  ASSERT_TRUE(c->ApplySpec().has_value());
  Opened o = Open(c->Hello(), srv);
  ASSERT_EQ(o.inner, c->Hello().ech->inner.raw);
  auto in = ParseClientHello(o.inner);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->alpn, std::vector<std::string>{"http/1.1"});
}

// Handshake messages from a script, produced when the client reads them so that they can
// depend on the hellos it sent.
class ScriptedLayer final : public RecordLayer {
 public:
  // next gets the index of the read, counted from 0, and ends the script by returning nothing,
  // which the client sees as EOF.
  explicit ScriptedLayer(std::function<std::optional<Bytes>(size_t)> next) : next_(std::move(next)) {}
  Result<void> WriteHandshake(std::span<const uint8_t> m) override {
    written.emplace_back(m.begin(), m.end());
    return Ok();
  }
  awaitable<Result<void>> Flush() override { co_return Ok(); }
  awaitable<Result<std::span<const uint8_t>>> ReadHandshake() override {
    auto m = next_(reads_++);
    if (!m) co_return ErrEOF;
    // The returned span points into cur_, so a message stays valid until the next read replaces
    // it.
    cur_ = std::move(*m);
    co_return std::span<const uint8_t>(cur_);
  }
  // Secrets are dropped: the layer passes messages on unencrypted, so the script needs no traffic
  // keys.
  Result<void> SetReadSecret(Level, uint16_t, std::span<const uint8_t>) override { return Ok(); }
  Result<void> SetWriteSecret(Level, uint16_t, std::span<const uint8_t>) override { return Ok(); }
  awaitable<void> SendAlert(uint8_t a) override {
    alert = a;
    co_return;
  }
  // An int, so that -1 for no alert can't clash with a uint8_t code.
  int alert = -1;
  std::vector<Bytes> written;

 private:
  std::function<std::optional<Bytes>(size_t)> next_;
  size_t reads_ = 0;
  Bytes cur_;
};

const uint8_t kEchRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                  0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                  0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// A ServerHello (or, with the retry random, a HelloRetryRequest) for TLS_AES_128_GCM_SHA256;
// `ech`: an encrypted_client_hello extension of 8 zero bytes, last.
Bytes ServerHelloMsg(std::span<const uint8_t> random, std::span<const uint8_t> sid, uint16_t group,
                     std::span<const uint8_t> share, bool ech) {
  Bytes m;
  Writer w(m);
  w.U8(2);
  auto l = w.Begin(3);
  w.U16(VersionTLS12);
  w.Put(random);
  w.U8(uint8_t(sid.size()));
  w.Put(sid);
  w.U16(TLS_AES_128_GCM_SHA256);
  w.U8(0);
  auto e = w.Begin(2);
  w.U16(kExtSupportedVersions);
  w.U16(2);
  w.U16(VersionTLS13);
  w.U16(kExtKeyShare);
  auto k = w.Begin(2);
  w.U16(group);
  // An empty share leaves the group on its own, which is the form key_share has in a
  // HelloRetryRequest.
  if (!share.empty()) {
    w.U16(uint16_t(share.size()));
    w.Put(share);
  }
  w.End(k);
  // Its 8 bytes must stay the last 8 of the message, because that is where the script copies the
  // confirmation.
  if (ech) {
    w.U16(kExtECH);
    w.U16(8);
    w.Put(Bytes(8, 0));
  }
  w.End(e);
  w.End(l);
  return m;
}

// HKDF-Expand-Label(HKDF-Extract(0, inner random), label, SHA-256(transcript), 8).
Bytes Confirmation(std::span<const uint8_t> inner_random, std::string_view label, const Bytes& transcript) {
  // The transcript must come with the 8 confirmation bytes already zeroed; unlike ECHConfirmation,
  // this function doesn't clear them.
  const EVP_MD* md = EVP_sha256();
  return crypto::HkdfExpandLabel(md, crypto::HkdfExtract(md, {}, inner_random), label, crypto::Hash(md, transcript), 8);
}

// Plays a server that confirms or withholds ECH in either message. After a HelloRetryRequest both
// answers must agree; a change ends the handshake with an alert.
TEST(ECH, AcceptanceSignals) {
  struct Case {
    std::string what;
    bool hrr;
    bool hrr_confirms;
    bool sh_confirms;
    bool accepted;
    std::string err;  // the handshake then stops where the script ends
    int alert;
  };
  const std::vector<Case> cases = {
      {"confirmed", false, false, true, true, "EOF", -1},
      {"not confirmed: rejected, the handshake goes on", false, false, false, false, "EOF", -1},
      {"confirmed in the retry request and the ServerHello", true, true, true, true, "EOF", -1},
      {"rejected in both", true, false, false, false, "EOF", -1},
      {"retry request confirms, ServerHello does not", true, true, false, false,
       "tls: server changed its ECH answer after the HelloRetryRequest", alert::kIllegalParameter},
      {"ServerHello confirms after a retry request that did not", true, false, true, false,
       "tls: server changed its ECH answer after the HelloRetryRequest", alert::kIllegalParameter},
  };
  Server srv({.id = 5});
  for (const auto& c : cases) {
    auto cfg = std::make_shared<Config>();
    cfg->server_name = "secret.example";
    cfg->encrypted_client_hello_config_list = srv.list;
    auto st = BuildHello(DefaultSpec(*cfg), *cfg);
    ASSERT_TRUE(st.has_value());
    HandshakeState& hello = *st;
    // A reference into the shared ECH state: after a retry, inner.raw holds the second inner
    // hello, which the script needs.
    const HandshakeState& inner = hello.ech->inner;
    Bytes sid(hello.SessionID().begin(), hello.SessionID().end());
    uint16_t group = c.hrr ? CurveP256 : X25519;  // the first hello shares X25519 only
    auto server_key = crypto::GenerateKeyShare(group);
    ASSERT_TRUE(server_key.has_value());
    Bytes inner_transcript = inner.raw;  // the inner transcript the server keeps
    ScriptedLayer rl([&](size_t n) -> std::optional<Bytes> {
      if (c.hrr && n == 0) {
        Bytes hrr = ServerHelloMsg(kEchRetryRandom, sid, group, {}, c.hrr_confirms);
        Bytes th = crypto::Hash(EVP_sha256(), inner_transcript);
        // After a retry the first hello is replaced in the transcript by a synthetic message: type
        // 254, a 24-bit length of 32, and the hello's hash.
        Bytes t = {254, 0, 0, uint8_t(th.size())};
        t.insert(t.end(), th.begin(), th.end());
        if (c.hrr_confirms) {
          // Hashed while the 8 bytes in hrr are still zero; the confirmation goes into the message
          // afterwards.
          Bytes with = t;
          with.insert(with.end(), hrr.begin(), hrr.end());
          Bytes conf = Confirmation(inner.random, "hrr ech accept confirmation", with);
          std::copy(conf.begin(), conf.end(), hrr.end() - 8);
        }
        // The running transcript takes the message as sent, confirmation included, so this must
        // follow the copy above.
        t.insert(t.end(), hrr.begin(), hrr.end());
        inner_transcript = t;
        return hrr;
      }
      // The ServerHello is the second read after a retry and the first otherwise.
      if (n == (c.hrr ? 1u : 0u)) {
        // By this read the client has rebuilt its hello, so inner.raw is the second one. Without a
        // retry the first is already in the transcript.
        if (c.hrr) inner_transcript.insert(inner_transcript.end(), inner.raw.begin(), inner.raw.end());
        Bytes random(32, 0x5c);
        // The confirmation takes the last 8 bytes of the random, which are zero while it is
        // computed. Left as 0x5c, they are a server random that confirms nothing.
        if (c.sh_confirms) std::fill(random.begin() + 24, random.end(), 0);
        Bytes sh = ServerHelloMsg(random, sid, group, server_key->public_key, false);
        if (c.sh_confirms) {
          Bytes with = inner_transcript;
          with.insert(with.end(), sh.begin(), sh.end());
          Bytes conf = Confirmation(inner.random, "ech accept confirmation", with);
          // The header (4), the version (2) and 24 bytes of random come first, so 30 is where the
          // last 8 random bytes begin.
          std::copy(conf.begin(), conf.end(), sh.begin() + 30);
        }
        return sh;
      }
      return std::nullopt;
    });
    ClientHandshake hs(cfg, rl, hello, nullptr);
    Result<void> r;
    ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> { r = co_await hs.Run(); }));
    // The script has no messages after the ServerHello, so even an accepted run ends in an error.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().Message(), c.err) << c.what;
    EXPECT_EQ(rl.alert, c.alert) << c.what;
    EXPECT_EQ(hs.State().ech_accepted, c.accepted) << c.what;
    EXPECT_EQ(hs.ServerHello().hello_retry, c.hrr) << c.what;
    // One hello goes out, and a second after a retry; a rejection must not bring another one.
    ASSERT_EQ(rl.written.size(), c.hrr ? 2u : 1u) << c.what;
    for (const auto& m : rl.written) EXPECT_FALSE(Contains(m, "secret.example")) << c.what;
    if (c.hrr) {
      // The second outer hello seals with the first one's context: no enc of its own.
      auto exts = Extensions(std::span<const uint8_t>(rl.written[1]).subspan(4));
      const Bytes* ech = Find(exts, kExtECH);
      ASSERT_NE(ech, nullptr) << c.what;
      ASSERT_GT(ech->size(), 8u) << c.what;
      // Bytes 0 to 5 are the type, KDF, AEAD and configuration id, so 6 and 7 are the length of
      // enc. The size check above keeps both reads in range.
      EXPECT_EQ((*ech)[6], 0) << c.what;
      EXPECT_EQ((*ech)[7], 0) << c.what;
      auto second = ParseClientHello(rl.written[1]);
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(second->server_name, "public.test") << c.what;
    }
  }
}

// The first row fails in SelectECHConfig, the second in SealECH once the inner hello turns out not
// to offer TLS 1.3. Either way the error must come before anything is written.
TEST(ECH, UnusableSetupsSendNothing) {
  Server srv({.id = 6});
  struct Case {
    std::string what;
    Bytes list;
    uint16_t max_version;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no usable configuration", List({{.kem = 0x0010}}), 0, "tls: no usable configuration in the ECH configuration list"},
      {"TLS 1.2 at most", srv.list, VersionTLS12, "tls: ECH needs TLS 1.3"},
  };
  for (const auto& c : cases) {
    auto raw = std::make_shared<ScriptedConn>(Bytes{});
    auto cfg = std::make_shared<Config>();
    cfg->server_name = "secret.example";
    cfg->max_version = c.max_version;
    cfg->encrypted_client_hello_config_list = c.list;
    auto conn = NewConn(raw, cfg, std::nullopt);
    Result<void> r;
    ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> { r = co_await conn->Handshake(); }));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().Message(), c.err) << c.what;
    EXPECT_TRUE(raw->output.empty()) << c.what << ": the real name never goes out in the clear";
  }
}

}  // namespace
}  // namespace engine::component::tls::utls
