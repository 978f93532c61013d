// The DHCP upstream's schedule with a fake clock, interface and discovery: one discovery for
// concurrent first queries, the 20-second interface look, rediscovery after an address change
// or an hour, the errors of a look and of a discovery, and the records made for the servers.

#include <gtest/gtest.h>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/dhcp/dhcp.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/dns/dhcp.h"
#include "core/engine/dns/testing_test.h"

namespace engine::dns {
namespace dhcp_client_test {

using namespace std::chrono_literals;

struct World {
  SteadyTime now = SteadyTime() + 1000h;
  Result<Prefix> addr = *Prefix::Parse("10.77.0.50/24");
  int looks = 0;
  int discoveries = 0;
  bool gate_open = true;
  WaitQueue gate;
  Result<std::vector<IP>> found = std::vector<IP>{IP::MustParse("192.0.2.53")};
  std::vector<std::vector<NameServer>> made;
  // The answer the clients of the n-th discovery give (n from 1).
  std::vector<std::shared_ptr<testing::FakeClient>> clients;

  ClientPtr Client(Duration timeout = 60s) {
    DHCPClientEnvironment env;
    env.now = [this] { return now; };
    env.look = [this](const std::string& name) -> Result<Prefix> {
      EXPECT_EQ(name, "veth0");
      looks++;
      return addr;
    };
    env.discover = [this](Context ctx, std::string name) -> awaitable<Result<std::vector<IP>>> {
      EXPECT_EQ(name, "veth0");
      discoveries++;
      while (!gate_open) {
        if (!co_await gate.Wait(ctx)) co_return component::dhcp::ErrNotResponding;
      }
      co_return found;
    };
    env.make_clients = [this](const std::vector<NameServer>& ns) {
      made.push_back(ns);
      std::vector<ClientPtr> out;
      for (const auto& n : ns) {
        auto ip = IP::MustParse(("10.0.0." + std::to_string(made.size())).c_str());
        auto c = std::make_shared<testing::FakeClient>("udp://" + n.Addr, testing::Answer({ip}));
        clients.push_back(c);
        out.push_back(c);
      }
      return out;
    };
    env.discovery_timeout = timeout;
    return newDHCPClientWith("veth0", env);
  }
  void Open() {
    gate_open = true;
    gate.NotifyAll();
  }
};

Msg Q() { return Msg::Query("dhcp.test.", msg::TypeA); }

// The A record of an answer, or the error text.
awaitable<std::string> Ask(ClientPtr c, Context ctx = WithTimeout(Context(), 10s).first) {
  auto r = co_await c->ExchangeContext(ctx, Q());
  if (!r) co_return "error: " + r.error().Message();
  if (r->answer.empty()) co_return "empty";
  co_return msg::RRAddress(r->answer[0]).String();
}

TEST(DHCPClient, TenConcurrentFirstQueriesShareOneDiscovery) {
  World w;
  auto c = w.Client();
  EXPECT_EQ(c->Address(), "");
  std::vector<std::string> got;
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    w.gate_open = false;
    WaitGroup wg;
    for (int i = 0; i < 10; i++) {
      wg.Add();
      Spawn([](ClientPtr c, std::vector<std::string>* got, WaitGroup* wg) -> awaitable<void> {
        got->push_back(co_await Ask(c));
        wg->Done();
      }(c, &got, &wg));
    }
    while (w.discoveries == 0) co_await Yield();
    for (int i = 0; i < 20; i++) co_await Yield();
    EXPECT_TRUE(got.empty()) << "answered before the discovery ended";
    w.Open();
    co_await wg.Wait();
  }));
  EXPECT_EQ(w.discoveries, 1);
  EXPECT_EQ(w.looks, 1);  // the others came within the 20 s
  EXPECT_EQ(got, std::vector<std::string>(10, "10.0.0.1"));
  ASSERT_EQ(w.made.size(), 1u);
  ASSERT_EQ(w.made[0].size(), 1u);
  const NameServer& ns = w.made[0][0];
  EXPECT_EQ(ns.Net, "");
  EXPECT_EQ(ns.Addr, "192.0.2.53:53");
  EXPECT_EQ(ns.ProxyName, "veth0");
  EXPECT_FALSE(ns.ProxyAdapter);
  EXPECT_TRUE(ns.Params.empty());
  EXPECT_EQ(c->Address(), "udp://192.0.2.53:53");
}

