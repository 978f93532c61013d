// The AEADs beyond GCM, CCM and ChaCha: published known answers, second implementations run
// with node (scripts/deps/ssaead.sh puts them in a cache), the wiped buffer of a failed open,
// and each one under the chunk stream and the datagram form.

#include <cryptopp/lea.h>
#include <cryptopp/rabbit.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"
#include "core/engine/transport/shadowsocks/shadowaead/aegis_impl.h"
#include "core/engine/transport/shadowsocks/shadowaead/conn.h"
#include "core/engine/transport/shadowsocks/shadowaead/deoxys_impl.h"

namespace engine::transport::shadowsocks::shadowaead {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

Buf FromHex(std::string_view h) {
  Buf out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string ToHex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
  return s;
}
Buf Random(size_t n) {
  Buf b(n);
  if (n) RAND_bytes(b.data(), int(n));
  return b;
}
Buf Counting(size_t n) {
  Buf b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
  return b;
}

using MakeFn = Result<AEADPtr> (*)(std::span<const uint8_t>);
Result<AEADPtr> Aegis128LPortable(std::span<const uint8_t> k) { return NewAEGIS128L(k, true); }
Result<AEADPtr> Aegis256Portable(std::span<const uint8_t> k) { return NewAEGIS256(k, true); }
Result<AEADPtr> Aegis128LFast(std::span<const uint8_t> k) { return NewAEGIS128L(k); }
Result<AEADPtr> Aegis256Fast(std::span<const uint8_t> k) { return NewAEGIS256(k); }
Result<AEADPtr> DeoxysFast(std::span<const uint8_t> k) { return NewDeoxysII256(k); }
Result<AEADPtr> DeoxysPortable(std::span<const uint8_t> k) { return NewDeoxysII256(k, true); }

// ciphertext ‖ tag of one message with no associated data.
Buf SealWith(MakeFn make, const Buf& key, const Buf& nonce, const Buf& pt) {
  auto a = make(key);
  if (!a) return {};
  Buf buf(pt);
  buf.resize(pt.size() + kTagSize);
  if (!(*a)->Seal(nonce.data(), buf.data(), pt.size())) return {};
  return buf;
}

// Published answers: Ascon v1.2's LWC KAT (key and nonce 00..0F), RFC 8452 appendix C.1, the
// first AEGIS-128L and AEGIS-256 vectors of the CFRG draft.
TEST(SsAeadKnownAnswers, PublishedVectors) {
  struct Case {
    const char* name;
    MakeFn make;
    const char *key, *nonce, *pt, *sealed;
  };
  const std::string k16 = ToHex(Counting(16));
  const Case cases[] = {
      {"ascon128 empty", NewAscon128, k16.c_str(), k16.c_str(), "", "e355159f292911f794cb1432a0103a8a"},
      {"ascon128 one byte", NewAscon128, k16.c_str(), k16.c_str(), "00", "bc18c3f4e39eca7222490d967c79bffc92"},
      {"ascon128a empty", NewAscon128a, k16.c_str(), k16.c_str(), "", "7a834e6f09210957067b10fd831f0078"},
      {"gcm-siv-128 empty", NewAESGCMSIV, "01000000000000000000000000000000", "030000000000000000000000", "",
       "dc20e2d83f25705bb49e439eca56de25"},
      {"gcm-siv-128 eight bytes", NewAESGCMSIV, "01000000000000000000000000000000", "030000000000000000000000",
       "0100000000000000", "b5d839330ac7b786578782fff6013b815b287c22493a364c"},
      {"aegis-128l", Aegis128LFast, "10010000000000000000000000000000", "10000200000000000000000000000000",
       "00000000000000000000000000000000", "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
      {"aegis-128l portable", Aegis128LPortable, "10010000000000000000000000000000",
       "10000200000000000000000000000000", "00000000000000000000000000000000",
       "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = SealWith(c.make, FromHex(c.key), FromHex(c.nonce), FromHex(c.pt));
    EXPECT_EQ(ToHex(sealed), c.sealed);
  }
}

// LEA-128's block vector from its standard (GCM over it is the library's mode), and Rabbit's
// first key stream block.
TEST(SsAeadKnownAnswers, LeaBlockAndRabbitKeyStream) {
  CryptoPP::LEA::Encryption lea;
  auto key = FromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  lea.SetKey(key.data(), key.size());
  auto block = FromHex("101112131415161718191a1b1c1d1e1f");
  lea.ProcessBlock(block.data());
  EXPECT_EQ(ToHex(block), "9fc84e3528c6c6185532c7a704648bfd");

  // RFC 4503's first key-only stream (zero key; the RFC prints each 16-byte block as a
  // number, most significant byte first), as the IV form starts from the same master state.
  CryptoPP::Rabbit::Encryption rabbit;
  Buf zero(16), stream(16);
  rabbit.SetKey(zero.data(), zero.size());
  rabbit.ProcessData(stream.data(), zero.data(), stream.size());
  EXPECT_EQ(ToHex(stream), "02f74a1c26456bf5ecd6a536f05457b1");
}

// Rabbit's composition, rebuilt from its definition with one-shot calls: Poly1305 keyed by
// key-stream bytes 0..31, the message under key-stream bytes from 64 on, the tag over the
// padded ciphertext and the lengths block.
TEST(SsAeadKnownAnswers, RabbitPoly1305Composition) {
  const auto key = Random(16), nonce = Random(8);
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 100u}) {
    SCOPED_TRACE(len);
    const auto pt = Random(len);
    CryptoPP::RabbitWithIV::Encryption r;
    r.SetKeyWithIV(key.data(), key.size(), nonce.data(), nonce.size());
    Buf zeros(64 + len), ks(64 + len);
    r.ProcessData(ks.data(), zeros.data(), ks.size());  // never in place: the library gets that wrong
    Buf ct(len);
    for (size_t i = 0; i < len; ++i) ct[i] = pt[i] ^ ks[64 + i];
    Buf mac(ct);
    mac.resize((len + 15) / 16 * 16);
    for (int i = 0; i < 8; ++i) mac.push_back(0);
    for (int i = 0; i < 8; ++i) mac.push_back(uint8_t(uint64_t(len) >> (8 * i)));
    uint8_t tag[16];
    crypto_onetimeauth_poly1305(tag, mac.data(), mac.size(), ks.data());
    Buf want(ct);
    want.insert(want.end(), tag, tag + 16);
    EXPECT_EQ(ToHex(SealWith(NewRabbit128Poly1305, key, nonce, pt)), ToHex(want));
  }
}

std::string OracleDir() {
  if (const char* d = std::getenv("ZUP_SSAEAD_ORACLES")) return d;
  return {};
}

// Runs testdata/oracle.js over the lines; one output line each.
std::vector<std::string> Oracle(const std::vector<std::string>& lines) {
  const std::string dir = OracleDir();
  const char* src = std::getenv("ZUP_SOURCE_DIR");
  EXPECT_FALSE(dir.empty()) << "ZUP_SSAEAD_ORACLES is not set";
  EXPECT_NE(src, nullptr);
  if (dir.empty() || !src) return {};
  char tmpl[] = "/tmp/ssaead-oracle-XXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  close(fd);
  {
    std::ofstream f(tmpl);
    for (const auto& l : lines) f << l << "\n";
  }
  const std::string cmd = "NODE_PATH='" + dir + "/node_modules' node '" + std::string(src) +
                          "/core/engine/transport/shadowsocks/shadowaead/testdata/oracle.js' < " + tmpl;
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return {};
  std::string cur;
  for (int ch; (ch = std::fgetc(p)) != EOF;) {
    if (ch == '\n') {
      out.push_back(cur == "-" ? "" : cur);
      cur.clear();
    } else {
      cur += char(ch);
    }
  }
  const int status = pclose(p);
  std::remove(tmpl);
  EXPECT_EQ(status, 0) << "node or the oracle packages are missing: run scripts/install-deps";
  EXPECT_EQ(out.size(), lines.size());
  return out;
}

std::string Field(const Buf& b) { return b.empty() ? "-" : ToHex(b); }

const size_t kLengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 255, 16383};

