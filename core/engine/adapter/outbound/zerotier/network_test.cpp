// The decisions made from a network configuration: the interface MTU, when the stack device is
// rebuilt, the controller's name-server texts and the resolver's IPv6 switch.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/zerotier/network.h"

namespace engine::adapter::outbound::zerotier {
namespace {

// Dereferences the parse result unchecked, so it is only for literals that are valid prefixes.
Prefix P(std::string_view s) { return *Prefix::Parse(s); }

TEST(ZeroTierNetwork, EffectiveMTU) {
  struct Case {
    uint32_t config, option, want;
  };
  // The last row pins the order of the steps: 1000 is first raised to 1280, and the option 1300 is
  // then no lower, so 1280 stays. In {20000, 9000, 9000} the clamp gives 10000 and the option cuts
  // it to 9000.
  const Case cases[] = {
      {0, 0, 2800},     {1000, 0, 1280},   {1280, 0, 1280},  {20000, 0, 10000}, {10000, 0, 10000},
      {0, 1500, 1500},  {1400, 1500, 1400}, {2800, 1280, 1280}, {20000, 9000, 9000}, {1000, 1300, 1280},
  };
  for (const auto& c : cases) EXPECT_EQ(effectiveMTU(c.config, c.option), c.want) << c.config << " " << c.option;
}

TEST(ZeroTierNetwork, DeviceRebuilds) {
  NetworkConfig old;
  old.MTU = 2800;
  old.AssignedAddresses = {P("10.147.17.5/24"), P("fd80:56c2:e21c::5/88")};
  struct Case {
    std::string_view name;
    bool haveOld;
    std::vector<Prefix> prefixes;
    uint32_t mtu, option;
    bool want;
  };
  // The duplicate row has two prefixes on both sides, so the size check passes and the old fd80
  // prefix is what finds no partner. In the capped row 2800 and 9000 both become 1400 under the
  // option, so the device is kept although the configured MTU changed.
  const Case cases[] = {
      {"first configuration", false, old.AssignedAddresses, 2800, 0, true},
      {"same", true, old.AssignedAddresses, 2800, 0, false},
      {"reordered", true, {P("fd80:56c2:e21c::5/88"), P("10.147.17.5/24")}, 2800, 0, false},
      {"one more", true, {P("10.147.17.5/24"), P("fd80:56c2:e21c::5/88"), P("10.147.18.5/24")}, 2800, 0, true},
      {"one fewer", true, {P("10.147.17.5/24")}, 2800, 0, true},
      {"same address, other length", true, {P("10.147.17.5/16"), P("fd80:56c2:e21c::5/88")}, 2800, 0, true},
      {"duplicate instead of the other", true, {P("10.147.17.5/24"), P("10.147.17.5/24")}, 2800, 0, true},
      {"other MTU", true, old.AssignedAddresses, 1500, 0, true},
      {"MTU 0 is 2800", true, old.AssignedAddresses, 0, 0, false},
      {"both capped to the same MTU", true, old.AssignedAddresses, 9000, 1400, false},
      {"no addresses", true, {}, 2800, 0, true},
  };
  for (const auto& c : cases) {
    // Copying old leaves the prefixes and the MTU as the only possible differences.
    NetworkConfig next = old;
    next.AssignedAddresses = c.prefixes;
    next.MTU = c.mtu;
    EXPECT_EQ(NeedsNewDevice(c.haveOld, old, next, c.option), c.want) << c.name;
  }
}

TEST(ZeroTierNetwork, ControllerDNS) {
  const std::vector<AddrPort> servers = {AddrPort(IP::V4(10, 147, 17, 1), 0), AddrPort(IP::MustParse("fd00::53"), 53),
                                         AddrPort(IP::V4(10, 147, 17, 2), 5353)};
  // Only port 0 is dropped from the text; the usual DNS port 53 is still written out.
  EXPECT_EQ(ControllerDNSTexts(servers), (std::vector<std::string>{"10.147.17.1", "[fd00::53]:53", "10.147.17.2:5353"}));
  EXPECT_TRUE(ControllerDNSTexts({}).empty());
  EXPECT_FALSE(HasIPv6({P("10.147.17.5/24")}));
  EXPECT_TRUE(HasIPv6({P("10.147.17.5/24"), P("fd80::5/88")}));
  EXPECT_FALSE(HasIPv6({}));
}

TEST(ZeroTierNetwork, WholeConfigurationsCompare) {
  NetworkConfig a;
  a.NetworkID = 1;
  a.AssignedAddresses = {P("10.0.0.1/24")};
  NetworkConfig b = a;
  EXPECT_EQ(a, b);
  // NeedsNewDevice would ignore this route, but equality covers it.
  b.Routes.push_back({P("10.0.0.0/24"), IP()});
  EXPECT_NE(a, b) << "any field makes another configuration";
  // Back to an equal copy, so that the name is the only difference in the next check.
  b = a;
  b.Name = "office";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace engine::adapter::outbound::zerotier
