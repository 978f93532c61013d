/*
 * Exercises the VLESS encryption layer from its settings text up to real TLS carried over it. The
 * fixtures at the top build fixed keys, settings strings, loopback connections and write
 * recorders, and the tests combine them to run both ends of a handshake or of a record stream in
 * one process. Several tests then recompute keys, nonces and block offsets by hand and compare
 * them with the recorded bytes, so a change in wire layout fails here even when both ends still
 * agree with each other. Network tests run as coroutines under RunFor with a time limit. The AES
 * hardware override is shared by both ends and must be set before a handshake starts.
 */
#include "core/engine/transport/vless/encryption/encryption.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/vless/vision/vision.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"
#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/crypto/mlkem/mlkem.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/shadowsocks/blake3/blake3.h"

namespace engine::transport::vless::encryption {
namespace {

// Assertions inside coroutines: record the failure and leave the coroutine.
#define ENC_REQUIRE_TRUE(c, m)         \
  do {                                 \
    if (!(c)) {                        \
      ADD_FAILURE() << #c << ": " << m; \
      co_return;                       \
    }                                  \
  } while (0)
// The message m is evaluated only in the failing branch, so a caller may pass
// s.client.error().Message() even though an error exists only when the check fails. GoogleTest's
// ASSERT macros cannot stand in here because they use a plain return, which a coroutine may not
// contain.
#define ENC_REQUIRE_FALSE(c, m) ENC_REQUIRE_TRUE(!(c), m)
// Both operands are evaluated a second time to print a failure, so pass values without side
// effects and never a co_await. The co_return leaves only the coroutine it stands in, and the rest
// of that body, closing lines included, is skipped.
#define ENC_REQUIRE_OP(op, a, b)                   \
  do {                                             \
    if (!((a)op(b))) {                             \
      ADD_FAILURE() << #a " " #op " " #b << ": " << (a) << " vs " << (b); \
      co_return;                                   \
    }                                              \
  } while (0)
#define ENC_REQUIRE_EQ(a, b) ENC_REQUIRE_OP(==, a, b)
#define ENC_REQUIRE_NE(a, b) ENC_REQUIRE_OP(!=, a, b)
#define ENC_REQUIRE_GE(a, b) ENC_REQUIRE_OP(>=, a, b)
#define ENC_REQUIRE_LT(a, b) ENC_REQUIRE_OP(<, a, b)
#define ENC_REQUIRE_LE(a, b) ENC_REQUIRE_OP(<=, a, b)
#define ENC_REQUIRE_GT(a, b) ENC_REQUIRE_OP(>, a, b)

using namespace std::chrono_literals;
namespace hpke = common::crypto::hpke;
namespace mlkem = common::crypto::mlkem;
namespace b64 = common::encoding::base64;

// ---- fixtures ----

Bytes EncSeq(size_t n, uint8_t start) {
  // Values wrap at 256: EncSeq(1000, 9) starts at 9, reaches 255 at index 246 and continues with 0
  // at index 247.
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

// Members are initialized in declaration order before the constructor body runs, so the private
// halves exist when the public halves are derived from them. otherSeed and otherEK form a second,
// unrelated ML-KEM pair, used to make a client address a key the server does not hold.
struct EncKeys {
  Bytes x25519Priv = EncSeq(32, 1);
  Bytes x25519Pub;
  Bytes mlkemSeed = EncSeq(64, 100);
  Bytes mlkemEK;
  Bytes otherSeed = EncSeq(64, 7);
  Bytes otherEK;
  EncKeys() {
    // A span with a fixed extent built from a pointer and a count requires the count to equal the
    // extent. The 32 and 64 here must therefore stay in step with the EncSeq sizes above.
    auto p = hpke::X25519Public(std::span<const uint8_t, 32>(x25519Priv.data(), 32));
    x25519Pub.assign(p.begin(), p.end());
    mlkemEK = mlkem::KeyFromSeed768(std::span<const uint8_t, 64>(mlkemSeed.data(), 64)).ek;
    otherEK = mlkem::KeyFromSeed768(std::span<const uint8_t, 64>(otherSeed.data(), 64)).ek;
  }
};
const EncKeys& K() {
  // Built once on the first call and never destroyed, so references into it stay valid for the
  // whole run, including inside static test data.
  static const EncKeys* k = new EncKeys();
  return *k;
}
std::string B64(const Bytes& b) { return b64::RawURLEncoding.EncodeToString(b); }

// Joins the parts with dots as scheme.mode.rtt[.padding].key[.key]. An empty pad drops its segment
// with its dot, so the keys follow rtt directly. The order of keys is the relay order, and the
// server must list its private halves in the same order.
std::string ClientText(std::string_view mode, std::string_view rtt, std::string_view pad, std::vector<Bytes> keys) {
  std::string s = std::string(kScheme) + "." + std::string(mode) + "." + std::string(rtt);
  if (!pad.empty()) s += "." + std::string(pad);
  for (const auto& k : keys) s += "." + B64(k);
  return s;
}
// The server text has the same shape, but the third part is a ticket lifetime such as "600s" or
// "300-600s", and the keys are private: 32 bytes for X25519 or the 64-byte seed for ML-KEM-768.
std::string ServerText(std::string_view mode, std::string_view life, std::string_view pad, std::vector<Bytes> keys) {
  return ClientText(mode, life, pad, std::move(keys));
}

// Records every byte written through it.
class EncTap final : public common::buf::WrapperConn<engine::Conn> {
 public:
  using WrapperConn::WrapperConn;
  // The bytes are recorded before they are forwarded, so a write that fails on the carrier still
  // shows up in both lists.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    written.insert(written.end(), b.begin(), b.end());
    writes.push_back(b.size());
    co_return co_await c_->Write(b);
  }
  Bytes written;
  // One entry for each Write call, so tests can check how bytes were grouped into carrier writes
  // as well as their total.
  std::vector<size_t> writes;
};

struct EncPair {
  ConnPtr client, server;
};
// Port 0 lets the system choose a free port, which the dial then reads back from the listener. If
// a step fails, the matching pointer in the result stays null and callers have to check both.
awaitable<EncPair> EncTCPPair() {
  EncPair out;
  auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(ln);
  if (!ln) co_return out;
  std::shared_ptr<TCPListener> l(std::move(*ln));
  WaitGroup wg;
  wg.Add();
  // The lambda captures nothing and takes its state as parameters because those are copied into
  // the coroutine frame. Captures would live in the temporary lambda, which is gone once this
  // statement ends, while the coroutine may still be suspended in Accept.
  Spawn([](std::shared_ptr<TCPListener> l, EncPair* out, WaitGroup* wg) -> awaitable<void> {
    auto c = co_await l->Accept();
    if (c) out->server = *c;
    wg->Done();
  }(l, &out, &wg));
  auto c = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), l->Addr().Port()));
  EXPECT_TRUE(c);
  if (c) out.client = *c;
  // out and wg are locals that the accepting coroutine reaches through pointers, so this function
  // must not return before Done has been called.
  co_await wg.Wait();
  (void)l->Close();
  co_return out;
}

// Both results start as the error "not run", so a session whose TCP pair could not be made reads
// as a failed handshake. The raw connections bypass the taps and the encryption layer; tests use
// them to inject broken bytes and to close the sockets.
struct EncSession {
  std::shared_ptr<EncTap> clientTap, serverTap;
  Result<std::shared_ptr<CommonConn>> client = NewError("not run");
  Result<std::shared_ptr<CommonConn>> server = NewError("not run");
  ConnPtr rawClient, rawServer;
};

