/*
 * Checks the ShadowsocksR protocols from both ends: what they write, byte for byte, and what their
 * decoders accept or refuse. For output, FixedSources pins randomness and clock, a wrapped
 * ScriptedConn records the writes, and the result is compared with stored vectors or expected
 * sizes. For input, small builders such as SHA1Frame, AESFrame and ChainServerDatagram play the
 * server, and ReadAll pulls their frames through StreamConn until an error ends the stream. The
 * padding rules are also called directly, since whole frames would show them only indirectly.
 */
#include "core/engine/transport/ssr/protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/ssr/protocol/internal.h"

namespace engine::transport::ssr::protocol {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
  return s;
}

// Fixed random sources and clock: secure bytes count up from 00, the general source draws 5
// (mod n) and the word 0123456789abcdef, the clock stands at 0x5f000000.
struct FixedSources {
  // The counter sits behind a shared_ptr because the source is copied around as a function object,
  // and all copies must continue one count. The old sources come back in the destructor, so nested
  // instances unwind in reverse order.
  explicit FixedSources(uint64_t intn = 5) {
    auto counter = std::make_shared<uint8_t>(0);
    old = tools::SetSourcesForTest({[counter](std::span<uint8_t> b) {
                                      for (auto& c : b) c = (*counter)++;
                                    },
                                    [intn](uint64_t n) { return intn % n; }, [] { return 0x0123456789abcdefull; },
                                    [] { return int64_t(0x5f000000); }});
  }
  ~FixedSources() { tools::SetSourcesForTest(old); }
  tools::Sources old;
};

// An IPv4 SOCKS address: type, four address bytes and a big-endian port. Its 7 bytes are the head
// that getDataLength recognises, and ReadAll uses it as the first write.
const Buf kAddr = {0x01, 127, 0, 0, 1, 0x1f, 0x90};

Buf Cat(Buf a, const Buf& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Values wrap at 256, so Seq(100, 3, 0) runs up to ff at index 85 and goes on with 02.
Buf Seq(size_t n, int mul, int add) {
  Buf b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * mul + add);
  return b;
}

// The first write of each protocol, against bytes computed by a separate encoder written
// for these vectors (no cipher: key Kdf("pw"), empty IV).
TEST(SSRProtocol, FirstWriteVectors) {
  // The first vector reads as follows. 002e is the length 46, then come 4 check bytes, 06 and five
  // padding bytes, the 12-byte identity, 12 data bytes and 10 closing bytes. Of the 27 data bytes,
  // getDataLength puts 7 + 5 = 12 in this packet. The other 15 follow in a frame of 001d = 29
  // bytes: 2 for the length, 2 of checksum, 6 of padding block, 15 of data and 4 of Adler-32.
  struct Case {
    std::string name, param;
    Buf data;
    std::string want;
  } cases[] = {
      {"auth_sha1_v4", "", Cat(kAddr, Seq(20, 1, 0x40)),
       "002e88df93660604050607080000005f0001020368452300017f0000011f904041424344ace6c448b1d868c40f23001d267e06090a0b"
       "0c0d45464748494a4b4c4d4e4f505152537305e937"},
      {"auth_aes128_md5", "1000:user-pass", Cat(kAddr, Seq(100, 3, 0)),
       "057c4f54b61144e8030000827014a3c133d83d84bd2e547b39f4e38ec93a030405060708017f0000011f90000306090c3b7b39f2d400"
       "16296d090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b"
       "3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f7071"
       "7273740f1215181b1e2124272a2d303336393c3f4245484b4e5154575a5d606366696c6f7275787b7e8184878a8d909396999c9fa2a5"
       "a8abaeb1b4b7babdc0c3c6c9cccfd2d5d8dbdee1e4e7eaedf0f3f6f9fcff0205080b0e1114171a1d2023262995b43ad9"},
      // The SHA-1 variant: its digest of the password, its salt, HMAC-SHA1 cut to 6, 4 and 2
      // bytes; the data frame's padding of 111 is the trapezoid draw of the fixed word.
      {"auth_aes128_sha1", "1000:user-pass", Cat(kAddr, Seq(60, 7, 3)),
       "05c8d0cd0e0e3be803000088c2d3ba4ff5f69b4147ceadcaf3d9fdaf976a940405060708017f0000011f90030a11181f184ee83caf00"
       "d25870090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b"
       "3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f7071"
       "727374757677262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61686f"
       "767d848b9299a09b4f9061"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so the secure bytes start at 00 again. The client id takes 00 to
    // 03, which is why padding in the vectors begins at 04.
    FixedSources fixed;
    Base base{transport::shadowsocks::core::Kdf("pw", 16), 0, c.param};
    auto p = PickProtocol(c.name, base);
    ASSERT_TRUE(p) << c.name;
    auto raw = std::make_shared<ScriptedConn>(Buf{});
    auto conn = (*p)->StreamConn(raw, {});
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_TRUE(co_await conn->Write(c.data)); }));
    // The authentication packet and the data frame after it must leave in a single write to the
    // connection below.
    ASSERT_EQ(raw->writes.size(), 1u) << c.name;
    EXPECT_EQ(Hex(raw->writes[0]), c.want) << c.name;
  }
}

