// The ZeroTier outbound on a scripted node: the configuration apply (MTUs, devices kept and
// rebuilt, no addresses, a stale apply, the controller's name servers), retries, the node's
// events with their log lines and invalidations, identity collisions, dials inside and outside
// the network, packet connections, and the close.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/engine/adapter/outbound/zerotier.h"
#include "core/engine/adapter/outbound/zerotier/scripted_test.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/config/nameserver.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outbound {
namespace {

namespace zt = zerotier;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The numeric form of the Network string in Option(). The expected log lines and errors spell it
// as 16 hex digits, so a change here has to be made in all of them.
constexpr uint64_t kNet = 0x8056c2e21c000001ull;
// The text starts with the ten hex digits of the node address. The collision test expects
// 0x89e92ceee5 from the node that runs with this secret, and the same digits in the messages.
const std::string kSecret = "89e92ceee5:0:" + std::string(128, 'a') + ":" + std::string(128, 'b');

// The parse result is dereferenced unchecked, so pass valid prefix literals.
Prefix P(std::string_view s) { return *Prefix::Parse(s); }

zt::NetworkConfig Config(std::vector<Prefix> addresses, uint32_t mtu = 0) {
  zt::NetworkConfig c;
  c.NetworkID = kNet;
  c.Name = "lab";
  c.MTU = mtu;
  c.AssignedAddresses = std::move(addresses);
  c.Routes = {{P("10.147.17.0/24"), IP()}};
  return c;
}

// Sets an address and a port but no host name, so the dials in these tests go by IP.
MetadataPtr To(IP ip, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->DstIP = ip;
  m->DstPort = port;
  return m;
}

// The outbound's log lines, from whatever thread they came.
class Logs {
 public:
  // Subscribes on construction, so a Logs object has to exist before the action whose lines a test
  // wants to see.
  Logs() : sub_(*log::Subscribe()) {}
  ~Logs() { log::UnSubscribe(sub_); }
  // Every line so far that starts with the adapter's prefix.
  std::vector<std::string> Take() {
    // Drains the subscription: a second call returns what has arrived since the first. Lines
    // without the prefix are dropped for good.
    std::vector<std::string> out;
    while (auto e = sub_->TryReceive()) {
      // rfind with position 0 matches at the start of the line and nowhere else. "[ZeroTier](zt) "
      // is 15 characters long, which is the offset cut off; the "zt" in it is the Name set in
      // Option(), so another name there would make every line vanish.
      if (e->Payload.rfind("[ZeroTier](zt) ", 0) == 0) out.push_back(e->Payload.substr(15));
    }
    return out;
  }
  // Filters what Take() drains, so lines that do not match are lost too. Two calls in a row with
  // different parts do not see the same lines; to look for two things, call Take() once and search
  // its result.
  std::vector<std::string> With(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : Take())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  log::Subscription sub_;
};

// Gives each test its own home directory and its own scripted node library. The home path and the
// library are process-wide settings, so TearDown undoes both, and tests of this fixture must not
// run side by side in one process.
class ZeroTierAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps parallel test processes apart, and the test name keeps the tests of one
    // process apart.
    home_ = fs::temp_directory_path() / ("zt-adapter-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run under the same process ID may have left, such as a stored
    // identity that the node would otherwise find again.
    fs::remove_all(home_);
    fs::create_directories(home_);
    saved_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.string());
    config::InitNameServerListParser();
    lib_ = std::make_shared<zt::scripted::Library>();
    zt::SetNodeLibrary(lib_);
  }
  void TearDown() override {
    zt::SetNodeLibrary(nullptr);
    constant::Path().SetHomeDir(saved_);
    std::error_code ec;
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail the test.
    fs::remove_all(home_, ec);
  }
  // Sets no IdentitySecret, so the node makes an identity and stores it in the state directory;
  // tests that need a known address add kSecret. RemoteDnsResolve and MTU keep their defaults as
  // well.
  static ZeroTierOption Option() {
    ZeroTierOption o;
    o.Name = "zt";
    o.Network = "8056c2e21c000001";
    o.UDP = true;
    return o;
  }
  // Returns null after recording the failure, so callers follow it with ASSERT_TRUE(z). An ASSERT_
  // macro cannot be used in here, because its plain return does not fit a function that returns a
  // value.
  std::shared_ptr<ZeroTier> Make(ZeroTierOption o = Option()) {
    auto z = NewZeroTier(std::move(o));
    EXPECT_TRUE(z) << z.error().Message();
    return z ? *z : nullptr;
  }
  // Starts the node with a dial that waits for the network, and returns once it runs.
  static awaitable<void> Started(std::shared_ptr<ZeroTier> z) {
    // The deadline is meant to expire. No configuration has been delivered, so ensureStarted waits
    // until the 50 ms are over and returns an error, while the node it started keeps running. That
    // wait also leaves a refresh in the recorder, which later counts have to allow for.
    auto ctxcancel_ = WithTimeout(Context(), 50ms);
    auto ctx = ctxcancel_.first;
    auto cancel = ctxcancel_.second;
    auto r = co_await z->ensureStarted(ctx);
    EXPECT_FALSE(r) << "no configuration was delivered yet";
    EXPECT_TRUE(z->HasRuntimeForTest()) << (r ? "" : r.error().Message());
  }
  // Waits until cond holds (the node's callbacks reach the loop through posted work).
  static awaitable<bool> Until(std::function<bool()> cond) {
    // Gives up after 10 s and returns false without failing the test, so each caller checks the
    // result. The sleep between two polls hands the loop back, without which the posted work that
    // makes cond true could not run.
    const auto end = SteadyClock::now() + 10s;
    while (!cond()) {
      if (SteadyClock::now() > end) co_return false;
      co_await SleepFor(2ms);
    }
    co_return true;
  }
  // Delivers a configuration and waits until the outbound took it (a device or an error).
  awaitable<void> Deliver(std::shared_ptr<ZeroTier> z, const zt::NetworkConfig& c) {
    // The count and the device are read before the delivery, because the node's callback may act
    // before Deliver returns and a later reading would already include the change.
    const size_t before = Applied().size();
    auto old = z->DeviceForTest();
    lib_->Node()->Deliver(c);
    const std::function<bool()> took = [this, z, before, old] {
      // One of three signs is enough: the link took a configuration, an error is recorded, or the
      // device is another one. An error left from before satisfies this at once, so a test that
      // delivers after a failure has to wait for the usable state itself.
      return Applied().size() > before || z->NetworkErrorForTest() || z->DeviceForTest() != old;
    };
    const bool ok = co_await Until(took);
    EXPECT_TRUE(ok) << "the configuration was not taken";
    // The link can record the configuration before the outbound has finished with it. The pause
    // lets the new device and the log line follow.
    co_await SleepFor(5ms);
  }
  // Copies the list under the recorder's lock, so callers can index and iterate while further
  // configurations are being recorded.
  std::vector<zt::NetworkConfig> Applied() {
    std::lock_guard l(lib_->rec->mu);
    return lib_->rec->applied;
  }

  fs::path home_;
  std::string saved_;
  std::shared_ptr<zt::scripted::Library> lib_;
};

