// The client's answers to servers that misbehave, fed from a script: the error it reports
// and the alert it sends.

#include <gtest/gtest.h>

#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/utls.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::tls::utls {
// Named, not anonymous: the test files of this package may share one translation unit.
namespace handshake_script {

using namespace std::chrono_literals;
using crypto::Bytes;
using crypto::Writer;

// Handshake() writes this id into the client's hello, so a scripted ServerHello that echoes it
// passes the session id check; the "session id not echoed" case sends 32 bytes of 0x33 instead.
const std::vector<uint8_t> kSid(32, 0x11);
// A HelloRetryRequest has the message type of a ServerHello and is told apart by this random value
// alone, so assigning it to SH::random turns the scripted hello into a retry.
const uint8_t kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                  0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                  0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// The defaults describe a TLS 1.3 ServerHello the client accepts, so a test changes just the
// fields its case is about and the error can be traced to them.
struct SH {
  // With supported_versions left out, this field decides the version: VersionTLS11 here leads to
  // the "version 302" error.
  uint16_t legacy = VersionTLS12;
  uint16_t version = VersionTLS13;  // supported_versions; 0: none
  uint16_t suite = TLS_AES_128_GCM_SHA256;
  std::vector<uint8_t> sid = kSid;
  std::vector<uint8_t> random = std::vector<uint8_t>(32, 0x22);
  // Zero leaves out the whole key_share extension, as a TLS 1.2 hello or a retry with just a
  // cookie needs.
  uint16_t group = X25519;
  size_t key_len = 32;  // 0: a HelloRetryRequest's bare group
  std::vector<uint8_t> cookie = {};
};

// The length field has 16 bits and the body is not split, so a caller with a long message must cut
// it up first. Record(21, {2, 40}) gives 21 3 3 0 2 2 40.
Bytes Record(uint8_t type, const Bytes& body) {
  Bytes r;
  Writer w(r);
  w.U8(type);
  w.U16(VersionTLS12);
  w.U16(uint16_t(body.size()));
  w.Put(body);
  return r;
}

// Builds the message from the inside of nested lengths: each Begin opens a length field that its
// End closes, so the Ends must run innermost first. Zero or empty fields of SH drop their
// extension, but the extension block itself is written even when empty.
Bytes ServerHello(const SH& s) {
  Bytes m;
  Writer w(m);
  w.U8(2);
  auto l = w.Begin(3);
  w.U16(s.legacy);
  w.Put(s.random);
  w.U8(uint8_t(s.sid.size()));
  w.Put(s.sid);
  w.U16(s.suite);
  w.U8(0);
  auto e = w.Begin(2);
  if (s.version) {
    w.U16(kExtSupportedVersions);
    // A server names one version here, so the two bytes follow directly, without the list length a
    // client's extension has.
    w.U16(2);
    w.U16(s.version);
  }
  if (s.group) {
    w.U16(kExtKeyShare);
    auto k = w.Begin(2);
    w.U16(s.group);
    // A retry names a group without a share, so both the share's length and its bytes are left
    // out. With key_len 31 the extension body is 2 + 2 + 31 = 35 bytes.
    if (s.key_len) {
      w.U16(uint16_t(s.key_len));
      Bytes key(s.key_len, 9);
      w.Put(key);
    }
    w.End(k);
  }
  if (!s.cookie.empty()) {
    w.U16(kExtCookie);
    auto c = w.Begin(2);
    // The cookie has a length of its own inside the extension: six bytes of cookie give an
    // extension length of 8.
    w.Block(2, s.cookie);
    w.End(c);
  }
  w.End(e);
  w.End(l);
  return Record(22, m);
}

// A handshake message in one plaintext record.
Bytes Message(uint8_t type, const Bytes& body) {
  Bytes m;
  Writer w(m);
  w.U8(type);
  w.Block(3, body);
  return Record(22, m);
}

// The records a client wrote: type and payload.
std::vector<std::pair<uint8_t, Bytes>> Records(const Bytes& out) {
  // Walks the output by the 5-byte record headers. A record cut off at the end is dropped, and an
  // empty payload still moves the position on by 5, so the loop ends.
  std::vector<std::pair<uint8_t, Bytes>> recs;
  for (size_t at = 0; at + 5 <= out.size();) {
    size_t n = size_t(out[at + 3]) << 8 | out[at + 4];
    if (at + 5 + n > out.size()) break;
    recs.emplace_back(out[at], Bytes(out.begin() + at + 5, out.begin() + at + 5 + n));
    at += 5 + n;
  }
  return recs;
}

// The alert a client sent last; -1 when none.
int SentAlert(const Bytes& out) {
  // Looks at the last record only and takes it for an alert when it has exactly two payload bytes,
  // level and code. A sealed alert is longer and so reads as -1, a value no alert code can have.
  auto recs = Records(out);
  if (recs.empty() || recs.back().first != 21 || recs.back().second.size() != 2) return -1;
  return recs.back().second[1];
}

struct Run {
  Result<void> err;
  std::vector<uint8_t> output;
};

// Runs a whole client connection against input that is fixed before the client writes anything.
// The script therefore cannot react to the hello; instead the hello is changed to fit the script.
Run Handshake(Bytes input, std::shared_ptr<Config> cfg = nullptr) {
  auto raw = std::make_shared<ScriptedConn>(std::move(input));
  if (!cfg) {
    cfg = std::make_shared<Config>();
    cfg->server_name = "script.test";
  }
  auto c = NewConn(raw, cfg, std::nullopt);
  // Must be a reference and must come before Handshake(): the session id is replaced both in the
  // raw bytes that are sent and in the parsed field, so that the two agree.
  auto& h = c->Hello();
  // The sum is 39, so bytes 39 to 70 are overwritten; this relies on the hello already carrying a
  // 32-byte session id, since the length byte is not touched.
  constexpr size_t kSessionIDAt = 4 + 2 + 32 + 1;  // header, version, random, length
  std::copy(kSid.begin(), kSid.end(), h.raw.begin() + kSessionIDAt);
  h.session_id = kSid;
  Run out;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { out.err = co_await c->Handshake(); }));
  out.output = raw->output;
  return out;
}