// AEGIS against libsodium's, which has only 32-byte tags: the ciphertexts must agree, and so
// must the 32-byte tag our state gives at the same point; random associated data as well.
TEST(SsAeadOracles, AegisMatchesLibsodium) {
  struct Variant {
    const char* alg;
    size_t size;
    bool portable;
  };
  const Variant variants[] = {{"aegis128l", 16, false}, {"aegis128l", 16, true}, {"aegis256", 32, false},
                              {"aegis256", 32, true}};
  std::vector<std::string> lines, ours;
  for (const auto& v : variants) {
    const auto& impl = v.portable ? aegis::PortableImpl() : aegis::NiImpl();
    if (!v.portable && !__builtin_cpu_supports("aes")) continue;
    for (size_t len : kLengths) {
      for (size_t adLen : {size_t{0}, len % 40 + 1}) {
        auto key = Random(v.size), nonce = Random(v.size), ad = Random(adLen), pt = Random(len);
        lines.push_back(std::string(v.alg) + " " + ToHex(key) + " " + ToHex(nonce) + " " + Field(ad) + " " + Field(pt));
        Buf buf(pt);
        uint8_t tag16[16], tag32[32];
        (v.size == 16 ? impl.seal128L : impl.seal256)(key.data(), nonce.data(), ad.data(), ad.size(), buf.data(),
                                                      buf.size(), tag16, tag32);
        buf.insert(buf.end(), tag32, tag32 + 32);
        ours.push_back(ToHex(buf));
        // Opening gives the plaintext back and the same tags.
        Buf back(buf.begin(), buf.end() - 32);
        uint8_t t16[16], t32[32];
        (v.size == 16 ? impl.open128L : impl.open256)(key.data(), nonce.data(), ad.data(), ad.size(), back.data(),
                                                      back.size(), t16, t32);
        EXPECT_EQ(back, pt);
        EXPECT_EQ(0, std::memcmp(t16, tag16, 16));
        EXPECT_EQ(0, std::memcmp(t32, tag32, 32));
      }
    }
  }
  auto theirs = Oracle(lines);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << lines[i];
}

