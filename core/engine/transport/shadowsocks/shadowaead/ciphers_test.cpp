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
#include "core/engine/transport/shadowsocks/shadowaead/aez_impl.h"
#include "core/engine/transport/shadowsocks/shadowaead/conn.h"
#include "core/engine/transport/shadowsocks/shadowaead/deoxys_impl.h"

namespace engine::transport::shadowsocks::shadowaead {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

Buf FromHex(std::string_view h) {
  Buf out;
  // Takes two digits at a time, so "01ff" gives 01 and ff. An odd digit at the end is dropped, an
  // empty string gives an empty buffer, and std::stoi throws on a pair that does not start with a
  // number.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string ToHex(std::span<const uint8_t> b) {
  std::string s;
  // High nibble first and in lower case, because the results are compared as text with lower-case
  // literals and with the lines the oracle prints.
  for (uint8_t c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
  return s;
}
Buf Random(size_t n) {
  Buf b(n);
  // Nothing is asked of RAND_bytes for a length of zero, where data() of the empty vector may be
  // null.
  if (n) RAND_bytes(b.data(), int(n));
  return b;
}
Buf Counting(size_t n) {
  Buf b(n);
  // Counting(16) is 00 01 .. 0f; past 255 the cast would start again at 00.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
  return b;
}

using MakeFn = Result<AEADPtr> (*)(std::span<const uint8_t>);
// A default argument is not part of a function's type, so constructors with an optional second
// parameter cannot be stored as MakeFn. These wrappers settle that parameter and leave the
// one-argument form the tables need.
Result<AEADPtr> Aegis128LPortable(std::span<const uint8_t> k) { return NewAEGIS128L(k, true); }
Result<AEADPtr> Aegis256Portable(std::span<const uint8_t> k) { return NewAEGIS256(k, true); }
Result<AEADPtr> Aegis128LFast(std::span<const uint8_t> k) { return NewAEGIS128L(k); }
Result<AEADPtr> Aegis256Fast(std::span<const uint8_t> k) { return NewAEGIS256(k); }
Result<AEADPtr> DeoxysFast(std::span<const uint8_t> k) { return NewDeoxysII256(k); }
Result<AEADPtr> DeoxysPortable(std::span<const uint8_t> k) { return NewDeoxysII256(k, true); }
Result<AEADPtr> AezFast(std::span<const uint8_t> k) { return NewAEZ384(k); }
Result<AEADPtr> AezPortable(std::span<const uint8_t> k) { return NewAEZ384(k, true); }

// The AEZ round paths this processor runs: the portable one always, the instructions where
// it has them.
struct AezPath {
  const char* name;
  // impl is passed to the aez functions directly, with free choice of associated data and tag
  // length, while make builds the complete AEAD. Keep both on the same round path, or a failure
  // would be traced to the wrong one.
  const aez::Impl* impl;
  MakeFn make;
};
std::vector<AezPath> AezPaths() {
  std::vector<AezPath> paths = {{"portable", &aez::PortableImpl(), AezPortable}};
  // Both features are required before the second path is listed, since running an instruction the
  // processor lacks ends the whole test program rather than failing one test.
  if (__builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3")) {
    paths.push_back({"instructions", &aez::NiImpl(), AezFast});
  }
  return paths;
}

// ciphertext ‖ tag of one message with no associated data.
Buf SealWith(MakeFn make, const Buf& key, const Buf& nonce, const Buf& pt) {
  // An empty result stands for failure, either in making the AEAD or in sealing. It cannot be
  // confused with success, because even an empty message yields a tag.
  auto a = make(key);
  if (!a) return {};
  Buf buf(pt);
  // Seal works in place and writes the tag right behind the plaintext, so the room must exist
  // before the call. The length passed to it is still that of the plaintext alone.
  buf.resize(pt.size() + kTagSize);
  // The nonce goes in as a bare pointer, so the caller must supply as many bytes as the method
  // reads.
  if (!(*a)->Seal(nonce.data(), buf.data(), pt.size())) return {};
  return buf;
}

// Published answers: Ascon v1.2's LWC KAT (key and nonce 00..0F), RFC 8452 appendix C.1, the
// first AEGIS-128L and AEGIS-256 vectors of the CFRG draft.
TEST(SsAeadKnownAnswers, PublishedVectors) {
  struct Case {
    const char* name;
    MakeFn make;
    // All four are hex. sealed is the ciphertext followed by the 16-byte tag, so one byte of
    // plaintext makes 17 bytes, or 34 digits.
    const char *key, *nonce, *pt, *sealed;
  };
  // The cases below keep pointers into this string, so it has to outlive the array and must not be
  // changed.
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
    // A failed seal shows up here as an empty string against the expected digits, with the case
    // name from the trace beside it.
    auto sealed = SealWith(c.make, FromHex(c.key), FromHex(c.nonce), FromHex(c.pt));
    EXPECT_EQ(ToHex(sealed), c.sealed);
  }
}

// LEA-128's block vector from its standard (GCM over it is the library's mode), and Rabbit's
// first key stream block.
TEST(SsAeadKnownAnswers, LeaBlockAndRabbitKeyStream) {
  CryptoPP::LEA::Encryption lea;
  auto key = FromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  // The key length selects the LEA variant: these 16 bytes give LEA-128.
  lea.SetKey(key.data(), key.size());
  auto block = FromHex("101112131415161718191a1b1c1d1e1f");
  // Encrypts the block in place, so the comparison below reads the ciphertext from the same
  // buffer.
  lea.ProcessBlock(block.data());
  EXPECT_EQ(ToHex(block), "9fc84e3528c6c6185532c7a704648bfd");

  // RFC 4503's first key-only stream (zero key; the RFC prints each 16-byte block as a
  // number, most significant byte first), as the IV form starts from the same master state.
  CryptoPP::Rabbit::Encryption rabbit;
  Buf zero(16), stream(16);
  rabbit.SetKey(zero.data(), zero.size());
  // XOR with zeros leaves the bare key stream. Input and output are separate buffers here.
  rabbit.ProcessData(stream.data(), zero.data(), stream.size());
  // The expected bytes are in stream order, the reverse of the RFC's printed number: the b1 at the
  // end here is what the RFC prints first.
  EXPECT_EQ(ToHex(stream), "02f74a1c26456bf5ecd6a536f05457b1");
}

// Rabbit's composition, rebuilt from its definition with one-shot calls: Poly1305 keyed by
// key-stream bytes 0..31, the message under key-stream bytes from 64 on, the tag over the
// padded ciphertext and the lengths block.
TEST(SsAeadKnownAnswers, RabbitPoly1305Composition) {
  const auto key = Random(16), nonce = Random(8);
  // The lengths sit on both sides of the 16-byte padding boundary, with the empty message as the
  // case that has no ciphertext to authenticate.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 100u}) {
    SCOPED_TRACE(len);
    const auto pt = Random(len);
    CryptoPP::RabbitWithIV::Encryption r;
    r.SetKeyWithIV(key.data(), key.size(), nonce.data(), nonce.size());
    // The first 64 bytes of key stream are set aside for the authenticator, so the message needs
    // 64 + len bytes in total. Only the first 32 of those 64 are used, as the Poly1305 key.
    Buf zeros(64 + len), ks(64 + len);
    r.ProcessData(ks.data(), zeros.data(), ks.size());  // never in place: the library gets that wrong
    Buf ct(len);
    for (size_t i = 0; i < len; ++i) ct[i] = pt[i] ^ ks[64 + i];
    Buf mac(ct);
    // Rounds up to a multiple of 16 with zero bytes: 17 becomes 32, 16 stays 16 and 0 stays 0, so
    // an exact multiple gets no extra block.
    mac.resize((len + 15) / 16 * 16);
    // The lengths block starts with the associated-data length, which is zero here, and ends with
    // the ciphertext length. Both are 8 bytes, least significant first, so a length of 100 is 64
    // followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) mac.push_back(0);
    for (int i = 0; i < 8; ++i) mac.push_back(uint8_t(uint64_t(len) >> (8 * i)));
    uint8_t tag[16];
    // libsodium reads exactly 32 key bytes from the start of ks. The MAC covers the padded
    // ciphertext, never the plaintext.
    crypto_onetimeauth_poly1305(tag, mac.data(), mac.size(), ks.data());
    Buf want(ct);
    want.insert(want.end(), tag, tag + 16);
    EXPECT_EQ(ToHex(SealWith(NewRabbit128Poly1305, key, nonce, pt)), ToHex(want));
  }
}

