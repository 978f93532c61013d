/*
 * Exercises the tun listener without touching a real adapter: a set of fakes replaces the platform
 * hooks, so the tests see which devices, monitors and stacks were asked for and whether they were
 * closed. Listener tests go through New and then read back its options, address text and DNS
 * entries, or check the error text and that a failed start left nothing behind. The parsers for
 * ranges, MAC addresses and DNS hijack entries are tested from tables. The interface finder slot
 * and the system DNS blacklist are shared by the whole process, so a test that changes them has to
 * restore them before it ends.
 */
#include "core/engine/listener/tun/tun.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"

namespace engine::listener::tun {
namespace {

using namespace std::chrono_literals;

// o is filled by whoever opens the device, so Name() and Options() give back what the listener
// asked for. There is no descriptor behind it, hence -1.
struct FakeDevice final : Device {
  DeviceOptions o;
  bool closed = false;
  int Fd() const override { return -1; }
  const std::string& Name() const override { return o.Name; }
  const DeviceOptions& Options() const override { return o; }
  Result<void> Close() override {
    closed = true;
    return Ok();
  }
};
struct FakeNetworkMonitor final : NetworkUpdateMonitor {
  bool closed = false;
  Result<void> Start() override { return Ok(); }
  Result<void> Close() override {
    closed = true;
    return Ok();
  }
  void RegisterCallback(std::function<void()>) override {}
};
// Never calls back: a test changes the default interface by writing current, and the finder sees
// it at its next lookup.
struct FakeDefaultMonitor final : DefaultInterfaceMonitor {
  bool closed = false;
  std::optional<DefaultInterface> current;
  Result<void> Start() override { return Ok(); }
  Result<void> Close() override {
    closed = true;
    return Ok();
  }
  std::optional<DefaultInterface> Current() const override { return current; }
  void RegisterCallback(std::function<void(std::optional<DefaultInterface>)>) override {}
};
struct FakeStack final : Stack {
  Result<void> Start() override { return Ok(); }
  Result<void> Close() override { return Ok(); }
};

// Installs a platform of fakes for one test and restores the real one after it.
struct FakePlatform {
  // Filled in creation order, also for a listener that fails to start, so index 1 belongs to the
  // second New under the same platform. The pointers are shared with the listener, so closed can
  // still be read after it has let go of them.
  std::vector<std::shared_ptr<FakeNetworkMonitor>> network;
  std::vector<std::shared_ptr<FakeDefaultMonitor>> defaults;
  std::vector<std::shared_ptr<FakeDevice>> devices;
  std::vector<std::string> stacks;
  // When set, replaces the built-in opener entirely, the descriptor check and the recording in
  // devices included.
  std::function<Result<DevicePtr>(const DeviceOptions&)> open;
  // The time that the now hook returns. It moves only when a test moves it, so time limits can be
  // tested without waiting.
  SteadyTime clock{};
  FakePlatform() {
    Platform p;
    // The hooks below capture this and stay installed until the destructor replaces them, so the
    // object must stay where it is and outlive the listeners made under it. Tests get that by
    // declaring it first, since locals are destroyed in reverse order.
    p.openDevice = [this](const DeviceOptions& o) -> Result<DevicePtr> {
      if (open) return open(o);
      // A descriptor handed in from outside is refused, which gives the Failures test its adapter
      // error; with zero the fake makes a device.
      if (o.FileDescriptor != 0) return SysError("open tun", std::make_error_code(std::errc::invalid_argument));
      auto d = std::make_shared<FakeDevice>();
      d->o = o;
      devices.push_back(d);
      return DevicePtr(d);
    };
    p.newNetworkMonitor = [this]() -> Result<NetworkUpdateMonitorPtr> {
      network.push_back(std::make_shared<FakeNetworkMonitor>());
      return NetworkUpdateMonitorPtr(network.back());
    };
    p.newDefaultInterfaceMonitor = [this](NetworkUpdateMonitorPtr, bool, std::string) -> Result<DefaultInterfaceMonitorPtr> {
      defaults.push_back(std::make_shared<FakeDefaultMonitor>());
      return DefaultInterfaceMonitorPtr(defaults.back());
    };
    p.newStack = [this](std::string_view name, StackOptions) -> Result<StackPtr> {
      stacks.emplace_back(name);
      return StackPtr(std::make_shared<FakeStack>());
    };
    p.now = [this] { return clock; };
    SetPlatform(std::move(p));
  }
  ~FakePlatform() { SetPlatform(Platform{}); }
};

// Sets only the switch and one prefix per family. Everything else stays at what config::Tun starts
// with, so the expected texts in the tests also pin those defaults.
config::Tun Defaults() {
  config::Tun t;
  t.Enable = true;
  config::PrefixText v4, v6;
  EXPECT_TRUE(v4.UnmarshalText("198.18.0.1/30").has_value());
  EXPECT_TRUE(v6.UnmarshalText("fdfe:dcba:9876::1/126").has_value());
  t.Inet4Address = {v4};
  t.Inet6Address = {v6};
  return t;
}

// Numbers follow the syntax of Go's ParseUint with base 0: 0x, 0o and 0b prefixes, a leading 0 for
// octal, and underscores only between digits or after a prefix. So "010:1_000" is 8 to 1000, while
// "1__0" is refused. The two ends are not put in order: "0o10:0b11" gives {8, 3} as it stands. The
// largest end that fits is 4294967295.
TEST(TunRanges, Parse) {
  struct Case {
    std::vector<std::string> texts;
    std::string err;
    std::vector<Range32> want;
  };
  const Case cases[] = {
      {{"2000:3000"}, "", {{2000, 3000}}},
      {{"0x50:0x60"}, "", {{80, 96}}},
      {{"0o10:0b11"}, "", {{8, 3}}},
      {{"010:1_000"}, "", {{8, 1000}}},
      {{"1_0_0:2_000"}, "", {{100, 2000}}},
      {{"1__0:2"}, "parse range start: strconv.ParseUint: parsing \"1__0\": invalid syntax", {}},
      {{"_1:2"}, "parse range start: strconv.ParseUint: parsing \"_1\": invalid syntax", {}},
      {{"1:2_"}, "parse range end: strconv.ParseUint: parsing \"2_\": invalid syntax", {}},
      {{"0_7:1"}, "", {{7, 1}}},
      {{"0x_50:0x5_0"}, "", {{80, 80}}},
      {{"80"}, "missing ':' in range: 80", {}},
      {{":80"}, "missing range start: :80", {}},
      {{"80:"}, "missing range end: 80:", {}},
      {{"a:1"}, "parse range start: strconv.ParseUint: parsing \"a\": invalid syntax", {}},
      {{"1:4294967296"}, "parse range end: strconv.ParseUint: parsing \"4294967296\": value out of range", {}},
  };
  for (const auto& c : cases) {
    auto r = parseRange32(c.texts, {});
    // A success compares as the empty text, so one check covers both outcomes.
    EXPECT_EQ(r ? "" : r.error().Message(), c.err) << c.texts[0];
    if (r) {
      EXPECT_EQ(*r, c.want) << c.texts[0];
    }
  }
}

// Lengths of 6, 8 and 20 bytes are accepted, written with colons, dashes or dotted groups of four
// digits. Five bytes, mixed separators and digits outside hex are refused.
TEST(TunMAC, Parse) {
  struct Case {
    std::string text;
    size_t len;  // 0: refused
  };
  const Case cases[] = {
      {"00:00:5e:00:53:01", 6},  {"00-00-5E-00-53-01", 6}, {"0000.5e00.5301", 6},
      {"02:00:5e:10:00:00:00:01", 8}, {"00:00:5e:00:53", 0}, {"00:00:5e-00:53:01", 0}, {"zz:00:5e:00:53:01", 0},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01", 20},
  };
  for (const auto& c : cases) {
    auto r = ParseMAC(c.text);
    EXPECT_EQ(r ? r->size() : 0u, c.len) << c.text;
  }
}

TEST(TunDnsHijack, ParseAndMatch) {
  struct Parse {
    std::string text;
    std::string want;  // "" refused
  };
  const Parse parses[] = {
      {"tcp://any:53", "0.0.0.0:53"}, {"udp://198.18.0.2:53", "198.18.0.2:53"}, {"any:53", "0.0.0.0:53"},
      {"[::]:53", "[::]:53"},         {"1.2.3.4", ""},                          {"x://bad:53", ""},
  };
  for (const auto& p : parses) {
    auto r = ParseDnsHijack(p.text);
    EXPECT_EQ(r ? r->String() : "", p.want) << p.text;
    if (!r) {
      // With position 0, rfind can match only at the start, so this tests for a prefix.
      EXPECT_EQ(r.error().Message().rfind("parse dns-hijack url error: ", 0), 0u) << r.error().Message();
    }
  }
  auto shared = *inboundhandler::NewListenerHandler({});
  struct Match {
    std::vector<std::string> list;
    std::string target;
    bool want;
  };
  const Match matches[] = {
      {{"0.0.0.0:53"}, "203.0.113.1:53", true},
      {{"0.0.0.0:53"}, "[2001:db8::1]:53", true},
      {{"0.0.0.0:53"}, "203.0.113.1:5353", false},
      {{"192.0.2.53:53", "198.18.0.2:53"}, "203.0.113.1:53", false},
      {{"192.0.2.53:53", "198.18.0.2:53"}, "192.0.2.53:53", true},
      {{"192.0.2.53:53", "198.18.0.2:53"}, "198.18.0.2:53", true},
      {{"0.0.0.0:5353"}, "192.0.2.1:53", true},
      {{"0.0.0.0:5353"}, "0.0.0.0:5353", true},
      {{"0.0.0.0:5353"}, "192.0.2.53:5353", false},
  };
  for (const auto& m : matches) {
    std::vector<AddrPort> list;
    for (const auto& t : m.list) list.push_back(*AddrPort::Parse(t));
    ListenerHandler h(shared, list, {}, {}, false);
    EXPECT_EQ(h.ShouldHijackDns(*AddrPort::Parse(m.target)), m.want) << m.list[0] << " " << m.target;
  }
}

// Starts with little more than the two prefixes, checks what New filled in, then checks that Close
// takes back only what this listener put into process-wide state.
TEST(TunListener, DefaultsAndClose) {
  FakePlatform fake;
  auto tunnel = std::make_shared<listener::testing::FakeTunnel>();
  auto l = New(Defaults(), tunnel, {});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ((*l)->Address(),
            "Halden([198.18.0.1/30],[fdfe:dcba:9876::1/126]), mtu: 9000, auto route: true, auto redir: false, "
            "ip stack: Mips");
  const auto& d = (*l)->TunOptions();
  EXPECT_EQ(d.Name, "Halden");
  EXPECT_EQ(d.MTU, 9000u);
  EXPECT_EQ(d.IPRoute2TableIndex, 2022);
  EXPECT_EQ(d.IPRoute2RuleIndex, 9000);
  EXPECT_EQ(d.AutoRedirectFallbackRuleIndex, 32768);
  EXPECT_EQ(d.AutoRedirectInputMark, 0x2023u);
  EXPECT_EQ(d.AutoRedirectOutputMark, 0x2024u);
  EXPECT_EQ((*l)->StackOpts().UDPTimeout, 300s);
  EXPECT_EQ((*l)->StackOpts().ICMPTimeout, 10s);
  EXPECT_EQ(fake.stacks, std::vector<std::string>{"mips"});
  EXPECT_EQ((*l)->Config().Device, "Halden");
  EXPECT_EQ((*l)->DnsServerIp(), (std::vector<std::string>{"198.18.0.2", "fdfe:dcba:9876::2"}));
  std::vector<std::string> hijack;
  for (const auto& a : (*l)->Handler()->DnsAddrPorts) hijack.push_back(a.String());
  // The general entry comes first, then the two DNS server addresses with port 53.
  EXPECT_EQ(hijack, (std::vector<std::string>{"0.0.0.0:53", "198.18.0.2:53", "[fdfe:dcba:9876::2]:53"}));
  using component::resolver::IsSystemDnsBlacklisted;
  EXPECT_TRUE(IsSystemDnsBlacklisted({"198.18.0.2"}));
  EXPECT_TRUE(IsSystemDnsBlacklisted({"fdfe:dcba:9876::2"}));
  // An entry the listener does not own, added while it runs, to show that Close leaves it alone.
  component::resolver::AddSystemDnsBlacklist({"192.0.2.99"});
  // Another component's finder in the slot stays when the listener closes.
  auto mine = component::dialer::GlobalInterfaceFinder();
  EXPECT_EQ(mine, (*l)->Finder());
  struct Other final : component::dialer::InterfaceFinder {
    std::string FindInterfaceName(const IP&) override { return "eth9"; }
  };
  auto other = std::make_shared<Other>();
  // Swaps only if the slot still holds mine, so a true result also proves that nothing had
  // replaced the listener's finder.
  EXPECT_TRUE(component::dialer::CompareAndSwapGlobalInterfaceFinder(mine, other));
  EXPECT_TRUE((*l)->Close().has_value());
  EXPECT_EQ(component::dialer::GlobalInterfaceFinder(), other);
  // Close left the slot to its new holder, so the test has to empty it; a later listener with
  // auto-detect needs it free.
  EXPECT_TRUE(component::dialer::CompareAndSwapGlobalInterfaceFinder(other, nullptr));
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.2"}));
  EXPECT_FALSE(IsSystemDnsBlacklisted({"fdfe:dcba:9876::2"}));
  EXPECT_TRUE(IsSystemDnsBlacklisted({"192.0.2.99"}));
  component::resolver::RemoveSystemDnsBlacklist({"192.0.2.99"});
  // ASSERT rather than EXPECT, since the next line indexes the vector.
  ASSERT_EQ(fake.devices.size(), 1u);
  EXPECT_TRUE(fake.devices[0]->closed);
  EXPECT_TRUE(fake.network[0]->closed);
  EXPECT_TRUE(fake.defaults[0]->closed);
}

// Only one listener may hold the finder slot. The second New makes its two monitors before it
// finds the slot taken, so it must close them itself, and it must give up before it opens an
// adapter.
TEST(TunListener, OneFinderAndReload) {
  FakePlatform fake;
  auto tunnel = std::make_shared<listener::testing::FakeTunnel>();
  auto first = New(Defaults(), tunnel, {});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto cfg = Defaults();
  cfg.Device = "Other0";
  auto second = New(cfg, tunnel, {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "not allowed two tun listener using auto-detect-interface");
  ASSERT_EQ(fake.network.size(), 2u);
  EXPECT_TRUE(fake.network[1]->closed);
  EXPECT_TRUE(fake.defaults[1]->closed);
  EXPECT_EQ(fake.devices.size(), 1u) << "the second never made an adapter";
  EXPECT_EQ(component::dialer::GlobalInterfaceFinder(), (*first)->Finder());
  // An apply with unchanged settings after the slot was emptied puts the finder back.
  EXPECT_TRUE(component::dialer::CompareAndSwapGlobalInterfaceFinder((*first)->Finder(), nullptr));
  (*first)->OnReload();
  EXPECT_EQ(component::dialer::GlobalInterfaceFinder(), (*first)->Finder());
  EXPECT_TRUE((*first)->Close().has_value());
  EXPECT_EQ(component::dialer::GlobalInterfaceFinder(), nullptr);
}

// Pins the lookup order: the interface that holds the address, then the monitor's default
// interface unless that is the adapter itself, then "<invalid>". by_addr is captured by reference,
// so each assignment changes the next lookup.
TEST(TunListener, FinderNames) {
  auto monitor = std::make_shared<FakeDefaultMonitor>();
  std::string by_addr;
  cDialerInterfaceFinder f("Halden", monitor, [&](const IP&) { return by_addr; });
  // No interface holds the address and the monitor knows none: nothing is found.
  EXPECT_EQ(f.FindInterfaceName(*IP::Parse("192.0.2.200")), "<invalid>");
  monitor->current = DefaultInterface{"Halden", 7};
  EXPECT_EQ(f.FindInterfaceName(*IP::Parse("192.0.2.200")), "<invalid>") << "the adapter itself is never chosen";
  monitor->current = DefaultInterface{"eth0", 2};
  EXPECT_EQ(f.FindInterfaceName(*IP::Parse("192.0.2.200")), "eth0");
  by_addr = "veth1";
  EXPECT_EQ(f.FindInterfaceName(*IP::Parse("192.0.2.200")), "veth1") << "the interface of the address comes first";
  by_addr = "<nil>";
  EXPECT_EQ(f.FindInterfaceName(*IP::Parse("192.0.2.200")), "<invalid>") << "\"<nil>\" counts as no name";
}

// With both switches off no network monitor is made, and the options carry a null
// InterfaceMonitor. The address text must then show the values set here instead of the defaults.
TEST(TunListener, NoMonitorsWithoutAutoRoute) {
  FakePlatform fake;
  auto cfg = Defaults();
  cfg.AutoRoute = false;
  cfg.AutoDetectInterface = false;
  cfg.Stack = constant::TUNStack::System;
  cfg.MTU = 1500;
  cfg.Device = "utun7";
  auto l = New(cfg, std::make_shared<listener::testing::FakeTunnel>(), {});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_TRUE(fake.network.empty());
  EXPECT_EQ((*l)->TunOptions().InterfaceMonitor, nullptr);
  EXPECT_EQ((*l)->Address(),
            "utun7([198.18.0.1/30],[fdfe:dcba:9876::1/126]), mtu: 1500, auto route: false, auto redir: false, "
            "ip stack: System");
  (void)(*l)->Close();
}

// Each case breaks one setting and starts under a fresh platform. Besides the error prefix, it
// checks that the finder slot and the blacklist are empty after the failure, even in the last
// case, where the texts are fine and the adapter is what gets refused.
TEST(TunListener, Failures) {
  struct Case {
    std::function<void(config::Tun&)> edit;
    std::string prefix;
  };
  const Case cases[] = {
      {[](config::Tun& t) { t.ExcludeSrcPortRange = std::vector<std::string>{"80"}; },
       "parse exclude_src_port_range: missing ':' in range: 80"},
      {[](config::Tun& t) { t.IncludeUIDRange = std::vector<std::string>{":1"}; },
       "parse include_uid_range: missing range start: :1"},
      {[](config::Tun& t) { t.ExcludeUIDRange = std::vector<std::string>{"1:"}; },
       "parse exclude_uid_range: missing range end: 1:"},
      {[](config::Tun& t) { t.ExcludeDstPortRange = std::vector<std::string>{"x:1"}; },
       "parse exclude_dst_port_range: parse range start: "},
      {[](config::Tun& t) { t.IncludeMACAddress = std::vector<std::string>{"nope"}; }, "parse include_mac_address: "},
      {[](config::Tun& t) { t.ExcludeMACAddress = std::vector<std::string>{"nope"}; }, "parse exclude_mac_address: "},
      {[](config::Tun& t) { t.DNSHijack = {"1.2.3.4"}; }, "parse dns-hijack url error: "},
      {[](config::Tun& t) { t.FileDescriptor = 3; }, "configure tun interface: "},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    auto cfg = Defaults();
    c.edit(cfg);
    auto l = New(cfg, std::make_shared<listener::testing::FakeTunnel>(), {});
    ASSERT_FALSE(l.has_value()) << c.prefix;
    EXPECT_EQ(l.error().Message().rfind(c.prefix, 0), 0u) << l.error().Message();
    EXPECT_EQ(component::dialer::GlobalInterfaceFinder(), nullptr) << c.prefix;
    EXPECT_FALSE(component::resolver::IsSystemDnsBlacklisted({"198.18.0.2"})) << c.prefix;
  }
}

// tunNew tries again only after a failed attempt that itself took at least one second, and makes
// at most three attempts in all. At 999ms it gives up after the first; at 1s it makes three.
TEST(TunListener, AdapterRetries) {
  struct Case {
    Duration each;
    int want_attempts;
  };
  for (const Case c : {Case{0s, 1}, Case{999ms, 1}, Case{1s, 3}, Case{5s, 3}}) {
    FakePlatform fake;
    int attempts = 0;
    fake.open = [&](const DeviceOptions&) -> Result<DevicePtr> {
      ++attempts;
      // Stands for the time the attempt took, as tunNew reads the clock through the platform.
      fake.clock += c.each;
      return NewError("device busy");
    };
    auto r = tunNew(DeviceOptions{});
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(attempts, c.want_attempts) << c.each.count();
  }
  FakePlatform fake;
  int attempts = 0;
  fake.open = [&](const DeviceOptions& o) -> Result<DevicePtr> {
    // The first attempt takes 2s, enough to earn a retry, and the second succeeds, so the count
    // stops at 2.
    fake.clock += 2s;
    if (++attempts < 2) return NewError("device busy");
    auto d = std::make_shared<FakeDevice>();
    d->o = o;
    return DevicePtr(d);
  };
  EXPECT_TRUE(tunNew(DeviceOptions{}).has_value());
  EXPECT_EQ(attempts, 2);
}

// NewStack gets options without a device. A known stack that is not built in is told apart from an
// unknown name, and system gets as far as asking for its device.
TEST(TunStack, Names) {
  struct Case {
    std::string name;
    std::string err;
  };
  const Case cases[] = {
      {"gvisor", "gvisor stack is not available in this build"},
      {"mixed", "mixed stack is not available in this build"},
      {"mips", "mips stack is not available in this build"},
      {"unknown", "unknown stack: unknown"},
      {"system", "system stack needs a device"},
  };
  for (const auto& c : cases) {
    auto s = NewStack(c.name, StackOptions{});
    EXPECT_EQ(s ? "" : s.error().Message(), c.err) << c.name;
  }
  EXPECT_EQ(StackDisplayName("gvisor"), "gVisor");
  EXPECT_EQ(StackDisplayName("system"), "System");
}

}  // namespace
}  // namespace engine::listener::tun
