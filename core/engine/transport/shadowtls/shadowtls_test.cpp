// ShadowTLS both halves: wire bytes against vectors computed independently from the protocol
// (testdata/vectors.py, Python's hmac and hashlib), the record streams' edge cases, the
// server's hello readers and proofs, and our client through our server to an in-process TLS
// 1.3 site (the engine's own TLS server half) with data both ways.

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <deque>

#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "core/engine/transport/shadowtls/internal.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::shadowtls {
namespace {

using namespace std::chrono_literals;
using namespace internal;
namespace utls = component::tls::utls;
using zup::interop::dialer::LeafSpec;
using zup::interop::dialer::MakeCA;
using zup::interop::dialer::MakeCert;
using zup::interop::dialer::TestCert;

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The vectors of testdata/vectors.py.
const std::string_view kHelloV3 =
    "16030100680100006403031111111111111111111111111111111111111111111111111111111111111111205a5a5a5a5a5a5a5a5a5a5a5a"
    "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a201db7ac00021301010000190000000e000c000009736974652e74657374002b0003020304";
const std::string_view kHelloV3Sid28 =
    "160301006401000060030311111111111111111111111111111111111111111111111111111111111111111c5a5a5a5a5a5a5a5a5a5a5a"
    "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a00021301010000190000000e000c000009736974652e74657374002b0003020304";
const std::string_view kHelloV3NoSNI =
    "16030100560100005203031111111111111111111111111111111111111111111111111111111111111111205a5a5a5a5a5a5a5a5a5a5a5a"
    "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a72a80cea0002130101000007002b0003020304";
const std::string_view kClientData = "1703030009b8f26d7568656c6c6f170303000aed4b9aef776f726c6421";
const std::string_view kServerData = "1703030008dbdc0d20706f6e67";
const std::string_view kModified =
    "170303000a1cf3f1c0d6dfd567dc0e1703030011b41fe5a0d6dfd57ad71ed9c40653ae59a8";
const std::string_view kKdf = "a5bab615b97af9b66330c12bcce2daa6b64e5068acc75a5f4fafd7a94dab4f01";
const std::string_view kV2First = "170303000ccbc91133f6a380d364617461";
const std::string_view kV2FirstEmpty = "1703030008cbc91133f6a380d3";
constexpr std::string_view kV3Password = "shadow-pass";
constexpr std::string_view kV2Password = "v2-pass";
const std::vector<uint8_t> kV2Handshake = Cat({Hex("1603030004"), Bytes("ABCD"), Hex("1703030002"), Bytes("XY")});

std::array<uint8_t, 32> ServerRandom() {
  std::array<uint8_t, 32> r;
  for (size_t i = 0; i < 32; i++) r[i] = uint8_t(0x20 + i);
  return r;
}
HMAC Seeded(std::string_view pw, std::string_view label) {
  HMAC h(pw);
  h.Write(ServerRandom());
  h.Write(label);
  return h;
}

// Reads in scripted steps: bytes (handed out at most `chunk` at a time) or an error; writes are
// collected call by call.
class StepConn final : public Conn {
 public:
  struct Step {
    std::vector<uint8_t> bytes;
    Error err;
  };
  explicit StepConn(std::vector<Step> steps, size_t chunk = 1 << 20) : steps_(steps.begin(), steps.end()), chunk_(chunk) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (steps_.empty()) co_return ErrEOF;
    auto& s = steps_.front();
    if (s.err) {
      auto e = s.err;
      steps_.pop_front();
      co_return e;
    }
    const size_t n = std::min({b.size(), s.bytes.size(), chunk_});
    std::copy_n(s.bytes.begin(), n, b.begin());
    s.bytes.erase(s.bytes.begin(), s.bytes.begin() + n);
    if (s.bytes.empty()) steps_.pop_front();
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    writes.emplace_back(b.begin(), b.end());
    output.insert(output.end(), b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  std::vector<std::vector<uint8_t>> writes;
  std::vector<uint8_t> output;

 private:
  std::deque<Step> steps_;
  size_t chunk_;
};

// Reads everything a Conn gives until its end or an error; the error's text is kept.
awaitable<std::pair<std::vector<uint8_t>, std::string>> ReadAll(Conn& c, size_t buf = 4096) {
  std::vector<uint8_t> out, b(buf);
  for (;;) {
    auto r = co_await c.Read(b);
    if (!r) co_return std::pair{out, Is(r.error(), ErrEOF) ? std::string() : r.error().Message()};
    out.insert(out.end(), b.begin(), b.begin() + *r);
  }
}

void RunLoop(std::function<awaitable<void>()> f) { ASSERT_TRUE(RunFor(20s, std::move(f))); }

// ---- configuration ----------------------------------------------------------------------

TEST(ShadowTLSConfig, Versions) {
  struct Case {
    int version;
    int want;  // 0: refused
  };
  const Case cases[] = {{0, 2}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {-1, 0}};
  for (const auto& c : cases) {
    auto cfg = NewConfig("pw", c.version);
    if (c.want) {
      ASSERT_TRUE(cfg) << c.version;
      EXPECT_EQ(cfg->Version, c.want);
      EXPECT_EQ(cfg->Password, "pw");
    } else {
      ASSERT_FALSE(cfg) << c.version;
      EXPECT_EQ(cfg.error().Message(), "shadow-tls: unknown protocol version: " + std::to_string(c.version));
    }
    // The client itself knows no default.
    auto cl = NewClient(c.version, "pw", false, nullptr);
    EXPECT_EQ(bool(cl), c.version >= 1 && c.version <= 3) << c.version;
  }
  RunLoop([&]() -> awaitable<void> {
    std::optional<ShadowTLSOption> nothing;
    auto none = co_await NewShadowTLS({}, std::make_shared<ScriptedConn>(std::vector<uint8_t>{}), nothing);
    EXPECT_EQ(none.error().Message(), "shadow-tls: nil client option");
    std::optional<ShadowTLSOption> v4opt = ShadowTLSOption{.Version = 4};
    auto v4 = co_await NewShadowTLS({}, std::make_shared<ScriptedConn>(std::vector<uint8_t>{}), v4opt);
    EXPECT_EQ(v4.error().Message(), "shadow-tls: unknown protocol version: 4");
    auto cl = NewClient(3, "pw", false, nullptr);
    auto r = co_await (*cl)->DialContextConn({}, std::make_shared<ScriptedConn>(std::vector<uint8_t>{}));
    EXPECT_EQ(r.error().Message(), "shadow-tls: connection and TLS handshake are required");
  });
}

TEST(ShadowTLSConfig, ServerConfigChecks) {
  DialFunc d = [](Context, std::string, std::string) -> awaitable<Result<ConnPtr>> { co_return ErrUnsupported; };
  HandshakeConfig good{"site.test:443", d}, none{};
  struct Case {
    std::string what;
    int version;
    std::vector<User> users;
    HandshakeConfig def;
    std::map<std::string, HandshakeConfig> names;
    int mode;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"version 0", 0, {}, good, {}, 0, "shadow-tls: unknown protocol version: 0"},
      {"version 4", 4, {}, good, {}, 0, "shadow-tls: unknown protocol version: 4"},
      {"v3 without users (before the mode check)", 3, {}, good, {}, 7, "shadow-tls: at least one user is required"},
      {"mode 3", 3, {{"u", "p"}}, good, {}, 3, "shadow-tls: invalid wildcard SNI mode"},
      {"v2 without default", 2, {}, none, {}, 0, "shadow-tls: missing default handshake information"},
      {"v3 mode 0 without default", 3, {{"u", "p"}}, none, {}, 0, "shadow-tls: missing default handshake information"},
      {"v3 mode 1 without default", 3, {{"u", "p"}}, none, {}, 1, ""},
      {"v3 mode 2 without default", 3, {{"u", "p"}}, none, {}, 2, ""},
      {"v1 without default", 1, {}, none, {}, 2, "shadow-tls: missing default handshake information"},
      {"per-name entry without server", 2, {}, good, {{"a.test", {"", d}}}, 0,
       "shadow-tls: invalid handshake for server name \"a.test\""},
      {"v2 with default", 2, {}, good, {{"a.test", good}}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = NewServerConfig(c.version, "pw", c.users, c.def, c.names, false, c.mode);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(), c.err) << c.what;
    }
  }
}