std::string OracleDir() {
  // An unset variable comes back as an empty string, which Oracle reports as a test failure rather
  // than a skip.
  if (const char* d = std::getenv("ZUP_SSAEAD_ORACLES")) return d;
  return {};
}

// Runs testdata/oracle.js over the lines; one output line each.
std::vector<std::string> Oracle(const std::vector<std::string>& lines) {
  const std::string dir = OracleDir();
  const char* src = std::getenv("ZUP_SOURCE_DIR");
  // The ASSERT macros return without a value, which a function with a result cannot do. Hence each
  // EXPECT is followed by its own check and an empty return, and callers notice through the number
  // of lines.
  EXPECT_FALSE(dir.empty()) << "ZUP_SSAEAD_ORACLES is not set";
  EXPECT_NE(src, nullptr);
  if (dir.empty() || !src) return {};
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/ssaead-oracle-XXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  // Only the unique name is wanted. The descriptor is closed, and the file is opened again by name
  // as a stream below.
  close(fd);
  {
    // The enclosing block matters: leaving it flushes and closes the stream, so node finds every
    // line when it starts reading.
    std::ofstream f(tmpl);
    for (const auto& l : lines) f << l << "\n";
  }
  // NODE_PATH lets the script find packages kept outside the source tree. The quotes hold paths
  // with spaces together, and the temporary name has none, so it goes bare.
  const std::string cmd = "NODE_PATH='" + dir + "/node_modules' node '" + std::string(src) +
                          "/core/engine/transport/shadowsocks/shadowaead/testdata/oracle.js' < " + tmpl;
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return {};
  std::string cur;
  // ch is an int so that EOF stays distinct from a byte of value 0xff.
  for (int ch; (ch = std::fgetc(p)) != EOF;) {
    if (ch == '\n') {
      // A lone "-" means an empty result, the same convention Field uses on the way in. Text after
      // the last newline is not stored, so a cut-off answer shows up in the line count.
      out.push_back(cur == "-" ? "" : cur);
      cur.clear();
    } else {
      cur += char(ch);
    }
  }
  // pclose waits for the command to end and returns its status. The input file is removed only
  // after that, when nothing can be reading it any more.
  const int status = pclose(p);
  std::remove(tmpl);
  EXPECT_EQ(status, 0) << "node or the oracle packages are missing: run scripts/install-deps";
  EXPECT_EQ(out.size(), lines.size());
  return out;
}

