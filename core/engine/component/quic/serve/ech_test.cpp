// Encrypted Client Hello on the QUIC server: our client's inner hello opened and answered
// (also after a HelloRetryRequest), a configuration whose key the server lacks answered for
// the public name with the retry configurations that then work, a server without keys; and
// the inner hello rebuilt from hello bytes written out here field by field (padding, the
// outer extensions it names, the refusals).

#include <gtest/gtest.h>

#include <mutex>

#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/tls/utls/ech_test_config.h"
#include "core/engine/component/tls/utls/internal.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::quic::ech_server {
namespace {

using namespace std::chrono_literals;
namespace utls = tls::utls;
namespace hpke = common::crypto::hpke;
namespace pki = zup::interop::dialer;
using Bytes = std::vector<uint8_t>;

// Takes the place of ASSERT_* inside coroutines, where a plain return is not allowed: it notes the
// failure and ends the current coroutine only. msg is evaluated only on failure, so it may read
// the error of a result that is expected to hold a value.
#define ECH_REQUIRE(cond, msg)                                                 \
  do {                                                                         \
    if (!(cond)) {                                                             \
      ADD_FAILURE() << std::string_view(#cond) << std::string_view(": ") << msg; \
      co_return;                                                               \
    }                                                                          \
  } while (0)

// One leaf names both the secret and the public host, so the server can present it whichever hello
// it answers. Which name was used is learned from Seen, not from the certificate.
const pki::TestCert& EchLeaf() {
  static const auto* c = new pki::TestCert(pki::MakeCert({.common_name = "secret.test", .dns = {"secret.test", "public.test"}}, nullptr));
  return *c;
}

// A key pair with the ECH configuration that publishes its public half. pair is initialised before
// the constructor's body runs, and the body builds config from it.
struct EchKey {
  hpke::X25519KeyPair pair = hpke::X25519GenerateKeyPair();
  Bytes config;
  // The list form that clients take and servers send back for a retry: a 16-bit length, high byte
  // first, then the one configuration. A config of 70 bytes gets the prefix 00 46.
  Bytes List() const {
    Bytes l = {uint8_t(config.size() >> 8), uint8_t(config.size())};
    l.insert(l.end(), config.begin(), config.end());
    return l;
  }
  // The ID is chosen by the caller, so two keys can share one. public.test is the name that a
  // client using this configuration shows in its outer hello.
  explicit EchKey(uint8_t id) {
    utls::testconfig::ECHConfigSpec s;
    s.id = id;
    s.public_key.assign(pair.public_key.begin(), pair.public_key.end());
    s.public_name = "public.test";
    s.max_name = 32;
    config = utls::testconfig::ECHConfigBytes(s);
  }
};

// The names the certificate callback was asked for, in order.
struct Seen {
  std::mutex mu;
  std::vector<std::string> names;
};

// A null key gives a server that has no ECH keys at all. groups lets a case narrow the key
// exchange: with P-256 alone, the client's first hello is answered by a HelloRetryRequest.
std::shared_ptr<utls::ServerConfig> EchServerTLS(const EchKey* key, std::shared_ptr<Seen> seen,
                                                 std::vector<uint16_t> groups = {}) {
  auto c = utls::testing::ServerConfigFor(EchLeaf(), {"h3"});
  // The original callback is copied before it is replaced, and the wrapper passes each hello on to
  // it after noting the name. The wrapper shares ownership of seen, so the record lives as long as
  // the configuration does.
  auto inner = c->get_certificate;
  c->get_certificate = [inner, seen](const utls::ParsedClientHello& h) {
    std::lock_guard l(seen->mu);
    seen->names.push_back(h.server_name);
    return inner(h);
  };
  c->groups = std::move(groups);
  if (key) {
    tls::stdtls::EncryptedClientHelloKey k;
    k.Config = key->config;
    k.PrivateKey.assign(key->pair.private_key.begin(), key->pair.private_key.end());
    // Marks the configuration as one to hand to clients whose offer could not be opened. The case
    // with a foreign key depends on it to get a list it can dial again with.
    k.SendAsRetry = true;
    // k is captured by value, so the callback keeps its own copy of the key and does not refer to
    // the caller's EchKey.
    c->get_encrypted_client_hello_keys = [k](const tls::stdtls::ClientHelloInfo&) {
      return Result<std::vector<tls::stdtls::EncryptedClientHelloKey>>(std::vector{k});
    };
  }
  return c;
}

// server_name is the name to be hidden, and the public one comes out of the configuration list.
// The list is a parameter so that a refused client can be built again with the list from the
// refusal.
std::shared_ptr<utls::Config> EchClientTLS(Bytes list) {
  auto c = std::make_shared<utls::Config>();
  c->server_name = "secret.test";
  c->insecure_skip_verify = true;
  c->next_protos = {"h3"};
  c->encrypted_client_hello_config_list = std::move(list);
  // The public name's certificate is the test's own: the rejection's check takes it.
  c->encrypted_client_hello_rejection_verify = [](const utls::ConnectionState&) -> Result<void> { return Ok(); };
  return c;
}

// Dials from a new socket each time, so a second attempt after a refusal shares no local port with
// the first. The 20 s limit leaves room for both attempts within the 60 s run.
awaitable<Result<ConnectionPtr>> DialEch(const NetAddr& to, std::shared_ptr<utls::Config> tls) {
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!u) co_return u.error();
  auto ctx = WithTimeout(Context(), 20s).first;
  co_return co_await Dial(ctx, *u, to, std::move(tls), Config(), std::nullopt, true);
}

TEST(QuicServerECH, AcceptedRejectedAndRetried) {
  // Because the IDs are equal, a server holding ours cannot tell the two offers apart by the ID;
  // only the attempt to decrypt shows that the client sealed to another key.
  const EchKey ours(7), foreign(7);  // the same ID, another key
  struct Case {
    const char* name;
    bool server_keys;
    const EchKey* offered;
    std::vector<uint16_t> server_groups;
    bool accepted;
    bool retry_configs;  // the refusal carries our configuration
  };
  const Case cases[] = {
      {"our configuration", true, &ours, {}, true, false},
      {"our configuration after a HelloRetryRequest", true, &ours, {utls::CurveP256}, true, false},
      {"a key we do not hold", true, &foreign, {}, false, true},
      {"a server without keys", false, &ours, {}, false, false},
  };
  for (const auto& tc : cases) {
    auto seen = std::make_shared<Seen>();
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(u);
    auto ln = ListenEarly(*u, EchServerTLS(tc.server_keys ? &ours : nullptr, seen, tc.server_groups), {});
    ASSERT_TRUE(ln) << (ln ? "" : ln.error().Message());
    const NetAddr addr("udp", (*u)->LocalAddr().AddrPortValue());
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      // Filled in by the one Accept spawned below. In the case with a foreign key that same call
      // has to outlast the refused handshake and deliver the retry, since the checks at the end
      // want a connection with ECH accepted.
      ConnectionPtr accepted;
      Spawn([](ListenerPtr ln, ConnectionPtr* out) -> awaitable<void> {
        auto c = co_await ln->Accept(Context());
        if (c) *out = *c;
      }(*ln, &accepted));
      auto c = co_await DialEch(addr, EchClientTLS(tc.offered->List()));
      if (tc.accepted) {
        ECH_REQUIRE(c, tc.name << ": " << c.error().Message());
        EXPECT_TRUE((*c)->TLSState().ech_accepted) << tc.name;
        // The client's dial can return before the server's Accept does, so this waits up to 2000 ×
        // 10 ms = 20 s.
        for (int i = 0; i < 2000 && !accepted; i++) co_await SleepFor(10ms);
        ECH_REQUIRE(accepted, tc.name);
        EXPECT_TRUE(accepted->TLSState().ech_accepted) << tc.name;
        EXPECT_EQ(accepted->TLSState().server_name, "secret.test") << tc.name;
        {
          std::lock_guard l(seen->mu);
          // The whole list is compared: the certificate was asked for once, for the inner name,
          // and not for the public one, also when a HelloRetryRequest brought a second hello.
          EXPECT_EQ(seen->names, std::vector<std::string>{"secret.test"}) << tc.name;
        }
        (void)(*c)->CloseWithError(0, "");
        co_return;
      }
      ECH_REQUIRE(!c, tc.name);
      // One error answers to two types: TransportError holds the close code, and
      // ECHRejectionError, taken from the same error below, holds the retry configurations.
      const auto* t = As<TransportError>(c.error());
      ECH_REQUIRE(t, tc.name << ": " << c.error().Message());
      // ech_required is alert 121 (0x79), which makes the QUIC code 0x179.
      EXPECT_EQ(t->code, code::kCryptoError + utls::alert::kECHRequired) << tc.name << ": " << c.error().Message();
      const auto* rej = As<utls::ECHRejectionError>(c.error());
      ECH_REQUIRE(rej, tc.name << ": " << c.error().Message());
      {
        std::lock_guard l(seen->mu);
        // The refused handshake was answered from the outer hello, so the only name the callback
        // saw is the public one.
        EXPECT_EQ(seen->names, std::vector<std::string>{"public.test"}) << tc.name;
      }
      if (!tc.retry_configs) {
        EXPECT_TRUE(rej->retry_config_list.empty()) << tc.name;
        co_return;
      }
      // Byte for byte the list a client would have been configured with, so it can go straight
      // into EchClientTLS.
      EXPECT_EQ(rej->retry_config_list, ours.List()) << tc.name;
      // Again with what the server offered: accepted.
      auto again = co_await DialEch(addr, EchClientTLS(rej->retry_config_list));
      ECH_REQUIRE(again, tc.name << ": " << again.error().Message());
      EXPECT_TRUE((*again)->TLSState().ech_accepted) << tc.name;
      for (int i = 0; i < 2000 && !accepted; i++) co_await SleepFor(10ms);
      ECH_REQUIRE(accepted, tc.name);
      EXPECT_TRUE(accepted->TLSState().ech_accepted) << tc.name;
      (void)(*again)->CloseWithError(0, "");
    })) << tc.name;
    (void)(*ln)->Close();
    (void)(*u)->Close();
  }
}