// ---- hand-written wire vectors ------------------------------------------------------------

TEST(ShadowTLSWire, SessionIDTag) {
  // A hello message of a given length whose bytes 39..70 are the session id.
  auto message = [](size_t n) {
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; i++) m[i] = uint8_t(i * 7 + 1);
    return m;
  };
  struct Case {
    size_t len, sid;
    bool ok;
  };
  const Case cases[] = {{70, 32, false}, {71, 32, true}, {300, 32, true}, {200, 31, false}};
  for (const auto& c : cases) {
    auto msg = message(c.len);
    std::vector<uint8_t> sid(c.sid);
    auto r = generateSessionID(kV3Password, msg, sid);
    if (!c.ok) {
      ASSERT_FALSE(r) << c.len;
      EXPECT_EQ(r.error().Message(), "shadow-tls: unexpected ClientHello length");
      continue;
    }
    ASSERT_TRUE(r) << c.len;
    // The tag, computed with libcrypto's one-shot HMAC over the message as sent with the tag
    // bytes zeroed.
    std::copy(sid.begin(), sid.end(), msg.begin() + 39);
    auto zeroed = msg;
    std::fill_n(zeroed.begin() + 67, 4, 0);
    uint8_t mac[20];
    unsigned n = 0;
    ::HMAC(EVP_sha1(), kV3Password.data(), int(kV3Password.size()), zeroed.data(), zeroed.size(), mac, &n);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 4), std::vector<uint8_t>(sid.begin() + 28, sid.end())) << c.len;
  }
}

TEST(ShadowTLSWire, ServerHelloChecks) {
  const std::vector<User> users = {{"other", "wrong"}, {"alice", std::string(kV3Password)}};
  auto hello = Hex(kHelloV3);
  auto r = verifyClientHello(hello, users);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 1u);
  EXPECT_FALSE(verifyClientHello(hello, {users[0]}));

  struct Case {
    std::string what;
    std::vector<uint8_t> record;
    std::string verify_err;  // empty: verifies for alice
    std::string sni;         // the name, or the error
  };
  auto flipped = hello;
  flipped[20] ^= 1;
  auto tagFlipped = hello;
  tagFlipped[75] ^= 0x80;
  auto notHello = hello;
  notHello[5] = 2;
  const std::vector<Case> cases = {
      {"vector", hello, "", "site.test"},
      {"body changed", flipped, "shadow-tls: ClientHello HMAC mismatch", "site.test"},
      {"tag changed", tagFlipped, "shadow-tls: ClientHello HMAC mismatch", "site.test"},
      {"28-byte session id", Hex(kHelloV3Sid28), "shadow-tls: unexpected session ID length", "site.test"},
      {"no SNI", Hex(kHelloV3NoSNI), "", "shadow-tls: ClientHello has no SNI"},
      {"ServerHello type", notHello, "shadow-tls: unexpected ClientHello record", "shadow-tls: invalid ClientHello"},
      {"75 bytes", std::vector<uint8_t>(hello.begin(), hello.begin() + 75), "unexpected EOF", "unexpected EOF"},
      {"8 bytes", std::vector<uint8_t>(hello.begin(), hello.begin() + 8), "unexpected EOF",
       "shadow-tls: invalid ClientHello"},
  };
  for (const auto& c : cases) {
    auto v = verifyClientHello(c.record, users);
    if (c.verify_err.empty()) {
      EXPECT_TRUE(v) << c.what << ": " << v.error().Message();
    } else {
      ASSERT_FALSE(v) << c.what;
      EXPECT_EQ(v.error().Message(), c.verify_err) << c.what;
    }
    auto n = extractServerName(c.record);
    EXPECT_EQ(n ? *n : n.error().Message(), c.sni) << c.what;
  }
}

