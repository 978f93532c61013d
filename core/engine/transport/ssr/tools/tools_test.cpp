/*
 * Checks the generator, the keyed and plain digests, the checksums and the byte comparison against
 * fixed expected values. B turns text into bytes and Hex turns digests into text, so table rows
 * compare readable strings. The generator tests read the two state words right after seeding and
 * only then call Next, which tells a seeding error from a stepping error.
 */
#include "core/engine/transport/ssr/tools/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::transport::ssr::tools {
namespace {

// The returned vector is a temporary that lives until the end of the full expression, long enough
// for a span over it to be read by the called function.
std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }
std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
  return s;
}

// Outputs of a second, independent xorshift128+ written for these vectors.
TEST(SSRXorShift, Seeding) {
  std::vector<uint8_t> seq(16);
  for (int i = 0; i < 16; ++i) seq[i] = uint8_t(i);
  struct Case {
    std::string name;
    std::vector<uint8_t> seed;
    uint64_t s0, s1, first;
  };
  std::vector<uint8_t> twenty = seq;
  // Bytes past the sixteenth must not count: state and first output have to equal those of seq
  // alone.
  twenty.insert(twenty.end(), {0xaa, 0xbb, 0xcc, 0xdd});
  // State words are read little-endian and a short seed is zero-filled, so 1, 2, 3 gives s0 =
  // 0x030201 and s1 = 0.
  const Case cases[] = {
      {"00..0F", seq, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, 0x9917d89494931393ull},
      {"20 bytes", twenty, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, 0x9917d89494931393ull},
      {"3 bytes", {1, 2, 3}, 0x030201, 0, 0x18100438240ull},
      {"empty", {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    XorShift128Plus g;
    g.InitFromBin(c.seed);
    EXPECT_EQ(g.s[0], c.s0) << c.name;
    EXPECT_EQ(g.s[1], c.s1) << c.name;
    EXPECT_EQ(g.Next(), c.first) << c.name;
  }
  XorShift128Plus g;
  g.InitFromBin(seq);
  g.Next();
  EXPECT_EQ(g.Next(), 0x8d0bd2afca7eb0afull);
  EXPECT_EQ(g.Next(), 0x505136340cf1299full);
  // The zero state is kept: no guard replaces it.
  XorShift128Plus z;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(z.Next(), 0u);
}

TEST(SSRXorShift, SeedWithLength) {
  std::vector<uint8_t> seq(16);
  for (int i = 0; i < 16; ++i) seq[i] = uint8_t(i);
  // Both lengths have the same low 16 bits, so they must seed the same state.
  for (int64_t len : {300, 300 + 65536}) {
    XorShift128Plus g;
    g.InitFromBinAndLength(seq, len);
    EXPECT_EQ(g.s[0], 0x4d442f0cddf9437bull) << len;
    EXPECT_EQ(g.s[1], 0xdded1abae27fc57bull) << len;
    // The caller's first value is the fifth of the seeded state.
    EXPECT_EQ(g.Next(), 0xf4b4c77073165dffull) << len;
  }
  // 65536 seeds like 0; the seed itself is untouched.
  XorShift128Plus a, b;
  a.InitFromBinAndLength(seq, 65536);
  b.InitFromBinAndLength(seq, 0);
  EXPECT_EQ(a.s[0], b.s[0]);
  EXPECT_EQ(a.s[1], b.s[1]);
  EXPECT_EQ(seq[0], 0);
  EXPECT_EQ(seq[1], 1);
}

TEST(SSRTools, HashesAndChecksums) {
  struct Case {
    std::string name, got, want;
  };
  // MD5 works on 64-byte blocks, so 70 bytes is over the limit; the split row supplies the same
  // key as 66 + 4 bytes.
  const std::string k70(70, 'k');
  const Case cases[] = {
      {"hmac-sha1 empty", Hex(HmacSHA1({}, {}).span()), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
      {"hmac-md5 fox", Hex(HmacMD5(B("key"), B("The quick brown fox jumps over the lazy dog")).span()),
       "80070713463e7749b90c2dc24911e275"},
      // A key longer than the block is hashed first, also when it comes in two parts.
      {"hmac-md5 long key", Hex(HmacMD5(B(k70), B("ab")).span()), "c6bebf67cd450821c5416777fa051060"},
      {"hmac-md5 split key", Hex(HmacMD5(B(k70.substr(0, 66)), B("kkkk"), B("a"), B("b")).span()),
       "c6bebf67cd450821c5416777fa051060"},
      {"md5", Hex(MD5Sum(B("abc")).span()), "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", Hex(SHA1Sum(B("abc")).span()), "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(CRC32(B("123456789")), 0xcbf43926u);
  EXPECT_EQ(Adler32(B("Wikipedia")), 0x11e60398u);
  EXPECT_TRUE(Equal(B("abc"), B("abc")));
  EXPECT_FALSE(Equal(B("abc"), B("abd")));
  // A prefix is not equal to the longer input.
  EXPECT_FALSE(Equal(B("abc"), B("ab")));
}

}  // namespace
}  // namespace engine::transport::ssr::tools
