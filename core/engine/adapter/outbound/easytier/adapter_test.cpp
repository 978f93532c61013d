// The EasyTier outbound on a scripted node: construction, the node's start, retries and
// restarts on a test clock, dials and datagrams to overlay hosts, the overlay DNS transport,
// and Close.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/engine/adapter/outbound/easytier.h"
#include "core/engine/adapter/parser/parser.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/log/log.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::adapter::outbound {
namespace {

namespace msg = dns::msg;
using namespace std::chrono_literals;
using easytier::Event;

// What the scripted node does and what it was asked.
struct Script {
  // Start takes one off this count each time it fails, so the value is used up as the test runs. A
  // test that needs a node which stays down sets it far above the number of retries it expects.
  int failStarts = 0;  // starts that fail before one succeeds
  // When this is false, Events() returns null and Send must not be called, because it dereferences
  // the channel.
  bool events = true;  // instances have an event stream
  // Identifiers exactly as the adapter passed them. An empty string means it had none to offer,
  // which lets a test tell a first start from one that reused a stored identifier.
  std::vector<std::string> createdWithId;
  std::vector<std::string> toml;
  // Dial and ListenPacket both append "network address" here, so the list gives the order of calls
  // across TCP and UDP, with the overlay address rather than the loopback one really used.
  std::vector<std::string> dialed;
  int instanceCloses = 0, hostCloses = 0, hosts = 0;
  easytier::NodeInfo info{"alpha", "10.144.144.1/24"};
  // Addresses are integers with the first octet in the high byte: 0x0A909002 is 0A.90.90.02, or
  // 10.144.144.2. The "noaddr" entry is a peer without an address, which the adapter's lookups
  // must tolerate.
  std::vector<easytier::RouteEntry> routes{{"beta", 0x0A909002}, {"noaddr", std::nullopt}, {"gamma", 0x0A909003}};
  uint16_t echoPort = 0;  // where instance dials really go
  // CreateInstance adds an entry before Start runs, so instances whose start fails are counted
  // too. The shared pointers let a test stop or signal an instance by its creation index.
  std::vector<std::shared_ptr<easytier::Instance>> instances;
};

// A node instance that records what it is asked in the Script and opens real sockets on loopback.
// It holds the Script by reference, so the Script has to outlive it.
class ScriptedInstance final : public easytier::Instance {
 public:
  ScriptedInstance(Script& s, std::string id) : s_(s), id_(std::move(id)) {
    if (s_.events) events_ = std::make_unique<Channel<Event>>(8);
  }
  std::string ID() const override { return id_; }
  awaitable<Result<void>> Start(Context) override {
    if (s_.failStarts > 0) {
      s_.failStarts--;
      co_return NewError("no route to the peers");
    }
    running_ = true;
    co_return Ok();
  }
  bool Running() const override { return running_; }
  Channel<Event>* Events() override { return events_.get(); }
  awaitable<Result<void>> Wait(Context ctx) override {
    // The flag is checked again after each wake-up, so a notification alone does not end the wait.
    // An instance that never started returns at once, and a cancelled context returns its error
    // while the instance is still running.
    while (running_) {
      if (auto r = co_await stopped_.Wait(ctx); !r) co_return r;
    }
    co_return Ok();
  }
  awaitable<Result<ConnPtr>> Dial(Context ctx, std::string network, std::string address) override {
    s_.dialed.push_back(network + " " + address);
    co_return co_await component::dialer::DialContext(ctx, "tcp4", "127.0.0.1:" + std::to_string(s_.echoPort));
  }
  awaitable<Result<PacketConnPtr>> ListenPacket(std::string network, std::string address) override {
    s_.dialed.push_back(network + " " + address);
    co_return co_await component::dialer::ListenPacket(Context(), "udp4", "127.0.0.1:0", AddrPort());
  }
  awaitable<Result<easytier::NodeInfo>> Info(Context) override { co_return s_.info; }
  awaitable<Result<std::vector<easytier::RouteEntry>>> Routes(Context) override { co_return s_.routes; }
  awaitable<Result<void>> Close(Context) override {
    // Counted before Stop and without looking at running_, so closing an instance whose start
    // failed counts as well. The retry test relies on that.
    s_.instanceCloses++;
    Stop();
    co_return Ok();
  }
  // The node ends the instance: its events stop, its wait returns.
  void Stop() {
    // The flag is cleared before the waiters are notified; otherwise a woken Wait would still see
    // a running instance and go back to waiting.
    running_ = false;
    // Stop can run twice on one instance, once from a test and once through Close, so the channel
    // is closed just the first time.
    if (events_ && !events_->Closed()) events_->Close();
    stopped_.NotifyAll();
  }
  void Send(Event e) { events_->TrySend(std::move(e)); }