TEST(DHCPClient, AddressJoinsTheServersAndIPv6IsBracketed) {
  World w;
  w.found = std::vector<IP>{IP::MustParse("192.0.2.53"), IP::MustParse("2001:db8::53")};
  auto c = w.Client();
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> { EXPECT_EQ(co_await Ask(c), "10.0.0.1"); }));
  ASSERT_EQ(w.made.size(), 1u);
  ASSERT_EQ(w.made[0].size(), 2u);
  EXPECT_EQ(w.made[0][1].Addr, "[2001:db8::53]:53");
  EXPECT_EQ(c->Address(), "udp://192.0.2.53:53,udp://[2001:db8::53]:53");
}

TEST(DHCPClient, AnAddressChangeRediscoversAtTheNextLookWhileTheOldServersAnswer) {
  World w;
  auto c = w.Client();
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await Ask(c), "10.0.0.1");
    w.addr = *Prefix::Parse("10.77.0.51/24");
    // Within 20 s of the last look the change is not seen.
    w.now += 19s;
    EXPECT_EQ(co_await Ask(c), "10.0.0.1");
    EXPECT_EQ(w.discoveries, 1);
    w.now += 2s;
    w.gate_open = false;
    EXPECT_EQ(co_await Ask(c), "10.0.0.1");  // the old servers, while the new discovery runs
    EXPECT_EQ(w.discoveries, 2);
    // A change seen while a discovery runs starts none.
    w.addr = *Prefix::Parse("10.77.0.52/24");
    w.now += 21s;
    EXPECT_EQ(co_await Ask(c), "10.0.0.1");
    EXPECT_EQ(w.discoveries, 2);
    w.Open();
    for (int i = 0; i < 20 && w.made.size() < 2; i++) co_await Yield();
    EXPECT_EQ(co_await Ask(c), "10.0.0.2");
  }));
  EXPECT_EQ(w.looks, 3);
}

TEST(DHCPClient, RediscoversAnHourAfterADiscoveryBecameDue) {
  World w;
  auto c = w.Client();
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await Ask(c), "10.0.0.1");
    w.now += 59min;
    EXPECT_EQ(co_await Ask(c), "10.0.0.1");
    EXPECT_EQ(w.discoveries, 1);
    w.now += 1min;
    w.gate_open = false;
    EXPECT_EQ(co_await Ask(c), "10.0.0.1");  // the old servers, while the new discovery runs
    EXPECT_EQ(w.discoveries, 2);
    w.Open();
    for (int i = 0; i < 20 && w.made.size() < 2; i++) co_await Yield();
    EXPECT_EQ(co_await Ask(c), "10.0.0.2");
  }));
}

TEST(DHCPClient, AMissingInterfaceFailsUntilItIsSeenAgain) {
  World w;
  auto c = w.Client();
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await Ask(c), "10.0.0.1");
    w.addr = component::iface::ErrIfaceNotFound;
    w.now += 21s;
    EXPECT_EQ(co_await Ask(c), "error: interface not found");
    // No look within 20 s: the error stays.
    w.addr = *Prefix::Parse("10.77.0.50/24");
    w.now += 10s;
    EXPECT_EQ(co_await Ask(c), "error: interface not found");
    // Back with the same address: the old servers serve again, without a discovery.
    w.now += 11s;
    EXPECT_EQ(co_await Ask(c), "10.0.0.1");
    EXPECT_EQ(w.discoveries, 1);
    // No IPv4 address is the interface table's other error.
    w.addr = component::iface::ErrAddrNotFound;
    w.now += 21s;
    EXPECT_EQ(co_await Ask(c), "error: addr not found");
  }));
}