// auth_chain_a: header, the head frame (padding 270) and the rest (padding 708), RC4 running on.
TEST(SSRProtocol, ChainFirstWriteVector) {
  FixedSources fixed;
  Base base{transport::shadowsocks::core::Kdf("pw", 16), 0, "1000:user-pass"};
  auto p = PickProtocol("auth_chain_a", base);
  ASSERT_TRUE(p);
  EXPECT_EQ(base.Overhead, 4);
  auto raw = std::make_shared<ScriptedConn>(Buf{});
  auto conn = (*p)->StreamConn(raw, {});
  const Buf data = Cat(kAddr, Seq(30, 5, 1));
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_TRUE(co_await conn->Write(data)); }));
  ASSERT_EQ(raw->writes.size(), 1u);
  const auto& w = raw->writes[0];
  // The 37 data bytes split into 7 + 5 = 12 for the head frame and 25 for the rest. Each frame
  // adds 4 bytes to its payload and padding, and the header before them takes 36. Checking the
  // size first separates a wrong padding length from wrong contents.
  ASSERT_EQ(w.size(), 36u + (12 + 270 + 4) + (25 + 708 + 4));
  EXPECT_EQ(Hex(w),
       "04050607b9d3689b8b02955cbc3084c33e483b62885d5ae2c9fd0cd00a57b24bac77852e7c6c08090a0b0c0d0e0f1011121314151617"
       "18191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d"
       "4e4f505152535455565758595a5b5c5d5e5f6061621351b9d53e57007645ca2404636465666768696a6b6c6d6e6f7071727374757677"
       "78797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacad"
       "aeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3"
       "e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405060708090a0b0c0d0e0f1011121314158293350d"
       "161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b"
       "4c4d4e4f505152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081"
       "82838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7"
       "b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebeced"
       "eeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223"
       "2425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f50515253545556575859"
       "5a5b5c5d5e5f606162636465666768696a6b6c6d6e6f7071727374b74c5f57b80230a509497ffe83ec554afa586e1fc380a65c477576"
       "7778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabac"
       "adaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2"
       "e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405060708090a0b0c0d0e0f101112131415161718"
       "191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e"
       "4f505152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384"
       "85868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9ba"
       "bbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9f53d");
}

// auth_chain_b: the size lists of Kdf("pw") give the head frame 464 bytes of padding and the
// rest 7.
TEST(SSRProtocol, ChainBFirstWriteVector) {
  FixedSources fixed;
  Base base{transport::shadowsocks::core::Kdf("pw", 16), 0, "1000:user-pass"};
  auto p = PickProtocol("auth_chain_b", base);
  ASSERT_TRUE(p);
  // auth_chain_b is an authChainA that was given size lists, so the cast is to that class.
  auto* b = dynamic_cast<authChainA*>(p->get());
  // The paddings follow from these entries and the overhead of 4: 480 - 12 - 4 = 464 for the head
  // frame and 36 - 25 - 4 = 7 for the rest.
  EXPECT_EQ(b->Sizes()->list, (std::vector<int>{0, 36, 44, 114, 135, 166, 480, 849, 1162, 1281}));
  EXPECT_EQ(b->Sizes()->list2.size(), 23u);
  auto raw = std::make_shared<ScriptedConn>(Buf{});
  auto conn = (*p)->StreamConn(raw, {});
  const Buf data = Cat(kAddr, Seq(30, 5, 1));
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_TRUE(co_await conn->Write(data)); }));
  ASSERT_EQ(raw->writes.size(), 1u);
  // The first 16 bytes equal those of the auth_chain_a vector. The two part at the enciphered
  // identity block, whose key takes in the protocol name as salt.
  EXPECT_EQ(Hex(raw->writes[0]),
       "04050607b9d3689b8b02955cbc3084c3d7fefc9eb469de360f527f07929f29387309d3a47c6c08090a0b0c0d0e0f1011121314151617"
       "18191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d"
       "4e4f505152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283"
       "8485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9"
       "babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425"
       "262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b"
       "5c5d5e5f606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f9091"
       "92939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7"
       "c8c9ca1351b9d53e57007645ca2404cbcccdcecfd0d1d2d3d4d5d6d79dd1c216d8d9b74c5f57b80230a509497ffe83ec554afa586e1f"
       "c380a65c47dadbdcdddefd30");
}