 private:
  Script& s_;
  std::string id_;
  bool running_ = false;
  std::unique_ptr<Channel<Event>> events_;
  WaitQueue stopped_;
};

class ScriptedHost final : public easytier::Host {
 public:
  explicit ScriptedHost(Script& s) : s_(s) {}
  awaitable<Result<easytier::InstancePtr>> CreateInstance(Context, std::string, std::string id,
                                                          std::string toml) override {
    // Recorded before the identifier is checked, so a refused one still shows up in createdWithId
    // although no instance is made for it.
    s_.createdWithId.push_back(id);
    s_.toml.push_back(toml);
    if (id == "not-a-uuid") co_return NewError("invalid instance id");
    // An empty identifier gets a fixed one, so tests can predict what the adapter stores. A given
    // identifier is kept, so a replacement instance reports the same ID as the one before it.
    auto instance = std::make_shared<ScriptedInstance>(s_, id.empty() ? "6a1f5b0e-0c4c-4c1e-9a57-3f1d2e9c8b01" : id);
    s_.instances.push_back(instance);
    co_return easytier::InstancePtr(instance);
  }
  awaitable<Result<void>> Close(Context) override {
    s_.hostCloses++;
    co_return Ok();
  }

 private:
  Script& s_;
};

// Log lines of one test.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    log::SetLevel(log::LogLevel::kDebug);
    // The lambda captures nothing and reaches this object through the writer's argument. The
    // writer is global and keeps the raw pointer, so the object must stay at one address until its
    // destructor runs.
    log::SetConsoleWriter([](void* arg, std::string_view line) { static_cast<LogCapture*>(arg)->lines.emplace_back(line); },
                          this);
  }
  ~LogCapture() {
    // The writer is detached before the lines vector is destroyed, so a later log line cannot
    // write into a dead object. The level goes back to info, whatever it was before the capture.
    log::SetConsoleWriter(nullptr, nullptr);
    log::SetLevel(log::LogLevel::kInfo);
  }
  std::vector<std::string> With(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

class EasyTierAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh home directory for each test keeps an instance identifier stored by one test from
    // being picked up by the next, since the default state directory lies under the home
    // directory.
    home_ = std::make_unique<zup::interop::dialer::TempDir>();
    constant::Path().SetHomeDir(home_->path());
    easytier::SetHostFactory([this](Context, component::easytier::NodeServices) -> awaitable<Result<easytier::HostPtr>> {
      script.hosts++;
      co_return easytier::HostPtr(std::make_shared<ScriptedHost>(script));
    });
  }
  // The factory is global and captures this fixture, so it has to be removed before the fixture is
  // destroyed.
  void TearDown() override { easytier::SetHostFactory(nullptr); }

  EasyTierOption Option(std::string name = "office") {
    EasyTierOption o;
    o.Name = std::move(name);
    o.NetworkName = "lab";
    // The scripted node never contacts this peer. It is here because construction refuses an
    // option that has neither peers nor listeners.
    o.Peers = {"tcp://192.0.2.10:11010"};
    o.TLDDNSZone = "lab";
    return o;
  }
  // An adapter whose background task waits on the test's clock: each wait is recorded and
  // passes at once.
  std::shared_ptr<EasyTier> Make(EasyTierOption o) {
    auto a = NewEasyTier(std::move(o));
    EXPECT_TRUE(a) << a.error().Message();
    (*a)->SetSleepForTesting([this](Context ctx, Duration d) -> awaitable<Result<void>> {
      waits.push_back(d);
      // The yield gives other tasks a turn between retries. Without it a node that keeps failing
      // could retry in a tight loop, and the test could not get in to observe or close the
      // adapter.
      co_await Yield();
      // Checked after the yield, so a cancellation that arrives during the wait is reported as its
      // error, as with a real sleep that is cut short.
      if (ctx.Done()) co_return ctx.Err();
      co_return Ok();
    });
    return *a;
  }
  static MetadataPtr To(std::string host, std::string ip, uint16_t port) {
    auto m = std::make_shared<Metadata>();
    m->Host = std::move(host);
    // An empty ip leaves DstIP unset, which makes the adapter work from the host name; the tests
    // pass an empty host for the opposite case.
    if (!ip.empty()) m->DstIP = IP::MustParse(ip);
    m->DstPort = port;
    return m;
  }

  Script script;
  // Collected over the whole test and never cleared, so later expectations include the waits of
  // earlier restarts.
  std::vector<Duration> waits;
  std::unique_ptr<zup::interop::dialer::TempDir> home_;
};