// ---- the inner hello from bytes written out here ----

void Put16(Bytes& b, uint16_t v) {
  // High byte first, as TLS writes its integers: 0x002b becomes 00 2b.
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
// Type, 16-bit length, body. The ALPN extension below has a body of 5 bytes and comes out as 00 10
// 00 05 followed by 00 03 02 'h' '3'.
Bytes Ext(uint16_t type, Bytes body) {
  Bytes e;
  Put16(e, type);
  Put16(e, uint16_t(body.size()));
  e.insert(e.end(), body.begin(), body.end());
  return e;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A block behind its 16-bit length, so it must stay under 65536 bytes; the cast would drop the
// higher bits.
Bytes Block16(Bytes b) {
  Bytes out;
  Put16(out, uint16_t(b.size()));
  return Cat({out, b});
}
// The handshake header: type 1 for a ClientHello, then a 24-bit length that does not count these
// four bytes.
Bytes Message(Bytes body) {
  return Cat({{1, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())}, body});
}

// Extensions both hellos may hold, written out in full.
const Bytes kSNIPublic = Ext(0x0000, {0x00, 0x0e, 0x00, 0x00, 0x0b, 'p', 'u', 'b', 'l', 'i', 'c', '.', 't', 'e', 's', 't'});
// The lengths nest: the name has 11 bytes (0x0b), and the list has 14 (0x0e), being one type byte,
// two length bytes and the name.
const Bytes kSNISecret = Ext(0x0000, {0x00, 0x0e, 0x00, 0x00, 0x0b, 's', 'e', 'c', 'r', 'e', 't', '.', 't', 'e', 's', 't'});
const Bytes kGroups = Ext(0x000a, {0x00, 0x02, 0x00, 0x1d});
const Bytes kAlpn = Ext(0x0010, {0x00, 0x03, 0x02, 'h', '3'});
const Bytes kVersions = Ext(0x002b, {0x02, 0x03, 0x04});
// The inner form of the ECH extension is the single type byte 1. The outer form that Outer builds
// starts with 0 and carries the sealed payload.
const Bytes kInnerMarker = Ext(0xfe0d, {0x01});

// Version, a random of 0x11s; then the session id and the rest differ per hello.
Bytes HelloBody(Bytes session_id, Bytes exts, uint8_t random = 0x11) {
  // The random is a parameter so that the outer hello can use another one (0x22). An inner hello
  // rebuilt with the outer's random would then fail the byte comparison.
  Bytes b = {0x03, 0x03};
  b.insert(b.end(), 32, random);
  b.push_back(uint8_t(session_id.size()));
  b.insert(b.end(), session_id.begin(), session_id.end());
  b.insert(b.end(), {0x00, 0x02, 0x13, 0x01, 0x01, 0x00});  // one suite, null compression
  return Cat({b, Block16(exts)});
}

// The outer hello around `encoded` (the EncodedClientHelloInner), sealed to key under id.
Bytes Outer(const EchKey& key, uint8_t id, const Bytes& encoded, std::optional<hpke::Context>* sender = nullptr) {
  // The HPKE info is "tls ech", a zero byte and the whole configuration. Both sides must feed in
  // the same bytes, or the keys they derive differ and the payload does not open.
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), key.config.begin(), key.config.end());
  auto s = hpke::SetupBaseSX25519(hpke::AEAD::kAES128GCM, key.pair.public_key, info);
  EXPECT_TRUE(s);
  const size_t payload_len = encoded.size() + hpke::kTagSize;
  // The outer type 0, the HKDF-SHA256 and AES-128-GCM identifiers (00 01 each), then the
  // configuration ID. id is separate from key so that a case can announce an ID other than the
  // key's own.
  Bytes ech = {0x00, 0x00, 0x01, 0x00, 0x01, id};
  ech = Cat({ech, Block16(s->enc)});
  Put16(ech, uint16_t(payload_len));
  // With a 32-byte X25519 share this is 6 + 2 + 32 + 2 = 42.
  const size_t payload_in_ext = ech.size();
  // Zeros hold the payload's place. The hello is authenticated in exactly this form, with its
  // final lengths and a zeroed payload, so the body has to be complete before anything is sealed.
  ech.resize(ech.size() + payload_len, 0);
  // The encoded inner hello leaves its session id empty and the server fills in this one, so the
  // expected results in the table carry a1 a2 a3.
  Bytes session_id = {0xa1, 0xa2, 0xa3};
  Bytes body = HelloBody(session_id, Cat({kSNIPublic, kGroups, kAlpn, kVersions, Ext(0xfe0d, ech)}), 0x22);
  // The payload's place in the body: behind everything but the extension's own tail.
  const size_t payload_at = body.size() - ech.size() + payload_in_ext;
  // ECH is the last extension, so the body ends where ech ends. For a 100-byte encoded hello the
  // payload is 116 bytes and ech 42 + 116 = 158; in a body of 300 bytes the payload starts at 300
  // - 158 + 42 = 184, exactly 116 before the end. The four header bytes that Message adds are not
  // authenticated.
  Bytes sealed = s->ctx.Seal(body, encoded);
  std::copy(sealed.begin(), sealed.end(), body.begin() + payload_at);
  if (sender) sender->emplace(std::move(s->ctx));
  return Message(body);
}

