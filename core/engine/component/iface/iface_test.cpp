#include "core/engine/component/iface/iface.h"

#include <gtest/gtest.h>

namespace engine::component::iface {
namespace {

using namespace std::chrono_literals;

RawAddress A(const char* ip, std::vector<uint8_t> mask) { return RawAddress{IP::MustParse(ip), std::move(mask)}; }
std::vector<uint8_t> V4Mask(int bits) {
  // Zero bits need their own case, since shifting a 32-bit value by 32 is undefined. For 24 the
  // shift is 8, giving 255.255.255.0.
  uint32_t m = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
}

// The table's lister and clock both capture this object, so it must outlive the table and stay
// where it is. Changes to fail, now or list take effect at the table's next call of them.
struct Fake {
  int calls = 0;
  bool fail = false;
  SteadyTime now = SteadyTime{} + 1h;
  std::vector<RawInterface> list;
  Table MakeTable() {
    return Table([this]() -> Result<std::vector<RawInterface>> {
      calls++;
      if (fail) return NewError("route ip+net: netlinkrib: permission denied");
      return list;
    }, [this] { return now; });
  }
};

std::vector<RawInterface> Sample() {
  RawInterface eth{2, 1500, "eth0", {1, 2, 3, 4, 5, 6}, FlagUp, std::vector<RawAddress>{}};
  eth.Addresses->push_back(A("169.254.1.2", V4Mask(16)));
  eth.Addresses->push_back(A("192.168.1.5", V4Mask(24)));
  eth.Addresses->push_back(A("10.0.0.1", V4Mask(8)));
  eth.Addresses->push_back(A("fe80::1", std::vector<uint8_t>(8, 0xff)));  // wrong length for IPv6: dropped
  RawInterface wg{3, 1420, "wg0", {}, FlagUp, std::vector<RawAddress>{}};
  wg.Addresses->push_back(A("10.1.0.1", V4Mask(16)));
  wg.Addresses->push_back(RawAddress{IP::MustParse("::ffff:10.9.9.9"), std::nullopt});  // bare, mapped
  RawInterface down{4, 1500, "eth1", {}, 0, std::vector<RawAddress>{}};
  down.Addresses->push_back(A("192.168.9.1", V4Mask(24)));
  down.Addresses->push_back(A("172.16.0.1", {255, 0, 255, 0}));  // not contiguous
  RawInterface ll6{5, 1280, "tun0", {}, FlagUp, std::vector<RawAddress>{}};
  std::vector<uint8_t> m64(16, 0);
  for (int i = 0; i < 8; i++) m64[i] = 0xff;
  ll6.Addresses->push_back(A("fe80::2", m64));
  RawInterface broken{6, 1500, "broken0", {}, FlagUp, std::nullopt};
  return {eth, wg, down, ll6, broken};
}

TEST(Iface, Lookups) {
  Fake f;
  f.list = Sample();
  auto t = f.MakeTable();
  struct Case {
    const char* addr;
    const char* want;  // "" = not found
  };
  for (const auto& c : {Case{"192.168.1.5", "eth0"}, Case{"192.168.1.77", "eth0"}, Case{"10.1.2.3", "wg0"},
                        Case{"10.2.0.0", "eth0"}, Case{"10.9.9.9", "wg0"}, Case{"192.168.9.1", ""},
                        Case{"8.8.8.8", ""}}) {
    auto r = t.ResolveInterfaceByAddr(IP::MustParse(c.addr));
    if (*c.want) {
      ASSERT_TRUE(r.has_value()) << c.addr;
      EXPECT_EQ((*r)->Name, c.want) << c.addr;
    } else {
      ASSERT_FALSE(r.has_value()) << c.addr;
      EXPECT_EQ(r.error().Message(), "interface not found");
    }
  }
  // A down interface is known by name only.
  auto down = t.ResolveInterface("eth1");
  ASSERT_TRUE(down.has_value());
  EXPECT_FALSE(*t.IsLocalIp(IP::MustParse("192.168.9.1")));
  EXPECT_TRUE(*t.IsLocalIp(IP::MustParse("192.168.1.5")));
  EXPECT_FALSE(*t.IsLocalIp(IP::MustParse("192.168.1.6")));
  EXPECT_EQ(t.ResolveInterface("broken0").error().Message(), "interface not found");
  // Four raw addresses went in; the 8-byte mask gives 64 bits against IPv6's 128, so fe80::1 is
  // gone.
  EXPECT_EQ((*t.ResolveInterface("eth0"))->Addresses.size(), 3u);
  // A mask that is not a run of ones counts as length 0.
  EXPECT_EQ((*t.ResolveInterface("eth1"))->Addresses[1].Bits(), 0);
  EXPECT_EQ((*t.ResolveInterface("wg0"))->Addresses[1].String(), "10.9.9.9/32");
  EXPECT_EQ(t.Interfaces()->size(), 4u);
  // The clock never moved, so every lookup above shares one listing.
  EXPECT_EQ(f.calls, 1);
}

TEST(Iface, PickAddr) {
  Fake f;
  f.list = Sample();
  auto t = f.MakeTable();
  auto eth = *t.ResolveInterface("eth0");
  EXPECT_EQ(eth->PickIPv4Addr(std::nullopt)->String(), "192.168.1.5/24");
  EXPECT_EQ(eth->PickIPv4Addr(IP::MustParse("169.254.9.9"))->String(), "169.254.1.2/16");
  EXPECT_EQ(eth->PickIPv4Addr(IP::MustParse("10.3.3.3"))->String(), "10.0.0.1/8");
  EXPECT_EQ(eth->PickIPv4Addr(IP::MustParse("8.8.8.8"))->String(), "192.168.1.5/24");
  auto tun = *t.ResolveInterface("tun0");
  // A link-local address is no fallback, but it is chosen when its prefix contains the
  // destination, as the next check shows.
  EXPECT_EQ(tun->PickIPv6Addr(std::nullopt).error().Message(), "addr not found");
  EXPECT_EQ(tun->PickIPv6Addr(IP::MustParse("fe80::9"))->String(), "fe80::2/64");
  EXPECT_EQ(tun->PickIPv4Addr(std::nullopt).error().Message(), "addr not found");
}

TEST(Iface, ReuseFailureAndFlush) {
  Fake f;
  f.fail = true;
  auto t = f.MakeTable();
  EXPECT_FALSE(t.ResolveInterface("eth0").has_value());
  f.now += 10s;
  auto again = t.ResolveInterface("eth0");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "route ip+net: netlinkrib: permission denied");
  // The failure is reused like a success: 10 s later the lister has still been called only once.
  EXPECT_EQ(f.calls, 1);
  t.FlushCache();
  f.fail = false;
  f.list = Sample();
  EXPECT_TRUE(t.ResolveInterface("eth0").has_value());
  EXPECT_EQ(f.calls, 2);
  // 19 s after the second listing it is still reused; 2 s more makes 21, past the 20 s limit.
  f.now += 19s;
  (void)t.ResolveInterface("eth0");
  EXPECT_EQ(f.calls, 2);
  f.now += 2s;
  (void)t.ResolveInterface("eth0");
  EXPECT_EQ(f.calls, 3);
}

TEST(Iface, System) {
  auto lo = ResolveInterface("lo");
  ASSERT_TRUE(lo.has_value());
  EXPECT_TRUE((*lo)->Flags & FlagUp);
  EXPECT_GT((*lo)->Index, 0);
  EXPECT_GT((*lo)->MTU, 0);
  EXPECT_TRUE(*IsLocalIp(IP::MustParse("127.0.0.1")));
  // Not an address of lo itself, so this is answered by its /8 prefix.
  EXPECT_EQ((*ResolveInterfaceByAddr(IP::MustParse("127.0.0.9")))->Name, "lo");
  EXPECT_EQ((*lo)->PickIPv4Addr(std::nullopt)->String(), "127.0.0.1/8");
}

}  // namespace
}  // namespace engine::component::iface