TEST(Handshake, MisbehavingServers) {
  // A server able to speak TLS 1.3 marks a lower version in the last 8 bytes of its random, here
  // 24 to 31. The client offered 1.3, so it must treat the mark as tampering with the negotiation.
  SH downgrade;
  downgrade.version = 0;
  downgrade.suite = TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
  downgrade.group = 0;
  std::copy_n("DOWNGRD\x01", 8, downgrade.random.begin() + 24);
  SH suite;
  suite.suite = 0x00ff;
  // Unlike the case before, the suite is refused for not fitting the version in
  // supported_versions, hence another message and another alert.
  SH suite12;
  suite12.suite = TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
  SH echo;
  echo.sid = std::vector<uint8_t>(32, 0x33);
  SH group;
  group.group = CurveP384;
  // The right size for an uncompressed P-384 point, 1 + 2 * 48, so it is the group that is refused
  // and not the length of the share.
  group.key_len = 97;
  SH old;
  old.legacy = VersionTLS11;
  old.version = 0;
  old.group = 0;
  SH retry;
  retry.random.assign(kRetryRandom, kRetryRandom + 32);
  retry.group = CurveP256;
  retry.key_len = 0;
  // Asks for X25519, for which the first hello already carried a share, so the retry could change
  // nothing and is an error.
  SH retry_same = retry;
  retry_same.group = X25519;
  SH bad_point;
  bad_point.key_len = 31;

  struct Case {
    std::string what;
    Bytes input;
    std::string err;
    int alert;  // the alert we send; -1: none
  };
  const std::vector<Case> cases = {
      {"downgrade sentinel", ServerHello(downgrade), "tls: downgrade attempt detected", alert::kIllegalParameter},
      {"suite not offered", ServerHello(suite), "tls: server chose an unconfigured cipher suite", alert::kIllegalParameter},
      {"TLS 1.2 suite in TLS 1.3", ServerHello(suite12), "tls: server chose an unsupported cipher suite",
       alert::kHandshakeFailure},
      {"session id not echoed", ServerHello(echo), "tls: server did not echo the legacy session ID",
       alert::kIllegalParameter},
      {"group without our key share", ServerHello(group), "tls: server selected unsupported group",
       alert::kIllegalParameter},
      {"TLS 1.1", ServerHello(old), "tls: server selected unsupported protocol version 302", alert::kProtocolVersion},
      {"retry for a group we sent", ServerHello(retry_same), "unnecessary HelloRetryRequest key_share",
       alert::kIllegalParameter},
      {"two retries", [&] {
         // The first retry is legitimate and gets a second hello; the error belongs to the next
         // one, which is why the check below looks for the alert at the end of the output.
         Bytes b = ServerHello(retry);
         Bytes c = ServerHello(retry);
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       "tls: server sent two HelloRetryRequest messages", alert::kUnexpectedMessage},
      {"short X25519 share", ServerHello(bad_point), "tls: invalid server key share", alert::kIllegalParameter},
      {"server alert", Record(21, {2, 40}), "remote error: tls: handshake failure", -1},
      {"not TLS", Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'},
       "tls: first record does not look like a TLS handshake", alert::kUnexpectedMessage},
      {"end of stream", Bytes{}, "EOF", -1},
      {"oversized record", Bytes{22, 3, 3, 0x48, 0x01}, "tls: oversized record received", alert::kRecordOverflow},
  };
  for (const auto& c : cases) {
    auto out = Handshake(c.input);
    // An ASSERT, because the lines after it read error(), which needs a failed result; it ends the
    // whole test, so later cases do not run.
    ASSERT_FALSE(out.err.has_value()) << c.what;
    EXPECT_NE(out.err.error().Message().find(c.err), std::string::npos) << c.what << ": " << out.err.error().Message();
    // The hello went out first, as one plaintext record.
    ASSERT_GT(out.output.size(), 5u) << c.what;
    EXPECT_EQ(out.output[0], 22) << c.what;
    size_t hello_len = size_t(out.output[3]) << 8 | out.output[4];
    Bytes rest(out.output.begin() + 5 + hello_len, out.output.end());
    if (c.alert < 0) {
      // After a retry the second hello may follow; no alert record either way.
      EXPECT_TRUE(rest.empty() || rest[0] != 21) << c.what;
    } else {
      ASSERT_GE(rest.size(), 7u) << c.what;
      // A plaintext alert record is 5 bytes of header, the fatal level 2 and the code. Taking the
      // last seven bytes skips whatever was sent between the first hello and the alert, such as
      // the second hello after a retry.
      Bytes tail(rest.end() - 7, rest.end());
      EXPECT_EQ(tail, (Bytes{21, 3, 3, 0, 2, 2, uint8_t(c.alert)})) << c.what;
    }
  }
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool HasBytes(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// After a retry request the ServerHello must keep the suite, and the group the request named;
// a request with a cookie alone named none, so the server picks among the shares we sent.
TEST(Handshake, ServerHelloAfterARetryRequest) {
  // Six bytes long; the lengths 8 and 6 in the cookie check below must change with it.
  const Bytes cookie = {'c', 'o', 'o', 'k', 'i', 'e'};
  SH cookie_only;
  cookie_only.random.assign(kRetryRandom, kRetryRandom + 32);
  cookie_only.group = 0;
  cookie_only.cookie = cookie;
  SH cookie_and_group = cookie_only;
  cookie_and_group.group = CurveP256;
  cookie_and_group.key_len = 0;
  SH x25519;
  SH p256;
  p256.group = CurveP256;
  p256.key_len = 65;
  SH p384;
  p384.group = CurveP384;
  p384.key_len = 97;
  SH other_suite;
  // The client offers this suite too, so the error must come from comparing it with the retry's
  // suite and not from the check for suites never offered.
  other_suite.suite = TLS_AES_256_GCM_SHA384;

  struct Case {
    std::string what;
    SH retry, hello;
    std::string err;  // empty: the ServerHello is taken (the script ends before EncryptedExtensions)
    size_t shares;    // key shares of the second hello
  };
  const std::vector<Case> cases = {
      {"cookie alone, our X25519 share", cookie_only, x25519, "", 1},
      {"cookie alone, a group we sent no share for", cookie_only, p384, "tls: server selected unsupported group", 1},
      {"cookie alone, another suite", cookie_only, other_suite, "server changed its choice after the HelloRetryRequest", 1},
      {"cookie and P-256, then X25519", cookie_and_group, x25519,
       "server changed its choice after the HelloRetryRequest", 1},
  };
  for (const auto& c : cases) {
    auto out = Handshake(Concat({ServerHello(c.retry), ServerHello(c.hello)}));
    ASSERT_FALSE(out.err.has_value()) << c.what;
    const std::string& msg = out.err.error().Message();
    // A ServerHello that is accepted shows only indirectly: the client goes on to read the next
    // message, meets the end of the script and has no reason to send an alert.
    if (c.err.empty()) {
      EXPECT_TRUE(Is(out.err.error(), ErrEOF) || Is(out.err.error(), ErrUnexpectedEOF)) << c.what << ": " << msg;
      EXPECT_EQ(SentAlert(out.output), -1) << c.what;
    } else {
      EXPECT_NE(msg.find(c.err), std::string::npos) << c.what << ": " << msg;
    }
    // The second hello echoes the cookie.
    std::vector<Bytes> hellos;
    // Filters out other records the client may write, such as a change_cipher_spec, and keeps
    // handshake messages of type 1, ClientHello.
    for (auto& [type, body] : Records(out.output)) {
      if (type == 22 && !body.empty() && body[0] == 1) hellos.push_back(body);
    }
    ASSERT_EQ(hellos.size(), 2u) << c.what;
    EXPECT_TRUE(HasBytes(hellos[1], Concat({{0, kExtCookie, 0, 8, 0, 6}, cookie}))) << c.what;
    auto second = ParseClientHello(hellos[1]);
    ASSERT_TRUE(second.has_value()) << c.what;
    // A retry that names P-256 must replace the X25519 share, not add to it; a retry with a cookie
    // alone leaves the share as it was.
    EXPECT_EQ(second->key_shares.size(), c.shares) << c.what;
  }
}

// Certificate checks that fail send the alert of their kind, found from the error's type and
// never from its text.
TEST(Handshake, CertificateFailuresSendTheirAlert) {
  using zup::interop::dialer::LeafSpec;
  using zup::interop::dialer::MakeCA;
  using zup::interop::dialer::MakeCert;
  using zup::interop::dialer::TestCert;
  TestCert ca = MakeCA("Script Root");
  // The name matches the config's server_name, so a name mismatch cannot hide the failure a case
  // is after.
  LeafSpec leaf;
  leaf.dns = {"script.test"};
  LeafSpec expired = leaf;
  expired.not_before = std::chrono::hours(-48);
  expired.not_after = std::chrono::hours(-24);
  // The first two are issued by the CA in the root pool; the stranger gets no issuer, so no chain
  // leads from it to that pool.
  TestCert good = MakeCert(leaf, &ca), old = MakeCert(expired, &ca), stranger = MakeCert(leaf, nullptr);
  auto roots = std::make_shared<CertPool>();
  roots->AddCert(ca.cert);

  // In TLS 1.2 the Certificate follows the ServerHello in plaintext, so the script can deliver it
  // without deriving any keys.
  SH tls12;
  tls12.version = 0;
  tls12.group = 0;
  tls12.suite = TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256;
  struct Case {
    std::string what;
    const TestCert* cert;
    bool own_check;  // a verify_peer_certificate whose error reads like a peer's alert
    std::string err;
    int alert;
    bool expired;
  };
  const std::vector<Case> cases = {
      {"expired", &old, false, "certificate has expired", alert::kCertificateExpired, true},
      {"unknown issuer", &stranger, false, "certificate signed by unknown authority", alert::kBadCertificate, false},
      {"own check", &good, true, "remote error: tls: made up", alert::kBadCertificate, false},
  };
  for (const auto& c : cases) {
    auto cfg = std::make_shared<Config>();
    cfg->server_name = "script.test";
    cfg->root_cas = roots;
    if (c.own_check) {
      // The certificate itself is good, so the failure is this callback's. Its text imitates an
      // alert received from the peer; judged by text, the client would send no alert, while judged
      // by type it sends kBadCertificate.
      cfg->verify_peer_certificate = [](const std::vector<Cert>&) -> Result<void> {
        return NewError("remote error: tls: made up");
      };
    }
    Bytes list;
    Writer w(list);
    // The body is a 3-byte list length around entries that each have a 3-byte length; Message()
    // adds the handshake header with a third one.
    auto l = w.Begin(3);
    w.Block(3, c.cert->Der());
    w.End(l);
    auto out = Handshake(Concat({ServerHello(tls12), Message(11, list)}), cfg);
    ASSERT_FALSE(out.err.has_value()) << c.what;
    EXPECT_NE(out.err.error().Message().find(c.err), std::string::npos) << c.what << ": " << out.err.error().Message();
    EXPECT_EQ(SentAlert(out.output), c.alert) << c.what;
    // Checks that the typed error is still reachable through the returned one, and only for the
    // expired certificate.
    EXPECT_EQ(As<stdtls::CertificateInvalidError>(out.err.error()) != nullptr, c.expired) << c.what;
  }
}

// A handshake message whose header announces more than its type may carry is refused at
// the header, before its body is waited for; during the handshake and after it.
TEST(RecordLayer, OversizedHandshakeHeadersAreRefusedAtOnce) {
  // Each bound is tried from both sides where it matters: one byte over must fail at the header,
  // and exactly at the bound the whole message must arrive.
  struct Case {
    std::string what;
    uint8_t type;
    size_t announced;
    size_t max_certificate;
    bool after_handshake;
    bool refused;
  };
  constexpr size_t kDefaultCert = size_t(1) << 18;
  const std::vector<Case> cases = {
      {"ServerHello", 2, 65537, kDefaultCert, false, true},
      {"ServerHello at the bound", 2, 65536, kDefaultCert, false, false},
      {"Certificate over the configured bound", 11, 1001, 1000, false, true},
      {"Certificate at the configured bound", 11, 1000, 1000, false, false},
      {"Certificate over the default bound", 11, kDefaultCert + 1, kDefaultCert, false, true},
      {"CompressedCertificate", 25, kDefaultCert + 1, kDefaultCert, false, true},
      {"Finished", 20, 65, kDefaultCert, false, true},
      {"ServerHelloDone", 14, 1, kDefaultCert, false, true},
      {"length field at its largest", 8, 0xffffff, kDefaultCert, false, true},
      {"NewSessionTicket", 4, 65537, kDefaultCert, true, true},
      {"KeyUpdate", 24, 2, kDefaultCert, true, true},
      {"KeyUpdate at the bound", 24, 1, kDefaultCert, true, false},
  };
  for (const auto& c : cases) {
    // The length is written big-endian in three bytes, so 65537 becomes 1, 0, 1, whatever amount
    // of body really follows.
    Bytes msg = {c.type, uint8_t(c.announced >> 16), uint8_t(c.announced >> 8), uint8_t(c.announced)};
    // A refused message comes with a little of its body only: the script then ends.
    msg.resize(4 + (c.refused ? 16 : c.announced), 0x5a);
    Bytes input;
    // 16384 is the most plaintext a TLS record may carry. The ServerHello at its bound has 65540
    // bytes with its header and goes out as five records, the last holding 4 bytes.
    for (size_t at = 0; at < msg.size(); at += 16384) {
      Bytes part(msg.begin() + at, msg.begin() + std::min(msg.size(), at + 16384));
      auto rec = Record(22, part);
      input.insert(input.end(), rec.begin(), rec.end());
    }
    TLSRecordLayer rl(std::make_shared<ScriptedConn>(input));
    rl.SetMaxCertificateSize(c.max_certificate);
    // Starts as an empty success, which fails the checks of refused and accepted cases alike if
    // the coroutine never gets to set it.
    Result<Bytes> got = Bytes{};
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      if (c.after_handshake) {
        bool handshake = false;
        // After the handshake, both data and handshake messages come through this call; the flag
        // tells that the bytes returned are a handshake message.
        auto r = co_await rl.ReadApplication(&handshake);
        if (r) {
          EXPECT_TRUE(handshake) << c.what;
          got = Bytes(r->begin(), r->end());
        } else {
          got = r.error();
        }
      } else {
        auto r = co_await rl.ReadHandshake();
        if (r) {
          got = Bytes(r->begin(), r->end());
        } else {
          got = r.error();
        }
      }
    })) << c.what;
    if (c.refused) {
      ASSERT_FALSE(got.has_value()) << c.what;
      // This word separates a refusal at the header from a reader that waited for the body and ran
      // into the end of the script.
      EXPECT_NE(got.error().Message().find("announces"), std::string::npos) << c.what << ": " << got.error().Message();
      const AlertError* a = As<AlertError>(got.error());
      ASSERT_NE(a, nullptr) << c.what;
      EXPECT_EQ(a->alert, alert::kDecodeError) << c.what;
      EXPECT_FALSE(a->remote) << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Message();
      // The message comes back with its 4-byte header and joined from all its records.
      EXPECT_EQ(*got, msg) << c.what;
    }
  }
}