TEST(SSRProtocol, DatagramVectors) {
  FixedSources fixed;
  const Buf payload = {'d', 'n', 's', '?'};
  struct Case {
    std::string name, want;
  } cases[] = {
      {"auth_aes128_sha1", "646e733fe80300002903606c"},
      {"auth_chain_a",
       "c4d188ff030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313233"
       "3435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b000102e11ee47704"},
  };
  for (const auto& c : cases) {
    // Restarts the byte count, so one case's draws do not shift the vector of the next.
    FixedSources again;
    Base base{transport::shadowsocks::core::Kdf("pw", 16), 0, "1000:user-pass"};
    auto p = PickProtocol(c.name, base);
    ASSERT_TRUE(p);
    Bytes out;
    // Called on the picked protocol itself: datagrams need no StreamConn beforehand.
    ASSERT_TRUE((*p)->EncodePacket(out, payload));
    EXPECT_EQ(Hex(out.Data()), c.want) << c.name;
  }
}

TEST(SSRProtocol, PickAndOverhead) {
  struct Case {
    std::string name;
    int overhead;  // -1: refused
  } cases[] = {
      {"origin", 5},          {"auth_sha1_v4", 12},   {"auth_aes128_md5", 14}, {"auth_aes128_sha1", 14},
      {"auth_chain_a", 9},    {"auth_chain_b", 9},    {"AUTH_SHA1_V4", -1},    {"auth_chain_c", -1},
  };
  for (const auto& c : cases) {
    Base base{Buf(16, 1), 5, ""};
    auto p = PickProtocol(c.name, base);
    if (c.overhead < 0) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), "protocol " + c.name + " not supported");
      // A refused name must leave the overhead untouched.
      EXPECT_EQ(base.Overhead, 5);
      continue;
    }
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(base.Overhead, c.overhead) << c.name;
  }
  // origin hands back the very connections it is given.
  Base base{Buf(16, 1), 0, ""};
  auto o = PickProtocol("origin", base);
  auto raw = std::make_shared<ScriptedConn>(Buf{});
  EXPECT_EQ((*o)->StreamConn(raw, {}).get(), raw.get());
}

TEST(SSRProtocol, DataLengthAndIdentity) {
  // 31 is the largest value Intn(32) can give, so the cases below show the upper end of the random
  // extra.
  FixedSources fixed(31);
  struct Case {
    Buf data;
    size_t want;
  } cases[] = {
      {kAddr, 7},
      {{0x01}, 1},
      {Cat({0x03, 11}, Buf(100, 'a')), 4 + 11 + 31},
      {Cat({0x04}, Buf(100, 0)), 19 + 31},
      {Buf(200, 0x07), 30 + 31},
      {Buf(10, 0x04), 10},
  };
  for (const auto& c : cases) EXPECT_EQ(getDataLength(c.data), c.want) << Hex(c.data);

  // Identities count up under one client id; a new one is drawn past 0xff000000.
  SharedAuth s;
  auto a = s.next(), b = s.next();
  // The fixed word shifted right by 32 and masked to 24 bits is 0x234567, and next() increments it
  // before returning.
  EXPECT_EQ(a.connectionID, 0x234568u);
  EXPECT_EQ(b.connectionID, a.connectionID + 1);
  EXPECT_EQ(Buf(a.clientID, a.clientID + 4), Buf(b.clientID, b.clientID + 4));
  // 0xff000000 is the last value from which the count still goes on. The call for c returns one
  // more under the same client id, and the call for d then draws a new identity.
  s.SetForTest({{9, 9, 9, 9}, 0xff000000u});
  auto c = s.next();
  EXPECT_EQ(c.connectionID, 0xff000001u);
  EXPECT_EQ(Buf(c.clientID, c.clientID + 4), Buf(4, 9));
  auto d = s.next();
  EXPECT_EQ(d.connectionID, 0x234568u);
  EXPECT_NE(Buf(d.clientID, d.clientID + 4), Buf(4, 9));
}