TEST_F(EasyTierAdapter, ConstructionChecksAndDirectories) {
  auto a = Make(Option("office"));
  EXPECT_EQ(a->StateDir(), (std::filesystem::path(home_->path()) / "easytier" / "office").string());
  auto b = Make(Option("lab-2"));
  EXPECT_NE(a->StateDir(), b->StateDir());
  EXPECT_TRUE(a->ConfigTOML().starts_with("instance_name = \"office\"\n")) << a->ConfigTOML();
  // The suffix check also fixes the order: the flags table comes last, and no_tun and bind_device
  // are written although the option sets neither.
  EXPECT_TRUE(a->ConfigTOML().ends_with("[flags]\nno_tun = true\nbind_device = false\ntld_dns_zone = \"lab\"\n"))
      << a->ConfigTOML();
  EXPECT_TRUE(a->IsL3Protocol(Metadata{}));
  EXPECT_EQ(a->Addr(), "lab");
  EXPECT_EQ(script.hosts, 0);  // nothing starts at construction

  EasyTierOption bare = Option();
  bare.Peers.clear();
  EXPECT_EQ(NewEasyTier(bare).error().Message(),
            "easytier: peers is required when listeners are empty; implicit public.easytier.top is disabled");
  EasyTierOption outside = Option();
  // A state directory outside the home directory is refused at construction, and the error has to
  // name the path so that the user can find the setting.
  outside.StateDir = "/etc/easytier";
  auto refused = NewEasyTier(outside);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("/etc/easytier"), std::string::npos) << refused.error().Message();

  // The parser's row builds the kind from a proxy entry.
  auto entry = common::structure::Map{};
  entry.Set("name", common::structure::Value("et"));
  entry.Set("type", common::structure::Value("easytier"));
  entry.Set("network-name", common::structure::Value("lab"));
  // This entry has no peers and no listeners, like the refused option above, but it sets
  // no-listener to false explicitly, and that is enough for it to be accepted.
  entry.Set("no-listener", common::structure::Value(false));
  auto proxy = parser::ParseProxy(common::structure::Value(entry));
  ASSERT_TRUE(proxy) << proxy.error().Message();
  EXPECT_EQ((*proxy)->Type(), constant::AdapterType::EasyTier);
}