// Hand-built hellos for the name reader: body pieces around the extensions.
std::vector<uint8_t> HelloWithExtensions(std::vector<uint8_t> exts, bool withExtLen = true) {
  std::vector<uint8_t> body = Cat({Hex("0303"), std::vector<uint8_t>(32, 0x11), Hex("00"), Hex("00021301"), Hex("0100")});
  if (withExtLen) {
    body.push_back(uint8_t(exts.size() >> 8));
    body.push_back(uint8_t(exts.size()));
    body.insert(body.end(), exts.begin(), exts.end());
  }
  std::vector<uint8_t> msg = {1, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  std::vector<uint8_t> rec = {22, 3, 1, uint8_t(msg.size() >> 8), uint8_t(msg.size())};
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

TEST(ShadowTLSWire, ServerNameReader) {
  struct Case {
    std::string what;
    std::vector<uint8_t> record;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no extensions at all", HelloWithExtensions({}, false), "shadow-tls: ClientHello has no SNI"},
      {"empty extension list", HelloWithExtensions({}), "shadow-tls: ClientHello has no SNI"},
      {"name after another extension", HelloWithExtensions(Cat({Hex("002b0003020304"), Hex("0000000600040000016a")})),
       "j"},
      {"only a host-name entry of type 1", HelloWithExtensions(Cat({Hex("0000000600040100016a")})),
       "shadow-tls: ClientHello has no host name"},
      {"empty host name then a real one", HelloWithExtensions(Cat({Hex("000000090007000000"), Hex("00000161")})), "a"},
      {"entry longer than its list", HelloWithExtensions(Cat({Hex("0000000600040000056a")})), "unexpected EOF"},
      {"list longer than the extension", HelloWithExtensions(Cat({Hex("0000000200ff")})), "unexpected EOF"},
      {"extension longer than the list: walk stops", HelloWithExtensions(Cat({Hex("00000010")})),
       "shadow-tls: ClientHello has no SNI"},
  };
  for (const auto& c : cases) {
    auto n = extractServerName(c.record);
    EXPECT_EQ(n ? *n : n.error().Message(), c.want) << c.what;
  }
  // A declared handshake length past the record.
  auto rec = HelloWithExtensions({});
  rec[8] += 1;
  EXPECT_EQ(extractServerName(rec).error().Message(), "unexpected EOF");
}

TEST(ShadowTLSWire, DataRecordsV3) {
  RunLoop([&]() -> awaitable<void> {
    // Client to server.
    auto raw = std::make_shared<StepConn>(std::vector<StepConn::Step>{});
    VerifiedConn client(raw, Seeded(kV3Password, "C"), Seeded(kV3Password, "S"), std::nullopt);
    EXPECT_EQ(*co_await client.Write({}), 0u);
    EXPECT_TRUE(raw->writes.empty()) << "an empty write sends nothing";
    co_await client.Write(Bytes("hello"));
    co_await client.Write(Bytes("world!"));
    EXPECT_EQ(raw->output, Hex(kClientData));

    auto in = std::make_shared<StepConn>(std::vector<StepConn::Step>{{Hex(kClientData), {}}}, 3);
    VerifiedConn server(in, Seeded(kV3Password, "S"), Seeded(kV3Password, "C"), std::nullopt);
    auto [got, err] = co_await ReadAll(server);
    EXPECT_EQ(Str(got), "helloworld!");
    EXPECT_EQ(err, "");
    co_await server.Write(Bytes("pong"));
    // The clean end got the decoy alert; the reply follows it.
    EXPECT_EQ(in->writes.size(), 2u);
    if (!((in->writes.size()) == (2u))) co_return;
    EXPECT_EQ(in->writes[1], Hex(kServerData));

    auto back = std::make_shared<StepConn>(std::vector<StepConn::Step>{{Hex(kServerData), {}}});
    VerifiedConn client2(back, Seeded(kV3Password, "C"), Seeded(kV3Password, "S"), std::nullopt);
    std::vector<uint8_t> b(16);
    auto n = co_await client2.Read(b);
    EXPECT_TRUE(n);
    if (!((n))) co_return;
    EXPECT_EQ(Str(std::span(b).first(*n)), "pong");
  });
}

// A ServerHello record selecting TLS 1.3 with the vectors' server random.
std::vector<uint8_t> ServerHello(std::vector<uint8_t> exts, uint8_t sidLen = 32) {
  auto sr = ServerRandom();
  std::vector<uint8_t> body = Cat({Hex("0303"), std::vector<uint8_t>(sr.begin(), sr.end()), {sidLen},
                                   std::vector<uint8_t>(sidLen, 0x5a), Hex("130100")});
  body.push_back(uint8_t(exts.size() >> 8));
  body.push_back(uint8_t(exts.size()));
  body.insert(body.end(), exts.begin(), exts.end());
  std::vector<uint8_t> msg = {2, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  std::vector<uint8_t> rec = {22, 3, 3, uint8_t(msg.size() >> 8), uint8_t(msg.size())};
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

TEST(ShadowTLSWire, ServerRecordsTaggedAndScrambled) {
  auto sr = ServerRandom();
  const auto key = kdf(kV3Password, sr);
  EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()), Hex(kKdf));
  const auto sh = ServerHello(Hex("002b00020304"));
  const auto site1 = Cat({Hex("1703030006"), Bytes("secret")});
  const auto site2 = Cat({Hex("170303000d"), Bytes("second record")});
  RunLoop([&]() -> awaitable<void> {
    // Server side: the site's records as the client gets them.
    auto site = std::make_shared<StepConn>(std::vector<StepConn::Step>{{Cat({sh, site1, site2}), {}}}, 7);
    auto client = std::make_shared<StepConn>(std::vector<StepConn::Step>{});
    HMAC tagger(kV3Password);
    tagger.Write(sr);
    auto r = co_await copyByFrameWithModification(site, client, std::string(kV3Password), sr, tagger);
    EXPECT_EQ(r.error().Message(), "shadow-tls: read server record: EOF");
    EXPECT_EQ(client->output, Cat({sh, Hex(kModified)}));
    EXPECT_EQ(client->writes.size(), 3u) << "one write per record";
    if (!((client->writes.size()) == (3u))) co_return;

    // Client side: the TLS client reads back exactly the site's records.
    auto wire = std::make_shared<StepConn>(std::vector<StepConn::Step>{{Cat({sh, Hex(kModified)}), {}}}, 5);
    StreamWrapper w(wire, std::string(kV3Password));
    auto [got, err] = co_await ReadAll(w, 11);
    EXPECT_EQ(got, Cat({sh, site1, site2}));
    EXPECT_TRUE(w.isTLS13());
    EXPECT_TRUE(w.authorized());
    EXPECT_EQ(std::vector<uint8_t>(w.serverRandom().begin(), w.serverRandom().end()),
              std::vector<uint8_t>(sr.begin(), sr.end()));

    // A site's own record (no tag) fails at once.
    auto real = std::make_shared<StepConn>(std::vector<StepConn::Step>{{Cat({sh, site2}), {}}});
    StreamWrapper w2(real, std::string(kV3Password));
    auto [got2, err2] = co_await ReadAll(w2);
    EXPECT_EQ(got2, sh);
    EXPECT_EQ(err2, "shadow-tls v3: HMAC mismatch, possible data corruption");

    // A TLS 1.2 ServerHello with no application data after it ends authorized.
    auto tls12 = std::make_shared<StepConn>(
        std::vector<StepConn::Step>{{Cat({ServerHello({}), Hex("140303000101"), Hex("16030300020000")}), {}}});
    StreamWrapper w3(tls12, std::string(kV3Password));
    (void)co_await ReadAll(w3);
    EXPECT_FALSE(w3.isTLS13());
    EXPECT_TRUE(w3.authorized());
  });
}

TEST(ShadowTLSWire, V2Proof) {
  RunLoop([&]() -> awaitable<void> {
    for (bool empty : {false, true}) {
      auto raw = std::make_shared<StepConn>(std::vector<StepConn::Step>{{kV2Handshake, {}}}, 4);
      auto hash = std::make_shared<HashReadConn>(raw, kV2Password);
      (void)co_await ReadAll(*hash, 3);
      ShadowConn c(raw, {}, hash);
      std::vector<uint8_t> first;
      if (!empty) first = Bytes("data");
      auto n = co_await c.Write(first);
      EXPECT_TRUE(n);
      if (!((n))) co_return;
      EXPECT_EQ(*n, empty ? 0u : 4u);
      EXPECT_EQ(raw->output, Hex(empty ? kV2FirstEmpty : kV2First)) << empty;
      // Only the first write carries it.
      raw->output.clear();
      co_await c.Write(Bytes("x"));
      EXPECT_EQ(raw->output, Hex("170303000178"));
      raw->output.clear();
      co_await c.Write({});
      EXPECT_EQ(raw->output, Hex("1703030000")) << "an empty write sends an empty record";
    }
  });
}

// ---- record streams -----------------------------------------------------------------------

// The length fields of the records a byte stream holds, checking each record is whole.
std::vector<size_t> RecordLengths(std::span<const uint8_t> b) {
  std::vector<size_t> out;
  while (b.size() >= 5) {
    const size_t n = size_t(b[3]) << 8 | b[4];
    EXPECT_EQ(b[0], 23);
    if (b.size() < 5 + n) break;
    out.push_back(n);
    b = b.subspan(5 + n);
  }
  EXPECT_TRUE(b.empty()) << b.size() << " bytes left";
  return out;
}

TEST(ShadowTLSRecords, WritesCutAt16384) {
  RunLoop([&]() -> awaitable<void> {
    std::vector<uint8_t> data(40000);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i);
    auto a = std::make_shared<StepConn>(std::vector<StepConn::Step>{});
    ShadowConn s(a);
    EXPECT_EQ(*co_await s.Write(data), 40000u);
    auto b = std::make_shared<StepConn>(std::vector<StepConn::Step>{});
    VerifiedConn v(b, Seeded("p", "C"), Seeded("p", "S"), std::nullopt);
    EXPECT_EQ(*co_await v.Write(data), 40000u);
    // One write each, holding three records.
    EXPECT_EQ(a->writes.size(), 1u);
    EXPECT_EQ(b->writes.size(), 1u);
    EXPECT_EQ(RecordLengths(a->output), (std::vector<size_t>{16384, 16384, 7232}));
    EXPECT_EQ(RecordLengths(b->output), (std::vector<size_t>{16388, 16388, 7236}));
    // Each side reads back the whole payload.
    auto a2 = std::make_shared<StepConn>(std::vector<StepConn::Step>{{a->output, {}}});
    ShadowConn sr(a2);
    EXPECT_EQ((co_await ReadAll(sr, 5000)).first, data);
    auto b2 = std::make_shared<StepConn>(std::vector<StepConn::Step>{{b->output, {}}});
    VerifiedConn vr(b2, Seeded("p", "S"), Seeded("p", "C"), std::nullopt);
    EXPECT_EQ((co_await ReadAll(vr, 5000)).first, data);
  });
}

TEST(ShadowTLSRecords, ShadowConnReads) {
  struct Case {
    std::string what;
    std::vector<uint8_t> wire;
    std::string data, err;
  };
  const std::vector<Case> cases = {
      {"empty record skipped", Cat({Hex("1703030000"), Hex("17030300026869")}), "hi", ""},
      {"handshake record", Cat({Hex("17030300016a"), Hex("1603030000")}), "j",
       "shadow-tls: unexpected TLS record type: 22"},
      {"end inside the header", Hex("170303"), "", "unexpected EOF"},
      {"end inside the payload", Hex("17030300056869"), "hi", "unexpected EOF"},
  };
  RunLoop([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto raw = std::make_shared<StepConn>(std::vector<StepConn::Step>{{c.wire, {}}}, 2);
      ShadowConn s(raw);
      auto [got, err] = co_await ReadAll(s, 1);
      EXPECT_EQ(Str(got), c.data) << c.what;
      EXPECT_EQ(err, c.err) << c.what;
    }
    // The server's first data comes before the stream.
    auto raw = std::make_shared<StepConn>(std::vector<StepConn::Step>{{Hex("17030300026869"), {}}});
    ShadowConn s(raw, Bytes("first"));
    EXPECT_EQ(Str((co_await ReadAll(s, 3)).first), "firsthi");
  });
}

