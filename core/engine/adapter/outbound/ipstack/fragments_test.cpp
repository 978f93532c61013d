// Reassembly of incoming fragments on a tunnel's stack: fragments written by hand (IPv4
// flags and offsets, the IPv6 fragment header), in every order, with the faults that must
// discard a datagram (overlaps, lengths that disagree, too large) and the bounds on what is
// held (time-out, datagrams in progress, foreign destinations).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/listener/tun/ipstack/core.h"

namespace engine::listener::tun::ipstack {
namespace {

using namespace std::chrono_literals;

struct Received {
  std::string payload;
  AddrPort from, to;
};

struct FragRig {
  FragRig() {
    CoreOptions o;
    o.mtu = 1500;
    o.addresses = {IP::MustParse("10.0.0.2"), IP::MustParse("fd00::2")};
    o.now = [this] { return now; };
    o.udp_input = [this](const packet::View& v, std::span<const uint8_t> b) {
      got.push_back({std::string(b.begin() + long(v.payload), b.begin() + long(v.total)), AddrPort(v.src, v.src_port),
                     AddrPort(v.dst, v.dst_port)});
    };
    core = std::make_shared<Core>(std::move(o));
  }
  void In(std::vector<uint8_t> p) { core->Input(std::span<uint8_t>(p)); }
  SteadyTime now = SteadyTime() + 1000s;
  std::shared_ptr<Core> core;
  std::vector<Received> got;
};

// The datagram every case cuts up: UDP 10.0.0.1:53 -> 10.0.0.2:4000 (or fd00::1 -> fd00::2)
// with a 100-byte payload, so 108 bytes of IP payload.
std::vector<uint8_t> UdpDatagram() {
  std::vector<uint8_t> d = {0x00, 0x35, 0x0f, 0xa0, 0x00, 108, 0x00, 0x00};  // ports, length, no checksum
  for (int i = 0; i < 100; ++i) d.push_back(uint8_t('a' + i % 26));
  return d;
}
std::string WantPayload() {
  auto d = UdpDatagram();
  return std::string(d.begin() + 8, d.end());
}

// An IPv4 fragment: `offset` in bytes (a multiple of 8 unless a case breaks it on purpose),
// id 0x1234, TTL 64, UDP, header checksum left 0 (the stack does not check it).
std::vector<uint8_t> V4Frag(uint32_t offset, uint32_t len, bool more, const char* dst = "10.0.0.2",
                            uint16_t id = 0x1234) {
  auto d = UdpDatagram();
  const uint16_t total = uint16_t(20 + len);
  const uint16_t frag = uint16_t((more ? 0x2000 : 0) | (offset / 8));
  const IP dip = IP::MustParse(dst);
  auto to = dip.Bytes();
  std::vector<uint8_t> p = {0x45, 0x00, uint8_t(total >> 8), uint8_t(total), uint8_t(id >> 8), uint8_t(id),
                            uint8_t(frag >> 8), uint8_t(frag), 64, 17, 0, 0, 10, 0, 0, 1,
                            to[0], to[1], to[2], to[3]};
  for (uint32_t i = offset; i < offset + len; ++i) p.push_back(i < d.size() ? d[i] : 0xee);
  return p;
}

// An IPv6 fragment: a fixed header whose next header is 44, then the fragment header (next
// 17, offset and M flag, id 0xcafe0001), then the piece.
std::vector<uint8_t> V6Frag(uint32_t offset, uint32_t len, bool more) {
  auto d = UdpDatagram();
  const uint16_t plen = uint16_t(8 + len);
  std::vector<uint8_t> p = {0x60, 0, 0, 0, uint8_t(plen >> 8), uint8_t(plen), 44, 64};
  const IP src = IP::MustParse("fd00::1"), dst = IP::MustParse("fd00::2");
  for (auto b : src.Bytes()) p.push_back(b);
  for (auto b : dst.Bytes()) p.push_back(b);
  const uint16_t of = uint16_t(offset | (more ? 1 : 0));
  for (uint8_t b : {uint8_t(17), uint8_t(0), uint8_t(of >> 8), uint8_t(of), uint8_t(0xca), uint8_t(0xfe),
                    uint8_t(0x00), uint8_t(0x01)})
    p.push_back(b);
  for (uint32_t i = offset; i < offset + len; ++i) p.push_back(d[i]);
  return p;
}

TEST(FragmentsTest, HandWrittenFirstFragment) {
  // The first of two fragments, every byte written out: total length 76, id 0x1234, MF set,
  // offset 0; the UDP header says 108 bytes.
  std::vector<uint8_t> first = {0x45, 0x00, 0x00, 0x4c, 0x12, 0x34, 0x20, 0x00, 0x40, 0x11, 0x00, 0x00,
                                0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02, 0x00, 0x35, 0x0f, 0xa0,
                                0x00, 0x6c, 0x00, 0x00};
  for (int i = 0; i < 48; ++i) first.push_back(uint8_t('a' + i % 26));
  EXPECT_EQ(first, V4Frag(0, 56, true));
  FragRig rig;
  rig.In(first);
  EXPECT_TRUE(rig.got.empty()) << "a first fragment alone is no datagram";
  EXPECT_EQ(rig.core->PendingFragments(), 1u);
  rig.In(V4Frag(56, 52, false));
  ASSERT_EQ(rig.got.size(), 1u);
  EXPECT_EQ(rig.got[0].payload, WantPayload());
  EXPECT_EQ(rig.got[0].from.String(), "10.0.0.1:53");
  EXPECT_EQ(rig.got[0].to.String(), "10.0.0.2:4000");
  EXPECT_EQ(rig.core->PendingFragments(), 0u);
}

TEST(FragmentsTest, OrdersAndFaults) {
  struct Frag {
    uint32_t offset, len;
    bool more;
  };
  struct Case {
    const char* name;
    bool v6;
    std::vector<Frag> frags;
    bool delivered;
  } cases[] = {
      {"in order", false, {{0, 56, true}, {56, 52, false}}, true},
      {"last first", false, {{56, 52, false}, {0, 56, true}}, true},
      {"three pieces, middle last", false, {{0, 32, true}, {64, 44, false}, {32, 32, true}}, true},
      {"an exact repeat is ignored", false, {{0, 56, true}, {0, 56, true}, {56, 52, false}}, true},
      {"overlap discards", false, {{0, 56, true}, {48, 60, false}}, false},
      {"overlap, then the missing piece", false, {{0, 32, true}, {24, 40, true}, {32, 32, true}, {64, 44, false}},
       false},
      {"a middle piece not a multiple of 8", false, {{0, 50, true}, {50, 58, false}}, false},
      {"two last fragments with other ends", false, {{56, 52, false}, {56, 44, false}, {0, 56, true}}, false},
      {"a piece beyond the end", false, {{0, 56, true}, {56, 40, false}, {96, 16, true}}, false},
      {"a hole stays a hole", false, {{0, 32, true}, {64, 44, false}}, false},
      {"IPv6 in order", true, {{0, 56, true}, {56, 52, false}}, true},
      {"IPv6 reversed, three pieces", true, {{64, 44, false}, {32, 32, true}, {0, 32, true}}, true},
      {"IPv6 overlap discards", true, {{0, 64, true}, {56, 52, false}}, false},
      {"IPv6 atomic fragment", true, {{0, 108, false}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FragRig rig;
    for (const auto& f : c.frags) rig.In(c.v6 ? V6Frag(f.offset, f.len, f.more) : V4Frag(f.offset, f.len, f.more));
    ASSERT_EQ(rig.got.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(rig.got[0].payload, WantPayload());
      EXPECT_EQ(rig.got[0].from.Addr(), IP::MustParse(c.v6 ? "fd00::1" : "10.0.0.1"));
    }
    if (!c.delivered && c.name != std::string("a hole stays a hole")) {
      // Whatever comes later for a discarded datagram starts a new one and completes nothing.
      EXPECT_LE(rig.core->PendingFragments(), 1u);
    }
  }
}

TEST(FragmentsTest, Bounds) {
  {
    SCOPED_TRACE("time-out");
    FragRig rig;
    rig.In(V4Frag(0, 56, true));
    rig.now += 30s;
    rig.core->Tick(rig.now);
    EXPECT_EQ(rig.core->PendingFragments(), 0u);
    rig.In(V4Frag(56, 52, false));
    EXPECT_TRUE(rig.got.empty()) << "the first piece was forgotten";
  }
  {
    SCOPED_TRACE("just within the time-out");
    FragRig rig;
    rig.In(V4Frag(0, 56, true));
    rig.now += 29s;
    rig.core->Tick(rig.now);
    rig.In(V4Frag(56, 52, false));
    EXPECT_EQ(rig.got.size(), 1u);
  }
  {
    SCOPED_TRACE("datagrams in progress");
    FragRig rig;
    for (uint16_t id = 1; id <= 100; ++id) {
      rig.In(V4Frag(0, 56, true, "10.0.0.2", id));
      rig.now += 1ms;
    }
    EXPECT_EQ(rig.core->PendingFragments(), Reassembler::kMaxDatagrams);
    rig.In(V4Frag(56, 52, false, "10.0.0.2", 1));
    EXPECT_TRUE(rig.got.empty()) << "the oldest gave way";
    rig.In(V4Frag(56, 52, false, "10.0.0.2", 100));
    EXPECT_EQ(rig.got.size(), 1u) << "the newest is still held";
  }
  {
    SCOPED_TRACE("foreign destination");
    FragRig rig;
    rig.In(V4Frag(0, 56, true, "10.0.0.3"));
    EXPECT_EQ(rig.core->PendingFragments(), 0u);
  }
  {
    SCOPED_TRACE("beyond 64 KiB");
    FragRig rig;
    rig.In(V4Frag(65512, 8, false));
    EXPECT_EQ(rig.core->PendingFragments(), 0u);
  }
  {
    SCOPED_TRACE("a datagram larger than the MTU is whole after reassembly");
    FragRig rig;
    // 3000 bytes of UDP in three pieces; the stack's MTU is 1500.
    auto frag = [](uint32_t offset, uint32_t len, bool more) {
      std::vector<uint8_t> p = V4Frag(offset, len, more);
      if (offset == 0) {
        p[20 + 4] = uint8_t(3000 >> 8);
        p[20 + 5] = uint8_t(3000 & 0xff);
      }
      return p;
    };
    rig.In(frag(0, 1480, true));
    rig.In(frag(2960, 40, false));
    rig.In(frag(1480, 1480, true));
    ASSERT_EQ(rig.got.size(), 1u);
    EXPECT_EQ(rig.got[0].payload.size(), 2992u);
  }
}

}  // namespace
}  // namespace engine::listener::tun::ipstack