// A discovery that ends after a later look found the interface gone does not hide that:
// its servers are kept for when the interface is back, and the error stands until then.
TEST(DHCPClient, ADiscoveryEndingAfterTheInterfaceWentKeepsTheError) {
  World w;
  auto c = w.Client();
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await Ask(c), "10.0.0.1");
    w.addr = *Prefix::Parse("10.77.0.51/24");
    w.now += 21s;
    w.gate_open = false;
    EXPECT_EQ(co_await Ask(c), "10.0.0.1");  // a second discovery runs
    EXPECT_EQ(w.discoveries, 2);
    w.addr = component::iface::ErrIfaceNotFound;
    w.now += 21s;
    EXPECT_EQ(co_await Ask(c), "error: interface not found");
    w.Open();
    for (int i = 0; i < 20 && w.made.size() < 2; i++) co_await Yield();
    EXPECT_EQ(w.made.size(), 2u);
    EXPECT_EQ(co_await Ask(c), "error: interface not found") << "the ended discovery hid the missing interface";
    // Back: the servers the late discovery found answer.
    w.addr = *Prefix::Parse("10.77.0.51/24");
    w.now += 21s;
    EXPECT_EQ(co_await Ask(c), "10.0.0.2");
    EXPECT_EQ(w.discoveries, 2);
  }));
}

TEST(DHCPClient, ADiscoveryErrorStaysUntilTheNextDiscovery) {
  World w;
  w.found = component::dhcp::ErrNotResponding;
  auto c = w.Client();
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await Ask(c), "error: DHCP not responding");
    EXPECT_EQ(c->Address(), "");
    // A successful look does not clear it, only a discovery does.
    w.found = std::vector<IP>{IP::MustParse("192.0.2.53")};
    w.now += 21s;
    EXPECT_EQ(co_await Ask(c), "error: DHCP not responding");
    EXPECT_EQ(w.discoveries, 1);
    w.addr = *Prefix::Parse("10.77.0.60/24");
    w.now += 21s;
    (void)co_await Ask(c);  // starts the second discovery
    for (int i = 0; i < 20 && w.made.empty(); i++) co_await Yield();
    EXPECT_EQ(w.discoveries, 2);
    EXPECT_EQ(co_await Ask(c), "10.0.0.1");
  }));
}

TEST(DHCPClient, ACallerThatStopsWaitingDoesNotStopTheDiscovery) {
  World w;
  auto c = w.Client();
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    w.gate_open = false;
    auto [ctx, cancel] = WithCancel(Context());
    Spawn([](CancelFunc cancel, World* w) -> awaitable<void> {
      while (w->discoveries == 0) co_await Yield();
      cancel();
    }(cancel, &w));
    EXPECT_EQ(co_await Ask(c, ctx), "error: context canceled");
    w.Open();
    EXPECT_EQ(co_await Ask(c), "10.0.0.1");
    EXPECT_EQ(w.discoveries, 1);
  }));
}

TEST(DHCPClient, TheDiscoveryHasItsOwnDeadline) {
  World w;
  auto c = w.Client(50ms);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    w.gate_open = false;  // never opened: only the discovery's deadline ends it
    EXPECT_EQ(co_await Ask(c, WithTimeout(Context(), 15s).first), "error: DHCP not responding");
  }));
}

TEST(DHCPClient, MadeByTheFactoryForDhcpRecords) {
  auto cs = transform({NameServer{"dhcp", "zup-no-such-if0", nullptr, "", {}, false}}, nullptr);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0]->Address(), "");
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto r = co_await cs[0]->ExchangeContext(WithTimeout(Context(), 5s).first, Q());
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().Message(), "interface not found");
  }));
}

}  // namespace dhcp_client_test
}  // namespace engine::dns