TEST(ShadowTLSRecords, DeadlineInsideARecord) {
  RunLoop([&]() -> awaitable<void> {
    auto data = Hex(kClientData);  // two tagged records
    for (size_t cut1 : {size_t(2), size_t(7), size_t(14)}) {
      // Deadlines fire inside the first record and inside the second one's header.
      const size_t cut2 = 16;
      std::vector<StepConn::Step> steps = {
          {std::vector<uint8_t>(data.begin(), data.begin() + cut1), {}},
          {{}, ErrDeadlineExceeded},
          {std::vector<uint8_t>(data.begin() + cut1, data.begin() + cut2), {}},
          {{}, ErrDeadlineExceeded},
          {std::vector<uint8_t>(data.begin() + cut2, data.end()), {}},
      };
      auto raw = std::make_shared<StepConn>(steps);
      VerifiedConn v(raw, Seeded(kV3Password, "S"), Seeded(kV3Password, "C"), std::nullopt);
      std::string got;
      int timeouts = 0;
      std::vector<uint8_t> b(64);
      for (int i = 0; i < 10; i++) {
        auto r = co_await v.Read(b);
        if (!r) {
          if (!IsTimeout(r.error())) break;
          timeouts++;
          continue;
        }
        got += Str(std::span(b).first(*r));
      }
      EXPECT_GE(timeouts, 1) << cut1;
      EXPECT_EQ(got, "helloworld!") << cut1;
      EXPECT_EQ(raw->writes.size(), 1u) << cut1 << ": only the clean end's alert, none on a time-out";
      if (!((raw->writes.size()) == (1u))) co_return;

      // The same for the version-2 stream.
      auto wire = Cat({Hex("17030300056869"), Bytes("abc"), Hex("17030300026465")});
      std::vector<StepConn::Step> s2 = {{std::vector<uint8_t>(wire.begin(), wire.begin() + (cut1 % 9)), {}},
                                        {{}, ErrDeadlineExceeded},
                                        {std::vector<uint8_t>(wire.begin() + (cut1 % 9), wire.end()), {}}};
      auto raw2 = std::make_shared<StepConn>(s2);
      ShadowConn sc(raw2);
      std::string got2;
      for (int i = 0; i < 10; i++) {
        auto r = co_await sc.Read(b);
        if (!r) {
          if (!IsTimeout(r.error())) break;
          continue;
        }
        got2 += Str(std::span(b).first(*r));
      }
      EXPECT_EQ(got2, "hiabcde") << cut1;
    }
  });
}