// Both handshakes over a fresh loopback pair, the client's and the server's writes recorded.
awaitable<EncSession> EncHandshake(const ClientInstancePtr& ci, const ServerInstancePtr& si) {
  EncSession s;
  auto p = co_await EncTCPPair();
  if (!p.client || !p.server) co_return s;
  s.rawClient = p.client;
  s.rawServer = p.server;
  s.clientTap = std::make_shared<EncTap>(p.client);
  s.serverTap = std::make_shared<EncTap>(p.server);
  WaitGroup wg;
  wg.Add();
  // The server side has to run concurrently, since in a 1-RTT handshake each end waits for bytes
  // from the other. It writes its result through a pointer to s, which is why s may not be
  // returned before wg.Wait().
  Spawn([](ServerInstancePtr si, EncSession* s, WaitGroup* wg) -> awaitable<void> {
    s->server = co_await si->Handshake({}, s->serverTap);
    // A refused hello ends the carrier, as the inbound does.
    if (!s->server) (void)s->serverTap->Close();
    wg->Done();
  }(si, &s, &wg));
  s.client = co_await ci->Handshake({}, s.clientTap);
  // A 0-RTT client handshake returns with its hello still held in PreWrite. Without a write here
  // the server would wait for a hello that never comes, and so would wg.Wait() below. The two
  // bytes stay in the stream, so a test that later reads on the server gets "hi" before anything
  // else.
  if (s.client && !(*s.client)->PreWrite.empty()) {
    // 0-RTT: the hello leaves with the first record.
    const uint8_t hi[] = {'h', 'i'};
    EXPECT_TRUE(co_await (*s.client)->Write(hi));
  }
  co_await wg.Wait();
  co_return s;
}

// Sends n bytes from a to b and compares them. The write completes before the read begins, so n
// must fit into what the carrier buffers, and b must have no unread data, or the older bytes would
// be compared instead. Tests over the in-memory pipe spawn the writer for themselves.
awaitable<void> EncExchange(CommonConn& a, CommonConn& b, size_t n) {
  Bytes msg = EncSeq(n, 9);
  EXPECT_TRUE(co_await a.Write(msg));
  Bytes got(n);
  auto r = co_await ReadFull(b, got);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  EXPECT_EQ(got, msg);
}

// Opens an AEAD block the way the layer must have sealed it: BLAKE3 derive-key with the
// context bytes, then AES-256-GCM with the counter nonce.
Result<Bytes> EncOpenBy(std::span<const uint8_t> context, std::span<const uint8_t> key, uint64_t counter,
                        std::span<const uint8_t> block, bool allFF = false) {
  Bytes k(32);
  shadowsocks::blake3::DeriveKey(std::string_view(reinterpret_cast<const char*>(context.data()), context.size()), key,
                                 k);
  // The counter is laid out big-endian in the last 8 of 12 nonce bytes: counter 1 gives nonce[11]
  // = 1, and counter 0x0102 gives nonce[10] = 1 and nonce[11] = 2. With allFF set the counter
  // argument is ignored.
  Bytes nonce(12, 0);
  for (int i = 0; i < 8; ++i) nonce[11 - size_t(i)] = uint8_t(counter >> (8 * i));
  if (allFF) nonce.assign(12, 0xFF);
  // The algorithm is fixed to AES-256-GCM and no associated data is given, so this opens handshake
  // blocks only, and only when the handshake chose AES. Records carry their header as associated
  // data and are opened separately by the tests.
  auto o = hpke::Open(hpke::AEAD::kAES256GCM, k, nonce, {}, block);
  if (!o) return o.error();
  return *o;
}

// Forces the AES hardware answer so that handshakes choose AES-256-GCM on every machine, which the
// hand-derived checks depend on. TearDown drops the override again, so it does not leak into tests
// outside this fixture.
class EncAES : public ::testing::Test {
 protected:
  void SetUp() override { SetAESGCMHardwareForTesting(true); }
  void TearDown() override { SetAESGCMHardwareForTesting(std::nullopt); }
};

// ---- settings ----

TEST(EncSettings, ClientValues) {
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
    uint32_t mode = 0, seconds = 0;
    size_t relays = 0;
  };
  const std::string x = B64(K().x25519Pub), m = B64(K().mlkemEK);
  const std::string three = "mlkem768x25519plus.native.0rtt";
  const std::string key33 = "mlkem768x25519plus.native.0rtt." + B64(EncSeq(33, 0));
  // Errors are compared as whole strings, so any rewording in the parser fails here. In the
  // accepted rows the relay length is 32 for X25519 and 1088 for an ML-KEM-768 ciphertext. A chain
  // adds a 32-byte hash between the two elements: 32 + 32 + 1088 = 1152.
  const Case cases[] = {
      {three, "invaild vless encryption value: " + three},
      {key33, "invaild vless encryption value: " + key33},
      {"mlkem768x25519plus.fast.0rtt." + x, "invaild vless encryption value: mlkem768x25519plus.fast.0rtt." + x},
      {"mlkem768x25519plus.native.2rtt." + x, "invaild vless encryption value: mlkem768x25519plus.native.2rtt." + x},
      {"other.native.0rtt." + x, "invaild vless encryption value: other.native.0rtt." + x},
      {"mlkem768x25519plus.native.1rtt.100-111-1111", "failed to use encryption: empty nfsPKeysBytes"},
      {"mlkem768x25519plus.native.1rtt.90-111-1111." + x,
       "failed to use encryption: first padding length must not be smaller than 35"},
      {"mlkem768x25519plus.native.0rtt." + x, "", kXorNative, 1, 32},
      {"mlkem768x25519plus.xorpub.1rtt." + m, "", kXorPub, 0, 1088},
      {"mlkem768x25519plus.random.0rtt." + x + "." + m, "", kXorRandom, 1, 1152},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = NewClient(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // Success and a usable instance are separate checks, because the settings that turn encryption
    // off succeed with a null pointer, as the loop further down shows.
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->XorMode, c.mode);
    EXPECT_EQ((*r)->Seconds, c.seconds);
    EXPECT_EQ((*r)->RelaysLength, c.relays);
    // Hash32s runs parallel to NfsPKeysBytes, with one hash for each public key at the same index.
    ASSERT_EQ((*r)->Hash32s.size(), (*r)->NfsPKeysBytes.size());
    EXPECT_EQ((*r)->Hash32s[0], Hash32((*r)->NfsPKeysBytes[0]));
  }
  for (std::string_view none : {"", "none"}) {
    auto c = NewClient(none);
    ASSERT_TRUE(c);
    EXPECT_FALSE(*c);
    auto s = NewServer(none);
    ASSERT_TRUE(s);
    EXPECT_FALSE(*s);
  }
  auto c = *NewClient("mlkem768x25519plus.native.0rtt." + x);
  // The key passed here is valid, so the error can only come from the instance having been set up
  // by NewClient already.
  EXPECT_EQ(c->Init({K().x25519Pub}, 0, 0, "").error().Message(), "already initialized");
}

TEST(EncSettings, ServerValues) {
  struct Case {
    std::string life;
    std::string err;
    int64_t from = 0, to = 0;
  };
  const std::string x = B64(K().x25519Priv);
  // A single number fills SecondsFrom and leaves SecondsTo at 0, while a range fills both. The
  // trailing "s" may be left out, but a range with nothing between the hyphen and the "s" is
  // refused.
  const Case cases[] = {
      {"600s", "", 600, 0},   {"300-600s", "", 300, 600}, {"0s", "", 0, 0},
      {"600", "", 600, 0},    {"x600s", "bad"},           {"300-s", "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.life);
    const std::string text = ServerText("native", c.life, "", {K().x25519Priv});
    auto r = NewServer(text);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "invaild vless decryption value: " + text);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->SecondsFrom, c.from);
    EXPECT_EQ((*r)->SecondsTo, c.to);
    EXPECT_EQ((*r)->RelaysLength, 32u);
    // The server's public half is what a client lists.
    EXPECT_EQ((*r)->NfsPKeysBytes[0], K().x25519Pub);
    (void)(*r)->Close();
  }
  // Two keys need 32 + 32 + 1088 = 1152 relay bytes, the same figure the client computes for that
  // chain. The second public key also proves that the 64-byte seed is expanded to the
  // encapsulation key a client would list.
  auto two = NewServer(ServerText("random", "0s", "", {K().x25519Priv, K().mlkemSeed}));
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)->RelaysLength, 1152u);
  EXPECT_EQ((*two)->NfsPKeysBytes[1], K().mlkemEK);
  auto bad = NewServer("mlkem768x25519plus.native.0s." + B64(EncSeq(33, 0)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invaild vless decryption value: mlkem768x25519plus.native.0s." + B64(EncSeq(33, 0)));
  // The last segment is read as a padding triple and not as a key, which leaves the key list
  // empty.
  auto nokey = NewServer("mlkem768x25519plus.native.0s.100-111-1111");
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error().Message(), "failed to use decryption: empty nfsSKeysBytes");
}

