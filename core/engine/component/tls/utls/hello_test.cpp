#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>
#include <set>

#include "core/engine/common/crypto/mlkem/mlkem.h"
#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/internal.h"
#include "core/engine/component/tls/utls/profiles.h"
#include "core/engine/component/tls/utls/utls.h"

namespace engine::component::tls::utls {
namespace {

namespace mlkem = engine::common::crypto::mlkem;
using crypto::Bytes;

Config Cfg(std::string name = "hello.test") {
  Config c;
  c.server_name = std::move(name);
  return c;
}

ParsedClientHello Parse(const HandshakeState& st) {
  auto p = ParseClientHello(st.raw);
  EXPECT_TRUE(p.has_value());
  return p ? *p : ParsedClientHello{};
}

// A server reads hellos from anyone: every length is held to what remains.
TEST(Hello, ParserRefusesInconsistentLengths) {
  auto st = BuildHello(DefaultSpec(Cfg()), Cfg());
  ASSERT_TRUE(st.has_value());
  const Bytes good = st->raw;
  ASSERT_TRUE(ParseClientHello(good).has_value());
  // The offset of the extensions block's length.
  const size_t sid_len = good[internal::kHelloSessionIDLenAt];
  size_t at = internal::kHelloSessionIDAt + sid_len;
  at += 2 + (size_t(good[at]) << 8 | good[at + 1]);
  at += 1 + good[at];
  const size_t exts_at = at;
  // The first extension (server_name): type 2, length 2, list length 2, type 1, name length 2.
  const size_t first_ext = exts_at + 2;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
  };
  const Case cases[] = {
      {"message longer than its header", [](Bytes& b) { b.push_back(0); }},
      {"message shorter than its header", [](Bytes& b) { b.pop_back(); }},
      {"truncated in the random", [](Bytes& b) { b.resize(20); b[3] = 16; b[2] = 0; b[1] = 0; }},
      {"session id of 33 bytes", [](Bytes& b) { b[internal::kHelloSessionIDLenAt] = 33; }},
      {"extensions block past the end", [&](Bytes& b) { b[exts_at + 1]++; }},
      {"extension body past its block", [&](Bytes& b) { b[first_ext + 3] += 40; }},
      {"server name list past its extension", [&](Bytes& b) { b[first_ext + 5]++; }},
      {"duplicate extension", [&](Bytes& b) {
         // A second server_name with an empty body at the end of the block.
         b.insert(b.end(), {0, 0, 0, 0});
         size_t n = (size_t(b[exts_at]) << 8 | b[exts_at + 1]) + 4;
         b[exts_at] = uint8_t(n >> 8);
         b[exts_at + 1] = uint8_t(n);
       }},
      {"not a ClientHello", [](Bytes& b) { b[0] = 2; }},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.edit(b);
    if (std::string_view(c.what) != "message longer than its header" && std::string_view(c.what) != "message shorter than its header" &&
        std::string_view(c.what) != "truncated in the random") {
      // Keep the header's length right, so the inner fault is the one found.
      size_t n = b.size() - 4;
      b[1] = uint8_t(n >> 16);
      b[2] = uint8_t(n >> 8);
      b[3] = uint8_t(n);
    }
    auto p = ParseClientHello(b);
    EXPECT_FALSE(p.has_value()) << c.what;
  }
}

TEST(Hello, GreaseIsDrawnPerConnectionAndKeptConsistent) {
  auto spec = SpecFor({"Chrome", "133"});
  ASSERT_TRUE(spec.has_value());
  std::set<uint16_t> first_ext_values;
  for (int i = 0; i < 40; i++) {
    auto st = BuildHello(*spec, Cfg());
    ASSERT_TRUE(st.has_value());
    auto p = Parse(*st);
    ASSERT_GE(p.extensions.size(), 2u);
    // Both GREASE extensions sit at the ends and never share a value.
    EXPECT_TRUE(IsGrease(p.extensions.front()));
    EXPECT_TRUE(IsGrease(p.extensions.back()));
    EXPECT_NE(p.extensions.front(), p.extensions.back());
    first_ext_values.insert(p.extensions.front());
    EXPECT_TRUE(IsGrease(p.cipher_suites.front()));
    // The GREASE group of supported_groups is the one of key_share, with a one-byte share.
    ASSERT_FALSE(p.groups.empty());
    ASSERT_FALSE(p.key_share_groups.empty());
    EXPECT_EQ(p.groups.front(), p.key_share_groups.front());
    EXPECT_EQ(p.key_shares.front(), std::vector<uint8_t>{0});
    EXPECT_TRUE(IsGrease(p.versions.front()));
    // Key share sizes: GREASE, the hybrid (ML-KEM-768 key + X25519), X25519.
    ASSERT_EQ(p.key_share_groups.size(), 3u);
    EXPECT_EQ(p.key_shares[1].size(), mlkem::kEncapsulationKeySize768 + 32);
    EXPECT_EQ(p.key_shares[2].size(), 32u);
    EXPECT_EQ(p.server_name, "hello.test");
    EXPECT_EQ(p.session_id.size(), 32u);
  }
  EXPECT_GT(first_ext_values.size(), 3u);
}

TEST(Hello, ShuffleKeepsTheSetAndTheFixedPlaces) {
  auto spec = SpecFor({"Chrome", "106"});
  ASSERT_TRUE(spec.has_value());
  std::set<std::vector<uint16_t>> orders;
  std::multiset<uint16_t> types;
  for (int i = 0; i < 20; i++) {
    auto st = BuildHello(*spec, Cfg());
    ASSERT_TRUE(st.has_value());
    auto p = Parse(*st);
    std::vector<uint16_t> inner(p.extensions.begin() + 1, p.extensions.end());
    std::erase_if(inner, [](uint16_t t) { return IsGrease(t) || t == kExtPadding; });
    std::multiset<uint16_t> now(inner.begin(), inner.end());
    if (i == 0) types = now;
    EXPECT_EQ(now, types);
    orders.insert(inner);
  }
  EXPECT_GT(orders.size(), 10u);
  // Without shuffling one order holds.
  auto fixed = SpecFor({"Chrome", "100"});
  auto a = BuildHello(*fixed, Cfg()), b = BuildHello(*fixed, Cfg());
  std::vector<uint16_t> ta = Parse(*a).extensions, tb = Parse(*b).extensions;
  for (auto* v : {&ta, &tb}) std::erase_if(*v, [](uint16_t t) { return IsGrease(t); });
  EXPECT_EQ(ta, tb);
}

TEST(Hello, PaddingFollowsTheBoringRule) {
  // A hello between 256 and 511 bytes is padded to 512; a longer one is not padded.
  struct Case {
    std::string name;
    ClientHelloID id;
    bool padded;
  };
  const std::vector<Case> cases = {
      {"short.test", {"Chrome", "100"}, true},
      {std::string(300, 'a') + ".test", {"Chrome", "100"}, false},
      {"short.test", {"Chrome", "115_PQ"}, false},
  };
  for (const auto& c : cases) {
    auto spec = SpecFor(c.id);
    ASSERT_TRUE(spec.has_value());
    auto st = BuildHello(*spec, Cfg(c.name));
    ASSERT_TRUE(st.has_value());
    auto p = Parse(*st);
    EXPECT_EQ(p.has_padding, c.padded) << c.id.Str() << " " << st->raw.size();
    if (c.padded) {
      EXPECT_EQ(st->raw.size(), 512u);
    }
  }
}

TEST(Hello, SNIOnlyForNames) {
  for (std::string name : {"127.0.0.1", "[::1]", "::1"}) {
    auto st = BuildHello(*SpecFor({"Chrome", "133"}), Cfg(name));
    ASSERT_TRUE(st.has_value());
    auto p = Parse(*st);
    EXPECT_EQ(std::count(p.extensions.begin(), p.extensions.end(), kExtServerName), 0) << name;
  }
}

TEST(Hello, SessionIdGeneratorSeesTheZeroedHello) {
  Config cfg = Cfg();
  std::vector<uint8_t> seen;
  cfg.session_id_generator = [&](std::span<const uint8_t> hello, std::span<uint8_t> sid) -> Result<void> {
    seen.assign(hello.begin(), hello.end());
    EXPECT_EQ(sid.size(), 32u);
    for (size_t i = 0; i < sid.size(); i++) sid[i] = uint8_t(i + 1);
    return Ok();
  };
  auto st = BuildHello(*SpecFor({"Chrome", "133"}), cfg);
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(seen.size(), st->raw.size());
  for (size_t i = 39; i < 71; i++) {
    EXPECT_EQ(seen[i], 0);
    EXPECT_EQ(st->raw[i], uint8_t(i - 38));
  }
  // Apart from the session id the generator saw exactly what is sent.
  std::copy(st->raw.begin() + 39, st->raw.begin() + 71, seen.begin() + 39);
  EXPECT_EQ(seen, st->raw);
  EXPECT_EQ(std::vector<uint8_t>(st->SessionID().begin(), st->SessionID().end()), st->session_id);
  // A generator error fails the build.
  cfg.session_id_generator = [](std::span<const uint8_t>, std::span<uint8_t>) -> Result<void> {
    return NewError("no entropy");
  };
  auto bad = BuildHello(*SpecFor({"Chrome", "133"}), cfg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "no entropy");
}

TEST(Hello, HybridKeyShareAgreesWithAnEncapsulatingServer) {
  auto st = BuildHello(*SpecFor({"Chrome", "133"}), Cfg());
  ASSERT_TRUE(st.has_value());
  const KeyShareKey* hybrid = nullptr;
  for (const auto& k : st->key_shares) {
    if (k.group == X25519MLKEM768) hybrid = &k;
  }
  ASSERT_NE(hybrid, nullptr);
  // The server side: encapsulate to the ML-KEM key and answer with its own X25519 share.
  auto ek = std::span<const uint8_t>(hybrid->public_key).first(mlkem::kEncapsulationKeySize768);
  auto client_x = std::span<const uint8_t>(hybrid->public_key).subspan(mlkem::kEncapsulationKeySize768);
  auto enc = mlkem::Encaps768(ek);
  ASSERT_TRUE(enc.has_value());
  auto server = crypto::GenerateKeyShare(X25519);
  ASSERT_TRUE(server.has_value());
  auto server_x = crypto::X25519Shared(server->x25519_priv, client_x);
  ASSERT_TRUE(server_x.has_value());
  std::vector<uint8_t> reply = enc->ciphertext;
  reply.insert(reply.end(), server->public_key.begin(), server->public_key.end());
  auto got = crypto::SharedSecret(*hybrid, reply);
  ASSERT_TRUE(got.has_value());
  std::vector<uint8_t> want(enc->key.begin(), enc->key.end());
  want.insert(want.end(), server_x->begin(), server_x->end());
  EXPECT_EQ(*got, want);
  // REALITY's hook: the classic X25519 share is found first.
  ASSERT_NE(st->X25519Key(), nullptr);
  EXPECT_EQ(st->X25519Key()->group, X25519);
  // A short reply and a low-order X25519 point are refused.
  EXPECT_FALSE(crypto::SharedSecret(*hybrid, std::span<const uint8_t>(reply).first(100)).has_value());
  std::vector<uint8_t> zero(32, 0);
  EXPECT_FALSE(crypto::X25519Shared(server->x25519_priv, zero).has_value());
}

TEST(Record, SealOpenAndTamper) {
  const uint16_t suites[] = {TLS_AES_128_GCM_SHA256,
                             TLS_AES_256_GCM_SHA384,
                             TLS_CHACHA20_POLY1305_SHA256,
                             TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
                             TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
                             TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305};
  for (uint16_t suite : suites) {
    const auto* info = crypto::Suite(suite);
    ASSERT_NE(info, nullptr);
    RecordCipher w, r;
    std::vector<uint8_t> secret(EVP_MD_get_size(info->md), 7), key(info->key_len, 3), iv(info->iv_len, 9);
    if (info->tls13) {
      ASSERT_TRUE(w.Set13(suite, secret, true).has_value());
      ASSERT_TRUE(r.Set13(suite, secret, false).has_value());
    } else {
      ASSERT_TRUE(w.Set12(suite, key, iv, true).has_value());
      ASSERT_TRUE(r.Set12(suite, key, iv, false).has_value());
    }
    for (size_t len : {size_t(0), size_t(1), size_t(1000), size_t(16384)}) {
      std::vector<uint8_t> buf(5 + 8 + len + 17);
      size_t off = 5 + (w.Explicit() ? 8 : 0);
      for (size_t i = 0; i < len; i++) buf[off + i] = uint8_t(i * 13);
      auto n = w.Seal(buf, len, 23, VersionTLS12);
      ASSERT_TRUE(n.has_value());
      buf.resize(*n);
      EXPECT_EQ(size_t(buf[3]) << 8 | buf[4], *n - 5);
      auto tampered = buf;
      tampered.back() ^= 1;
      uint8_t type = 0;
      // The tampered copy is opened by a reader at the same sequence number.
      RecordCipher probe;
      if (info->tls13) {
        ASSERT_TRUE(probe.Set13(suite, secret, false).has_value());
      } else {
        ASSERT_TRUE(probe.Set12(suite, key, iv, false).has_value());
      }
      probe.seq = r.seq;
      auto bad = probe.Open(tampered, &type);
      EXPECT_FALSE(bad.has_value()) << suite;
      auto p = r.Open(buf, &type);
      ASSERT_TRUE(p.has_value()) << suite << " " << len;
      EXPECT_EQ(type, 23);
      ASSERT_EQ(p->size(), len);
      for (size_t i = 0; i < len; i++) ASSERT_EQ((*p)[i], uint8_t(i * 13));
    }
    // A record replayed out of order does not open.
    std::vector<uint8_t> buf(5 + 8 + 10 + 17);
    auto n = w.Seal(buf, 10, 23, VersionTLS12);
    ASSERT_TRUE(n.has_value());
    buf.resize(*n);
    r.seq++;
    uint8_t type;
    EXPECT_FALSE(r.Open(buf, &type).has_value()) << suite;
  }
}

TEST(Record, CertificateDecompression) {
  std::vector<uint8_t> plain(5000);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = uint8_t((i * i) >> 3);
  std::vector<uint8_t> z(compressBound(plain.size()));
  uLongf zn = z.size();
  ASSERT_EQ(compress(z.data(), &zn, plain.data(), plain.size()), Z_OK);
  z.resize(zn);
  std::vector<uint8_t> b(BrotliEncoderMaxCompressedSize(plain.size()));
  size_t bn = b.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(), plain.data(), &bn, b.data()));
  b.resize(bn);
  std::vector<uint8_t> s(ZSTD_compressBound(plain.size()));
  s.resize(ZSTD_compress(s.data(), s.size(), plain.data(), plain.size(), 3));
  struct Case {
    uint16_t alg;
    std::vector<uint8_t> data;
  };
  for (const auto& c : {Case{CertCompressionZlib, z}, Case{CertCompressionBrotli, b}, Case{CertCompressionZstd, s}}) {
    auto got = internal::Decompress(c.alg, c.data, plain.size());
    ASSERT_TRUE(got.has_value()) << c.alg;
    EXPECT_EQ(*got, plain);
    // The announced length must be the real one, both ways.
    EXPECT_FALSE(internal::Decompress(c.alg, c.data, plain.size() - 1).has_value()) << c.alg;
    EXPECT_FALSE(internal::Decompress(c.alg, c.data, plain.size() + 1).has_value()) << c.alg;
    auto cut = c.data;
    cut.resize(cut.size() / 2);
    EXPECT_FALSE(internal::Decompress(c.alg, cut, plain.size()).has_value()) << c.alg;
  }
  EXPECT_FALSE(internal::Decompress(9, z, plain.size()).has_value());
}

