// The client's answers to servers that misbehave, fed from a script: the error it reports
// and the alert it sends.

#include <gtest/gtest.h>

#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/utls.h"

namespace engine::component::tls::utls {
namespace {

using namespace std::chrono_literals;
using crypto::Bytes;
using crypto::Writer;

const std::vector<uint8_t> kSid(32, 0x11);
const uint8_t kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                  0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                  0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

struct SH {
  uint16_t legacy = VersionTLS12;
  uint16_t version = VersionTLS13;  // supported_versions; 0: none
  uint16_t suite = TLS_AES_128_GCM_SHA256;
  std::vector<uint8_t> sid = kSid;
  std::vector<uint8_t> random = std::vector<uint8_t>(32, 0x22);
  uint16_t group = X25519;
  size_t key_len = 32;  // 0: a HelloRetryRequest's bare group
};

Bytes Record(uint8_t type, const Bytes& body) {
  Bytes r;
  Writer w(r);
  w.U8(type);
  w.U16(VersionTLS12);
  w.U16(uint16_t(body.size()));
  w.Put(body);
  return r;
}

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
    w.U16(2);
    w.U16(s.version);
  }
  if (s.group) {
    w.U16(kExtKeyShare);
    auto k = w.Begin(2);
    w.U16(s.group);
    if (s.key_len) {
      w.U16(uint16_t(s.key_len));
      Bytes key(s.key_len, 9);
      w.Put(key);
    }
    w.End(k);
  }
  w.End(e);
  w.End(l);
  return Record(22, m);
}

struct Run {
  Result<void> err;
  std::vector<uint8_t> output;
};

Run Handshake(Bytes input) {
  auto raw = std::make_shared<ScriptedConn>(std::move(input));
  auto cfg = std::make_shared<Config>();
  cfg->server_name = "script.test";
  auto c = NewConn(raw, cfg, std::nullopt);
  auto& h = c->Hello();
  std::copy(kSid.begin(), kSid.end(), h.raw.begin() + 39);
  h.session_id = kSid;
  Run out;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { out.err = co_await c->Handshake(); }));
  out.output = raw->output;
  return out;
}

TEST(Handshake, MisbehavingServers) {
  SH downgrade;
  downgrade.version = 0;
  downgrade.suite = TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
  downgrade.group = 0;
  std::copy_n("DOWNGRD\x01", 8, downgrade.random.begin() + 24);
  SH suite;
  suite.suite = 0x00ff;
  SH suite12;
  suite12.suite = TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
  SH echo;
  echo.sid = std::vector<uint8_t>(32, 0x33);
  SH group;
  group.group = CurveP384;
  group.key_len = 97;
  SH old;
  old.legacy = VersionTLS11;
  old.version = 0;
  old.group = 0;
  SH retry;
  retry.random.assign(kRetryRandom, kRetryRandom + 32);
  retry.group = CurveP256;
  retry.key_len = 0;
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
      Bytes tail(rest.end() - 7, rest.end());
      EXPECT_EQ(tail, (Bytes{21, 3, 3, 0, 2, 2, uint8_t(c.alert)})) << c.what;
    }
  }
}

}  // namespace
}  // namespace engine::component::tls::utls