TEST(SSRProtocol, UserParameter) {
  struct Case {
    std::string param;
    bool parsed;
  } cases[] = {
      {"1000:secret", true}, {"1000:", true}, {"4294967295:x", true}, {"4294967296:x", false},
      {"12a:x", false},      {"secret", false}, {"", false},
  };
  const Buf key(16, 0x42);
  for (const auto& c : cases) {
    Base base{key, 0, c.param};
    auto u = initUserData(base, "auth_aes128_md5", tools::MD5Sum);
    auto chain = initUserData(base, "auth_chain_a", nullptr);
    if (c.parsed) {
      std::string pw = c.param.substr(c.param.find(':') + 1);
      // The digest of an empty password still has 16 bytes, so the auth_aes128 key never falls
      // back for "1000:", unlike the raw key of auth_chain.
      auto md5 = tools::MD5Sum(Buf(pw.begin(), pw.end()));
      EXPECT_EQ(u.userKey, Buf(md5.data(), md5.data() + 16)) << c.param;
      // 1000 is 0x3e8, stored with the low byte first.
      if (c.param == "1000:secret") EXPECT_EQ(Buf(u.userID, u.userID + 4), (Buf{0xe8, 0x03, 0, 0}));
      // auth_chain keeps the raw password, and falls back to the key when it is empty.
      EXPECT_EQ(chain.userKey, pw.empty() ? key : Buf(pw.begin(), pw.end())) << c.param;
    } else {
      EXPECT_EQ(u.userKey, key) << c.param;
      EXPECT_EQ(chain.userKey, key) << c.param;
    }
  }
}

// Feeds frames to a protocol's decoder through the stream wrapper; what the reader gets.
struct Decoded {
  Buf data;
  Error err;
};
// Returns everything read before the error along with the error itself, so a test sees both what
// got through and why the stream ended. A wire without faults ends in "EOF" from the scripted
// connection. Each call makes its own StreamConn, so one protocol object can serve many cases.
Decoded ReadAll(ProtocolPtr p, Buf wire, std::span<const uint8_t> iv = {}) {
  auto raw = std::make_shared<ScriptedConn>(std::move(wire));
  auto c = p->StreamConn(raw, iv);
  Decoded out;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // The authenticating protocols need their own first write before they can read.
    (void)co_await c->Write(kAddr);
    uint8_t b[4096];
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n) {
        out.err = n.error();
        co_return;
      }
      // Conn::Read promises at least one byte or an error, even when a chunk completes no frame.
      EXPECT_GT(*n, 0u);
      out.data.insert(out.data.end(), b, b + *n);
    }
  }));
  return out;
}

// An auth_sha1_v4 frame of L bytes as the server sends it (one-byte padding block).
Buf SHA1Frame(const Buf& payload, int forceLen = -1) {
  // The 9 extra bytes are 2 of length, 2 of CRC, 1 of padding block and 4 of Adler-32, so 5
  // payload bytes make a frame of 14. A forced length is written into the header as given, with a
  // matching CRC.
  const size_t L = forceLen >= 0 ? size_t(forceLen) : payload.size() + 9;
  Buf f = {uint8_t(L >> 8), uint8_t(L), 0, 0};
  tools::PutLE16(f.data() + 2, uint16_t(tools::CRC32(std::span(f).first(2))));
  if (L < 9) {
    f.resize(L);  // too short to be a frame: only its length is looked at
    return f;
  }
  f.push_back(1);
  f.insert(f.end(), payload.begin(), payload.end());
  // The frame is cut to everything but its last 4 bytes first, because the Adler-32 covers exactly
  // that part.
  f.resize(L - 4);
  uint32_t a = tools::Adler32(f);
  f.resize(L);
  tools::PutLE32(f.data() + L - 4, a);
  return f;
}