TEST(SsAeadOracles, GcmSivMatchesNoble) {
  std::vector<std::string> lines, ours;
  for (size_t size : {16u, 32u}) {
    for (size_t len : kLengths) {
      auto key = Random(size), nonce = Random(12), pt = Random(len);
      lines.push_back("gcmsiv " + ToHex(key) + " " + ToHex(nonce) + " - " + Field(pt));
      ours.push_back(ToHex(SealWith(NewAESGCMSIV, key, nonce, pt)));
    }
  }
  auto theirs = Oracle(lines);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << lines[i];
}

// Deoxys-II against @oasisprotocol/deoxysii, with and without associated data, on both
// round paths.
TEST(SsAeadOracles, DeoxysMatchesOasis) {
  std::vector<std::string> lines, ours;
  const bool ni = __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
  for (bool portable : {false, true}) {
    if (!portable && !ni) continue;
    const auto& impl = portable ? deoxys::PortableImpl() : deoxys::NiImpl();
    for (size_t len : kLengths) {
      for (size_t adLen : {size_t{0}, len % 40 + 1}) {
        auto key = Random(32), nonce = Random(15), ad = Random(adLen), pt = Random(len);
        lines.push_back("deoxys " + ToHex(key) + " " + ToHex(nonce) + " " + Field(ad) + " " + Field(pt));
        deoxys::KeySchedule ks;
        deoxys::Expand(key.data(), ks);
        Buf buf(pt);
        uint8_t tag[16];
        impl.seal(ks, nonce.data(), ad.data(), ad.size(), buf.data(), buf.size(), tag);
        Buf sealed(buf);
        sealed.insert(sealed.end(), tag, tag + 16);
        ours.push_back(ToHex(sealed));
        uint8_t again[16];
        impl.open(ks, nonce.data(), ad.data(), ad.size(), buf.data(), buf.size(), tag, again);
        EXPECT_EQ(buf, pt);
        EXPECT_EQ(0, std::memcmp(again, tag, 16));
      }
    }
  }
  auto theirs = Oracle(lines);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << lines[i];
}

struct Method {
  const char* name;
  MakeFn make;
  Result<CipherPtr> (*cipher)(std::span<const uint8_t>);
  size_t key, nonce;
};
const Method kMethods[] = {
    {"aes-128-gcm-siv", NewAESGCMSIV, AESGCMSIV, 16, 12},
    {"aes-256-gcm-siv", NewAESGCMSIV, AESGCMSIV, 32, 12},
    {"lea-128-gcm", NewLEAGCM, LEAGCM, 16, 12},
    {"lea-192-gcm", NewLEAGCM, LEAGCM, 24, 12},
    {"lea-256-gcm", NewLEAGCM, LEAGCM, 32, 12},
    {"rabbit128-poly1305", NewRabbit128Poly1305, Rabbit128Poly1305, 16, 8},
    {"aegis-128l", Aegis128LFast, AEGIS128L, 16, 16},
    {"aegis-128l portable", Aegis128LPortable, nullptr, 16, 16},
    {"aegis-256", Aegis256Fast, AEGIS256, 32, 32},
    {"aegis-256 portable", Aegis256Portable, nullptr, 32, 32},
    {"ascon128", NewAscon128, Ascon128, 16, 16},
    {"ascon128a", NewAscon128a, Ascon128a, 16, 16},
    {"deoxys-ii-256-128", DeoxysFast, DeoxysII256, 32, 15},
    {"deoxys-ii-256-128 portable", DeoxysPortable, nullptr, 32, 15},
};