TEST_F(EasyTierAdapter, RetriesOnTheClockThenDials) {
  LogCapture logs;
  auto echo = zup::interop::dialer::FreePort();
  RunUntilComplete([&]() -> awaitable<void> {
    auto listener = co_await component::dialer::Listen(Context(), "tcp4", "127.0.0.1:0");
    // EXPECT is used inside these coroutines because the ASSERT macros contain a plain return,
    // which a coroutine does not allow. That is also why sizes are checked again before indexing.
    EXPECT_TRUE(listener);
    script.echoPort = (*listener)->Addr().AddrPortValue().Port();
    script.failStarts = 3;
    auto a = Make(Option());
    auto conn = co_await a->DialContext(Context(), To("beta.lab", "", 443));
    EXPECT_TRUE(conn) << conn.error().Message();
    // One dial waits through three failed starts and the fourth succeeds, so there are three
    // waits, doubling from 1 s.
    EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s}));
    auto warned = logs.With("start failed");
    EXPECT_EQ(warned.size(), 3u);
    if (warned.size() == 3) {
      EXPECT_NE(warned[0].find("[EasyTier](office) start failed: no route to the peers; retry in 1s"),
                std::string::npos)
          << warned[0];
      EXPECT_NE(warned[2].find("retry in 4s"), std::string::npos);
    }
    // Each failed start closed what it made, once.
    EXPECT_EQ(script.instanceCloses, 3);
    EXPECT_EQ(script.hostCloses, 3);
    // The zone is taken off "beta.lab", and the route of "beta" supplies 10.144.144.2.
    EXPECT_EQ(script.dialed, std::vector<std::string>{"tcp4 10.144.144.2:443"});
    // The identifier the node chose is kept for the next start, 0600 in a 0755 directory.
    std::ifstream id(std::filesystem::path(a->StateDir()) / "instance_id");
    std::string text((std::istreambuf_iterator<char>(id)), {});
    EXPECT_EQ(text, "6a1f5b0e-0c4c-4c1e-9a57-3f1d2e9c8b01\n");
    struct stat st {};
    EXPECT_EQ(::stat((std::filesystem::path(a->StateDir()) / "instance_id").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::stat(a->StateDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    (void)a->Close();
  });
  (void)echo;
}

TEST_F(EasyTierAdapter, AStoppedInstanceIsReplacedWithTheSameIdentifier) {
  LogCapture logs;
  RunUntilComplete([&]() -> awaitable<void> {
    auto a = Make(Option());
    EXPECT_TRUE(co_await a->ResolveUDP(Context(), To("", "10.144.144.3", 53)));  // no start for an IP
    auto pc = co_await a->ListenPacketContext(Context(), To("gamma.lab", "", 53));
    EXPECT_TRUE(pc) << pc.error().Message();
    EXPECT_EQ(script.instances.size(), 1u);
    if (script.instances.empty()) co_return;
    auto first = std::static_pointer_cast<ScriptedInstance>(script.instances[0]);
    first->Send(Event{"peer_added", "beta"});
    first->Send(Event{"route_changed", "x"});
    // These turns let the background task read both events before Stop closes the channel.
    co_await Yield();
    co_await Yield();
    first->Stop();
    // The next dial waits for the replacement.
    auto conn = co_await a->ListenPacketContext(Context(), To("alpha", "", 53));
    EXPECT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(script.instances.size(), 2u);
    // The first start had no stored identifier. The second passes back the one the node chose, so
    // the replacement keeps its identity in the overlay.
    EXPECT_EQ(script.createdWithId,
              (std::vector<std::string>{"", "6a1f5b0e-0c4c-4c1e-9a57-3f1d2e9c8b01"}));
    EXPECT_EQ(waits, std::vector<Duration>{1s});
    auto restarted = logs.With("restarting in");
    EXPECT_EQ(restarted.size(), 1u);
    if (!restarted.empty()) {
      EXPECT_NE(restarted[0].find("[EasyTier](office) instance stopped; restarting in 1s"), std::string::npos);
    }
    EXPECT_EQ(logs.With("peer_added: beta").size(), 1u);
    EXPECT_EQ(logs.With("route_changed: x").size(), 1u);
    // The socket is opened on an unspecified port and not tied to the destination, so both calls
    // look the same although their hosts differ.
    EXPECT_EQ(script.dialed, (std::vector<std::string>{"udp4 :0", "udp4 :0"}));
    // The next failure after a restart waits 2 s.
    script.failStarts = 1;
    if (script.instances.size() < 2) co_return;
    std::static_pointer_cast<ScriptedInstance>(script.instances[1])->Stop();
    auto again = co_await a->ListenPacketContext(Context(), To("alpha", "", 53));
    EXPECT_TRUE(again);
    // The first 1 s belongs to the earlier restart. Stopping the second instance adds another 1 s,
    // and the single failed start after it adds 2 s.
    EXPECT_EQ(waits, (std::vector<Duration>{1s, 1s, 2s}));
    (void)a->Close();
  });
}