TEST(SSRProtocol, SHA1V4Frames) {
  Base base{Buf(16, 7), 0, ""};
  auto p = *PickProtocol("auth_sha1_v4", base);
  struct Case {
    std::string name;
    Buf wire;
    size_t want;  // payload bytes delivered
    std::string err;
  };
  Buf flipped = SHA1Frame(Buf(100, 1));
  // Payload starts at byte 5, so this damages payload only: length and CRC still hold, and the
  // Adler-32 alone has to catch it.
  flipped[50] ^= 1;
  const Buf short5 = SHA1Frame(Buf(5, 2));
  Buf badCRC = SHA1Frame(Buf(10, 1));
  badCRC[2] ^= 1;
  // Passes both checks, but its padding block points past the checksum.
  Buf pastEnd = SHA1Frame(Buf(10, 1));
  pastEnd[4] = 200;
  // The checksum is redone after the change, so only the padding check can refuse the frame: its
  // payload would start at 4 + 200 = 204 in a frame of 19 bytes.
  tools::PutLE32(pastEnd.data() + pastEnd.size() - 4, tools::Adler32(std::span(pastEnd).first(pastEnd.size() - 4)));
  const Case cases[] = {
      {"two frames", Cat(SHA1Frame(Buf(100, 1)), SHA1Frame(Buf(5, 2))), 105, "EOF"},
      {"8191", SHA1Frame(Buf(8182, 3)), 8182, "EOF"},
      {"8192", SHA1Frame(Buf(8183, 3)), 0, "auth_sha1_v4 decode data wrong length"},
      {"6", SHA1Frame({}, 6), 0, "auth_sha1_v4 decode data wrong length"},
      {"4 bytes then end", Buf(short5.begin(), short5.begin() + 4), 0, "EOF"},
      // A flipped byte ends the stream with the error; nothing after it reaches the reader.
      {"flipped", Cat(Cat(SHA1Frame(Buf(7, 9)), flipped), SHA1Frame(Buf(5, 2))), 7,
       "auth_sha1_v4 decode data wrong adler32"},
      {"bad header crc", Cat(badCRC, SHA1Frame(Buf(5, 2))), 0, "auth_sha1_v4 decode data wrong crc32"},
      {"padding past the checksum", pastEnd, 0, "auth_sha1_v4 decode data wrong length"},
  };
  for (const auto& c : cases) {
    auto d = ReadAll(p, c.wire);
    EXPECT_EQ(d.data.size(), c.want) << c.name;
    EXPECT_EQ(d.err.Message(), c.err) << c.name;
  }
}

// Sizes of the frames one write makes, read back from their length fields.
std::vector<size_t> SHA1FrameSizes(std::span<const uint8_t> w) {
  std::vector<size_t> out;
  for (size_t at = 0; at + 2 <= w.size();) {
    size_t L = tools::BE16(w.data() + at);
    out.push_back(L);
    at += L;
  }
  return out;
}

TEST(SSRProtocol, SHA1V4WriteCutsAndPadding) {
  FixedSources fixed(127);
  Base base{Buf(16, 7), 0, ""};
  auto p = *PickProtocol("auth_sha1_v4", base);
  auto raw = std::make_shared<ScriptedConn>(Buf{});
  auto c = p->StreamConn(raw, {});
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // An empty first write still sends the authentication packet (padding 127: one byte).
    EXPECT_TRUE(co_await c->Write({}));
    EXPECT_TRUE(co_await c->Write(Buf(20000, 1)));
    EXPECT_TRUE(co_await c->Write({}));
  }));
  // Three writes reach the wrapper but two reach the connection: an empty write sends something
  // only when the authentication packet is still due.
  ASSERT_EQ(raw->writes.size(), 2u);
  // The 29 bytes are 2 of length, 4 of checksum, 1 of padding length, 12 of identity and 10 at the
  // end. Byte 6 is the padding length, 127 + 1.
  EXPECT_EQ(raw->writes[0].size(), 127u + 29);
  EXPECT_EQ(raw->writes[0][6], 128);
  // 8100, 8100 and 3800 payload bytes; the full frames carry no padding.
  EXPECT_EQ(SHA1FrameSizes(raw->writes[1]), (std::vector<size_t>{8109, 8109, 3809}));

  // 128 is the first padding length that needs the long form. Its field holds 128 + 3 = 131 =
  // 0x83, shown here in both byte orders.
  FixedSources long_(128);
  Bytes out;
  packRandData(out, 128, true);
  EXPECT_EQ(Hex(out.Data().first(3)), "ff0083");
  out.Clear();
  packRandData(out, 128, false);
  EXPECT_EQ(Hex(out.Data().first(3)), "ff8300");
}

