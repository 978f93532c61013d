// Varints, packet numbers and headers: the transport document's sample encodings and
// packet-number examples (its appendix A), and headers that lie about their lengths.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/engine/component/quic/testhex_test.h"
#include "core/engine/component/quic/wire.h"

namespace engine::component::quic {
namespace {

using testing::Hex;
using testing::Unhex;

TEST(QuicWire, Varints) {
  struct Case {
    const char* hex;
    uint64_t value;
    bool minimal;
  };
  const Case cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ull, true},
      {"9d7f3e7d", 494878333, true},
      {"7bbd", 15293, true},
      {"25", 37, true},
      {"4025", 37, false},
  };
  for (const auto& c : cases) {
    auto b = Unhex(c.hex);
    WireReader r(b);
    uint64_t v = 0;
    ASSERT_TRUE(r.Varint(&v)) << c.hex;
    EXPECT_EQ(v, c.value) << c.hex;
    EXPECT_TRUE(r.Empty()) << c.hex;
    if (c.minimal) {
      uint8_t out[8];
      EXPECT_EQ(Hex(out, size_t(PutVarint(out, c.value) - out)), c.hex);
    }
    // Cut short by one byte: refused, the cursor stays.
    WireReader cut(std::span<const uint8_t>(b).first(b.size() - 1));
    EXPECT_FALSE(cut.Varint(&v)) << c.hex;
    EXPECT_EQ(cut.Offset(), 0u);
  }
  uint8_t out[8];
  PutVarintN(out, 37, 4);
  EXPECT_EQ(Hex(out, 4), "80000025");
  EXPECT_EQ(VarintLen(kMaxVarint), 8u);
}

TEST(QuicWire, PacketNumberEncodingLength) {
  struct Case {
    uint64_t full;
    int64_t largest_acked;
    size_t want;
  };
  const Case cases[] = {
      {0xac5c02, 0xabe8b3, 2},  // 29519 unacknowledged: 16 bits
      {0xace8fe, 0xabe8b3, 3},  // 65611: 18 bits
      {0, -1, 1},
      {127, -1, 1},  // 128 unacknowledged: 8 bits
      {128, -1, 2},
      {0x1000000, 0, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(PacketNumberLen(c.full, c.largest_acked), c.want) << c.full;
}

TEST(QuicWire, PacketNumberDecoding) {
  struct Case {
    int64_t largest;
    uint64_t truncated;
    size_t len;
    uint64_t want;
  };
  const Case cases[] = {
      {0xa82f30ea, 0x9b32, 2, 0xa82f9b32},  // the document's example
      {-1, 0, 1, 0},
      {-1, 1, 2, 1},
      {0xff, 0x00, 1, 0x100},               // wraps forward
      {0x100, 0xff, 1, 0xff},               // one behind, not 0x1ff
      {0x17f, 0x00, 1, 0x200},
      {0x10, 0xf0, 1, 0xf0},  // below zero is no packet number: stays 0xf0
      {0xabe8b3, 0x5c02, 2, 0xac5c02},
      {(int64_t(1) << 62) - 2, 0xff, 1, (uint64_t(1) << 62) - 1},  // never past the largest number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodePacketNumber(c.largest, c.truncated, c.len), c.want) << c.largest << " " << c.truncated;
  }
}

TEST(QuicWire, HeadersRefusedWhenTheyLie) {
  // A Handshake packet: c? | version | dcid 4 | scid 0 | length | pn ...
  auto good = Unhex("e0 00000001 04 01020304 00 4016");
  good.resize(good.size() + 0x16, 0xaa);
  ASSERT_TRUE(ParseHeader(good, 8));
  EXPECT_EQ(ParseHeader(good, 8)->type, PacketType::kHandshake);
  EXPECT_EQ(ParseHeader(good, 8)->length, good.size());

  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    size_t short_len;
  };
  auto longer = good;
  longer[12] = 0x17;  // length one past the datagram
  auto no_fixed = good;
  no_fixed[0] = 0xa0;
  auto long_cid = Unhex("e0 00000001 15");
  long_cid.resize(64, 0);
  auto tiny = Unhex("e0 00000001 04 01020304 00 05 0102030405");  // no room for the sample
  auto short_tiny = Unhex("40 0102030405060708 00112233");
  auto other_version = Unhex("c0 ff00001d 04 01020304 00 00");
  auto vn_odd = Unhex("80 00000000 00 00 000000");
  auto initial_token = Unhex("c0 00000001 00 00 40ff");  // token length past the end
  const Case cases[] = {
      {"length past the datagram", longer, 8},
      {"fixed bit clear", no_fixed, 8},
      {"connection ID of 21 bytes", long_cid, 8},
      {"no room for the sample", tiny, 8},
      {"short header without the sample", short_tiny, 8},
      {"unknown version", other_version, 8},
      {"version list not a multiple of 4", vn_odd, 8},
      {"token past the end", initial_token, 8},
      {"empty", {}, 8},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseHeader(c.data, c.short_len)) << c.what;
}

TEST(QuicWire, CoalescedAndVersionNegotiation) {
  auto a = Unhex("c0 00000001 02 aabb 00 00 4016");
  a.resize(a.size() + 0x16, 1);
  auto b = Unhex("e0 00000001 02 aabb 00 4014");
  b.resize(b.size() + 0x14, 2);
  auto d = a;
  d.insert(d.end(), b.begin(), b.end());
  auto h1 = ParseHeader(d, 2);
  ASSERT_TRUE(h1);
  EXPECT_EQ(h1->type, PacketType::kInitial);
  EXPECT_EQ(h1->length, a.size());
  auto h2 = ParseHeader(std::span(d).subspan(h1->length), 2);
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->type, PacketType::kHandshake);
  EXPECT_EQ(h2->length, b.size());

  auto vn = Unhex("80 00000000 02 aabb 03 010203 6b3343cf 00000001");
  auto h = ParseHeader(vn, 2);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kVersionNegotiation);
  EXPECT_EQ(NegotiatedVersions(*h), (std::vector<uint32_t>{0x6b3343cf, 1}));
}

// The pooled random bytes of connection IDs: no ID twice across many refills, a request
// larger than the pool filled whole, and a forked child that does not hand out the bytes its
// parent will (a copied pool would give both the same IDs).
TEST(QuicWire, RandomIDBytesNeverRepeat) {
  std::set<std::array<uint8_t, 8>> seen;
  for (int i = 0; i < 5000; i++) {
    std::array<uint8_t, 8> id{};
    RandomIDBytes(id);
    EXPECT_TRUE(seen.insert(id).second) << "ID " << i << " repeated";
  }
  std::array<uint8_t, 4096> big{};
  RandomIDBytes(big);
  EXPECT_GT(std::count(big.begin(), big.end(), 0), 0);
  EXPECT_LT(std::count(big.begin(), big.end(), 0), 64);  // some 16 zero bytes are expected

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<uint8_t, 20> id{};
    RandomIDBytes(id);
    _exit(write(fds[1], id.data(), id.size()) == ssize_t(id.size()) ? 0 : 1);
  }
  std::array<uint8_t, 20> ours{}, theirs{};
  RandomIDBytes(ours);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(read(fds[0], theirs.data(), theirs.size()), ssize_t(theirs.size()));
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(ours, theirs);
}

}  // namespace
}  // namespace engine::component::quic