// A handshake message that cannot be sealed is an error, and none of its records is queued:
// a peer sent half a message would wait for the rest.
TEST(RecordLayer, AMessageThatCannotBeSealedIsAnError) {
  auto raw = std::make_shared<ScriptedConn>(Bytes{});
  TLSRecordLayer rl(raw);
  const Bytes secret(32, 7);
  ASSERT_TRUE(rl.SetWriteSecret(Level::kHandshake, TLS_AES_128_GCM_SHA256, secret).has_value());
  // Two records: the first takes the last sequence number, the second has none left.
  rl.Writer().seq = ~uint64_t(0) - 1;
  // More than one record's 16384 bytes, so it splits into 16384 and 3616.
  const Bytes big(20000, 1);
  auto w = rl.WriteHandshake(big);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().Message().find("sequence number"), std::string::npos) << w.error().Message();
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // Flushing succeeds with nothing to send; the empty output after it proves that the first
    // record, which could be sealed, was not kept in the queue.
    auto f = co_await rl.Flush();
    EXPECT_TRUE(f.has_value());
  }));
  EXPECT_TRUE(raw->output.empty());
  // With numbers left the same message goes out in two records.
  rl.Writer().seq = 0;
  ASSERT_TRUE(rl.WriteHandshake(big).has_value());
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto f = co_await rl.Flush();
    EXPECT_TRUE(f.has_value());
  }));
  // A record left over from the failed attempt would make this three.
  EXPECT_EQ(Records(raw->output).size(), 2u);
}

}  // namespace handshake_script
}  // namespace engine::component::tls::utls