// Records tagged under the handshake chain (as the server passes on the site's late
// records) and under the data chain.
std::vector<uint8_t> IgnoreRecord(HMAC& h, std::string_view payload) {
  auto p = Bytes(payload);
  h.Write(p);
  auto s = h.Sum();
  return Cat({{23, 3, 3, 0, uint8_t(p.size() + 4)}, {s[0], s[1], s[2], s[3]}, p});
}
std::vector<uint8_t> DataRecord(HMAC& h, std::string_view payload) {
  auto p = Bytes(payload);
  h.Write(p);
  auto s = h.Sum();
  h.Write(std::span<const uint8_t>(s.data(), 4));
  return Cat({{23, 3, 3, 0, uint8_t(p.size() + 4)}, {s[0], s[1], s[2], s[3]}, p});
}

TEST(ShadowTLSRecords, VerifiedConnReads) {
  HMAC ignore(kV3Password);
  ignore.Write(ServerRandom());
  struct Case {
    std::string what;
    std::function<std::vector<uint8_t>(HMAC& ign, HMAC& data)> wire;
    std::string data, err;
    bool alert;
  };
  const std::vector<Case> cases = {
      {"ignored records then data",
       [](HMAC& i, HMAC& d) { return Cat({IgnoreRecord(i, "ticket1"), IgnoreRecord(i, "ticket2"), DataRecord(d, "ok")}); },
       "ok", "", true},
      {"an ignored record after data fails",
       [](HMAC& i, HMAC& d) {
         auto a = IgnoreRecord(i, "ticket");
         auto b = DataRecord(d, "ok");
         return Cat({a, b, IgnoreRecord(i, "late")});
       },
       "ok", "shadow-tls: application data verification failed", true},
      {"wrong data tag",
       [](HMAC&, HMAC& d) {
         auto r = DataRecord(d, "ok");
         r[6] ^= 1;
         return r;
       },
       "", "shadow-tls: application data verification failed", true},
      {"remote alert", [](HMAC&, HMAC&) { return Hex("1503030002020a"); }, "", "shadow-tls: remote alert: use of closed network connection", false},
      {"handshake record", [](HMAC&, HMAC&) { return Hex("1603030000"); }, "", "shadow-tls: unexpected TLS record type: 22", true},
      {"empty data record skipped",
       [](HMAC&, HMAC& d) { return Cat({DataRecord(d, ""), DataRecord(d, "x")}); }, "x", "", true},
  };
  RunLoop([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      HMAC i = ignore, d = Seeded(kV3Password, "S");
      auto wire = c.wire(i, d);
      auto raw = std::make_shared<StepConn>(std::vector<StepConn::Step>{{wire, {}}});
      VerifiedConn v(raw, Seeded(kV3Password, "C"), Seeded(kV3Password, "S"), ignore);
      auto [got, err] = co_await ReadAll(v);
      EXPECT_EQ(Str(got), c.data) << c.what;
      EXPECT_EQ(err, c.err) << c.what;
      if (c.alert) {
        EXPECT_EQ(raw->writes.size(), 1u) << c.what;
        if (!((raw->writes.size()) == (1u))) co_return;
        EXPECT_EQ(raw->writes[0].size(), 31u);
        EXPECT_EQ(std::vector<uint8_t>(raw->writes[0].begin(), raw->writes[0].begin() + 5), Hex("150303001a"));
      } else {
        EXPECT_TRUE(raw->writes.empty()) << c.what;
      }
    }
  });
}