TEST(EncSettings, Padding) {
  struct Case {
    std::string text;
    std::string err;
    size_t lens = 0, gaps = 0;
  };
  // Triples read probability-minimum-maximum and alternate between a length and a gap, beginning
  // with a length. The limit applies to the sum of the length maxima: 35 + 65518 = 65553 passes
  // and 65519 is one too many, while the gap triple between them does not count. A first
  // probability below 100 gives the same error as a first minimum below 35, and a fourth field in
  // a triple is ignored.
  const Case cases[] = {
      {"", "", 0, 0},
      {"100-111-1111.75-0-111.50-0-3333", "", 2, 1},
      {"90-111-1111", "first padding length must not be smaller than 35"},
      {"100-20-30", "first padding length must not be smaller than 35"},
      {"100-35-65554", "total padding length must not be larger than 65553"},
      {"100-35-35.0-0-0.100-0-65518", "", 2, 1},
      {"100-35-35.0-0-0.100-0-65519", "total padding length must not be larger than 65553"},
      {"100-35", "invalid padding lenth/gap parameter: 100-35"},
      {"100--35-40", "invalid padding lenth/gap parameter: 100--35-40"},
      {"100-35-x", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"100-35-40-junk", "", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParsePadding(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->lens.size(), c.lens);
    EXPECT_EQ(p->gaps.size(), c.gaps);
  }
  // The default triples spelled out give the same plan shape as none.
  auto spelled = *ParsePadding("100-111-1111.75-0-111.50-0-3333");
  EXPECT_EQ(spelled.lens, (std::vector<PaddingTriple>{{100, 111, 1111}, {50, 0, 3333}}));
  EXPECT_EQ(spelled.gaps, (std::vector<PaddingTriple>{{75, 0, 111}}));
  // An empty Padding must draw from the same ranges as the spelled-out triples, so both go through
  // identical checks. total is the sum of the lengths alone; gaps are pauses in milliseconds and
  // add no bytes. The second length and the gap may be 0.
  for (const Padding& p : {Padding{}, spelled}) {
    for (int i = 0; i < 200; ++i) {
      auto plan = CreatPadding(p);
      ASSERT_EQ(plan.lens.size(), 2u);
      ASSERT_EQ(plan.gapsMillis.size(), 1u);
      EXPECT_GE(plan.lens[0], 111u);  // p = 100 always draws
      EXPECT_LT(plan.lens[0], 1111u);
      EXPECT_LT(plan.lens[1], 3333u);
      EXPECT_LT(plan.gapsMillis[0], 111);
      EXPECT_EQ(plan.total, plan.lens[0] + plan.lens[1]);
    }
  }
}

TEST(EncSettings, RandBetween) {
  EXPECT_EQ(RandBetween(5, 5), 5);
  // With 100 equally likely values, the chance that 5000 draws never give 0 is about 0.99^5000, or
  // roughly 1 in 10^22, so the final check does not fail by bad luck.
  bool sawLow = false;
  for (int i = 0; i < 5000; ++i) {
    const int64_t v = RandBetween(0, 100);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 100);  // the upper bound is never drawn
    sawLow |= v == 0;
    const int64_t w = RandBetween(10, 7);  // order does not matter
    ASSERT_GE(w, 7);
    ASSERT_LT(w, 10);
  }
  EXPECT_TRUE(sawLow);
  // p = 75 draws when r = 0..75: 76 times in 100.
  Padding p{{{100, 35, 36}, {75, 1, 2}}, {}};
  // The second triple has the range 1 to 2, whose upper bound is excluded, so a drawn length is 1
  // and any non-zero length counts as drawn. Over 20000 trials the standard deviation of the
  // fraction is about 0.003, which keeps the test well inside its 0.03 margin.
  int drawn = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) drawn += CreatPadding(p).lens[1] != 0;
  EXPECT_NEAR(double(drawn) / n, 0.76, 0.03);
}

// ---- primitives ----