TEST_F(ZeroTierAdapter, TheParserBuildsTheKind) {
  auto z = Make();
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Type(), AdapterType::ZeroTier);
  EXPECT_TRUE(z->IsL3Protocol(Metadata{}));
  // The recorder counts the nodes that were created. The first one comes with the first use,
  // through ensureStarted or a dial.
  EXPECT_EQ(lib_->rec->nodes, 0) << "construction starts nothing";
}

TEST_F(ZeroTierAdapter, WithoutANodeLibraryTheStartNamesIt) {
  // Takes away the library that SetUp installed, before the outbound is made, so both construction
  // and start run without one.
  zt::SetNodeLibrary(nullptr);
  auto o = Option();
  o.IdentitySecret = kSecret;
  auto z = Make(o);
  ASSERT_TRUE(z) << "the library's own checks wait for the start";
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto c = co_await z->DialContext(Context(), To(IP::V4(10, 147, 17, 1), 80));
    // Checks inside these coroutines are EXPECT_ macros with an `if` around whatever depends on
    // them. ASSERT_ macros contain a plain return, which a coroutine may not have.
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().Message(), "no ZeroTier node library in this build");
    }
  }));
  // The dial above failed, yet the directory exists: the start makes it before it finds that there
  // is no library.
  EXPECT_TRUE(fs::is_directory(z->Settings().option.StateDir)) << "the state directory is made by the start";
}

TEST_F(ZeroTierAdapter, StartsTheNodeWithItsSettings) {
  auto o = Option();
  o.Orbit = {{"000000a1b2c3d4e5", "89e92ceee5"}};
  o.PhysicalMTU = 1400;
  o.LowBandwidth = true;
  o.RemoteTraceTarget = "89e92ceee5";
  o.RemoteTraceLevel = 3;
  auto z = Make(o);
  ASSERT_TRUE(z);
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> { co_await Started(z); }));
  // Compares the whole list, so an extra call or another order fails. The last entry does not
  // belong to the start itself; it comes from the wait inside Started.
  EXPECT_EQ(lib_->rec->Calls(),
            (std::vector<std::string>{"node 1a2b3c4d01", "transport start", "orbit 000000a1b2c3d4e5 89e92ceee5",
                                      "join 8056c2e21c000001", "refresh 8056c2e21c000001"}))
      << "the node, then its transport, orbits and join; the waiting dial asks for the configuration again";
  ASSERT_EQ(lib_->rec->settings.size(), 1u);
  const auto& s = lib_->rec->settings[0];
  EXPECT_EQ(s.PhysicalMTU, 1400);
  EXPECT_TRUE(s.LowBandwidth);
  EXPECT_FALSE(s.EncryptedHello);
  // The option is hex text and the node gets the number, here 0x89e92ceee5.
  EXPECT_EQ(s.RemoteTraceTarget, 0x89e92ceee5ull);
  EXPECT_EQ(s.RemoteTraceLevel, 3u);
  // Option() names no secret, so none is passed on; the node makes its own identity, and the check
  // below finds it stored on disk.
  EXPECT_FALSE(s.ConfiguredIdentity);
  EXPECT_TRUE(fs::exists(fs::path(z->Settings().option.StateDir) / "identity.secret")) << "the node stored its identity";
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> { (void)co_await z->CloseContext(); }));
}

// effectiveMTU reaches the device and the link: the controller's MTU clamped and capped.
TEST_F(ZeroTierAdapter, TheDeviceTakesTheEffectiveMTU) {
  // With neither side naming an MTU the result is 2800. The controller's 1000 is raised to
  // kZeroTierMinMTU (1280) and its 20000 lowered to kZeroTierMaxMTU (10000). The option is an
  // upper bound and not a replacement: 1500 lowers the default 2800 to 1500, but leaves the
  // controller's 1400 as it is. An option of 0 sets no bound.
  struct Case {
    uint32_t controller;
    int option;
    uint32_t want;
  } cases[] = {{0, 0, 2800}, {1000, 0, 1280}, {20000, 0, 10000}, {0, 1500, 1500}, {1400, 1500, 1400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("controller %d, option %d", c.controller, c.option));
    auto o = Option();
    o.MTU = c.option;
    auto z = Make(o);
    ASSERT_TRUE(z);
    ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      co_await Started(z);
      {
        const auto next = Config({P("10.147.17.2/24")}, c.controller);
        co_await Deliver(z, next);
      }
      auto d = z->DeviceForTest();
      EXPECT_TRUE(d);
      if (d) EXPECT_EQ(*d->MTU(), c.want);
      // The recorder belongs to the fixture and keeps growing from case to case, so the last entry
      // is the one that belongs to this case.
      auto applied = Applied();
      EXPECT_FALSE(applied.empty());
      if (!applied.empty()) EXPECT_EQ(applied.back().MTU, c.want) << "the link gets the effective MTU";
      (void)co_await z->CloseContext();
    }));
  }
}