TEST(ShadowTLSRecords, ServerHelloVersion) {
  struct Case {
    std::string what;
    std::vector<uint8_t> record;
    bool tls13;
  };
  auto sh = ServerHello(Hex("002b00020304"));
  const std::vector<Case> cases = {
      {"supported_versions 1.3", sh, true},
      {"after key_share", ServerHello(Hex("003300020000002b00020304")), true},
      {"supported_versions of length 4", ServerHello(Hex("002b000403040303")), false},
      {"supported_versions 1.2", ServerHello(Hex("002b00020303")), false},
      {"no extensions", ServerHello({}), false},
      {"empty session id", ServerHello(Hex("002b00020304"), 0), true},
      {"cut before its end", std::vector<uint8_t>(sh.begin(), sh.end() - 1), false},
      {"43 bytes", std::vector<uint8_t>(sh.begin(), sh.begin() + 43), false},
      {"not a handshake record", Cat({{23}, std::vector<uint8_t>(sh.begin() + 1, sh.end())}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isServerHelloSupportTLS13(c.record), c.tls13) << c.what;
}

// ---- server pieces ------------------------------------------------------------------------

TEST(ShadowTLSServer, V2Proofs) {
  HMAC h(kV2Password);
  h.Write(Bytes("AAA"));
  auto lastSum = h.Sum();
  h.Write(Bytes("BBB"));
  auto currentSum = h.Sum();
  auto rec = [](std::vector<uint8_t> payload) {
    return Cat({{23, 3, 3, uint8_t(payload.size() >> 8), uint8_t(payload.size())}, payload});
  };
  auto proof = [](const std::array<uint8_t, 20>& s, std::string_view rest) {
    return Cat({std::vector<uint8_t>(s.begin(), s.begin() + 8), Bytes(rest)});
  };
  const auto wrong = rec(Bytes("not-the-proof"));
  struct Case {
    std::string what;
    bool written;
    std::vector<std::vector<uint8_t>> records;
    std::string err;  // empty: proven
    std::string first;
    size_t forwarded;
  };
  const std::vector<Case> cases = {
      {"current sum", true, {rec(proof(currentSum, "data"))}, "", "data", 0},
      {"sum before the last write", true, {rec(proof(lastSum, "x"))}, "", "x", 0},
      {"exactly the proof", true, {rec(proof(currentSum, ""))}, "", "", 0},
      {"handshake record and a wrong one, then the proof", true,
       {Hex("1603030000"), wrong, rec(proof(currentSum, "late"))}, "", "late", 2},
      {"three wrong proofs", true, {wrong, wrong, wrong, rec(proof(currentSum, "never"))}, "permission denied", "", 3},
      {"nothing written yet", false, {rec(proof(currentSum, "a")), wrong, wrong}, "permission denied", "", 3},
  };
  RunLoop([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto toClient = std::make_shared<StepConn>(std::vector<StepConn::Step>{});
      auto hw = std::make_shared<HashWriteConn>(toClient, kV2Password);
      if (c.written) {
        co_await hw->Write(Bytes("AAA"));
        co_await hw->Write(Bytes("BBB"));
      }
      std::vector<uint8_t> wire;
      for (const auto& r : c.records) wire.insert(wire.end(), r.begin(), r.end());
      auto client = std::make_shared<StepConn>(std::vector<StepConn::Step>{{wire, {}}}, 3);
      auto hs = std::make_shared<StepConn>(std::vector<StepConn::Step>{});
      auto r = co_await copyUntilHandshakeFinishedV2(hs, client, hw, 2);
      if (c.err.empty()) {
        EXPECT_TRUE(r) << c.what << ": " << r.error().Message();
        if (!((r))) co_return;
        EXPECT_EQ(Str(*r), c.first) << c.what;
      } else {
        EXPECT_FALSE(r) << c.what;
        if (!(!(r))) co_return;
        EXPECT_EQ(r.error().Message(), c.err) << c.what;
      }
      EXPECT_EQ(hs->writes.size(), c.forwarded) << c.what;
      for (size_t i = 0; i < hs->writes.size() && i < c.records.size(); i++)
        EXPECT_EQ(hs->writes[i], c.records[i]) << c.what << " record " << i;
    }
  });
}

TEST(ShadowTLSServer, V3HandshakeChoice) {
  DialFunc d = [](Context, std::string, std::string) -> awaitable<Result<ConnPtr>> { co_return ErrUnsupported; };
  ServerConfig cfg;
  cfg.handshake = {"default.test:443", d};
  cfg.handshakeForServerName = {{"listed.test", {"listed-backend:8443", d}}};
  struct Case {
    int mode;
    std::string name;
    bool proven;
    std::string want;
  };
  const Case cases[] = {
      {0, "listed.test", false, "listed-backend:8443"}, {2, "listed.test", true, "listed-backend:8443"},
      {0, "site.test", true, "default.test:443"},       {1, "site.test", false, "default.test:443"},
      {1, "site.test", true, "site.test:443"},          {2, "site.test", false, "site.test:443"},
      {2, "::1", false, "[::1]:443"},                   {1, "2001:db8::1", true, "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    cfg.wildcardSNI = c.mode;
    auto hs = selectV3Handshake(cfg, c.name, c.proven);
    EXPECT_EQ(hs.Server, c.want) << c.mode << " " << c.name << " " << c.proven;
    EXPECT_TRUE(hs.DialContext) << c.name;
  }
}

TEST(ShadowTLSServer, CopyErrorsJoined) {
  EXPECT_FALSE(joinCopyErrors({Error(), ErrEOF, ErrNetClosing, ErrDeadlineExceeded,
                               Errorf("write: %s", "use of closed network connection")}));
  auto e = joinCopyErrors({ErrEOF, NewError("reset by peer"), NewError("broken pipe")});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "reset by peer\nbroken pipe");
}

// ---- end to end over loopback -------------------------------------------------------------

// The site: the engine's TLS 1.3 server with a test certificate for site.test; after the
// handshake it answers every read with "site page". A raw recorder instead keeps what it got.
struct Loopback : std::enable_shared_from_this<Loopback> {
  TestCert ca = MakeCA("ShadowTLS Test Root");
  TestCert leaf = MakeCert(LeafSpec{.common_name = "site.test", .dns = {"site.test"}}, &ca);
  std::shared_ptr<utls::ServerConfig> siteCfg = utls::testing::ServerConfigFor(leaf, {"h2", "http/1.1"});
  std::unique_ptr<TCPListener> site, front;
  bool rawSite = false;
  std::vector<uint8_t> siteGot;
  std::vector<std::string> dialled;
  std::vector<std::string> results;  // per server connection: the error, or "user:<name>" / "ok"
  std::vector<ConnPtr> open;
  ServerConfigPtr cfg;
  int served = 0;

  uint16_t Port(const TCPListener& l) const { return l.Addr().Port(); }

  DialFunc Dialer() {
    return [this](Context ctx, std::string, std::string address) -> awaitable<Result<ConnPtr>> {
      dialled.push_back(address);
      auto c = co_await DialTCP(ctx, AddrPort(IP::V4(127, 0, 0, 1), Port(*site)));
      if (!c) co_return c.error();
      open.push_back(*c);
      co_return ConnPtr(*c);
    };
  }

  awaitable<void> ServeSite() {
    for (;;) {
      auto c = co_await site->Accept();
      if (!c) co_return;
      open.push_back(*c);
      Spawn([](std::shared_ptr<Loopback> self, ConnPtr c) -> awaitable<void> {
        if (self->rawSite) {
          std::vector<uint8_t> b(4096);
          for (;;) {
            auto r = co_await c->Read(b);
            if (!r) {
              (void)c->Close();
              co_return;
            }
            self->siteGot.insert(self->siteGot.end(), b.begin(), b.begin() + *r);
          }
        }
        auto sc = utls::NewServerConn(c, self->siteCfg);
        self->open.push_back(sc);
        if (!co_await sc->Handshake()) co_return;
        std::vector<uint8_t> b(4096);
        for (;;) {
          auto r = co_await sc->Read(b);
          if (!r) co_return;
          const std::string page = "site page";
          if (!co_await sc->Write(Bytes(page))) co_return;
        }
      }(shared_from_this(), *c));
    }
  }

  // Proven clients get an echo of their stream.
  awaitable<void> ServeFront() {
    for (;;) {
      auto c = co_await front->Accept();
      if (!c) co_return;
      open.push_back(*c);
      Spawn([](std::shared_ptr<Loopback> self, ConnPtr c) -> awaitable<void> {
        auto s = co_await Server({}, c, self->cfg);
        self->served++;
        if (!s) {
          self->results.push_back(s.error().Message());
          (void)c->Close();
          co_return;
        }
        auto user = UserFromConn(*s);
        self->results.push_back(user ? "user:" + *user : "ok");
        std::vector<uint8_t> b(32 * 1024);
        for (;;) {
          auto r = co_await (*s)->Read(b);
          if (!r) break;
          if (!co_await (*s)->Write(std::span(b).first(*r))) break;
        }
        (void)(*s)->Close();
      }(shared_from_this(), *c));
    }
  }

  bool Start() {
    auto s = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto f = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!s || !f) return false;
    site = std::move(*s);
    front = std::move(*f);
    Spawn([](std::shared_ptr<Loopback> self) -> awaitable<void> { co_await self->ServeSite(); }(shared_from_this()));
    Spawn([](std::shared_ptr<Loopback> self) -> awaitable<void> { co_await self->ServeFront(); }(shared_from_this()));
    return true;
  }
  awaitable<void> Stop() {
    (void)site->Close();
    (void)front->Close();
    for (auto& c : open) (void)c->Close();
    for (int i = 0; i < 20; i++) co_await Yield();
    open.clear();
  }
  awaitable<Result<ConnPtr>> DialFront() {
    auto c = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), Port(*front)));
    if (!c) co_return c.error();
    open.push_back(*c);
    co_return ConnPtr(*c);
  }
  awaitable<void> WaitServed(int n) {
    for (int i = 0; i < 2000 && served < n; i++) co_await SleepFor(5ms);
  }
};