TEST(EncPrimitives, AEADAgainstHandDerivation) {
  const Bytes key = EncSeq(64, 3);
  // A binary context (a public key, say) is used as it is.
  const Bytes contexts[] = {Bytes{'a', 'b', 'c'}, Bytes{0x00, 0xFF, 0x10, 0x00}};
  for (bool aes : {true, false}) {
    for (const auto& ctx : contexts) {
      SCOPED_TRACE(testing::Message() << "aes " << aes << " ctx " << ctx.size());
      AEAD a(ctx, key, aes);
      const uint8_t msg[] = {1, 2, 3, 4, 5};
      // Shaped like a real record header: the length field 21 is 5 plaintext bytes plus the
      // 16-byte tag, the same size as the output buffers below.
      const uint8_t ad[] = {0x17, 3, 3, 0, 21};
      Bytes s1(21), s2(21);
      a.Seal(s1.data(), msg, 5, ad);
      a.Seal(s2.data(), msg, 5, ad);
      Bytes k(32);
      shadowsocks::blake3::DeriveKey(std::string_view(reinterpret_cast<const char*>(ctx.data()), ctx.size()), key, k);
      const auto alg = aes ? hpke::AEAD::kAES256GCM : hpke::AEAD::kChaCha20Poly1305;
      Bytes n1(12, 0), n2(12, 0);
      n1[11] = 1;  // the counter steps before its first use
      n2[11] = 2;
      EXPECT_EQ(s1, hpke::Seal(alg, k, n1, ad, msg));
      EXPECT_EQ(s2, hpke::Seal(alg, k, n2, ad, msg));
      // A fresh AEAD with the same context and key starts its own counter, so it can open s1 at
      // counter 1 although a has already moved to 2. Each direction needs such a matching pair of
      // counters.
      AEAD b(ctx, key, aes);
      Bytes out(5);
      EXPECT_TRUE(b.Open(out.data(), s1.data(), s1.size(), ad));
      EXPECT_EQ(out, Bytes(msg, msg + 5));
      EXPECT_FALSE(b.Open(out.data(), s1.data(), s1.size(), ad));  // counter 2 now: s1 no longer opens
      // An explicit nonce leaves the counter alone.
      const uint8_t ff[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      Bytes s3(21);
      // This overload takes the nonce from the caller. The check on a.nonce below then shows the
      // counter still at 2, so the next ordinary Seal would use 3.
      a.Seal(s3.data(), msg, 5, ad, ff);
      EXPECT_EQ(s3, hpke::Seal(alg, k, Bytes(12, 0xFF), ad, msg));
      EXPECT_EQ(a.nonce[11], 2);
    }
  }
}

TEST(EncPrimitives, CTRKeyAndStart) {
  const Bytes key = EncSeq(32, 40);
  const Bytes iv = EncSeq(16, 200);
  auto c = NewCTR(key, std::span<const uint8_t, 16>(iv.data(), 16));
  // XORing a stream into zeros leaves the keystream itself, which can be compared directly with
  // the AES blocks computed below. The split after 7 bytes falls inside a 16-byte block, so the
  // cipher has to remember its position between calls.
  Bytes zeros(40, 0);
  c->XOR(std::span(zeros).subspan(0, 7));  // a stream across calls
  c->XOR(std::span(zeros).subspan(7));
  Bytes k(32);
  shadowsocks::blake3::DeriveKey("VLESS", key, k);
  // AES-256 of the counter blocks iv, iv+1, iv+2 by hand.
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(e, EVP_aes_256_ecb(), nullptr, k.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(e, 0);
  Bytes ks(48);
  Bytes block = iv;
  // Encrypts successive counter blocks one at a time in ECB mode, which is AES on a single block.
  // The block is then incremented as a big-endian number: its last byte begins at 215 and goes to
  // 216 and 217, so no carry occurs with this iv. Three blocks give 48 bytes, of which the first
  // 40 are compared.
  for (int i = 0; i < 3; ++i) {
    int outl = 0;
    EVP_EncryptUpdate(e, ks.data() + 16 * i, &outl, block.data(), 16);
    for (int j = 15; j >= 0; --j)
      if (++block[size_t(j)] != 0) break;
  }
  EVP_CIPHER_CTX_free(e);
  EXPECT_EQ(zeros, Bytes(ks.begin(), ks.begin() + 40));
}

TEST(EncPrimitives, DecodeHeader) {
  struct Case {
    std::array<uint8_t, 5> h;
    size_t length;
    std::string err;
  };
  // The accepted range runs from 17, one plaintext byte plus the 16-byte tag, to 17000, which is
  // 0x4268. A length outside it is still returned next to the error, while a wrong first byte
  // gives length 0.
  const Case cases[] = {
      {{0x17, 3, 3, 0, 17}, 17, ""},
      {{0x17, 3, 3, 0x42, 0x68}, 17000, ""},
      {{0x17, 3, 3, 0, 16}, 16, "invalid header: [23 3 3 0 16]"},
      {{0x17, 3, 3, 0x42, 0x69}, 17001, "invalid header: [23 3 3 66 105]"},
      {{0x16, 3, 3, 0, 100}, 0, "invalid header: [22 3 3 0 100]"},
  };
  for (const auto& c : cases) {
    const auto r = DecodeHeader(c.h);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err);
    // Besides the text with the header bytes, the error must match the ErrInvalidHeader sentinel,
    // since callers tell errors apart with Is.
    if (r.err) EXPECT_TRUE(Is(r.err, ErrInvalidHeader));
  }
}

// ---- handshake ----

// One X25519 key, "native", "1rtt", a padding of exactly 200: the client writes 1498 bytes
// before it reads, and every block opens under the keys derived by hand from the wire.
TEST_F(EncAES, HelloBytesByHand) {
  // A range whose two ends are equal always yields that number, so the padding is exactly 200
  // bytes and every offset below is a constant.
  auto ci = *NewClient(ClientText("native", "1rtt", "100-200-200", {K().x25519Pub}));
  auto si = *NewServer(ServerText("native", "600s", "100-200-200", {K().x25519Priv}));
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto s = co_await EncHandshake(ci, si);
    ENC_REQUIRE_TRUE(s.client, s.client.error().Message());
    ENC_REQUIRE_TRUE(s.server, s.server.error().Message());
    const Bytes& w = s.clientTap->written;
    // The total is 16 (iv) + 32 (X25519 element) + 18 (sealed length) + 1232 (sealed key block) +
    // 200 (padding). The blocks therefore start at offsets 48, 66, 1298 and 1316. The iv also
    // serves as the key derivation context for all four.
    ENC_REQUIRE_EQ(w.size(), 1498u);
    const std::span<const uint8_t> iv(w.data(), 16);
    auto shared = hpke::X25519(std::span<const uint8_t, 32>(K().x25519Priv.data(), 32),
                               std::span<const uint8_t, 32>(w.data() + 16, 32));
    ENC_REQUIRE_TRUE(shared, "");
    auto len = EncOpenBy(iv, *shared, 1, std::span(w).subspan(48, 18));
    ENC_REQUIRE_TRUE(len, "");
    // 0x04D0 is 1232, the sealed size of the next block: a 1184-byte ML-KEM-768 key, a 32-byte
    // X25519 key and a 16-byte tag.
    EXPECT_EQ(*len, (Bytes{0x04, 0xD0}));
    auto keys = EncOpenBy(iv, *shared, 2, std::span(w).subspan(66, 1232));
    ENC_REQUIRE_TRUE(keys, "");
    ENC_REQUIRE_EQ(keys->size(), 1216u);
    auto plen = EncOpenBy(iv, *shared, 3, std::span(w).subspan(1298, 18));
    ENC_REQUIRE_TRUE(plen, "");
    // The 200 padding bytes are split into an 18-byte sealed length and a 182-byte sealed body.
    // The body holds 166 zero bytes and the tag.
    EXPECT_EQ(*plen, (Bytes{0, 182}));
    auto pad = EncOpenBy(iv, *shared, 4, std::span(w).subspan(1316, 182));
    ENC_REQUIRE_TRUE(pad, "");
    EXPECT_EQ(*pad, Bytes(166, 0));
    // The server: key block under the all-0xFF nonce, ticket and padding under its data key.
    const Bytes& sw = s.serverTap->written;
    // The server answers with 1088 bytes of ML-KEM ciphertext, 32 of X25519 key and a tag, 1136 in
    // all, followed by a 16-byte ticket sealed to 32 bytes and then its 200 bytes of padding.
    ENC_REQUIRE_EQ(sw.size(), 1136u + 32 + 200);
    auto sk = EncOpenBy(iv, *shared, 0, std::span(sw).subspan(0, 1136), true);
    ENC_REQUIRE_TRUE(sk, "");
    // The pfs key stays with the two ends; the nfs half of the united key is the shared secret.
    EXPECT_EQ((*s.client)->UnitedKey, (*s.server)->UnitedKey);
    EXPECT_EQ(Bytes((*s.client)->UnitedKey.begin() + 64, (*s.client)->UnitedKey.end()), Bytes(shared->begin(), shared->end()));
    auto ticket = EncOpenBy(*sk, (*s.client)->UnitedKey, 1, std::span(sw).subspan(1136, 32));
    ENC_REQUIRE_TRUE(ticket, "");
    // The first two bytes of the ticket are its lifetime in seconds, big-endian. A configured
    // "600s" may give 300 to 594.
    const int life = (*ticket)[0] << 8 | (*ticket)[1];
    EXPECT_GE(life, 300);
    EXPECT_LE(life, 594);
    auto spl = EncOpenBy(*sk, (*s.client)->UnitedKey, 2, std::span(sw).subspan(1168, 18));
    ENC_REQUIRE_TRUE(spl, "");
    EXPECT_EQ(*spl, (Bytes{0, 182}));
    // Data: the client's first record under its pfs public key at counter 1, the server's
    // at counter 4 (its ticket and padding took 1 to 3).
    co_await EncExchange(**s.client, **s.server, 1000);
    // rec refers to the tap's own vector, so it already includes the record written by the
    // exchange above. The record length 0x03F8 is 1016, the 1000 plaintext bytes plus the tag, and
    // the header itself is the associated data.
    const Bytes& rec = s.clientTap->written;
    ENC_REQUIRE_EQ(rec.size(), 1498u + 5 + 1016);
    EXPECT_EQ(Bytes(rec.begin() + 1498, rec.begin() + 1503), (Bytes{0x17, 3, 3, 0x03, 0xF8}));
    Bytes k(32), n(12, 0);
    shadowsocks::blake3::DeriveKey(std::string_view(reinterpret_cast<const char*>(keys->data()), keys->size()),
                                   (*s.client)->UnitedKey, k);
    n[11] = 1;
    auto body = hpke::Open(hpke::AEAD::kAES256GCM, k, n, std::span(rec).subspan(1498, 5),
                           std::span(rec).subspan(1503));
    ENC_REQUIRE_TRUE(body, "");
    EXPECT_EQ(*body, EncSeq(1000, 9));
    // sw is a reference that grows with each server write, so its size has to be taken before the
    // exchange to find where the new record begins.
    const size_t before = sw.size();
    co_await EncExchange(**s.server, **s.client, 10);
    shadowsocks::blake3::DeriveKey(std::string_view(reinterpret_cast<const char*>(sk->data()), sk->size()),
                                   (*s.client)->UnitedKey, k);
    n[11] = 4;
    auto back = hpke::Open(hpke::AEAD::kAES256GCM, k, n, std::span(sw).subspan(before, 5),
                           std::span(sw).subspan(before + 5));
    ENC_REQUIRE_TRUE(back, "");
    EXPECT_EQ(*back, EncSeq(10, 9));
    (void)s.rawClient->Close();
    (void)s.rawServer->Close();
  }));
  (void)si->Close();
}