// The oracle's lines are split by spaces, so an empty field would vanish and shift the ones behind
// it; "-" holds its place.
std::string Field(const Buf& b) { return b.empty() ? "-" : ToHex(b); }

// Lengths on and next to the 16- and 32-byte block boundaries, and two longer ones that end in a
// partial block: 255 is 15 blocks of 16 and 15 bytes, 16383 is 1023 blocks and 15 bytes.
const size_t kLengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 255, 16383};

// AEGIS against libsodium's, which has only 32-byte tags: the ciphertexts must agree, and so
// must the 32-byte tag our state gives at the same point; random associated data as well.
TEST(SsAeadOracles, AegisMatchesLibsodium) {
  struct Variant {
    const char* alg;
    // Length of both key and nonce, which are equal in either variant. It also tells the loop
    // below which pair of functions to call.
    size_t size;
    bool portable;
  };
  const Variant variants[] = {{"aegis128l", 16, false}, {"aegis128l", 16, true}, {"aegis256", 32, false},
                              {"aegis256", 32, true}};
  // The two vectors grow in step: entry i of ours is our answer to request i. One oracle process
  // then answers the whole batch, so a skipped variant must add to neither.
  std::vector<std::string> lines, ours;
  for (const auto& v : variants) {
    const auto& impl = v.portable ? aegis::PortableImpl() : aegis::NiImpl();
    if (!v.portable && !__builtin_cpu_supports("aes")) continue;
    for (size_t len : kLengths) {
      // Once without associated data and once with 1 to 40 bytes of it: a length of 0 gives 1, 33
      // gives 34, and 255 gives 255 % 40 + 1 = 16.
      for (size_t adLen : {size_t{0}, len % 40 + 1}) {
        auto key = Random(v.size), nonce = Random(v.size), ad = Random(adLen), pt = Random(len);
        // Field order is algorithm, key, nonce, associated data, plaintext. The last two may be
        // empty and so go through Field.
        lines.push_back(std::string(v.alg) + " " + ToHex(key) + " " + ToHex(nonce) + " " + Field(ad) + " " + Field(pt));
        Buf buf(pt);
        uint8_t tag16[16], tag32[32];
        (v.size == 16 ? impl.seal128L : impl.seal256)(key.data(), nonce.data(), ad.data(), ad.size(), buf.data(),
                                                      buf.size(), tag16, tag32);
        // Only the 32-byte tag can be held against libsodium. The 16-byte one is checked by
        // opening, which has to arrive at the same value.
        buf.insert(buf.end(), tag32, tag32 + 32);
        ours.push_back(ToHex(buf));
        // Opening gives the plaintext back and the same tags.
        Buf back(buf.begin(), buf.end() - 32);
        // open does not judge the tag here. It decrypts in place and hands back the tags it
        // computed, so the comparison is left to the caller, and this test makes it for both
        // sizes.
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
  // Stops before the loop when the oracle gave too few lines, since theirs[i] would otherwise read
  // past the end.
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << lines[i];
}

TEST(SsAeadOracles, GcmSivMatchesNoble) {
  std::vector<std::string> lines, ours;
  // The key size picks AES-128 or AES-256, while the nonce is 12 bytes for both. The AEAD
  // interface takes no associated data, so the request carries "-" in that field.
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
    // The portable path runs on any processor, and the other one only where both instruction sets
    // exist.
    if (!portable && !ni) continue;
    const auto& impl = portable ? deoxys::PortableImpl() : deoxys::NiImpl();
    for (size_t len : kLengths) {
      for (size_t adLen : {size_t{0}, len % 40 + 1}) {
        auto key = Random(32), nonce = Random(15), ad = Random(adLen), pt = Random(len);
        lines.push_back("deoxys " + ToHex(key) + " " + ToHex(nonce) + " " + Field(ad) + " " + Field(pt));
        // One expanded key serves both directions: seal and open below use the same schedule.
        deoxys::KeySchedule ks;
        deoxys::Expand(key.data(), ks);
        Buf buf(pt);
        uint8_t tag[16];
        impl.seal(ks, nonce.data(), ad.data(), ad.size(), buf.data(), buf.size(), tag);
        // buf is about to be decrypted in place, so the ciphertext is copied first to build the
        // answer with its tag appended.
        Buf sealed(buf);
        sealed.insert(sealed.end(), tag, tag + 16);
        ours.push_back(ToHex(sealed));
        uint8_t again[16];
        // Deoxys-II derives its key stream from the tag, so open needs the received tag as input
        // before it can decrypt. It writes the tag recomputed from the plaintext into again, and
        // the two must match.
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

// AEZ v5's published answers (made with the designers' reference code): whole encryptions
// with a 16-byte nonce, three associated-data strings (the second empty) and τ of 0 or 16,
// so AEZ-tiny's one-, two- and odd-byte forms, AEZ-core with and without fragments and past
// eight block pairs; AEZ-hash over empty strings (none, one, two associated-data strings
// after an empty nonce differ) and a 48-byte nonce; AEZ-prf beyond one block.
TEST(SsAeadKnownAnswers, AezVectors) {
  struct Case {
    // Expansion in bytes, so ct is tau bytes longer than msg. At 0 both have the same length, as
    // with "6f" and "6b", and an empty message at 16 still yields 16 bytes.
    size_t tau;
    std::string key, nonce;
    std::vector<std::string> ad;
    std::string msg, ct;
  };
  const Case cases[] = {
      {16,
       "d1cfaeffd876c8fe5e25e9b5842166351c44a3a4063184a6"
       "f54eed786b0ec7506895245649935262995194c8bf1e7f7a",
       "fa3acb418b2d7a8586399833f6c64d3c",
       {"079c9c4a69701786c581", "", "e4784ad20755c830f4f60adcc4d1c3"},
       "",
       "0051fe181228afce9dd00ce0ea189c60",
      },
      {0,
       "5b70b1ec8d08ac6d5c86a4d16b7b66aa58d960ce7eea71dc"
       "6007c0f00a47f0f36cce8584a7d0dca58f47ed71d0c5b52d",
       "e45cdf1c307911c418611eb8f9c8d56c",
       {"646c5287696a7fb3c8d4", "", "9749ee5054ee25dba81a834cc1aaeb"},
       "6f",
       "6b",
      },
      {16,
       "e1709f3415f7b9a7ef948e2866dfc7435c005fea24157805"
       "636dee028d6a596833337f407ed48fb860107027b0b56c9a",
       "cb1e7ae0f611866a1a89c46e17af03fd",
       {"3357541d44859c682c7f", "", "b5d502f5391cf71880f8e0d8478f3f"},
       "9d",
       "4ac5ad9b3a14f98d9708c8059e9acad020",
      },
      {0,
       "f2569bc917e45caf86ef7465da9c0460b1d23964f7eaf8c7"
       "445cabb182692ff3e0d5a6fd4b8e4e2b4acc3e1583e4d3a7",
       "60e28c4ebd85792f1ff349d66e2223c5",
       {"187abf2f091dafdb0600", "", "ed157ffcfb6de57b853d24a1d92299"},
       "e7f7",
       "4652",
      },
      {0,
       "b713e20d603fcc6870d8ecfedc0db753f0f72639e2598e82"
       "67f58a55903741a9f0a9c19258eee34a60984c26064aa156",
       "1a7ed083b5353e9d9e2f262624ea9e68",
       {"9f0b8e15bc9531e7c64a", "", "2190c7c2455c8265dbb70365772233"},
       "9f967d",
       "e267a1",
      },
      {16,
       "a86f7a9393edd40988b392d334b1915d15be6fd38f5f9598"
       "966b69babe41b569b310f1d850598e0bff807b824ec43ff1",
       "e70e9b5c572ea88953ebc7fa60404e75",
       {"c771ea5392cd23f3da34", "", "9507ea8cb20a315335996442407b5d"},
       "c45944ae002f134c86e7c797557d4e",
       "ad135e0e709c58f821ed021c841777ba1f359ebb56b269b14b09d9635a6fca",
      },
      {16,
       "452a1a56f492312a49a139726ca370edbcaea8f7983c2185"
       "5e26268a2bbb56a2787841ebb10253fa103a33c3c97d274b",
       "7b4fff0850c3a97829297c02d3d13746",
       {"ffd6bb8713d7887503ae", "", "928174b812cc396d8383db4241031f"},
       "f9b8006a35a46ca0ce1c56bf2472336b",
       "6c18d90a64a1a4aeebbe6b07a53a4cd1728210da95e9a689d79afcff6174631c",
      },
      {0,
       "79c8b7dd339d0586ea1dbf25e279484a053fedf255c50bd0"
       "06d7ba2837dc5313656273dc2e0381106ca69d338b7c2585",
       "425a797b4499daf9f91e58679dab2a01",
       {"ee03a404fd56313e8624", "", "14e9d4842a64cfd5f1682fb937fc0b"},
       "24592cb96ec23bd9783f0cdff0dc949e1f",
       "3581167ca41b66b2f8a8d476d8743ce3ec",
      },
      {0,
       "ecfb6d02e8de9fe22ca0659f8598f8dabc05af8694ac5f15"
       "800ea96d4301c70f823d7c64f3058acf160b1f8fb6a2b6ee",
       "041782d6bdb3e228e777eb7736a66d31",
       {"d8ea2ce5886747c1c0c5", "", "396ffd2b39f35a28656da14386bea6"},
       "4653d2a6ee49d2e41d0e8c0ac1d502420f0b894e70bd7dcde60e486619037c",
       "50ea5fdfe910af460858e35b44525b5bfd68bf92b174180ef836a49321c8e1",
      },
      {16,
       "5deb3456cc7e01cde6ff9517e9dae3099ccad0af00f695cf"
       "6731a273235c3853f5c4913d2aafa1293bc2deb122501254",
       "67f3057f94b181e6890007218653bb94",
       {"a0d97e2ecb45bf591d65", "", "35a65d0aee31009347251ed1443f90"},
       "34e05bc68d20f7031608a8f734bc7db3e7a36b890dd18262b104e10165b128c304",
       "99fe7bf87b82037abb3870055bcdc242f08022cab4f538d0a37dab3dd57693d326632cbccc2a0d2050dcba51cbc9e026"
       "21",
      },
      {0,
       "e3c34d13140d3b7acb91d09bbaaf18c659bdb8719f4a0247"
       "99745bc9ae4eafec12f3c63d78c1f42e70143ac6d325caae",
       "ed1baca473abebc4acf0b59841a76772",
       {"4f3868aefbe55ee61a4c", "", "aa4d93ef047f4d2eecea3b9bc1ab56"},
       "388fa28f28ac914af500316a8dedcd0b5cdf0ce2dc0a801b0658f234b573d9c16001fae84298695b8b0ff66c79f48c",
       "f7f87d9c6ce2d47fc86ba4084310dc33d1720ed2062ba7ab3e1ff421f98934035585baa160522d382636cfbaa27557",
      },
      {16,
       "067287b7555d46e8aa724308a7156031b640093fee690522"
       "108d4e65ba01dab9b0ea546089174e1830888d656b3a0c94",
       "930e585e815eff76a0168e7a2c9f73f0",
       {"ab29d9da0ef4702d70cb", "", "7d07189e5e2901db2024ddd98b9fea"},
       "cbcbc7b27b6bb83230b43c26da2315be15c113ed3141638ff17c6e77aac22b3d7b24a7e7c60f495083d8fe08d872fb35"
       "751651ee1cdcc162c3e2eba8e9c3ba9cb06f4a4fb891622ac1ec7e0bc0540707c2de1180b9c79b1956d0cdfab6f1adc9"
       "76082f43",
       "2423ccd2b6a42c68a69f7b2c44cf509d9b66289b66ff30dacf4698fbb53a1fa86ea2fa9fcc7dae953bf981692a32b40b"
       "2e26ba1450d262662074b49fbdd0822bbf63f74ad2ac609b539fa60394a2555ac85ee61316c90d8b466e353bbde86497"
       "1e6e082d3dcf7452231091b0a9c8e61a3286e05a",
      },
      {16,
       "40670d49086d1efaffb8f19a0ba7dfb18dfdefb0ced25338"
       "cd364fdcd665631ec3bb1b9a17f0d741669791627c4db45e",
       "e485a466f49727d1bc83692b74848b90",
       {"9c67fb2be854e9bf5fb0", "", "9b86dc0fd8ca6f501cb9dccbe59978"},
       "1a5bb88e0078c6086bf44f8ff9f8ec90e7b935d405f34549e03d56b2cf9b21a95f9d7f492e05a7e1b3f4b15e1ddbdd3b"
       "908b75e0b4f00fe69126e3b46a19193ff06f944798fa14cd3bb4e0d11f2676646575d3593c7c053c86e78d423e0cf5b1"
       "004241c151b7c4a7bfe02b8b58d9ece5153e62df6073319fc6231fb01052c7ab746d6a9be5aa55aacf62a0477f09d526"
       "581b36a8af722dbc1b5068eaabc785d9086d22c79326054222ef62c513bf7967f9dba2bdd6124faffe77691e12190cc4"
       "9e013124f8f71744b783f90c4b9a76fd643f45636f89f5f2d6a17e0c2ddce770e25b7f2bf699085994ba55df54ff92c6"
       "65db61f1a67e219c3aa4d91aa1961549976dbffb1617d078a760c87ab6db67a86a74be75f01db7cd94e90b54ffd89c89"
       "9fd30a6898a12e3c7d1d5d88581b197c5c8ec13e728ae13bde1979e85e77a90e1f382a551fd5820f79678f04a20b92d1"
       "08f9f0d07ae3c10e69f5aa6a2d7e44b02e970f0dee763e9f3b6a87c7d2280b95f8e9c0a5c0e47f27d9bc7dfceb276d20"
       "701370fcbb770545e2c1c4d6b519444f",
       "5fb73874c219ab8e477a9d78e05ed75f340f139f5195f39c4de8da8f86616cf24148cb39ab9c8ae31c2406920caad5f5"
       "cde158c360bca5bf8e9c9e826e181d1483df4cc9a73ea04bf1cbf7fec59512484d8a66b883539c94831fa77d2eb3c543"
       "cf31556355d1ecc5e8aaa3e3bb4007c4436380fb8b80e08f97f40e55eed7296415b0d8886c6aaddc1d660725608ad9b7"
       "43837d59d666697218d81bdf7f18ad9c51f5a20fc602ee64937fec0e6151a069f5767526ef622a6b38e1edac60e9989c"
       "6453b2dbccb42b435c46e3a19b8c1590c5509b28b5cd976b83f0065b2b3f1f3b9d270f154b7a7704a81dd4defac3a427"
       "ea3eb1febece0516469fe1043b88b316ee7a305a0defe0f4f62d770c376ee1a9fa6746456f62dd1c4f44185c2dfb3303"
       "26c9cfaa198b0663ea3c82d67b2098cb45327b4338c65b5e6ddfd41474d43ff3ab2ed65958fb49f278e128366d4eed19"
       "5f9e49149c2f5400c83b08e250f71f48d6f24eb25def0182a1109804c3bb059d96c08b13e4982dcf6eb93ac3163bb178"
       "b65793c36f3e774dcba79442c68cb077a2ae8fa014f45eae78b60c5a7ef538be",
      },
  };
  struct HashCase {
    // Counted in bits, unlike tau in the cases above, so a value such as 86 need not be a whole
    // number of bytes.
    unsigned tauBits;
    std::string key;
    std::vector<std::string> strings;  // the nonce, then the associated data
    std::string delta;
  };
  const HashCase hashes[] = {
      {384,
       "6bdcc45ac419f1909b365f6e25de2c62a09dd50a3cb0c4f3d9d4f63d31c5bd51575c318b271791e6859dbdcaecceb97f",
       {"b6065c4ea39b0f96b6ed30c6b754205e3e42c72d4a2cb1f5f1238856a9bf2fd249a1d73b80b08b669e3d405ffb679bdc"},
       "4de73a36d04bb9327488e0c2941f3ad2"},
      {86,
       "1f34cef75b295b396e057e1abdad40c39404740a58da29ad8f443f4692340b1753c5f4ddbda497216a3751a757fd7e10",
       {"6cc63ee064b363a059eb89524cf936b123be8c4aec8303668ce3707aa3c632e1bccbe5536227368364106cdabc0520a4"
        "47084f8e3f68afb0a447911e375a9eadb955ea11",
        "", "6709304f0e58bb616c39e9f3e977b71bda4502f043525ae40cb7554502c53b53a37eccc8d9c52828",
        "53eceac3e04ab3deef95b93b22c1", "99b66abbf01909acc2b97dcf"},
       "d35690bdaa6a33f1a4d93df9e2dfbcd5"},
      {0, "99db3089b7a54638e548a0917fa00502934e9e8bbafc191ad003c9f7c69141931da84299d5714624287a5c949c3f6898",
       {""}, "0f1cb6cfa78e0c74e07fd0b71397b6bf"},
      {0, "99db3089b7a54638e548a0917fa00502934e9e8bbafc191ad003c9f7c69141931da84299d5714624287a5c949c3f6898",
       {"", ""}, "e9fdf2670a34856502a620aaca521ad9"},
      {0, "99db3089b7a54638e548a0917fa00502934e9e8bbafc191ad003c9f7c69141931da84299d5714624287a5c949c3f6898",
       {"", "", ""}, "77a1bdd5473aeb4c897a11d6bcd00318"},
  };
  struct PrfCase {
    std::string key, delta, out;
  };
  // The output length is part of each vector: the first asks for 18 bytes, one full 16-byte block
  // and two bytes of the next.
  const PrfCase prfs[] = {
      {"3ceb2851cc8e1381bfb004c27513dbc5c72f7b1d940a883fda1f085e5574f56be6b592f769c7b185c21a9761b497beea",
       "249b24e64acb1c98e03db52532f26e27", "0d4f0971346b2bd36f970d770efbf4e5d954"},
      {"bd93b3f4c550fef55d5bcd9f21447d5118233932309bc96a4a6e61ec2aa9ec5a0456b54bbb647756da6e1270b3476693",
       "d103052df494b132185f9b53b751bbfe",
       "acda9fe8f66b464255d497e3c15fa5d545e46002f9caa60c471b65bad2e50e927437ff4cfab641ee688de61345adcfdd"
       "b860ce1041a3b18e802a114ef364d04fbdd7199836fd2ed702061b161a6ebb875d674f99e83f1c07fbc4d435df316ce4"
       "3867dd109892008e6cca83eaef7b47437726cd2df75f74363d7720233b071db0f5a389dcda1cb0f174316e1d2dd376ad"
       "1ca51075e34d21e5"},
  };
  // The returned views point into store, so store has to live as long as they are used and stay
  // unchanged after the call. An empty string becomes a view of length zero that still counts as
  // an entry, which is what sets the three hash cases with empty strings apart.
  auto strings = [](const std::vector<std::string>& hex, std::vector<Buf>& store) {
    for (const auto& h : hex) store.push_back(FromHex(h));
    std::vector<aez::Bytes> out;
    for (const auto& b : store) out.push_back({b.data(), b.size()});
    return out;
  };
  for (const auto& path : AezPaths()) {
    SCOPED_TRACE(path.name);
    for (const auto& c : cases) {
      SCOPED_TRACE("length " + std::to_string(c.msg.size() / 2) + " tau " + std::to_string(c.tau));
      const auto key = FromHex(c.key), nonce = FromHex(c.nonce), msg = FromHex(c.msg);
      std::vector<Buf> store;
      const auto ad = strings(c.ad, store);
      aez::KeySchedule ks;
      aez::Expand(key.data(), ks);
      Buf buf(msg);
      buf.resize(msg.size() + c.tau);
      // Encrypt is given the message length and fills the tau extra bytes itself, whereas Decrypt
      // below is given the full length including them.
      aez::Encrypt(*path.impl, ks, {nonce.data(), nonce.size()}, ad.data(), ad.size(), c.tau, buf.data(), msg.size());
      EXPECT_EQ(ToHex(buf), c.ct);
      EXPECT_TRUE(aez::Decrypt(*path.impl, ks, {nonce.data(), nonce.size()}, ad.data(), ad.size(), c.tau, buf.data(),
                               buf.size()));
      // Decryption is in place as well and leaves the message at the front. The tau bytes behind
      // it are not compared.
      EXPECT_EQ(Buf(buf.begin(), buf.begin() + msg.size()), msg);
    }
    for (const auto& h : hashes) {
      SCOPED_TRACE("hash of " + std::to_string(h.strings.size()) + " strings");
      const auto key = FromHex(h.key);
      std::vector<Buf> store;
      const auto t = strings(h.strings, store);
      aez::KeySchedule ks;
      aez::Expand(key.data(), ks);
      uint8_t delta[16];
      // The first string is the nonce and the rest are associated data. With a nonce alone the
      // count is 0 and the pointer is one past the end, which is fine as long as it is not read.
      path.impl->hash(ks, h.tauBits, t[0], t.data() + 1, t.size() - 1, delta);
      EXPECT_EQ(ToHex(delta), h.delta);
    }
    for (const auto& p : prfs) {
      const auto key = FromHex(p.key), delta = FromHex(p.delta);
      aez::KeySchedule ks;
      aez::Expand(key.data(), ks);
      Buf out(p.out.size() / 2);
      path.impl->prf(ks, delta.data(), out.data(), out.size());
      EXPECT_EQ(ToHex(out), p.out) << out.size();
    }
  }
}

// AEZ against the aez package on both round paths: the mode with random associated data
// (up to 200 bytes, so AEZ-hash runs past eight blocks), and the Shadowsocks AEAD, whose
// vector holds one empty associated-data string.
TEST(SsAeadOracles, AezMatchesPackage) {
  std::vector<std::string> lines, ours;
  for (const auto& path : AezPaths()) {
    for (size_t len : kLengths) {
      // No associated data, 1 to 40 bytes, and 200 bytes, which is twelve 16-byte blocks and 8
      // bytes over.
      for (size_t adLen : {size_t{0}, len % 40 + 1, size_t{200}}) {
        auto key = Random(48), nonce = Random(12), ad = Random(adLen), pt = Random(len);
        lines.push_back("aez " + ToHex(key) + " " + ToHex(nonce) + " " + Field(ad) + " " + Field(pt));
        aez::KeySchedule ks;
        aez::Expand(key.data(), ks);
        const aez::Bytes a{ad.data(), ad.size()};
        Buf buf(pt);
        buf.resize(len + 16);
        // The 1 is the number of associated-data strings and the 16 is tau. An empty string is
        // still passed as one entry, because none and one empty string hash differently.
        aez::Encrypt(*path.impl, ks, {nonce.data(), 12}, &a, 1, 16, buf.data(), len);
        ours.push_back(ToHex(buf));
        EXPECT_TRUE(aez::Decrypt(*path.impl, ks, {nonce.data(), 12}, &a, 1, 16, buf.data(), buf.size()));
        EXPECT_EQ(Buf(buf.begin(), buf.begin() + len), pt);
      }
      auto key = Random(48), nonce = Random(12), pt = Random(len);
      lines.push_back("aez " + ToHex(key) + " " + ToHex(nonce) + " - " + Field(pt));
      // Adds one request per length through the complete AEAD, with the same fields as above and
      // "-" for associated data. This shows that the AEAD passes its single empty string just as
      // the package does.
      ours.push_back(ToHex(SealWith(path.make, key, nonce, pt)));
    }
  }
  auto theirs = Oracle(lines);
  ASSERT_EQ(theirs.size(), ours.size());
  // Only the start of the request is printed: 16383 bytes of plaintext alone would be 32766
  // digits.
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << lines[i].substr(0, 200);
}

struct Method {
  const char* name;
  MakeFn make;
  // Null for the rows that force the portable path. They have no cipher of their own, so the
  // stream and datagram test passes over them.
  Result<CipherPtr> (*cipher)(std::span<const uint8_t>);
  // Sizes in bytes, used to draw random keys and nonces. They must fit the constructor in the same
  // row, because the nonce is later passed without its length.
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
    {"aez-384", AezFast, AEZ384, 48, 12},
    {"aez-384 portable", AezPortable, nullptr, 48, 12},
};

// A failed open returns the authentication error and leaves nothing of the message behind:
// whatever was decrypted before the tag was known is wiped.
TEST(SsAeadTamper, FailedOpenWipesTheBuffer) {
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.name);
    const auto key = Random(m.key), nonce = Random(m.nonce);
    for (size_t len : {0u, 1u, 33u, 1000u}) {
      const auto sealed = SealWith(m.make, key, nonce, Random(len));
      // Also catches a failed seal, whose empty result could not be tampered with at the offsets
      // below.
      ASSERT_EQ(sealed.size(), len + kTagSize);
      struct Tamper {
        const char* what;
        size_t at;  // byte flipped; SIZE_MAX cuts the tag instead
      };
      // len + 3 is the fourth byte of the tag, which exists even for an empty message. The cut
      // leaves one byte less than a tag, so open has to refuse before it subtracts the tag size
      // from the length.
      std::vector<Tamper> tampers = {{"tag byte", len + 3}, {"cut tag", SIZE_MAX}};
      // An empty message has no ciphertext to damage. Otherwise the middle byte is hit: 0 for a
      // length of 1, 16 for 33, 500 for 1000.
      if (len > 0) tampers.push_back({"ciphertext byte", len / 2});
      for (const auto& t : tampers) {
        SCOPED_TRACE(t.what);
        Buf buf = sealed;
        if (t.at == SIZE_MAX) {
          buf.resize(kTagSize - 1);
        } else {
          // Flips a single bit, which is enough to make the tags differ.
          buf[t.at] ^= 0x20;
        }
        // Every attempt gets an AEAD of its own made from the same key, so nothing carries over
        // from one tampering to the next.
        auto a = m.make(key);
        ASSERT_TRUE(a);
        auto r = (*a)->Open(nonce.data(), buf.data(), buf.size());
        ASSERT_FALSE(r);
        EXPECT_TRUE(Is(r.error(), ErrOpen));
        // The whole buffer must be zero, the tag's bytes included, and for the cut message all 15
        // bytes that were passed in.
        EXPECT_EQ(buf, Buf(buf.size(), 0));
      }
      // The untouched message still opens with the same AEAD after failures.
      auto a = m.make(key);
      Buf ok = sealed;
      auto n = (*a)->Open(nonce.data(), ok.data(), ok.size());
      ASSERT_TRUE(n);
      // Open returns the plaintext length, which is the sealed length less the tag.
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
      // size is the key and nonce length at once, 16 for AEGIS-128L and 32 for AEGIS-256, so it
      // selects the same algorithm on both sides and only the round path differs.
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
    // Every byte but the last is full, so adding one has to ripple through all of them. For 15
    // bytes, 0 to 13 turn to 00 and byte 14 goes from 00 to 01.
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
    // The random key is a temporary that is gone after this statement, so the cipher must hold its
    // own copy rather than the span.
    auto c = m.cipher(Random(m.key));
    ASSERT_TRUE(c);
    auto raw = std::make_shared<ScriptedConn>(Buf{});
    Conn w(raw, *c);
    Buf ownSalt;
    // The callback writes to a local by reference and has to be set before the first write, so
    // that the salt is seen when it is made.
    w.OnOwnSalt([&](std::span<const uint8_t> s) { ownSalt.assign(s.begin(), s.end()); });
    auto data = Random(40000);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto n = co_await w.Write(data);
      // The ASSERT macros expand to a plain return, which a coroutine may not contain, so EXPECT
      // is used inside these lambdas.
      EXPECT_TRUE(n && *n == data.size());
    }));
    // What the writer put on the wire becomes the reader's input, which is why the write has to be
    // finished first.
    auto in = std::make_shared<ScriptedConn>(raw->output);
    Conn r(in, *c);
    Buf got;
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      Buf b(20000);
      // One read may return less than the buffer holds, and the 20000-byte buffer is smaller than
      // the 40000 bytes sent, so at least two reads are needed. An error ends the loop early and
      // shows up as a mismatch with data below.
      while (got.size() < data.size()) {
        auto n = co_await r.Read(b);
        if (!n) break;
        got.insert(got.end(), b.begin(), b.begin() + *n);
      }
    }));
    EXPECT_EQ(got, data);
    // The reader keeps the whole salt (48 bytes for AEZ), as the server's repeat check needs.
    EXPECT_EQ(ownSalt.size(), (*c)->SaltSize());
    // The reader can know this salt only from the stream itself, so equality shows that it took
    // all of it from the front of the writer's output.
    EXPECT_EQ(Buf(r.PeerSalt().begin(), r.PeerSalt().end()), ownSalt);

    PacketAEAD seal(*c), open(*c);
    const size_t salt = (*c)->SaltSize();
    // A datagram is salt, body and tag in one buffer: for AEZ 48 + 1200 + 16 = 1264 bytes. The
    // body is placed behind the room for the salt, and Seal is told only the body's length.
    Buf pkt(salt + 1200 + kTagSize);
    auto body = Random(1200);
    std::memcpy(pkt.data() + salt, body.data(), body.size());
    auto sealed = seal.Seal(pkt, body.size());
    ASSERT_TRUE(sealed);
    // A second PacketAEAD opens the datagram, so it has nothing to go on but the shared cipher and
    // the bytes of the packet.
    auto opened = open.Open(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Buf(opened->begin(), opened->end()), body);
  }
}

}  // namespace
}  // namespace engine::transport::shadowsocks::shadowaead