TEST_F(ZeroTierAdapter, DevicesAreKeptOrRebuilt) {
  Logs logs;
  auto z = Make();
  ASSERT_TRUE(z);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    co_await Started(z);
    (void)logs.Take();
    {
      const auto next = Config({P("10.147.17.2/24"), P("fd00:147::2/64")});
      co_await Deliver(z, next);
    }
    // Holding the old device does two jobs: its address cannot be reused by a new device, which
    // would fool the pointer comparisons below, and it can still be dialled after the outbound has
    // dropped it.
    auto first = z->DeviceForTest();
    EXPECT_TRUE(first);
    // The addresses are printed in the order delivered, and mtu is the effective 2800, not the 0
    // in the configuration. The first device is announced as "joined", a rebuilt one as "updated".
    EXPECT_EQ(logs.With("network 8056c2e21c000001"),
              (std::vector<std::string>{"joined network 8056c2e21c000001 (lab), addresses=[10.147.17.2/24 "
                                        "fd00:147::2/64] routes=[10.147.17.0/24] mtu=2800"}));
    // The same prefixes in another order: the device stays and nothing is logged.
    {
      const auto next = Config({P("fd00:147::2/64"), P("10.147.17.2/24")});
      co_await Deliver(z, next);
    }
    EXPECT_EQ(z->DeviceForTest(), first);
    EXPECT_TRUE(logs.With("network 8056c2e21c000001").empty());
    EXPECT_EQ(Applied().size(), 2u) << "the link still takes the new configuration";
    // One more prefix: a new device, the old one closed, "updated".
    {
      const auto next = Config({P("fd00:147::2/64"), P("10.147.17.2/24"), P("10.147.18.2/24")});
      co_await Deliver(z, next);
    }
    auto second = z->DeviceForTest();
    EXPECT_TRUE(second && second != first);
    EXPECT_EQ(logs.With("network 8056c2e21c000001"),
              (std::vector<std::string>{"updated network 8056c2e21c000001 (lab), addresses=[fd00:147::2/64 "
                                        "10.147.17.2/24 10.147.18.2/24] routes=[10.147.17.0/24] mtu=2800"}));
    // Dials on the old device directly, past the outbound, which would start from its current
    // device.
    auto late = co_await first->DialTCP(Context(), "tcp", AddrPort(), AddrPort(IP::V4(10, 147, 17, 1), 80));
    EXPECT_FALSE(late) << "the old device is closed";
    // Another MTU: another device.
    {
      // The prefixes are those of the step before, so the MTU going from 2800 to 1500 is the sole
      // reason for a rebuild.
      const auto next = Config({P("fd00:147::2/64"), P("10.147.17.2/24"), P("10.147.18.2/24")}, 1500);
      co_await Deliver(z, next);
    }
    EXPECT_NE(z->DeviceForTest(), second);
    (void)co_await z->CloseContext();
  }));
}

TEST_F(ZeroTierAdapter, NoAddressesFailUntilALaterConfigurationApplies) {
  Logs logs;
  auto z = Make();
  ASSERT_TRUE(z);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    co_await Started(z);
    {
      const auto next = Config({});
      co_await Deliver(z, next);
    }
    const std::function<bool()> cond1 = [z] { return bool(z->NetworkErrorForTest()); };
    const bool failed = co_await Until(cond1);
    EXPECT_TRUE(failed);
    // The failure of a delivered configuration is logged once. This call also empties the log, so
    // the check after the dials sees nothing but what the dials added.
    EXPECT_EQ(logs.With("apply network configuration"),
              (std::vector<std::string>{"apply network configuration: ZeroTier controller assigned no managed addresses"}));
    // Dials twice because a dial tries the network again: the failed retry has to leave the next
    // dial with the same error, not with a wait that never ends.
    for (int i = 0; i < 2; i++) {
      auto c = co_await z->DialContext(Context(), To(IP::V4(10, 147, 17, 1), 80));
      EXPECT_FALSE(c);
      if (!c) {
        EXPECT_EQ(c.error().Message(), "ZeroTier controller assigned no managed addresses");
      }
    }
    EXPECT_TRUE(logs.With("apply network configuration").empty()) << "a failure met by a dial's retry is not logged";
    {
      const auto next = Config({P("10.147.17.2/24")});
      co_await Deliver(z, next);
    }
    // Deliver may have returned at once on the old error, so this waits for both halves of a
    // usable network: a device, and no recorded error.
    const std::function<bool()> cond2 = [z] { return z->DeviceForTest() && !z->NetworkErrorForTest(); };
    const bool usable = co_await Until(cond2);
    EXPECT_TRUE(usable);
    (void)co_await z->CloseContext();
  }));
}