// Handshakes that must complete, or fail on the server with the Part's texts, in every mode.
TEST_F(EncAES, HandshakeCases) {
  struct Case {
    std::string name;
    std::vector<Bytes> clientKeys, serverKeys;
    std::string mode;
    bool clientAES = true;
    std::string serverErr;
  };
  // Both sides list their keys in the same chain order. In the last row the first key matches, so
  // the server can open the first link, but the hash inside names an ML-KEM key it does not hold,
  // and the handshake stops there.
  const Case cases[] = {
      {"x25519 native", {K().x25519Pub}, {K().x25519Priv}, "native"},
      {"x25519 xorpub", {K().x25519Pub}, {K().x25519Priv}, "xorpub"},
      {"x25519 random", {K().x25519Pub}, {K().x25519Priv}, "random"},
      {"mlkem native", {K().mlkemEK}, {K().mlkemSeed}, "native"},
      {"chain xorpub", {K().x25519Pub, K().mlkemEK}, {K().x25519Priv, K().mlkemSeed}, "xorpub"},
      {"chain random", {K().mlkemEK, K().x25519Pub}, {K().mlkemSeed, K().x25519Priv}, "random"},
      {"chacha fallback", {K().x25519Pub}, {K().x25519Priv}, "native", false},
      {"chacha fallback random", {K().x25519Pub, K().mlkemEK}, {K().x25519Priv, K().mlkemSeed}, "random", false},
      {"wrong second key", {K().x25519Pub, K().otherEK}, {K().x25519Priv, K().mlkemSeed}, "native", true,
       "unexpected hash32: ["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ci = NewClient(ClientText(c.mode, "1rtt", "", c.clientKeys));
    auto si = NewServer(ServerText(c.mode, "0s", "100-35-300", c.serverKeys));
    ASSERT_TRUE(ci && si);
    // Both ends live in this process and see the same override, so it must be set before the
    // handshake and put back after the case, or the next row would inherit it.
    SetAESGCMHardwareForTesting(c.clientAES);
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto s = co_await EncHandshake(*ci, *si);
      if (!c.serverErr.empty()) {
        ENC_REQUIRE_FALSE(s.server, "");
        EXPECT_TRUE(s.server.error().Message().starts_with(c.serverErr)) << s.server.error().Message();
        if (c.serverErr.starts_with("unexpected hash32")) {
          // 32 decimal numbers in brackets.
          const auto& m = s.server.error().Message();
          const std::string list = m.substr(m.find('['));
          // Thirty-two numbers separated by single spaces contain 31 spaces.
          EXPECT_EQ(std::count(list.begin(), list.end(), ' '), 31);
          EXPECT_TRUE(list.ends_with("]"));
        }
        co_return;
      }
      ENC_REQUIRE_TRUE(s.client, s.client.error().Message());
      ENC_REQUIRE_TRUE(s.server, s.server.error().Message());
      EXPECT_EQ((*s.server)->UseAES, c.clientAES);
      EXPECT_EQ(dynamic_cast<XorConn*>((*s.client)->NetConn().get()) != nullptr, c.mode == "random");
      // 20000 bytes need three records, two of 8192 and one of 3616, while the last exchange uses
      // the smallest record there is. Sending both ways uses each end's writing and reading keys.
      co_await EncExchange(**s.client, **s.server, 20000);
      co_await EncExchange(**s.server, **s.client, 3000);
      co_await EncExchange(**s.client, **s.server, 1);
      (void)s.rawClient->Close();
      (void)s.rawServer->Close();
    }));
    SetAESGCMHardwareForTesting(true);
  }
}

// An X25519 element with the top bit of its last byte set is refused before any agreement.
TEST(EncHandshake, X25519TopBit) {
  auto si = *NewServer(ServerText("native", "0s", "", {K().x25519Priv}));
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto p = co_await EncTCPPair();
    ENC_REQUIRE_TRUE(p.client && p.server, "");
    // Only the 16-byte iv and the 32-byte element are sent; byte 47 is the last of the element.
    // The server must refuse on these 48 bytes alone, as no more follow.
    Bytes hello(16 + 32, 0x11);
    hello[47] = 0x80;
    EXPECT_TRUE(co_await p.client->Write(hello));
    auto r = co_await si->Handshake({}, p.server);
    ENC_REQUIRE_FALSE(r, "");
    EXPECT_EQ(r.error().Message(), "the highest bit of the last byte of the peer-sent X25519 public key is not 0");
    (void)p.client->Close();
    (void)p.server->Close();
  }));
}

// The pauses between hello pieces end with the context: a 5-second gap does not outlast a
// dial's deadline.
TEST(EncHandshake, PausesEndWithTheContext) {
  // Equal bounds make the plan exact: 35 bytes, a pause of 5000 ms, then 35 bytes. The context
  // ends after 100 ms, so the handshake is certain to be inside that pause, and the 4-second bound
  // below can only hold if the pause was cut short.
  auto ci = *NewClient(ClientText("native", "1rtt", "100-35-35.100-5000-5000.100-35-35", {K().x25519Pub}));
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto p = co_await EncTCPPair();
    ENC_REQUIRE_TRUE(p.client && p.server, "");
    auto tap = std::make_shared<EncTap>(p.client);
    auto [ctx, cancel] = WithTimeout(Context(), 100ms);
    const auto t0 = SteadyClock::now();
    auto r = co_await ci->Handshake(ctx, tap);
    EXPECT_FALSE(r);
    EXPECT_LT(SteadyClock::now() - t0, 4s);
    // Only the first piece went out: the fixed part and the first padding length.
    EXPECT_EQ(tap->writes, (std::vector<size_t>{16 + 32 + 18 + 1232 + 35}));
    cancel();
    (void)p.client->Close();
    (void)p.server->Close();
  }));
}

TEST_F(EncAES, ZeroRTTTickets) {
  auto ci = *NewClient(ClientText("random", "0rtt", "", {K().x25519Pub, K().mlkemEK}));
  auto si = *NewServer(ServerText("random", "600s", "100-35-300", {K().x25519Priv, K().mlkemSeed}));
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    // 1-RTT first: the ticket of 300 to 594 seconds is stored.
    auto first = co_await EncHandshake(ci, si);
    ENC_REQUIRE_TRUE(first.client && first.server, "");
    {
      // Expire is shared between handshakes and guarded by RWLock. The enclosing braces release
      // the lock before the next co_await; holding it across a suspension could block a handshake
      // that needs to write the ticket.
      std::shared_lock g(ci->RWLock);
      const auto left = ci->Expire - SteadyClock::now();
      EXPECT_GT(left, 290s);
      EXPECT_LE(left, 594s);
    }
    // PfsKey is compared as a prefix: it equals the first 64 bytes of UnitedKey, and the remainder
    // belongs to the shared secret of that particular hello.
    EXPECT_TRUE(std::equal(ci->PfsKey.begin(), ci->PfsKey.end(), (*first.client)->UnitedKey.begin()));
    co_await EncExchange(**first.client, **first.server, 500);
    // 0-RTT: the hello leaves with the first record, the server answers with 16 bytes and a record.
    auto zero = co_await EncHandshake(ci, si);
    ENC_REQUIRE_TRUE(zero.client, zero.client.error().Message());
    ENC_REQUIRE_TRUE(zero.server, zero.server.error().Message());
    EXPECT_EQ(zero.clientTap->writes.size(), 1u);
    // After the iv and the relays come an 18-byte sealed length, a ticket sealed to 32 bytes and
    // the record for "hi": 5 + 2 + 16. No fresh key block and no padding is sent.
    EXPECT_EQ(zero.clientTap->written.size(), 16u + 1152 + 18 + 32 + 5 + 2 + 16);
    Bytes hi(2);
    EXPECT_TRUE(co_await ReadFull(**zero.server, hi));
    EXPECT_EQ(hi, (Bytes{'h', 'i'}));
    co_await EncExchange(**zero.server, **zero.client, 9000);
    // The server first sends 16 bytes of its own, then 9000 bytes as two records with 8192 and 808
    // bytes of plaintext, each adding a 5-byte header and a 16-byte tag.
    EXPECT_EQ(zero.serverTap->written.size(), 16u + 5 + 8192 + 16 + 5 + 808 + 16);
    co_await EncExchange(**zero.client, **zero.server, 700);
    // The same 0-RTT hello again: accepted once only.
    auto p = co_await EncTCPPair();
    // The tap also holds the later 700-byte record, but that follows the hello, and the server
    // refuses the repeat before it gets that far.
    EXPECT_TRUE(co_await p.client->Write(zero.clientTap->written));
    auto replay = co_await si->Handshake({}, p.server);
    ENC_REQUIRE_FALSE(replay, "");
    EXPECT_EQ(replay.error().Message(), "replay detected");
    (void)p.client->Close();
    (void)p.server->Close();

    // A ticket the server no longer remembers: noise, "expired ticket", then the client's
    // first read fails with "new handshake needed" and the next handshake is 1-RTT.
    si->ForgetSessionsForTesting();
    auto gone = co_await EncHandshake(ci, si);
    // The client's handshake still succeeds because in 0-RTT it returns before hearing from the
    // server. The refusal becomes visible only in its first read below.
    ENC_REQUIRE_TRUE(gone.client, "");
    ENC_REQUIRE_FALSE(gone.server, "");
    EXPECT_EQ(gone.server.error().Message(), "expired ticket");
    const Bytes& noise = gone.serverTap->written;
    EXPECT_GE(noise.size(), 1279u);
    EXPECT_LT(noise.size(), 2279u);
    Bytes buf(100);
    auto r = co_await (*gone.client)->Read(buf);
    ENC_REQUIRE_FALSE(r, "");
    EXPECT_TRUE(Is(r.error(), ErrNewHandshakeNeeded));
    auto again = co_await EncHandshake(ci, si);
    ENC_REQUIRE_TRUE(again.client && again.server, "");
    // An empty PreWrite shows that the client dropped the ticket and went back to 1-RTT. The size
    // check agrees: a 1232-byte key block replaces the 32-byte ticket, and padding comes on top.
    EXPECT_TRUE((*again.client)->PreWrite.empty());
    EXPECT_GT(again.clientTap->written.size(), 16u + 1152 + 18 + 1232);
    co_await EncExchange(**again.server, **again.client, 100);
    for (auto* s : {&first, &zero, &gone, &again}) {
      (void)s->rawClient->Close();
      (void)s->rawServer->Close();
    }
  }));
  (void)si->Close();
}