// A failed open returns the authentication error and leaves nothing of the message behind:
// whatever was decrypted before the tag was known is wiped.
TEST(SsAeadTamper, FailedOpenWipesTheBuffer) {
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.name);
    const auto key = Random(m.key), nonce = Random(m.nonce);
    for (size_t len : {0u, 1u, 33u, 1000u}) {
      const auto sealed = SealWith(m.make, key, nonce, Random(len));
      ASSERT_EQ(sealed.size(), len + kTagSize);
      struct Tamper {
        const char* what;
        size_t at;  // byte flipped; SIZE_MAX cuts the tag instead
      };
      std::vector<Tamper> tampers = {{"tag byte", len + 3}, {"cut tag", SIZE_MAX}};
      if (len > 0) tampers.push_back({"ciphertext byte", len / 2});
      for (const auto& t : tampers) {
        SCOPED_TRACE(t.what);
        Buf buf = sealed;
        if (t.at == SIZE_MAX) {
          buf.resize(kTagSize - 1);
        } else {
          buf[t.at] ^= 0x20;
        }
        auto a = m.make(key);
        ASSERT_TRUE(a);
        auto r = (*a)->Open(nonce.data(), buf.data(), buf.size());
        ASSERT_FALSE(r);
        EXPECT_TRUE(Is(r.error(), ErrOpen));
        EXPECT_EQ(buf, Buf(buf.size(), 0));
      }
      // The untouched message still opens with the same AEAD after failures.
      auto a = m.make(key);
      Buf ok = sealed;
      auto n = (*a)->Open(nonce.data(), ok.data(), ok.size());
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, len);
    }
  }
}

// The portable AES round and the processor's give the same AEGIS messages.
TEST(SsAeadPaths, PortableAegisEqualsInstructions) {
  if (!__builtin_cpu_supports("aes")) GTEST_SKIP() << "this processor has no AES instructions";
  for (size_t size : {16u, 32u}) {
    for (size_t len : kLengths) {
      auto key = Random(size), nonce = Random(size), pt = Random(len);
      EXPECT_EQ(SealWith(size == 16 ? Aegis128LFast : Aegis256Fast, key, nonce, pt),
                SealWith(size == 16 ? Aegis128LPortable : Aegis256Portable, key, nonce, pt))
          << size << " " << len;
    }
  }
}

// The chunk nonce is a little-endian counter over the cipher's whole nonce, so a carry runs
// into byte 15 and byte 31 of the long nonces.
TEST(SsAeadPaths, NonceCarriesAcrossLongNonces) {
  for (size_t n : {15u, 32u}) {
    Buf nonce(n, 0xff);
    nonce[n - 1] = 0x00;
    Increment(nonce.data(), n);
    Buf want(n, 0);
    want[n - 1] = 1;
    EXPECT_EQ(nonce, want) << n;
  }
}

// Each method as the stream and datagram forms use it: a message of several chunks written
// through one Conn and read back through another (as client and server), and one datagram.
TEST(SsAeadMethods, StreamAndDatagram) {
  for (const auto& m : kMethods) {
    if (!m.cipher) continue;
    SCOPED_TRACE(m.name);
    auto c = m.cipher(Random(m.key));
    ASSERT_TRUE(c);
    auto raw = std::make_shared<ScriptedConn>(Buf{});
    Conn w(raw, *c);
    auto data = Random(40000);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto n = co_await w.Write(data);
      EXPECT_TRUE(n && *n == data.size());
    }));
    auto in = std::make_shared<ScriptedConn>(raw->output);
    Conn r(in, *c);
    Buf got;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      Buf b(20000);
      while (got.size() < data.size()) {
        auto n = co_await r.Read(b);
        if (!n) break;
        got.insert(got.end(), b.begin(), b.begin() + *n);
      }
    }));
    EXPECT_EQ(got, data);

    PacketAEAD seal(*c), open(*c);
    const size_t salt = (*c)->SaltSize();
    Buf pkt(salt + 1200 + kTagSize);
    auto body = Random(1200);
    std::memcpy(pkt.data() + salt, body.data(), body.size());
    auto sealed = seal.Seal(pkt, body.size());
    ASSERT_TRUE(sealed);
    auto opened = open.Open(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Buf(opened->begin(), opened->end()), body);
  }
}

}  // namespace
}  // namespace engine::transport::shadowsocks::shadowaead