// A configuration replaced while the link takes it is dropped, and the link is put back to the
// one the device was built for; the newest then applies.
TEST_F(ZeroTierAdapter, AStaleApplyRestoresTheLink) {
  auto z = Make();
  ASSERT_TRUE(z);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    co_await Started(z);
    // The three configurations differ in name alone. With equal prefixes and MTU the device must
    // survive all of them, and the names show in which order the link took them.
    const auto a = Config({P("10.147.17.2/24")});
    auto b = Config({P("10.147.17.2/24")});
    b.Name = "lab-b";
    auto c = Config({P("10.147.17.2/24")});
    c.Name = "lab-c";
    co_await Deliver(z, a);
    auto device = z->DeviceForTest();
    // Runs while the link is taking a configuration. It is set once `a` is in place, so it first
    // acts during `b`: `c` arrives in the middle of that apply and makes `b` stale.
    lib_->Link()->onApply = [node = lib_->Node(), c] { node->Deliver(c); };
    lib_->Node()->Deliver(b);
    // Four entries are expected: "lab" from the first delivery, "lab-b" which goes stale on the
    // way, "lab" again to undo it, and "lab-c" as the newest.
    const std::function<bool()> cond3 = [this] { return Applied().size() >= 4; };
    const bool done = co_await Until(cond3);
    EXPECT_TRUE(done);
    std::vector<std::string> names;
    for (const auto& x : Applied()) names.push_back(x.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"lab", "lab-b", "lab", "lab-c"}));
    // `a` was delivered with MTU 0. The restore must hand the link the computed 2800, not the raw
    // value of the delivered configuration.
    EXPECT_EQ(Applied()[2].MTU, 2800u) << "restored with its own effective MTU";
    EXPECT_EQ(z->DeviceForTest(), device);
    (void)co_await z->CloseContext();
  }));
}

TEST_F(ZeroTierAdapter, ControllerNameServers) {
  // `controller` holds the name servers in the delivered configuration and `dns` those in the
  // outbound's own options. `resolver` says whether a tunnel resolver is expected. With remote
  // resolving off, the controller's server is ignored, and a server with port 0 is still accepted.
  struct Case {
    std::string name;
    bool remote;
    std::vector<std::string> dns;
    std::vector<AddrPort> controller;
    std::vector<Prefix> prefixes;
    bool resolver;
    std::string error;
  } cases[] = {
      {"off", false, {}, {AddrPort(IP::V4(10, 147, 17, 1), 53)}, {P("10.147.17.2/24")}, false, ""},
      {"none anywhere", true, {}, {}, {P("10.147.17.2/24")}, false, ""},
      {"controller's, port 0", true, {}, {AddrPort(IP::V4(10, 147, 17, 1), 0)}, {P("10.147.17.2/24")}, true, ""},
      {"controller's IPv6", true, {}, {AddrPort(*IP::Parse("fd00:147::1"), 53)}, {P("fd00:147::2/64")}, true, ""},
      {"own list first", true, {"10.147.17.1"}, {}, {P("10.147.17.2/24")}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Option();
    o.RemoteDnsResolve = c.remote;
    o.Dns = c.dns;
    auto z = Make(o);
    ASSERT_TRUE(z);
    ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      co_await Started(z);
      auto cfg = Config(c.prefixes);
      cfg.DNS = c.controller;
      co_await Deliver(z, cfg);
      // Holds for every case: having no name server does not make the network unusable, it just
      // leaves the tunnel resolver null.
      EXPECT_TRUE(z->DeviceForTest());
      auto r = z->TunnelResolverForTest();
      EXPECT_EQ(bool(r), c.resolver);
      if (r && c.prefixes[0].Addr().Is4()) {
        auto six = co_await r->LookupIPv6(Context(), "named.test");
        EXPECT_FALSE(six) << "IPv6 is off without an IPv6 prefix";
      }
      (void)co_await z->CloseContext();
    }));
  }
}

// Two dials that retry at once: only one asks the node to refresh.
TEST_F(ZeroTierAdapter, OneRetryAtATime) {
  auto z = Make();
  ASSERT_TRUE(z);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    co_await Started(z);
    // Makes the node's refresh fail, so a retry ends with an error at once and does not wait for a
    // configuration.
    lib_->Node()->refreshError = NewError("controller unreachable");
    {
      const auto next = Config({});
      co_await Deliver(z, next);
    }
    const std::function<bool()> cond4 = [z] { return bool(z->NetworkErrorForTest()); };
    const bool failed = co_await Until(cond4);
    EXPECT_TRUE(failed);
    // Started has already caused a refresh, so the test compares the difference and not the total.
    const int before = lib_->rec->refreshes;
    // Both dials queue behind the operation lock, so their retries overlap.
    auto held = co_await z->OperationLockForTest().Lock();
    int finished = 0;
    std::vector<std::string> errors;
    // Everything the coroutine needs comes in as parameters, which are copied into its frame;
    // captures would stay in the lambda object. The two pointers refer to locals of this test,
    // which therefore must not end before both dials have.
    auto dial = [](std::shared_ptr<ZeroTier> z, int* finished, std::vector<std::string>* errors) -> awaitable<void> {
      auto c = co_await z->DialContext(Context(), To(IP::V4(10, 147, 17, 1), 80));
      errors->push_back(c ? "" : c.error().Message());
      ++*finished;
    };
    Spawn(dial(z, &finished, &errors));
    Spawn(dial(z, &finished, &errors));
    // Gives both spawned dials time to reach the lock before it is released. If one ran to its end
    // first, its retry would be over and the other would start a second one.
    co_await SleepFor(20ms);
    held->Unlock();
    const std::function<bool()> cond5 = [&] { return finished == 2; };
    const bool both = co_await Until(cond5);
    EXPECT_TRUE(both);
    // One dial asks the node and the other takes over the outcome, which is why both report the
    // same refresh error.
    EXPECT_EQ(lib_->rec->refreshes - before, 1);
    EXPECT_EQ(errors, (std::vector<std::string>{"refresh network configuration: controller unreachable",
                                                "refresh network configuration: controller unreachable"}));
    (void)co_await z->CloseContext();
  }));
}