// ALPN names are 1 to 255 bytes: another name is refused rather than sent with a wrong
// length byte, in the plain client's hello and in a profile's.
TEST(Hello, ALPNNamesOutsideOneTo255BytesAreRefused) {
  struct Case {
    std::string what;
    std::vector<std::string> protos;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"common names", {"h2", "http/1.1"}, true},
      {"255 bytes", {"h2", std::string(255, 'a')}, true},
      {"256 bytes", {"h2", std::string(256, 'a')}, false},
      {"empty", {"h2", ""}, false},
  };
  auto chrome = SpecFor({"Chrome", "133"});
  ASSERT_TRUE(chrome.has_value());
  for (const auto& c : cases) {
    EXPECT_EQ(CheckALPNProtocols(c.protos).has_value(), c.ok) << c.what;
    Config cfg = Cfg();
    cfg.next_protos = c.protos;
    HelloSpec chrome_own = *chrome;
    for (auto& e : chrome_own.extensions) {
      if (e.type == kExtALPN) e.protos.clear();  // take the configuration's list
    }
    for (const HelloSpec& spec : {DefaultSpec(cfg), chrome_own}) {
      auto st = BuildHello(spec, cfg);
      ASSERT_EQ(st.has_value(), c.ok) << c.what;
      if (st) {
        EXPECT_EQ(Parse(*st).alpn, c.protos) << c.what;
      }
    }
  }
}

// A field longer than its length prefix can say is an error, never a wrong length.
TEST(Hello, FieldsLongerThanTheirPrefixAreErrors) {
  Bytes b;
  crypto::Writer w(b);
  auto m = w.Begin(1);
  w.Put(Bytes(256, 1));
  w.End(m);
  EXPECT_TRUE(w.Overflowed());
  Bytes ok;
  crypto::Writer v(ok);
  v.Block(1, Bytes(255, 1));
  EXPECT_FALSE(v.Overflowed());
  EXPECT_EQ(ok[0], 255);

  Config cfg = Cfg();
  HelloSpec big = DefaultSpec(cfg);
  big.extensions.insert(big.extensions.begin(), Ext{.type = 0x1234, .raw = true, .data = Bytes(70000, 0)});
  EXPECT_FALSE(BuildHello(big, cfg).has_value());
  HelloSpec cookie = DefaultSpec(cfg);
  cookie.extensions.push_back(Ext{.type = kExtCookie, .data = Bytes(65534, 1)});
  EXPECT_FALSE(BuildHello(cookie, cfg).has_value());
}

}  // namespace
}  // namespace engine::component::tls::utls