TEST(SSRProtocol, AES128PaddingRules) {
  struct Case {
    size_t n, full;
    uint64_t intn, word;
    size_t want;
  } cases[] = {
      {1451, 1451, 7, ~0ull, 0},             // rev 0
      {1450, 1450, 7, ~0ull, 0},             // trapezoid of 1 is always 0
      {1000, 1000, 450, 0, 450},             // uniform below 451
      {8100, 20000, 31, 0, 31},              // uniform below 32
      {8100, 40000, 31, 0, 0},               // a write of at least 32768 - O is not padded
      {100, 100, 0, 0, 0},                   // s = 0
      {1460, 1460, 0, ~0ull, 1450},          // just past 1451: trapezoid (1451, -0.3)
  };
  for (const auto& c : cases) {
    // Kept for its destructor, which puts the real sources back. The next line replaces what it
    // set, so that the general source returns this case's word.
    FixedSources fixed(c.intn);
    tools::SetSourcesForTest({nullptr, [i = c.intn](uint64_t n) { return i % n; }, [w = c.word] { return w; }, nullptr});
    Base base{Buf(16, 7), 0, ""};
    auto p = *PickProtocol("auth_aes128_md5", base);
    auto* a = dynamic_cast<authAES128*>(p.get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getRandDataLengthForPackData(c.n, c.full), c.want) << c.n << " " << c.full;
  }
}

// An auth_aes128 server frame, signed for the given counter.
Buf AESFrame(const Buf& userKey, uint32_t id, const Buf& payload, bool flipMac = false, bool flipHead = false) {
  // The frame is 2 bytes of length, 2 of head MAC, 1 of padding block, the payload and 4 of
  // closing MAC. The closing MAC covers the head MAC too, so the order of steps matters. Both
  // flips come after signing: flipHead breaks the check of the length, flipMac only the one at the
  // end.
  const size_t L = payload.size() + 9;
  uint8_t idb[4];
  tools::PutLE32(idb, id);
  Buf f = {uint8_t(L), uint8_t(L >> 8)};
  auto m = tools::HmacMD5(userKey, idb, f);
  f.insert(f.end(), m.data(), m.data() + 2);
  f.push_back(1);
  f.insert(f.end(), payload.begin(), payload.end());
  m = tools::HmacMD5(userKey, idb, f);
  f.insert(f.end(), m.data(), m.data() + 4);
  if (flipMac) f.back() ^= 1;
  if (flipHead) f[2] ^= 1;
  return f;
}

TEST(SSRProtocol, AES128Frames) {
  Base base{Buf(16, 7), 0, "7:pass"};
  auto md5 = tools::MD5Sum(Buf{'p', 'a', 's', 's'});
  const Buf uk(md5.data(), md5.data() + 16);
  auto p = *PickProtocol("auth_aes128_md5", base);
  struct Case {
    std::string name;
    Buf wire;
    size_t want;
    std::string err;
  } cases[] = {
      {"counted frames", Cat(AESFrame(uk, 1, Buf(10, 1)), AESFrame(uk, 2, Buf(20, 2))), 30, "EOF"},
      {"wrong counter", AESFrame(uk, 2, Buf(10, 1)), 0, "auth_aes128 decode data wrong mac"},
      {"wrong checksum", Cat(AESFrame(uk, 1, Buf(10, 1)), AESFrame(uk, 2, Buf(20, 2), true)), 10,
       "auth_aes128 decode data wrong checksum"},
      // Sticky: the frame after a bad head is not framed again.
      {"bad head then good", Cat(AESFrame(uk, 1, Buf(10, 1), false, true), AESFrame(uk, 1, Buf(5, 1))), 0,
       "auth_aes128 decode data wrong mac"},
  };
  for (const auto& c : cases) {
    auto d = ReadAll(p, c.wire);
    EXPECT_EQ(d.data.size(), c.want) << c.name;
    EXPECT_EQ(d.err.Message(), c.err) << c.name;
  }
  // Datagrams from the server are signed with the base key.
  auto mac = tools::HmacMD5(base.Key, Buf{'o', 'k'});
  Buf dg = {'o', 'k', mac[0], mac[1], mac[2], mac[3]};
  auto r = p->DecodePacket(dg);
  ASSERT_TRUE(r);
  EXPECT_EQ(Buf(r->begin(), r->end()), (Buf{'o', 'k'}));
  mac = tools::HmacMD5(base.Key, Buf{});
  Buf four = {mac[0], mac[1], mac[2], mac[3]};
  auto e = p->DecodePacket(four);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  Buf three = {1, 2, 3};
  EXPECT_EQ(p->DecodePacket(three).error().Message(), "auth_aes128 decode data wrong length");
  dg[0] ^= 1;
  EXPECT_EQ(p->DecodePacket(dg).error().Message(), "auth_aes128 decode data wrong checksum");
}