// Every event's line, and what the invalidating ones leave for dials.
TEST_F(ZeroTierAdapter, NodeEvents) {
  using K = zt::NodeEventKind;
  const AddrPort ep(IP::V4(198, 51, 100, 7), 9993), prev(IP::V4(198, 51, 100, 8), 41000);
  struct Case {
    std::string name;
    zt::NodeEvent event;
    std::function<void(zt::scripted::ScriptedNode&)> status;  // the node's state before
    std::string line;                                         // empty: none
    std::string dialError;                                    // empty: not invalidated
  };
  // Fills in every ID an event may need, so a case states just what makes it special. `with` takes
  // the event by value and returns the changed copy.
  auto ev = [](K k) {
    zt::NodeEvent e;
    e.Kind = k;
    e.Node = 0x1a2b3c4d01;
    e.Peer = 0x89e92ceee5;
    e.NetworkID = kNet;
    return e;
  };
  auto with = [](zt::NodeEvent e, std::function<void(zt::NodeEvent&)> f) {
    f(e);
    return e;
  };
  auto none = [](zt::scripted::ScriptedNode&) {};
  // The node's status at the time of the event decides what happens. AccessDenied while the status
  // is OK gives no line and keeps the device; with the status AccessDenied it gives a line and
  // drops the device. The ad-hoc cases put an ID beginning with ff in the event, which changes the
  // wording, while the status they set is that of kNet.
  const Case cases[] = {
      {"up", ev(K::Up), none, "node 1a2b3c4d01 initialized; authorize this ID on network 8056c2e21c000001", ""},
      {"online", with(ev(K::Online), [&](auto& e) { e.Endpoint = ep; }), none,
       "node 1a2b3c4d01 is online via 198.51.100.7:9993", ""},
      {"offline", ev(K::Offline), none, "node 1a2b3c4d01 is offline", ""},
      {"requested", ev(K::ConfigurationRequested), none, "requesting configuration for network 8056c2e21c000001", ""},
      {"ready while not ok", ev(K::ConfigurationReady),
       [](auto& n) { n.SetStatus(kNet, zt::NetworkStatus::RequestingConfiguration); }, "", ""},
      {"ready", ev(K::ConfigurationReady), [](auto& n) { n.SetStatus(kNet, zt::NetworkStatus::OK); },
       "network 8056c2e21c000001 controller configuration accepted", ""},
      {"ready ad-hoc", with(ev(K::ConfigurationReady), [](auto& e) { e.NetworkID = 0xff00000000000001ull; }),
       [](auto& n) { n.SetStatus(kNet, zt::NetworkStatus::OK); }, "network ff00000000000001 ad-hoc configuration created",
       ""},
      {"changed", ev(K::ConfigurationChanged), [](auto& n) { n.SetStatus(kNet, zt::NetworkStatus::OK); },
       "network 8056c2e21c000001 controller configuration update accepted", ""},
      {"changed ad-hoc", with(ev(K::ConfigurationChanged), [](auto& e) { e.NetworkID = 0xff00000000000001ull; }),
       [](auto& n) { n.SetStatus(kNet, zt::NetworkStatus::OK); },
       "network ff00000000000001 ad-hoc configuration refresh accepted", ""},
      {"denied while ok", ev(K::AccessDenied), [](auto& n) { n.SetStatus(kNet, zt::NetworkStatus::OK); }, "", ""},
      {"denied", ev(K::AccessDenied), [](auto& n) { n.SetStatus(kNet, zt::NetworkStatus::AccessDenied); },
       "network 8056c2e21c000001 access denied", "ZeroTier network access denied"},
      {"not found", ev(K::NetworkNotFound), [](auto& n) { n.SetStatus(kNet, zt::NetworkStatus::NotFound); },
       "network 8056c2e21c000001: ZeroTier network not found or controller unsupported",
       "ZeroTier network not found or controller unsupported"},
      {"not found ad-hoc", with(ev(K::NetworkNotFound), [](auto& e) { e.NetworkID = 0xff00000000000001ull; }),
       [](auto& n) { n.SetStatus(kNet, zt::NetworkStatus::NotFound); },
       "network ff00000000000001: unsupported ZeroTier ad-hoc network ID", "unsupported ZeroTier ad-hoc network ID"},
      {"login", with(ev(K::AuthenticationRequired), [](auto& e) { e.AuthInfo = "abc"; }),
       [](auto& n) { n.SetStatus(kNet, zt::NetworkStatus::AuthenticationRequired, "abc"); },
       "network 8056c2e21c000001 authentication required; complete login at https://login.example/abc", "(waits)"},
      {"login of other information", with(ev(K::AuthenticationRequired), [](auto& e) { e.AuthInfo = "old"; }),
       [](auto& n) { n.SetStatus(kNet, zt::NetworkStatus::AuthenticationRequired, "abc"); }, "", ""},
      {"login without URL", ev(K::AuthenticationRequired),
       [](auto& n) { n.SetStatus(kNet, zt::NetworkStatus::AuthenticationRequired, ""); },
       "network 8056c2e21c000001: ZeroTier network authentication required: no login URL in the authentication "
       "information",
       "ZeroTier network authentication required: no login URL in the authentication information"},
      {"left while joined", ev(K::NetworkLeft), none, "", ""},
      {"left", ev(K::NetworkLeft), [](auto& n) { n.Leave(kNet); }, "network 8056c2e21c000001 was left",
       "ZeroTier network was left"},
      {"root identity", with(ev(K::PeerIdentityLearned), [](auto& e) { e.Role = zt::PeerRole::Planet; }), none,
       "loaded planet root identity 89e92ceee5", ""},
      {"peer identity", ev(K::PeerIdentityLearned), none, "loaded peer identity 89e92ceee5", ""},
      {"root path", with(ev(K::PeerPathLearned), [&](auto& e) { e.Role = zt::PeerRole::Moon, e.Endpoint = ep; }), none,
       "moon root 89e92ceee5 authenticated path 198.51.100.7:9993", ""},
      {"peer path", with(ev(K::PeerPathLearned), [&](auto& e) { e.Endpoint = ep; }), none,
       "peer 89e92ceee5 authenticated path 198.51.100.7:9993", ""},
      {"direct paths", with(ev(K::PeerRouteChanged), [](auto& e) { e.Route = zt::PeerRoute::Direct, e.PathCount = 3; }),
       none, "peer 89e92ceee5 selected 3 direct paths", ""},
      {"direct route", with(ev(K::PeerRouteChanged), [&](auto& e) { e.Route = zt::PeerRoute::Direct, e.Endpoint = ep; }),
       none, "peer 89e92ceee5 selected direct route via 198.51.100.7:9993", ""},
      {"relayed", with(ev(K::PeerRouteChanged), [](auto& e) { e.Route = zt::PeerRoute::Relayed; }), none,
       "peer 89e92ceee5 selected upstream relay route", ""},
      {"unknown route", with(ev(K::PeerRouteChanged), [](auto& e) { e.Route = zt::PeerRoute(7); }), none,
       "peer 89e92ceee5 selected unknown route 7", ""},
      {"surface", with(ev(K::LocalSurfaceChanged),
                       [&](auto& e) {
                         // The line names Reporter, 778cde7190, and not the Peer that `ev` filled
                         // in; Role describes that reporter. PreviousEndpoint is printed before
                         // the arrow and Endpoint after it.
                         e.Endpoint = ep, e.PreviousEndpoint = prev, e.Role = zt::PeerRole::Planet;
                         e.Reporter = 0x778cde7190, e.PathCount = 2;
                       }),
       none,
       "external surface changed 198.51.100.8:41000 -> 198.51.100.7:9993 after report from planet root 778cde7190; "
       "revalidating 2 paths",
       ""},
      {"unknown kind", ev(K(99)), none, "ignored unknown node event 99", ""},
      {"down", ev(K::Down), none, "node 1a2b3c4d01 shut down", ""},
  };
  Logs logs;
  auto z = Make();
  ASSERT_TRUE(z);
  ASSERT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    co_await Started(z);
    auto node = lib_->Node();
    // All cases share one outbound and one node, so each has to begin with a usable network and
    // put the status back at its end. A case that skips this would break the ones after it.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case starts from a usable network.
      {
        const auto next = Config({P("10.147.17.2/24")});
        co_await Deliver(z, next);
      }
      const std::function<bool()> cond6 = [z] { return z->DeviceForTest() && !z->NetworkErrorForTest(); };
      const bool usable = co_await Until(cond6);
      EXPECT_TRUE(usable);
      (void)logs.Take();
      // Set after the delivery and directly before the event, because the outbound judges the
      // event by this status.
      c.status(*node);
      node->Event(c.event);
      co_await SleepFor(5ms);
      std::vector<std::string> want;
      if (!c.line.empty()) want.push_back(c.line);
      auto got = logs.Take();
      std::vector<std::string> lines;
      // Lines about joining or updating come from the delivered configuration and can arrive after
      // the log was emptied, so they are not counted as the event's own.
      for (auto& l : got)
        if (l.find("joined network") == std::string::npos && l.find("updated network") == std::string::npos)
          lines.push_back(l);
      EXPECT_EQ(lines, want);
      if (c.dialError.empty()) {
        EXPECT_TRUE(z->DeviceForTest()) << "not invalidated";
      } else {
        EXPECT_FALSE(z->DeviceForTest()) << "the device is dropped";
        const Error err = z->NetworkErrorForTest();
        // A pending login drops the device but records no error: a dial then waits for the user to
        // finish the login and does not fail. An authentication event without a usable URL is
        // recorded as an error like the others.
        if (c.dialError == "(waits)") {
          EXPECT_FALSE(err) << "a login leaves dials waiting: " << err.Message();
        } else {
          EXPECT_EQ(err.Message(), c.dialError);
          // A dial clears the error, asks the node again and waits for its answer.
          const int before = lib_->rec->refreshes + lib_->rec->joins;
          auto tc = WithTimeout(Context(), 30ms);
          auto d = co_await z->DialContext(tc.first, To(IP::V4(10, 147, 17, 1), 80));
          EXPECT_FALSE(d);
          // The request may be a refresh or, once the network was left, a new join. Adding both
          // counters covers either, and exactly one more is allowed for the dial.
          EXPECT_EQ(lib_->rec->refreshes + lib_->rec->joins, before + 1);
        }
      }
      // The network comes back for the next case.
      node->SetStatus(kNet, zt::NetworkStatus::OK);
      (void)node->Join(kNet);
    }
    (void)co_await z->CloseContext();
  }));
}