TEST_F(EncAES, TicketLifetimes) {
  struct Case {
    std::string life;
    int lo, hi;  // the lifetimes a ticket may carry
  };
  // A single number draws from half of it upwards, and a range excludes its upper end, hence 599
  // for "300-600s". The ticket stores the lifetime in two bytes, so larger draws are capped at
  // 65535; for "70000-80000s" every draw is.
  const Case cases[] = {{"0s", 0, 0}, {"600s", 300, 594}, {"300-600s", 300, 599}, {"70000s", 35000, 65535},
                        {"70000-80000s", 65535, 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.life);
    auto si = *NewServer(ServerText("native", c.life, "", {K().x25519Priv}));
    for (int i = 0; i < 2000; ++i) {
      const int v = si->DrawLifetime();
      ASSERT_GE(v, c.lo);
      ASSERT_LE(v, c.hi);
    }
    (void)si->Close();
  }
  // Lifetime 0: no ticket kept by the client, and 0-RTT refused by the server.
  auto ci = *NewClient(ClientText("native", "0rtt", "", {K().x25519Pub}));
  auto none = *NewServer(ServerText("native", "0s", "100-35-35", {K().x25519Priv}));
  auto some = *NewServer(ServerText("native", "600s", "100-35-35", {K().x25519Priv}));
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto a = co_await EncHandshake(ci, none);
    ENC_REQUIRE_TRUE(a.client && a.server, "");
    EXPECT_TRUE(none->Sessions.empty());
    EXPECT_EQ(ci->Expire, SteadyTime{});
    auto b = co_await EncHandshake(ci, some);  // 1-RTT, now with a ticket
    ENC_REQUIRE_TRUE(b.client && b.server, "");
    EXPECT_EQ(some->Sessions.size(), 1u);
    // The client still holds the ticket that the other server issued and offers it here, but this
    // server runs with lifetime 0 and refuses tickets outright.
    auto c = co_await EncHandshake(ci, none);
    ENC_REQUIRE_FALSE(c.server, "");
    EXPECT_EQ(c.server.error().Message(), "0-RTT is not allowed");
    for (auto* s : {&a, &b, &c}) {
      (void)s->rawClient->Close();
      (void)s->rawServer->Close();
    }
  }));
  // The clean-up pass of the minute a ticket falls due removes it and those before it.
  const auto now = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch());
  // Counts in whole minutes: ten minutes of lifetime plus two, so at minute 1000 this gives 1012.
  // The ticket must be filed under exactly one of this minute and the next, and the clean-up below
  // is called with whichever holds it.
  const int64_t due = (now.count() * 60 + 600) / 60 + 2;
  EXPECT_EQ(some->Lasts.count(due) + some->Lasts.count(due + 1), 1u);
  // A pass for an earlier minute must leave the ticket alone. The later pass has to clear both
  // Sessions and Tickets, since an entry left in either would outlive its ticket.
  some->CleanupAt(due - 5);
  EXPECT_EQ(some->Sessions.size(), 1u);
  some->CleanupAt(some->Lasts.count(due) ? due : due + 1);
  EXPECT_TRUE(some->Sessions.empty());
  EXPECT_TRUE(some->Tickets.empty());
  (void)none->Close();
  (void)some->Close();
}

// ---- records ----

struct EncRecordPair {
  std::shared_ptr<CommonConn> a, b;
  std::shared_ptr<EncTap> tapA;
  ConnPtr rawA, rawB;
};
// Two record ends over loopback with the same keys, as a handshake leaves them.
awaitable<EncRecordPair> EncRecords(bool random, const Bytes& readerStreamKey = {}) {
  EncRecordPair out;
  auto p = co_await EncTCPPair();
  out.rawA = p.client;
  out.rawB = p.server;
  out.tapA = std::make_shared<EncTap>(p.client);
  const Bytes united = EncSeq(96, 50), iv = EncSeq(16, 1), ctx = EncSeq(16, 2);
  ConnPtr ua = out.tapA, ub = p.server;
  // The masking layer goes on top of the tap, so the tap records the masked bytes as they would
  // appear on the wire. Each end gets its own pair of streams, which advance separately for each
  // direction.
  if (random) {
    auto xa = std::make_shared<XorConn>(out.tapA);
    xa->CTRStream = NewCTR(united, std::span<const uint8_t, 16>(iv.data(), 16));
    xa->PeerCTR = NewCTR(united, std::span<const uint8_t, 16>(iv.data(), 16));
    auto xb = std::make_shared<XorConn>(p.server);
    // A different key here puts the reader's header stream out of step with the writer's while the
    // record keys still match, so a failure can only come from the headers.
    const Bytes& rk = readerStreamKey.empty() ? united : readerStreamKey;
    xb->PeerCTR = NewCTR(rk, std::span<const uint8_t, 16>(iv.data(), 16));
    xb->CTRStream = NewCTR(rk, std::span<const uint8_t, 16>(iv.data(), 16));
    ua = xa;
    ub = xb;
  }
  out.a = std::make_shared<CommonConn>(ua, true);
  out.b = std::make_shared<CommonConn>(ub, true);
  for (auto* c : {&out.a, &out.b}) {
    (*c)->UnitedKey = united;
    (*c)->Aead = NewAEAD(ctx, united, true);
    (*c)->PeerAead = NewAEAD(ctx, united, true);
  }
  co_return out;
}