TEST_F(EasyTierAdapter, DestinationsAndTheirFailures) {
  RunUntilComplete([&]() -> awaitable<void> {
    auto listener = co_await component::dialer::Listen(Context(), "tcp4", "127.0.0.1:0");
    script.echoPort = (*listener)->Addr().AddrPortValue().Port();
    auto a = Make(Option());
    auto v6 = co_await a->DialContext(Context(), To("", "2001:db8::1", 80));
    EXPECT_EQ(v6.error().Message(), "easytier: overlay dial supports IPv4 only");
    EXPECT_EQ(script.instances.size(), 1u);  // refused after the start
    auto ghost = co_await a->DialContext(Context(), To("ghost.lab", "", 80));
    EXPECT_EQ(ghost.error().Message(), "easytier: overlay hostname \"ghost.lab\" was not found");
    auto udp6 = co_await a->ResolveUDP(Context(), To("", "2001:db8::1", 53));
    EXPECT_EQ(udp6.error().Message(), "easytier: overlay dial supports IPv4 only");
    auto udpGhost = co_await a->ResolveUDP(Context(), To("ghost.lab", "", 53));
    // The same lookup failure as in the dial above, but ResolveUDP puts its own prefix in front,
    // so the two messages differ.
    EXPECT_EQ(udpGhost.error().Message(), "can't resolve ip: easytier: overlay hostname \"ghost.lab\" was not found");
    // The local node by its bare name, an IPv4 literal, a mapped literal.
    EXPECT_TRUE(co_await a->DialContext(Context(), To("ALPHA", "", 22)));
    EXPECT_TRUE(co_await a->DialContext(Context(), To("", "10.144.144.9", 22)));
    EXPECT_TRUE(co_await a->DialContext(Context(), To("::ffff:10.144.144.8", "", 22)));
    // Just the three successful dials appear, so the IPv6 and unknown-host attempts were refused
    // before they reached the instance.
    EXPECT_EQ(script.dialed, (std::vector<std::string>{"tcp4 10.144.144.1:22", "tcp4 10.144.144.9:22",
                                                        "tcp4 10.144.144.8:22"}));
    (void)a->Close();
  });
}

TEST_F(EasyTierAdapter, OverlayDNS) {
  RunUntilComplete([&]() -> awaitable<void> {
    auto a = Make(Option());
    // The client finds the adapter by its proxy name, which works because NewEasyTier has
    // registered the adapter's DNS transport.
    auto client = dns::newEasyTierClient("office");
    EXPECT_EQ(client->Address(), "easytier://office");
    auto ask = [&](std::string name, uint16_t type) { return client->ExchangeContext(Context(), msg::Msg::Query(name, type)); };
    auto aRecord = co_await ask("beta.lab.", msg::TypeA);
    EXPECT_TRUE(aRecord) << aRecord.error().Message();
    if (aRecord) {
      EXPECT_EQ(aRecord->rcode, msg::RcodeSuccess);
      EXPECT_TRUE(aRecord->authoritative && aRecord->recursion_available && aRecord->recursion_desired);
      EXPECT_EQ(aRecord->answer.size(), 1u);
      if (!aRecord->answer.empty()) {
        EXPECT_EQ(aRecord->answer[0].name, "beta.lab.");
        EXPECT_EQ(aRecord->answer[0].ttl, 60u);
        EXPECT_EQ(msg::RRAddress(aRecord->answer[0]), IP::MustParse("10.144.144.2"));
      }
    }
    auto quad = co_await ask("beta.lab.", msg::TypeAAAA);
    // A known name without an IPv6 address gives success with no answers. A name error here would
    // deny the name itself, and a resolver could then give up on its A record too.
    EXPECT_EQ(quad->rcode, msg::RcodeSuccess);
    EXPECT_TRUE(quad->answer.empty());
    auto missing = co_await ask("example.com.", msg::TypeA);
    EXPECT_EQ(missing->rcode, msg::RcodeNameError);
    auto ptr = co_await ask("3.144.144.10.in-addr.arpa.", msg::TypePTR);
    EXPECT_EQ(ptr->answer.size(), 1u);
    if (!ptr->answer.empty()) {
      EXPECT_EQ(ptr->answer[0].type, msg::TypePTR);
      EXPECT_EQ(ptr->answer[0].ttl, 60u);
      EXPECT_EQ(msg::RRTarget(ptr->answer[0]), "gamma.lab.");
    }
    auto noPtr = co_await ask("9.144.144.10.in-addr.arpa.", msg::TypePTR);
    EXPECT_EQ(noPtr->rcode, msg::RcodeNameError);
    auto empty = co_await a->Exchange(Context(), msg::Msg{});
    EXPECT_EQ(empty.error().Message(), "should have one question at least");
    (void)a->Close();
    // Closed: the name is no longer served.
    auto gone = co_await ask("beta.lab.", msg::TypeA);
    EXPECT_FALSE(gone);
  });
}