// A second access denial with the same text is logged again only after a configuration event
// of the current runtime.
TEST_F(ZeroTierAdapter, RepeatedFailuresAreLoggedOnce) {
  using K = zt::NodeEventKind;
  Logs logs;
  auto z = Make();
  ASSERT_TRUE(z);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    co_await Started(z);
    auto node = lib_->Node();
    zt::NodeEvent denied;
    denied.Kind = K::AccessDenied;
    denied.NetworkID = kNet;
    zt::NodeEvent ready = denied;
    ready.Kind = K::ConfigurationReady;
    node->SetStatus(kNet, zt::NetworkStatus::AccessDenied);
    node->Event(denied);
    node->Event(denied);
    // Nothing waits between the events and this check, so the line has to be logged before Event
    // returns. Moving the logging to posted work would break the test.
    EXPECT_EQ(logs.With("access denied").size(), 1u);
    node->SetStatus(kNet, zt::NetworkStatus::OK);
    node->Event(ready);
    node->SetStatus(kNet, zt::NetworkStatus::AccessDenied);
    node->Event(denied);
    // The earlier call emptied the log, so this counts the third denial alone: its text equals the
    // first one's, and the ready event in between has cleared the memory of it.
    EXPECT_EQ(logs.With("access denied").size(), 1u) << "logged again after the configuration event";
    (void)co_await z->CloseContext();
  }));
}