TEST(SSRProtocol, ChainPaddingRules) {
  Base base{Buf(16, 7), 0, ""};
  auto p = *PickProtocol("auth_chain_a", base);
  auto* a = dynamic_cast<authChainA*>(p.get());
  uint8_t hash[16];
  for (int i = 0; i < 16; ++i) hash[i] = uint8_t(i * 17);
  struct Case {
    size_t n;
    // The sizes sit on both sides of each limit: above 1440 nothing, above 1300 modulo 31, above
    // 900 modulo 127, above 400 modulo 521, and 1021 for the rest.
    uint64_t mod;  // 0: no padding, generator untouched
  } cases[] = {{1441, 0}, {1440, 31}, {1301, 31}, {1300, 127}, {901, 127}, {900, 521}, {401, 521}, {400, 1021}, {0, 1021}};
  for (const auto& c : cases) {
    tools::XorShift128Plus g;
    // A known state that any seeding would overwrite. It proves that size 1441 leaves the
    // generator alone, and that the other sizes do not depend on what was in it before.
    g.s[0] = 11;
    g.s[1] = 22;
    const int64_t r = a->randDataLength(c.n, hash, g);
    if (c.mod == 0) {
      EXPECT_EQ(r, 0) << c.n;
      EXPECT_EQ(g.s[0], 11u) << c.n;
      continue;
    }
    tools::XorShift128Plus want;
    // The expected length is worked out separately, from a generator seeded with the hash and the
    // size and then drawn once.
    want.InitFromBinAndLength(std::span<const uint8_t>(hash, 16), int64_t(c.n));
    EXPECT_EQ(uint64_t(r), want.Next() % c.mod) << c.n;
  }

  // auth_chain_b: lists by key, sorted, below 1440, the same for every connection.
  Base bb{Buf(16, 7), 0, ""};
  auto pb = *PickProtocol("auth_chain_b", bb);
  auto* b = dynamic_cast<authChainA*>(pb.get());
  ASSERT_TRUE(b->IsB());
  const auto* sizes = b->Sizes();
  EXPECT_GE(sizes->list.size(), 4u);
  EXPECT_LE(sizes->list.size(), 11u);
  EXPECT_GE(sizes->list2.size(), 8u);
  EXPECT_LE(sizes->list2.size(), 23u);
  EXPECT_TRUE(std::is_sorted(sizes->list.begin(), sizes->list.end()));
  EXPECT_TRUE(std::is_sorted(sizes->list2.begin(), sizes->list2.end()));
  for (int v : sizes->list) EXPECT_LT(v, 1440);
  // Building the lists again from the same key must give the same result, since sender and
  // receiver each derive them on their own.
  auto again = initDataSize(bb.Key);
  EXPECT_EQ(again.list, sizes->list);
  EXPECT_EQ(again.list2, sizes->list2);
  tools::XorShift128Plus g;
  // At 1440 auth_chain_b already stops padding, whereas auth_chain_a above still pads that size.
  EXPECT_EQ(b->randDataLength(1440, hash, g), 0);
  for (size_t n : {0, 10, 500, 1000, 1439}) {
    int64_t r = b->randDataLength(n, hash, g);
    EXPECT_GE(r, 0) << n;
    EXPECT_LT(r, 1440) << n;
  }
}