TEST(EncRecords, Layout) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto p = co_await EncRecords(false);
    // 10000 bytes: two records with bodies of 8208 and 1824 bytes.
    Bytes msg = EncSeq(10000, 0);
    EXPECT_TRUE(co_await p.a->Write(msg));
    const Bytes& w = p.tapA->written;
    // Each record is 5 header bytes, up to 8192 of plaintext and a 16-byte tag, so 10000 splits
    // into 8192 and 1808. The headers carry 0x2010 = 8208 and 0x0720 = 1824, and the second one
    // starts at 5 + 8208 = 8213.
    ENC_REQUIRE_EQ(w.size(), 5u + 8208 + 5 + 1824);
    EXPECT_EQ(Bytes(w.begin(), w.begin() + 5), (Bytes{0x17, 3, 3, 0x20, 0x10}));
    EXPECT_EQ(Bytes(w.begin() + 8213, w.begin() + 8218), (Bytes{0x17, 3, 3, 0x07, 0x20}));
    Bytes got(10000);
    EXPECT_TRUE(co_await ReadFull(*p.b, got));
    EXPECT_EQ(got, msg);
    // A 1000-byte record read 100 bytes at a time: the rest comes from what the layer holds.
    EXPECT_TRUE(co_await p.a->Write(std::span(msg).subspan(0, 1000)));
    Bytes small(100);
    auto r = co_await p.b->Read(small);
    ENC_REQUIRE_TRUE(r, "");
    EXPECT_EQ(*r, 100u);
    EXPECT_EQ(p.b->PendingPlaintext(), 900u);
    Bytes rest;
    for (int i = 0; i < 9; ++i) {
      auto n = co_await p.b->Read(small);
      ENC_REQUIRE_TRUE(n, "");
      rest.insert(rest.end(), small.begin(), small.begin() + long(*n));
    }
    EXPECT_EQ(rest, Bytes(msg.begin() + 100, msg.begin() + 1000));
    EXPECT_EQ(p.b->PendingPlaintext(), 0u);
    // Zero-length calls do nothing.
    EXPECT_EQ(*co_await p.a->Write({}), 0u);
    // The total is the two records of the first write plus 5 + 1000 + 16 for the short one. The
    // zero-length write added nothing, not even an empty record.
    EXPECT_EQ(p.tapA->written.size(), 8213u + 1829 + 1021);
    // A header of length 16 is refused with its bytes shown.
    const uint8_t bad[] = {0x17, 3, 3, 0, 16};
    // Written to the raw socket, below the record layer, so the reader meets a header that no
    // writer of this layer would produce.
    EXPECT_TRUE(co_await p.rawA->Write(bad));
    auto e = co_await p.b->Read(small);
    ENC_REQUIRE_FALSE(e, "");
    EXPECT_EQ(e.error().Message(), "invalid header: [23 3 3 0 16]");
    (void)p.rawA->Close();
    (void)p.rawB->Close();
  }));
}

TEST(EncRecords, RandomModeHidesHeaders) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto p = co_await EncRecords(true);
    Bytes msg = EncSeq(9000, 5);
    EXPECT_TRUE(co_await p.a->Write(msg));
    const Bytes& w = p.tapA->written;
    ENC_REQUIRE_EQ(w.size(), 5u + 8208 + 5 + 824);
    // No header is visible on the wire.
    EXPECT_NE(Bytes(w.begin(), w.begin() + 3), (Bytes{0x17, 3, 3}));
    EXPECT_NE(Bytes(w.begin() + 8213, w.begin() + 8216), (Bytes{0x17, 3, 3}));
    Bytes got(9000);
    EXPECT_TRUE(co_await ReadFull(*p.b, got));
    EXPECT_EQ(got, msg);
    // The writer's buffer is its own: a const write through XorConn leaves the caller's bytes.
    auto* xa = dynamic_cast<XorConn*>(p.a->NetConn().get());
    ENC_REQUIRE_NE(xa, nullptr);
    // A header announcing 17 bytes and a 17-byte body that was never sealed. The reader could not
    // open it, so the pair is closed right after this check.
    const Bytes plainRecord = {0x17, 3, 3, 0, 17, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    Bytes copy = plainRecord;
    EXPECT_TRUE(co_await xa->Write(copy));
    EXPECT_EQ(copy, plainRecord);
    (void)p.rawA->Close();
    (void)p.rawB->Close();
    // A reader with another stream fails on the first header.
    auto q = co_await EncRecords(true, EncSeq(96, 51));
    EXPECT_TRUE(co_await q.a->Write(msg));
    auto r = co_await q.b->Read(got);
    ENC_REQUIRE_FALSE(r, "");
    EXPECT_TRUE(Is(r.error(), ErrInvalidHeader)) << r.error().Message();
    (void)q.rawA->Close();
    (void)q.rawB->Close();
  }));
}

TEST(EncRecords, RekeyAtCounterWrap) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    for (bool random : {false, true}) {
      SCOPED_TRACE(random);
      auto p = co_await EncRecords(random);
      Bytes nearEnd(12, 0xFF);
      nearEnd[11] = 0xFE;  // the next record uses ..FF, the one after wraps to 0 and rekeys
      // The writer's Aead and the reader's PeerAead must be moved to the same counter, or the
      // first record would fail to open.
      p.a->Aead->SetNonceForTesting(std::span<const uint8_t, 12>(nearEnd.data(), 12));
      p.b->PeerAead->SetNonceForTesting(std::span<const uint8_t, 12>(nearEnd.data(), 12));
      // The four records use the all-0xFF nonce, the wrapped zero nonce, and then 1 and 2 under
      // the new key. Both ends must rekey at the same record, so an exchange after the wrap proves
      // that they did.
      for (int i = 0; i < 4; ++i) co_await EncExchange(*p.a, *p.b, 100 + size_t(i));
      // After the wrap a new key starts its counter again: two records used 1 and 2.
      EXPECT_EQ(p.a->Aead->nonce[11], 2);
      EXPECT_EQ(p.a->Aead->nonce[0], 0);
      (void)p.rawA->Close();
      (void)p.rawB->Close();
    }
  }));
}

TEST_F(EncAES, ZeroRTTLaterBadHeaderIsPlain) {
  auto ci = *NewClient(ClientText("native", "0rtt", "100-35-35", {K().x25519Pub}));
  auto si = *NewServer(ServerText("native", "600s", "100-35-35", {K().x25519Priv}));
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto a = co_await EncHandshake(ci, si);
    ENC_REQUIRE_TRUE(a.client && a.server, "");
    auto z = co_await EncHandshake(ci, si);
    ENC_REQUIRE_TRUE(z.client && z.server, "");
    // Reading one good record first matters: a failure on the client's very first 0-RTT read would
    // mean a refused ticket and ask for a new handshake. After that, a bad header is an ordinary
    // error and the ticket remains usable.
    co_await EncExchange(**z.server, **z.client, 10);
    const uint8_t bad[] = {0x17, 3, 3, 0, 1};
    EXPECT_TRUE(co_await z.rawServer->Write(bad));
    Bytes buf(10);
    auto r = co_await (*z.client)->Read(buf);
    ENC_REQUIRE_FALSE(r, "");
    EXPECT_EQ(r.error().Message(), "invalid header: [23 3 3 0 1]");
    // The ticket stays.
    EXPECT_GT(ci->Expire, SteadyClock::now());
    for (auto* s : {&a, &z}) {
      (void)s->rawClient->Close();
      (void)s->rawServer->Close();
    }
  }));
  (void)si->Close();
}

// A read takes every whole record already received that fits, unless reads are
// record-bounded (Vision's rule while the peer may go direct): then one record per read and
// nothing received behind it.
TEST(EncRecords, ReadsAcrossRecords) {
  for (bool bounded : {false, true}) {
    SCOPED_TRACE(bounded);
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto [x, y] = common::net::deadline::Pipe();
      const Bytes united = EncSeq(96, 50), ctx = EncSeq(16, 2);
      auto a = std::make_shared<CommonConn>(x, true);
      auto b = std::make_shared<CommonConn>(y, true);
      for (auto* c : {&a, &b}) {
        (*c)->UnitedKey = united;
        (*c)->Aead = NewAEAD(ctx, united, true);
        (*c)->PeerAead = NewAEAD(ctx, united, true);
      }
      b->SetRecordBoundedReads(bounded);
      const Bytes msg = EncSeq(9000, 3);
      // The writer runs on its own, so the test does not depend on how much the pipe buffers. The
      // connection and the message are passed by value and stay alive in the coroutine frame.
      Spawn([](std::shared_ptr<CommonConn> a, Bytes msg) -> awaitable<void> {
        EXPECT_TRUE(co_await a->Write(msg));  // two records in one carrier write
      }(a, msg));
      Bytes got(20000);
      auto r = co_await b->Read(got);
      ENC_REQUIRE_TRUE(r, r.error().Message());
      EXPECT_EQ(*r, bounded ? 8192u : 9000u);
      EXPECT_EQ(b->PendingRecords(), 0u);
      size_t total = *r;
      // Runs only in the bounded case, where 9000 - 8192 = 808 bytes are still to come as the
      // second record.
      while (total < msg.size()) {
        auto n = co_await b->Read(std::span(got).subspan(total));
        ENC_REQUIRE_TRUE(n, n.error().Message());
        total += *n;
      }
      EXPECT_EQ(Bytes(got.begin(), got.begin() + 9000), msg);
      (void)x->Close();
      (void)y->Close();
    }));
  }
}