TEST_F(ZeroTierAdapter, CollisionOfTheConfiguredIdentityHoldsOff) {
  Logs logs;
  auto o = Option();
  o.IdentitySecret = kSecret;
  auto z = Make(o);
  ASSERT_TRUE(z);
  SteadyTime now = SteadyClock::now();
  // The clock reads `now` by reference, so adding to `now` moves the 30 s hold-off along without
  // real waiting.
  z->SetClockForTest([&] { return now; });
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    co_await Started(z);
    {
      const auto next = Config({P("10.147.17.2/24")});
      co_await Deliver(z, next);
    }
    zt::NodeEvent e;
    e.Kind = zt::NodeEventKind::IdentityCollision;
    // The address part of kSecret, and so that of the running node. An event carrying another
    // node's address is dropped.
    e.Node = 0x89e92ceee5;
    lib_->Node()->Event(e);
    const std::function<bool()> cond7 = [z] { return !z->HasRuntimeForTest(); };
    const bool down = co_await Until(cond7);
    EXPECT_TRUE(down);
    // The line comes once the old runtime is closed.
    std::vector<std::string> lines;
    // With() empties the log at each poll, so matches are gathered in `lines` outside the lambda;
    // a result kept inside would be gone at the next poll.
    const std::function<bool()> logged = [&] {
      for (auto& l : logs.With("collision")) lines.push_back(l);
      return !lines.empty();
    };
    const bool said = co_await Until(logged);
    EXPECT_TRUE(said);
    EXPECT_EQ(lines, (std::vector<std::string>{"configured ZeroTier identity 89e92ceee5: ZeroTier "
                                               "identity collision; the next use can retry in 30s"}));
    auto c = co_await z->DialContext(Context(), To(IP::V4(10, 147, 17, 1), 80));
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().Message(), "configured ZeroTier identity 89e92ceee5 can retry in 30s: ZeroTier identity collision");
    }
    now += 18s;
    c = co_await z->DialContext(Context(), To(IP::V4(10, 147, 17, 1), 80));
    EXPECT_FALSE(c);
    if (!c) {
      // 18 of the 30 seconds have passed, which leaves 12.
      EXPECT_EQ(c.error().Message(), "configured ZeroTier identity 89e92ceee5 can retry in 12s: ZeroTier identity collision");
    }
    // Neither refused dial created a node.
    EXPECT_EQ(lib_->rec->nodes, 1);
    // 18 s and 13 s make 31 s, just past the hold-off.
    now += 13s;
    auto ctxcancel_ = WithTimeout(Context(), 30ms);
    auto ctx = ctxcancel_.first;
    auto cancel = ctxcancel_.second;
    c = co_await z->DialContext(ctx, To(IP::V4(10, 147, 17, 1), 80));
    EXPECT_FALSE(c) << "no configuration yet";
    EXPECT_EQ(lib_->rec->nodes, 2) << "after 30 s the node starts again";
    EXPECT_EQ(lib_->Node()->Address(), 0x89e92ceee5ull) << "with the same identity";
    (void)co_await z->CloseContext();
  }));
}

TEST_F(ZeroTierAdapter, CollisionOfTheStoredIdentityMakesANewOne) {
  Logs logs;
  auto z = Make();
  ASSERT_TRUE(z);
  const fs::path dir = z->Settings().option.StateDir;
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    co_await Started(z);
    const uint64_t first = lib_->Node()->Address();
    // Read before the event, because the recovery puts another identity in this file.
    std::ifstream in(dir / "identity.secret");
    const std::string secret((std::istreambuf_iterator<char>(in)), {});
    zt::NodeEvent e;
    e.Kind = zt::NodeEventKind::IdentityCollision;
    e.Node = first;
    lib_->Node()->Event(e);
    const std::function<bool()> cond8 = [this] { return lib_->rec->nodes == 2; };
    const bool again = co_await Until(cond8);
    EXPECT_TRUE(again);
    // The node count rises while the recovery is still under way; the pause lets it finish before
    // its results are checked.
    co_await SleepFor(5ms);
    EXPECT_NE(lib_->Node()->Address(), first) << "a new identity";
    std::ifstream saved(dir / "identity.secret.saved_after_collision");
    // The old secret is kept unchanged under another name, so the former identity is not lost when
    // the new one is written.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(saved)), {}), secret);
    // The saved file holds a secret key, so its mode must be exactly owner read and write (0600).
    EXPECT_EQ(fs::status(dir / "identity.secret.saved_after_collision").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(logs.With("collision"),
              (std::vector<std::string>{Sprintf("node %010x has an identity collision; generating a new identity", first)}));
    EXPECT_TRUE(z->HasRuntimeForTest());
    // An event of the replaced node is dropped.
    lib_->Node()->Event(e);
    // That nothing happens can be shown just by waiting a while. The event still carries the first
    // address, which the new node no longer has.
    co_await SleepFor(20ms);
    EXPECT_EQ(lib_->rec->nodes, 2);
    (void)co_await z->CloseContext();
  }));
}