TEST_F(EasyTierAdapter, CloseReleasesWaitersAndLaterCalls) {
  RunUntilComplete([&]() -> awaitable<void> {
    script.failStarts = 1000;  // never starts
    auto a = Make(Option());
    Result<constant::ConnPtr> waiting = NewError("not finished");
    bool done = false;
    // The coroutine takes its state as parameters, which are copied into its frame. Captures would
    // live in the temporary lambda, which is gone once this statement ends. The two pointers refer
    // to locals of the test, so the test must wait for done before it returns.
    Spawn([](std::shared_ptr<EasyTier> a, Result<constant::ConnPtr>* out, bool* done) -> awaitable<void> {
      *out = co_await a->DialContext(Context(), To("beta.lab", "", 80));
      *done = true;
    }(a, &waiting, &done));
    // Three recorded waits show that the dial is held up by failing starts. The bound of 20 turns
    // makes a broken retry loop fail the test instead of hanging it.
    for (int i = 0; i < 20 && waits.size() < 3; i++) co_await Yield();
    EXPECT_FALSE(done);
    (void)a->Close();
    for (int i = 0; i < 20 && !done; i++) co_await Yield();
    EXPECT_TRUE(done);
    // The waiting dial must report the close, not the last start failure, and must not keep its
    // initial placeholder error.
    EXPECT_EQ(waiting.error().Message(), "easytier outbound closed");
    auto later = co_await a->DialContext(Context(), To("beta.lab", "", 80));
    EXPECT_EQ(later.error().Message(), "easytier outbound closed");
    // A caller's own deadline ends its wait with the deadline's error.
    script.failStarts = 1000;
    auto b = Make(Option("other"));
    // This deadline runs on real time, while the waits between starts pass at once on the test's
    // clock.
    auto [ctx, cancel] = WithTimeout(Context(), 50ms);
    auto timed = co_await b->DialContext(ctx, To("beta.lab", "", 80));
    cancel();
    EXPECT_TRUE(IsTimeout(timed.error())) << timed.error().Message();
    (void)b->Close();
  });
}

TEST_F(EasyTierAdapter, WithoutANodeEveryStartFailsWithItsName) {
  // Removes the factory installed by SetUp, so there is nothing to create a host with.
  easytier::SetHostFactory(nullptr);
  LogCapture logs;
  RunUntilComplete([&]() -> awaitable<void> {
    auto a = Make(Option());
    // Retries would go on without end here, so the caller's deadline is what finishes the dial.
    auto [ctx, cancel] = WithTimeout(Context(), 100ms);
    auto r = co_await a->DialContext(ctx, To("beta.lab", "", 80));
    cancel();
    EXPECT_FALSE(r);
    (void)a->Close();
  });
  auto failed = logs.With("start failed: easytier node is not available in this build");
  // How many starts fit into the deadline depends on the machine, so the test asks for at least
  // one such line and not for a count.
  EXPECT_FALSE(failed.empty());
}

}  // namespace
}  // namespace engine::adapter::outbound