TEST(SSRProtocol, ChainWriteCuts) {
  FixedSources fixed;
  Base base{Buf(16, 7), 0, ""};
  auto p = *PickProtocol("auth_chain_a", base);
  auto raw = std::make_shared<ScriptedConn>(Buf{});
  auto c = p->StreamConn(raw, {});
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await c->Write({}));
    EXPECT_TRUE(co_await c->Write(Buf(6000, 1)));
    EXPECT_TRUE(co_await c->Write({}));
  }));
  // The empty first write: the header and one frame of padding only; later empty writes
  // send nothing. 6000 bytes leave as 2800, 2800 and 400 (padded, so longer than 408).
  ASSERT_EQ(raw->writes.size(), 2u);
  // The bound is strict, so it also shows that the padding is not empty: 36 of header and 4 of
  // frame alone would only equal it. The fixed sources keep that from depending on chance.
  EXPECT_GT(raw->writes[0].size(), 36u + 4);
  EXPECT_GT(raw->writes[1].size(), 2800u * 2 + 4 * 3 + 400);
}

}  // namespace
}  // namespace engine::transport::ssr::protocol

namespace engine::transport::ssr::protocol {
namespace {

// A server datagram of auth_chain: the payload enciphered, r bytes, 7 bytes keying it, and
// one MAC byte; the 7 bytes are searched so that the padding length r comes out as wanted
// (or, with `atLeast`, at least that).
Buf ChainServerDatagram(const Base& base, const Buf& userKey, const Buf& payload, uint64_t r, bool atLeast) {
  for (uint32_t seed = 0;; ++seed) {
    Buf tail(7);
    tools::PutLE32(tail.data(), seed);
    // This MAC over the tail, under the server key, seeds the padding length and also keys the
    // cipher. The MAC byte at the end uses the user key instead.
    auto k = tools::HmacMD5(base.Key, tail);
    tools::XorShift128Plus g;
    g.InitFromBin(k.span());
    const uint64_t got = g.Next() % 127;
    if (atLeast ? got < r : got != r) continue;
    Buf d = payload;
    auto rc4 = chainRC4(userKey, k.span());
    rc4.XORKeyStream(d.data(), d.data(), d.size());
    // With atLeast no padding is written, so the datagram stays shorter than its tail implies.
    d.resize(d.size() + (atLeast ? 0 : r), 0x77);
    d.insert(d.end(), tail.begin(), tail.end());
    // Added last, because the byte covers everything before it.
    d.push_back(tools::HmacMD5(userKey, d)[0]);
    return d;
  }
}

TEST(SSRProtocol, ChainDatagrams) {
  Base base{Buf(16, 7), 0, "9:chain-user"};
  // The password part of the parameter, unhashed, as auth_chain uses it.
  const Buf uk = {'c', 'h', 'a', 'i', 'n', '-', 'u', 's', 'e', 'r'};
  auto p = *PickProtocol("auth_chain_a", base);
  struct Case {
    std::string name;
    Buf datagram;
    std::string err;  // empty: delivered
    Buf payload;
  } cases[] = {
      {"9 bytes, no padding", ChainServerDatagram(base, uk, {'x'}, 0, false), "", {'x'}},
      {"with padding", ChainServerDatagram(base, uk, {'h', 'e', 'y'}, 40, false), "", {'h', 'e', 'y'}},
      // Passes the MAC byte but is shorter than 8 bytes and its padding.
      {"shorter than its padding", ChainServerDatagram(base, uk, {'x'}, 2, true), "auth_chain decode data wrong length"},
      {"8 bytes", Buf(8, 1), "auth_chain decode data wrong length"},
      {"bad MAC byte", [&] {
         auto d = ChainServerDatagram(base, uk, {'x'}, 0, false);
         d.back() ^= 1;
         return d;
       }(),
       "auth_chain decode data wrong checksum"},
  };
  for (auto& c : cases) {
    // DecodePacket may change its input in place, so it works on a copy and the table keeps the
    // original.
    Buf d = c.datagram;
    auto r = p->DecodePacket(d);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(Buf(r->begin(), r->end()), c.payload) << c.name;
  }
}

}  // namespace
}  // namespace engine::transport::ssr::protocol