ShadowTLSOption Option(int version, std::string password, std::string fingerprint = "") {
  ShadowTLSOption o;
  o.Password = std::move(password);
  o.Host = "site.test";
  o.SkipCertVerify = true;
  o.Version = version;
  o.ClientFingerprint = std::move(fingerprint);
  o.ALPN = {"h2", "http/1.1"};
  return o;
}

TEST(ShadowTLSEndToEnd, DataBothWays) {
  struct Case {
    int version;
    std::string fingerprint;
    std::string result;
  };
  const Case cases[] = {{2, "", "ok"}, {2, "chrome", "ok"}, {3, "", "user:alice"}, {3, "chrome", "user:alice"},
                        {3, "firefox", "user:alice"}};
  for (const auto& c : cases) {
    RunLoop([&]() -> awaitable<void> {
      auto lbp = std::make_shared<Loopback>();
      auto& lb = *lbp;
      if (!lb.Start()) {
        ADD_FAILURE() << "listen";
        co_return;
      }
      auto cfg = NewServerConfig(c.version, "v2-secret", {{"bob", "other"}, {"alice", "v3-secret"}},
                                 {"site.test:443", lb.Dialer()}, {}, false, 0);
      lb.cfg = *cfg;
      auto raw = co_await lb.DialFront();
      std::optional<ShadowTLSOption> o = Option(c.version, c.version == 2 ? "v2-secret" : "v3-secret", c.fingerprint);
      auto s = co_await NewShadowTLS({}, *raw, o);
      if (!s) {
        ADD_FAILURE() << c.version << " " << c.fingerprint << ": " << s.error().Message();
        co_await lb.Stop();
        co_return;
      }
      std::vector<uint8_t> payload(100000);
      for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i * 31);
      // The echo comes back while the payload is still going out.
      Spawn([](ConnPtr c, std::vector<uint8_t> p) -> awaitable<void> { (void)co_await c->Write(p); }(*s, payload));
      std::vector<uint8_t> got(payload.size());
      auto r = co_await ReadFull(**s, got);
      EXPECT_TRUE(r) << c.version << ": " << (r ? "" : r.error().Message());
      EXPECT_EQ(got, payload) << c.version << " " << c.fingerprint;
      co_await lb.WaitServed(1);
      EXPECT_EQ(lb.results.size(), 1u);
      if (!((lb.results.size()) == (1u))) co_return;
      EXPECT_EQ(lb.results[0], c.result) << c.version << " " << c.fingerprint;
      EXPECT_EQ(lb.dialled, std::vector<std::string>{"site.test:443"});
      co_await lb.Stop();
    });
  }
}

TEST(ShadowTLSEndToEnd, UnprovenClients) {
  struct Case {
    std::string what;
    int serverVersion;
    int mode;
    int clientVersion;
    std::string clientErr;
    std::string serverErr;
    std::vector<std::string> dialled;
  };
  const std::vector<Case> cases = {
      {"v3 wrong password goes to the site", 3, 0, 3, "shadow-tls v3: HMAC mismatch, possible data corruption",
       "shadow-tls: connection relayed to fallback", {"default.test:443"}},
      {"mode 1 unproven: the default", 3, 1, 3, "shadow-tls v3: HMAC mismatch, possible data corruption",
       "shadow-tls: connection relayed to fallback", {"default.test:443"}},
      {"mode 2 unproven: the name on 443", 3, 2, 3, "shadow-tls v3: HMAC mismatch, possible data corruption",
       "shadow-tls: connection relayed to fallback", {"site.test:443"}},
  };
  for (const auto& c : cases) {
    RunLoop([&]() -> awaitable<void> {
      auto lbp = std::make_shared<Loopback>();
      auto& lb = *lbp;
      if (!lb.Start()) co_return;
      lb.cfg = *NewServerConfig(c.serverVersion, "pw", {{"alice", "right"}}, {"default.test:443", lb.Dialer()}, {},
                                false, c.mode);
      auto raw = co_await lb.DialFront();
      std::optional<ShadowTLSOption> o = Option(c.clientVersion, "wrong");
      auto s = co_await NewShadowTLS({}, *raw, o);
      EXPECT_FALSE(s) << c.what;
      if (!(!(s))) co_return;
      EXPECT_EQ(s.error().Message(), c.clientErr) << c.what;
      (void)(*raw)->Close();
      co_await lb.WaitServed(1);
      EXPECT_EQ(lb.results.size(), 1u) << c.what;
      if (!((lb.results.size()) == (1u))) co_return;
      EXPECT_EQ(lb.results[0], c.serverErr) << c.what;
      EXPECT_EQ(lb.dialled, c.dialled) << c.what;
      co_await lb.Stop();
    });
  }
}