TEST(QuicServerECH, InnerHelloRebuilt) {
  const EchKey key(3);
  // A single key with ID 3, so the row that announces ID 4 matches nothing and must come back as
  // rejected.
  const utls::internal::ECHServerKey keys[] = {{key.config, key.pair.private_key}};
  // ech_outer_extensions naming supported_groups and ALPN: list length 4, then the types.
  const Bytes kOuterRef = Ext(0xfd00, {0x04, 0x00, 0x0a, 0x00, 0x10});
  using K = utls::internal::ECHOpened::Kind;
  struct Case {
    const char* name;
    Bytes encoded;  // the EncodedClientHelloInner
    uint8_t config_id;
    K kind;
    Bytes inner;         // the rebuilt hello, for kAccepted
    // When this is set, OpenECH has to fail with that alert, and the row's kind and inner are not
    // looked at.
    uint8_t alert = 0;   // for a refusal of the whole hello
  };
  // The two accepted rows show what rebuilding does: the nine zero bytes of padding disappear, the
  // outer session id is put in, and the reference to outer extensions is replaced where it stands
  // by the extensions it names, giving SNI, groups, ALPN, versions, marker.
  const Case cases[] = {
      {"extensions of its own, padded",
       Cat({HelloBody({}, Cat({kSNISecret, kVersions, kInnerMarker})), Bytes(9, 0)}), 3, K::kAccepted,
       Message(HelloBody({0xa1, 0xa2, 0xa3}, Cat({kSNISecret, kVersions, kInnerMarker})))},
      {"two taken from the outer hello",
       HelloBody({}, Cat({kSNISecret, kOuterRef, kVersions, kInnerMarker})), 3, K::kAccepted,
       Message(HelloBody({0xa1, 0xa2, 0xa3}, Cat({kSNISecret, kGroups, kAlpn, kVersions, kInnerMarker})))},
      {"another configuration ID", HelloBody({}, Cat({kSNISecret, kInnerMarker})), 4, K::kRejected, {}},
      {"padding that is not zeros", Cat({HelloBody({}, Cat({kSNISecret, kInnerMarker})), Bytes{0, 0, 1}}), 3,
       K::kAccepted, {}, utls::alert::kIllegalParameter},
      {"a session id inside", HelloBody({0x01}, Cat({kSNISecret, kInnerMarker})), 3, K::kAccepted, {},
       utls::alert::kIllegalParameter},
      {"no inner marker", HelloBody({}, Cat({kSNISecret, kVersions})), 3, K::kAccepted, {},
       utls::alert::kIllegalParameter},
      {"an outer extension that is not there", HelloBody({}, Cat({Ext(0xfd00, {0x02, 0x00, 0x05}), kInnerMarker})), 3,
       K::kAccepted, {}, utls::alert::kIllegalParameter},
      {"outer extensions out of their order",
       HelloBody({}, Cat({Ext(0xfd00, {0x04, 0x00, 0x10, 0x00, 0x0a}), kInnerMarker})), 3, K::kAccepted, {},
       utls::alert::kIllegalParameter},
      {"the ECH extension named as outer", HelloBody({}, Cat({Ext(0xfd00, {0x02, 0xfe, 0x0d}), kInnerMarker})), 3,
       K::kAccepted, {}, utls::alert::kIllegalParameter},
  };
  for (const auto& tc : cases) {
    const Bytes outer = Outer(key, tc.config_id, tc.encoded);
    std::optional<hpke::Context> ctx;
    auto got = utls::internal::OpenECH(outer, keys, &ctx, nullptr);
    // The two kinds of refusal differ. A payload that opens but breaks the rules is an error that
    // ends the handshake with an alert, while one that cannot be opened is a successful result of
    // kind kRejected, and the outer hello is then answered.
    if (tc.alert) {
      ASSERT_FALSE(got) << tc.name;
      const auto* a = As<utls::AlertError>(got.error());
      ASSERT_TRUE(a) << tc.name << ": " << got.error().Message();
      EXPECT_EQ(a->alert, tc.alert) << tc.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Message();
    EXPECT_EQ(got->kind, tc.kind) << tc.name;
    if (tc.kind == K::kAccepted) {
      // Compares the full message including its header, so a length that was not recomputed after
      // rebuilding would show as well.
      EXPECT_EQ(got->inner, tc.inner) << tc.name;
      EXPECT_EQ(got->config_id, tc.config_id) << tc.name;
    }
  }
  // A payload altered in transit opens with no key: answered as the outer hello.
  Bytes bad = Outer(key, 3, HelloBody({}, Cat({kSNISecret, kInnerMarker})));
  // The last byte of the message belongs to the sealed payload's authentication tag, as ECH is the
  // final extension, so one flipped bit leaves the hello well formed but makes decryption fail.
  bad[bad.size() - 1] ^= 1;
  std::optional<hpke::Context> ctx;
  auto got = utls::internal::OpenECH(bad, keys, &ctx, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, K::kRejected);
  // A hello without the extension is no ECH at all.
  auto plain = utls::internal::OpenECH(Message(HelloBody({}, Cat({kSNIPublic, kVersions}))), keys, &ctx, nullptr);
  ASSERT_TRUE(plain);
  // kNone is kept apart from kRejected: this client never offered ECH, so there is nothing to
  // refuse.
  EXPECT_EQ(plain->kind, K::kNone);
}

}  // namespace
}  // namespace engine::component::quic::ech_server