// A write seals up to 8 records (64 KiB of plaintext) into one carrier write; the reader,
// whose read-ahead grows while reads fill it, gets every byte back in order.
TEST(EncRecords, WritesGroupRecords) {
  struct Case {
    size_t size;
    std::vector<size_t> writes;
  };
  const size_t full = 8 * (kHeaderSize + kMaxRecordPlaintext + kTagSize);  // 65704
  // Every record costs 21 bytes, so 1 byte becomes 22. 8193 bytes make two records in one write,
  // while 65537 exceeds the group by one byte and needs a second write. 200000 bytes fill three
  // groups of 65536 and leave 3392, written as 3413.
  const Case cases[] = {
      {1, {22}},
      {8192, {8213}},
      {8193, {8213 + 22}},
      {65536, {full}},
      {65537, {full, 22}},
      {200000, {full, full, full, 200000 - 196608 + 21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto [x, y] = common::net::deadline::Pipe();
      auto tap = std::make_shared<EncTap>(x);
      const Bytes united = EncSeq(96, 50), ctx = EncSeq(16, 2);
      auto a = std::make_shared<CommonConn>(tap, true);
      auto b = std::make_shared<CommonConn>(y, true);
      for (auto* p : {&a, &b}) {
        (*p)->UnitedKey = united;
        (*p)->Aead = NewAEAD(ctx, united, true);
        (*p)->PeerAead = NewAEAD(ctx, united, true);
      }
      const Bytes msg = EncSeq(c.size, 7);
      Spawn([](std::shared_ptr<CommonConn> a, Bytes msg) -> awaitable<void> {
        EXPECT_TRUE(co_await a->Write(msg));
      }(a, msg));
      Bytes got(c.size);
      size_t total = 0;
      while (total < got.size()) {
        auto n = co_await b->Read(std::span(got).subspan(total));
        ENC_REQUIRE_TRUE(n, n.error().Message());
        total += *n;
      }
      EXPECT_EQ(got, msg);
      // The tap notes each write before passing it on, so once the reader has every byte the list
      // is complete.
      EXPECT_EQ(tap->writes, c.writes);
      (void)x->Close();
      (void)y->Close();
    }));
  }
}

// ---- Vision over encryption ----

// Real inner TLS 1.3 (TLS_AES_128_GCM_SHA256) through Vision over the encryption layer on both
// ends, the server's Vision relayed to openssl s_server. Both directions go direct with
// command 2; in "native" and "xorpub" the server moves the answer by splice(2) between the
// sockets, in "random" the direct bytes still pass the header-hiding layer.
TEST_F(EncAES, VisionOverEncryptionToOpenSSLServer) {
  ZUP_NEED_PROGRAMS("openssl");
  namespace stdtls = component::tls::stdtls;
  namespace idl = zup::interop::dialer;
  namespace vision = transport::vless::vision;
  const idl::TestCert ca = idl::MakeCA("Enc Vision Root");
  const idl::TestCert leaf = idl::MakeCert(idl::LeafSpec{.common_name = "server", .dns = {"enc.test"}}, &ca);
  const vision::UUIDBytes user = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  struct Case {
    std::string mode;
    bool spliced;
  };
  const Case cases[] = {{"native", true}, {"xorpub", true}, {"random", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    idl::TempDir dir;
    const uint16_t port = idl::FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", dir.Write("cert.pem", leaf.cert_pem), "-key",
                                     dir.Write("key.pem", leaf.key_pem), "-www", "-quiet", "-tls1_3"};
    std::string why;
    auto server = idl::Peer::Start(argv, "127.0.0.1", port, dir.path() + "/s_server.log", &why);
    ZUP_NEED_PEER(server, why);
    auto ci = *NewClient(ClientText(c.mode, "1rtt", "", {K().x25519Pub, K().mlkemEK}));
    auto si = *NewServer(ServerText(c.mode, "0s", "", {K().x25519Priv, K().mlkemSeed}));
    // These results live outside the coroutine so that they can be checked after RunFor returns,
    // when both copies have finished and their statistics no longer change.
    std::string page;
    common::net::CopyStats up, down;
    bool clientDirect = false, serverDirect = false, serverOnXor = false;
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      auto s = co_await EncHandshake(ci, si);
      ENC_REQUIRE_TRUE(s.client && s.server, "handshake");
      auto cv = vision::NewConn(*s.client, *s.client, user);
      auto sv = vision::NewConn(*s.server, *s.server, user);
      ENC_REQUIRE_TRUE(cv && sv, "vision over encryption");
      auto target = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
      ENC_REQUIRE_TRUE(target, "target");
      WaitGroup wg;
      wg.Add();
      wg.Add();
      // Copies one direction until it ends, then half-closes the destination so that the other
      // side sees the end of the stream while the opposite direction can continue. It captures
      // nothing, since the spawned coroutine takes all its state as parameters.
      auto copy = [](ConnPtr from, ConnPtr to, common::net::CopyStats* st, WaitGroup* wg) -> awaitable<void> {
        (void)co_await common::net::Copy(from, to, st);
        common::net::HalfClose(to);
        wg->Done();
      };
      Spawn(copy(*sv, *target, &up, &wg));
      Spawn(copy(*target, *sv, &down, &wg));
      auto icfg = std::make_shared<stdtls::Config>();
      icfg->server_name = "enc.test";
      icfg->insecure_skip_verify = true;
      icfg->tls13_cipher_suites = "TLS_AES_128_GCM_SHA256";
      auto inner = co_await stdtls::ClientTLS({}, *cv, icfg);
      EXPECT_TRUE(inner) << (inner ? "" : inner.error().Message());
      if (inner) {
        const std::string req = "GET / HTTP/1.0\r\n\r\n";
        EXPECT_TRUE(co_await (*inner)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
        Bytes buf(4096);
        // With -www the server answers the request with a status page and then ends the
        // connection, so reading until an error collects the whole page.
        for (;;) {
          auto n = co_await (*inner)->Read(buf);
          if (!n) break;
          page.append(buf.begin(), buf.begin() + long(*n));
        }
      }
      auto* cc = dynamic_cast<vision::Conn*>(cv->get());
      auto* sc = dynamic_cast<vision::Conn*>(sv->get());
      // 0x1301 is the code point of TLS_AES_128_GCM_SHA256, the one suite the inner client offers.
      // The flags are read before the connections are closed, while the state reached by the
      // transfer is still in place.
      clientDirect = cc->EnableXTLS() && cc->Cipher() == 0x1301 && cc->WriterReplaceable();
      serverDirect = sc->WriterReplaceable() && sc->ReaderReplaceable();
      serverOnXor = dynamic_cast<XorConn*>(sc->Upstream().get()) != nullptr;
      (void)(*cv)->Close();
      (void)(*sv)->Close();
      (void)(*target)->Close();
      // Both copies use wg and the statistics through pointers. Closing all three connections
      // above makes them end, and waiting here keeps those objects alive until they have.
      co_await wg.Wait();
    }));
    EXPECT_TRUE(page.starts_with("HTTP/1.0 200 ok")) << page.substr(0, 200);
    EXPECT_TRUE(clientDirect);
    EXPECT_TRUE(serverDirect);
    // down covers the path from the target to the client. In "random" mode the bytes still have to
    // pass through XorConn in user space, so the kernel cannot move them directly between the
    // sockets.
    EXPECT_EQ(down.spliced, c.spliced);
    EXPECT_EQ(serverOnXor, c.mode == "random");
  }
}

}  // namespace
}  // namespace engine::transport::vless::encryption