TEST(ShadowTLSEndToEnd, ProvenByWildcardName) {
  RunLoop([&]() -> awaitable<void> {
    auto lbp = std::make_shared<Loopback>();
    auto& lb = *lbp;
    if (!lb.Start()) co_return;
    // No default server: mode 1 sends a proven client to its own server name.
    lb.cfg = *NewServerConfig(3, "", {{"alice", "pw"}}, {"", lb.Dialer()}, {}, false, 1);
    auto raw = co_await lb.DialFront();
    std::optional<ShadowTLSOption> o = Option(3, "pw");
    auto s = co_await NewShadowTLS({}, *raw, o);
    EXPECT_TRUE(s) << s.error().Message();
    if (!((s))) co_return;
    co_await (*s)->Write(Bytes("ping"));
    std::vector<uint8_t> b(4);
    EXPECT_TRUE(co_await ReadFull(**s, b));
    EXPECT_EQ(Str(b), "ping");
    EXPECT_EQ(lb.dialled, std::vector<std::string>{"site.test:443"});
    co_await lb.Stop();
  });
}

TEST(ShadowTLSEndToEnd, HelloRefusedBeforeTheSite) {
  struct Case {
    std::string what;
    std::vector<uint8_t> hello;
    std::string err;
    bool relayed;  // the site got the hello as sent
  };
  const std::vector<Case> cases = {
      {"28-byte session id", Hex(kHelloV3Sid28), "shadow-tls: connection relayed to fallback", true},
      {"no server name", Hex(kHelloV3NoSNI), "shadow-tls: extract server name: shadow-tls: ClientHello has no SNI",
       false},
  };
  for (const auto& c : cases) {
    RunLoop([&]() -> awaitable<void> {
      auto lbp = std::make_shared<Loopback>();
      auto& lb = *lbp;
      lb.rawSite = true;
      if (!lb.Start()) co_return;
      lb.cfg = *NewServerConfig(3, "", {{"alice", std::string(kV3Password)}}, {"default.test:443", lb.Dialer()}, {},
                                false, 0);
      auto raw = co_await lb.DialFront();
      co_await (*raw)->Write(c.hello);
      if (c.relayed) {
        for (int i = 0; i < 400 && lb.siteGot.size() < c.hello.size(); i++) co_await SleepFor(5ms);
        EXPECT_EQ(lb.siteGot, c.hello) << c.what;
      }
      (void)(*raw)->Close();
      co_await lb.WaitServed(1);
      EXPECT_EQ(lb.results.size(), 1u) << c.what;
      if (!((lb.results.size()) == (1u))) co_return;
      EXPECT_EQ(lb.results[0], c.err) << c.what;
      EXPECT_EQ(lb.dialled.size(), c.relayed ? 1u : 0u) << c.what;
      co_await lb.Stop();
    });
  }
}

// ---- the camouflage hello ------------------------------------------------------------------

TEST(ShadowTLSClientHello, Shape) {
  struct Case {
    std::string what;
    int version;
    std::string fingerprint;
    std::vector<std::string> alpn;
    bool tls13;
    bool mlkem;
    std::vector<std::string> wantALPN;
  };
  const std::vector<Case> cases = {
      {"v1 ignores the profile and stops at 1.2", 1, "chrome", {"h2", "http/1.1"}, false, false, {"h2", "http/1.1"}},
      {"v2 drops X25519MLKEM768", 2, "chrome", {"h2", "http/1.1"}, true, false, {"h2", "http/1.1"}},
      {"v3 keeps the profile's groups", 3, "chrome", {"h2", "http/1.1"}, true, true, {"h2", "http/1.1"}},
      {"http/1.1 alone", 3, "chrome", {"http/1.1"}, true, true, {"http/1.1"}},
      {"plain client", 3, "", {"h2"}, true, false, {"h2"}},
  };
  RunLoop([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto raw = std::make_shared<StepConn>(std::vector<StepConn::Step>{});
      std::optional<ShadowTLSOption> o = Option(c.version, std::string(kV3Password), c.fingerprint);
      o->ALPN = c.alpn;
      auto s = co_await NewShadowTLS({}, raw, o);
      EXPECT_FALSE(s) << c.what;
      EXPECT_FALSE(raw->writes.empty()) << c.what;
      if (!(!(raw->writes.empty()))) co_return;
      auto& rec = raw->writes[0];
      auto p = utls::ParseClientHello(std::span<const uint8_t>(rec).subspan(5));
      EXPECT_TRUE(p) << c.what << ": " << p.error().Message();
      if (!((p))) co_return;
      const bool has13 = std::find(p->versions.begin(), p->versions.end(), utls::VersionTLS13) != p->versions.end();
      EXPECT_EQ(has13, c.tls13) << c.what;
      const bool mlkem = std::find(p->groups.begin(), p->groups.end(), utls::X25519MLKEM768) != p->groups.end() ||
                         std::find(p->key_share_groups.begin(), p->key_share_groups.end(), utls::X25519MLKEM768) !=
                             p->key_share_groups.end();
      EXPECT_EQ(mlkem, c.mlkem) << c.what;
      EXPECT_EQ(p->alpn, c.wantALPN) << c.what;
      EXPECT_EQ(p->server_name, "site.test") << c.what;
      // Version 3 hellos carry the session-id tag the server checks.
      EXPECT_EQ(bool(verifyClientHello(rec, {{"u", std::string(kV3Password)}})), c.version == 3) << c.what;
    }
  });
}

}  // namespace
}  // namespace engine::transport::shadowtls