TEST_F(ZeroTierAdapter, DialsInsideAndOutsideTheNetwork) {
  auto z = Make();
  ASSERT_TRUE(z);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    co_await Started(z);
    {
      const auto next = Config({P("10.147.17.2/24")});
      co_await Deliver(z, next);
    }
    auto out = co_await z->DialContext(Context(), To(IP::V4(192, 0, 2, 1), 80));
    EXPECT_FALSE(out);
    if (!out) {
      EXPECT_EQ(out.error().Message(), "no route to 192.0.2.1 on ZeroTier network 8056c2e21c000001");
    }
    // Inside: the SYN leaves through the node as a frame from our address to the peer; nobody
    // answers on the scripted node, so the dial is cancelled once it was seen.
    auto dialing = WithCancel(Context());
    bool finished = false;
    auto dial = [](std::shared_ptr<ZeroTier> z, Context ctx, bool* finished) -> awaitable<void> {
      auto in = co_await z->DialContext(ctx, To(IP::V4(10, 147, 17, 1), 80));
      EXPECT_FALSE(in);
      *finished = true;
    };
    Spawn(dial(z, dialing.first, &finished));
    // Looks through the sent packets, which start at the IP header. 0x45 is IPv4 with a 20-byte
    // header, byte 9 is the protocol (6 for TCP), and bytes 12 to 19 are source and destination,
    // matched against `ends`. The TCP flags are at 20 + 13 = 33, where 0x02 is SYN. The minimum of
    // 40 bytes covers both headers and keeps these reads in range.
    const std::function<bool()> sawSyn = [this] {
      const uint8_t ends[] = {10, 147, 17, 2, 10, 147, 17, 1};
      std::lock_guard l(lib_->rec->mu);
      for (const auto& p : lib_->rec->sent) {
        if (p.size() >= 40 && p[0] == 0x45 && p[9] == 6 && std::equal(p.begin() + 12, p.begin() + 20, ends) &&
            (p[33] & 0x02))
          return true;
      }
      return false;
    };
    const bool syn = co_await Until(sawSyn);
    // Cancels whether or not the SYN was seen. Without this the dial would go on waiting, and it
    // writes to `finished`, a local of this coroutine, so the test waits for it to end before it
    // checks anything.
    dialing.second();
    const std::function<bool()> ended = [&finished] { return finished; };
    const bool cancelled = co_await Until(ended);
    EXPECT_TRUE(cancelled) << "the cancelled dial did not return";
    EXPECT_TRUE(syn) << "no SYN from 10.147.17.2 to 10.147.17.1 reached the node";
    (void)co_await z->CloseContext();
  }));
}

TEST_F(ZeroTierAdapter, PacketConnections) {
  auto z = Make();
  ASSERT_TRUE(z);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    co_await Started(z);
    {
      const auto next = Config({P("10.147.17.2/24")});
      co_await Deliver(z, next);
    }
    auto pc = co_await z->ListenPacketContext(Context(), To(IP::V4(10, 147, 17, 1), 53));
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
    if (!pc) co_return;
    const std::string hi = "hello";
    const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(hi.data()), hi.size());
    // A packet connection takes IP destinations; a host name is refused and not resolved here.
    auto named = co_await (*pc)->WriteTo(b, NetAddr::Host("udp", "example.com", 53));
    EXPECT_FALSE(named);
    if (!named) {
      EXPECT_EQ(named.error().Message(), "invalid ZeroTier UDP destination example.com:53");
    }
    auto outside = co_await (*pc)->WriteTo(b, NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 1), 53)));
    EXPECT_FALSE(outside);
    if (!outside) {
      EXPECT_EQ(outside.error().Message(), "no route to 192.0.2.1 on ZeroTier network 8056c2e21c000001");
    }
    auto sent = co_await (*pc)->WriteTo(b, NetAddr("udp", AddrPort(IP::V4(10, 147, 17, 1), 53)));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().Message());
    // The network's prefixes change: the device is rebuilt and the old socket's writes fail.
    {
      const auto next = Config({P("10.147.17.2/24"), P("10.147.18.2/24")});
      co_await Deliver(z, next);
    }
    // The destination is the one that was accepted a moment ago, so the failure comes from the
    // replaced device. The socket is not moved over to the new device; its user has to open
    // another.
    auto after = co_await (*pc)->WriteTo(b, NetAddr("udp", AddrPort(IP::V4(10, 147, 17, 1), 53)));
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error().Message(), "ZeroTier stack changed while packet connection was active");
    }
    (void)(*pc)->Close();
    (void)co_await z->CloseContext();
  }));
}

TEST_F(ZeroTierAdapter, CloseTwice) {
  auto z = Make();
  ASSERT_TRUE(z);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    co_await Started(z);
    {
      const auto next = Config({P("10.147.17.2/24")});
      co_await Deliver(z, next);
    }
    // Kept so that the device can be dialled after the close, when the outbound no longer hands it
    // out.
    auto device = z->DeviceForTest();
    EXPECT_TRUE(device);
    auto first = co_await z->CloseContext();
    EXPECT_TRUE(first) << first.error().Message();
    auto second = co_await z->CloseContext();
    EXPECT_TRUE(second) << "a second close returns none";
    auto calls = lib_->rec->Calls();
    // Gives the position of a call, or calls.size() when it is missing. A missing "transport
    // close" fails the first comparison, since no position is greater than the size, and a missing
    // "node close" fails the second.
    auto at = [&](const std::string& s) { return std::find(calls.begin(), calls.end(), s) - calls.begin(); };
    EXPECT_LT(at("transport close"), at("node close")) << "the transport closes first";
    EXPECT_LT(at("node close"), long(calls.size()));
    EXPECT_FALSE(z->HasRuntimeForTest());
    auto late = co_await device->DialTCP(Context(), "tcp", AddrPort(), AddrPort(IP::V4(10, 147, 17, 1), 80));
    EXPECT_FALSE(late) << "the device is closed";
    // A dial after the close reports the closed outbound and does not start a new node.
    auto c = co_await z->DialContext(Context(), To(IP::V4(10, 147, 17, 1), 80));
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().Message(), "ZeroTier outbound closed");
    }
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound
