// The Tailscale outbound on a scripted node: its options through the proxy parser, the
// settings the node is made with, the masked preferences per exit-node form, the start once
// with the backend watch and the exit node at the running state, dials and packet listens
// bound to the node's own addresses, the DNS exchange against hand-written responses, the
// hooks' sockets for real, Close, the process-wide settings and the state-directory claim.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include "core/engine/adapter/outbound/tailscale.h"
#include "core/engine/adapter/outbound/tailscale/fakes_test.h"
#include "core/engine/adapter/parser/parser.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/dns/client.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outbound {
namespace {

namespace fs = std::filesystem;
namespace ts = tailscale;
using namespace std::chrono_literals;
using ts::testing::LibraryScope;
using ts::testing::ScriptLibrary;
using ts::testing::ScriptServer;
using Bytes = std::vector<uint8_t>;

// A fresh home directory for each test, so state directories resolve below it.
class TailscaleTest : public ::testing::Test {
 protected:
  // The home directory and the IPv6 switch belong to the process, not to the test, so both old
  // values are saved here before being changed and put back in TearDown. Without that, later tests
  // in the same binary would run with a home directory that no longer exists.
  void SetUp() override {
    saved_ = constant::Path().HomeDir();
    // The process id keeps test binaries running side by side apart, and the test name keeps the
    // tests of one binary apart, so no test finds state left by another.
    home_ = fs::temp_directory_path() /
            ("ts-home-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
    constant::Path().SetHomeDir(home_.string());
    // As with "ipv6: true": the overlay's IPv6 addresses are dialled and looked up too.
    savedDisableIPv6_ = component::resolver::DisableIPv6();
    component::resolver::SetDisableIPv6(false);
  }
  void TearDown() override {
    // The settings go back before the directory is deleted, so the process's home never points at
    // a removed path.
    component::resolver::SetDisableIPv6(savedDisableIPv6_);
    constant::Path().SetHomeDir(saved_);
    std::error_code ec;
    // The overload with an error code reports a failed removal through ec instead of throwing out
    // of the teardown.
    fs::remove_all(home_, ec);
  }

  // Must stay declared before scope_, which takes it as its constructor argument: members are
  // initialised in declaration order. Tests reach the node of the adapter they have just made
  // through Last().
  std::shared_ptr<ScriptLibrary> lib_ = std::make_shared<ScriptLibrary>();
  LibraryScope scope_{lib_};
  fs::path home_;
  std::string saved_;
  bool savedDisableIPv6_ = true;
};

// Leaves everything but the name at its default. The state directory is then empty and resolves to
// "tailscale" below the test's home, so two live adapters made this way under different names
// would clash; a test that needs both sets StateDir on one of them.
TailscaleOption Named(std::string name) {
  TailscaleOption o;
  o.Name = std::move(name);
  return o;
}

// A refused construction is recorded as a test failure and gives back null. ASSERT_TRUE can't be
// used here, because it returns without a value and this function has one to return.
std::shared_ptr<Tailscale> Make(TailscaleOption o) {
  auto a = NewTailscale(std::move(o));
  EXPECT_TRUE(a) << a.error().Message();
  return a ? *a : nullptr;
}

// With ip left out, the metadata carries just the name and the adapter has to look it up; with an
// empty host and an ip, no lookup is needed. Tests choose between the two paths this way.
MetadataPtr To(std::string host, uint16_t port, IP ip = {}) {
  auto m = std::make_shared<Metadata>();
  m->Host = std::move(host);
  m->DstIP = ip;
  m->DstPort = port;
  return m;
}

// Waits (on the loop) until cond holds; false after the limit.
awaitable<bool> Until(std::function<bool()> cond, Duration limit = 10s) {
  const auto end = SteadyClock::now() + limit;
  // The condition is tested before the clock, so one that already holds returns true at once
  // without suspending.
  while (!cond()) {
    if (SteadyClock::now() > end) co_return false;
    // The sleep gives the loop back to the other coroutines. The conditions tested wait for work
    // on that same loop, so spinning here without suspending would keep them from ever coming
    // true.
    co_await SleepFor(1ms);
  }
  co_return true;
}

// Takes what is already queued and does not wait for more, so it has to be called after the work
// whose log lines are to be checked.
std::vector<std::string> Drain(const log::Subscription& sub) {
  std::vector<std::string> out;
  while (auto e = sub->TryReceive()) out.push_back(e->Payload);
  return out;
}

// Compares whole lines. Lines whose tail depends on the system, such as a socket error, are
// matched by prefix with find_if instead.
bool Has(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A DNS response for one question, written out byte by byte: id 0x1234 (never the query's),
// flags QR AA RD RA with the rcode, and the given answer records appended verbatim.
Bytes Response(uint16_t type, uint8_t rcode, uint16_t answers, Bytes records) {
  // The question spells peer.tail1234.ts.net even when a test scripts the reply under another
  // name. It starts right after the 12 header bytes, which is why records can name it with the
  // pointer 0xc0 0x0c (offset 12). The type is written high byte first: 28 becomes 0x00 0x1c. An
  // rcode of 3 makes the fourth byte 0x83. The answer count fills one byte, so it must stay below
  // 256 and match the records passed in.
  Bytes b = {0x12, 0x34, 0x85, uint8_t(0x80 | rcode), 0x00, 0x01, 0x00, uint8_t(answers), 0x00, 0x00, 0x00, 0x00,
             4, 'p', 'e', 'e', 'r', 8, 't', 'a', 'i', 'l', '1', '2', '3', '4', 2, 't', 's', 3, 'n', 'e', 't', 0,
             uint8_t(type >> 8), uint8_t(type), 0x00, 0x01};
  b.insert(b.end(), records.begin(), records.end());
  return b;
}
// peer.tail1234.ts.net. 600 IN A 100.64.0.7, the name as a pointer to the question.
const Bytes kAnswerA = {0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x58, 0x00, 0x04, 100, 64, 0, 7};
// Written with the closing dot, the form in which the node is asked. Scripted answers are keyed by
// this name, a space and the type, as in "peer.tail1234.ts.net. A"; the dial test cuts the dot off
// to get the name a client would use.
constexpr std::string_view kPeer = "peer.tail1234.ts.net.";

// Goes through the YAML parser rather than NewTailscale, so the option keys are covered too, then
// reads the settings the scripted node was made with.
TEST_F(TailscaleTest, ParsesTheProxyEntryAndConfiguresTheNode) {
  auto p = parser::ParseProxy(*common::structure::LoadYAML(
      "{name: ts, type: tailscale, hostname: edge-1, auth-key: tskey-auth-k, control-url: 'https://hs.example',"
      " state-dir: nodes/edge, ephemeral: true, udp: true, accept-routes: false, exit-node: 'auto:any',"
      " exit-node-allow-lan-access: true, dialer-proxy: relay}"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Tailscale);
  EXPECT_EQ((*p)->Addr(), "https://hs.example");
  EXPECT_TRUE((*p)->SupportUDP());
  EXPECT_TRUE((*p)->IsL3Protocol(Metadata{}));
  EXPECT_EQ((*p)->ProxyInfo().DialerProxy, "relay");
  auto node = lib_->Last();
  ASSERT_TRUE(node);
  const auto& s = node->settings;
  // A relative state-dir is resolved below the home directory, so "nodes/edge" arrives at the node
  // as a full path.
  EXPECT_EQ(s.Dir, (home_ / "nodes/edge").string());
  EXPECT_EQ(s.Hostname, "edge-1");
  EXPECT_EQ(s.AuthKey, "tskey-auth-k");
  EXPECT_EQ(s.ControlURL, "https://hs.example");
  EXPECT_TRUE(s.Ephemeral);
  EXPECT_TRUE(s.ExtraRootCAs);
  // Tests just that the hooks are set; what they do is covered by HooksOpenRealSocketsAndLog.
  EXPECT_TRUE(s.Dialer && s.PacketListener && s.Lookup && s.UserLogf && s.Logf);
  // Construction has to stay free of a start: the other tests script the node's errors, answers
  // and states after making the adapter and rely on nothing having run yet.
  EXPECT_EQ(node->startCalls, 0) << "nothing starts at construction";

  // Defaults: the address text, the state directory, no UDP, optional flags absent.
  auto d = parser::ParseProxy(*common::structure::LoadYAML("{name: ts2, type: tailscale, state-dir: two}"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ((*d)->Addr(), "tailscale");
  EXPECT_FALSE((*d)->SupportUDP());
  auto t = std::dynamic_pointer_cast<Tailscale>((*d)->Adapter());
  // The parser may hand back the adapter inside a wrapper. The cast above then gives null, and the
  // adapter is reached through Inner().
  if (auto w = std::dynamic_pointer_cast<AutoCloseProxyAdapter>((*d)->Adapter())) {
    t = std::dynamic_pointer_cast<Tailscale>(w->Inner());
  }
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->Option().AcceptRoutes);
  EXPECT_FALSE(t->Option().ExitNodeAllowLANAccess);
  EXPECT_EQ(lib_->Last()->settings.Dir, (home_ / "two").string());
  // The adapter's own resolver asks its DNS transport alone.
  ASSERT_EQ(t->DNSResolver()->Main().size(), 1u);
  // The address is built from the proxy's name, not from its host name or control URL.
  EXPECT_EQ(t->DNSResolver()->Main()[0]->Address(), "tailscale://ts2");
  EXPECT_TRUE(t->DNSResolver()->Fallback().empty());
  EXPECT_TRUE(t->DNSResolver()->Policies().empty());
}

// Needs no fixture, since the function works on its arguments alone.
TEST(TailscaleOutbound, BindsStackDialsToTheNodesAddressOfTheFamily) {
  const IP v4 = IP::MustParse("100.101.102.103"), v6 = IP::MustParse("fd7a:115c:a1e0::1");
  struct Case {
    std::string_view remote;
    IP want;
  };
  const Case cases[] = {
      {"100.64.0.8", v4}, {"fd7a:115c:a1e0::8", v6}, {"::ffff:100.64.0.8", v6}, {"::1", v6}, {"0.0.0.0", v4},
  };
  for (const auto& c : cases) EXPECT_EQ(tailscaleDialLocalAddr(IP::MustParse(c.remote), v4, v6), c.want) << c.remote;
}

// Each preference travels with a Set flag, which is what lets an option explicitly turned off
// differ from one left out. With accept-routes false the edit holds RouteAll = false and
// RouteAllSet = true; with the option absent and nothing else set there is no edit at all.
TEST(TailscaleOutbound, MaskedPreferencesPerExitNodeForm) {
  struct Case {
    std::string name;
    std::optional<bool> acceptRoutes;
    std::string exitNode;
    std::optional<bool> allowLAN;
    bool needsStatus;
    std::optional<ts::MaskedPrefs> want;
  };
  // Starts from a default MaskedPrefs and fills in the expected fields. The whole struct is
  // compared later, so an edit that sets one field too many fails as well.
  auto prefs = [](auto fill) {
    ts::MaskedPrefs p;
    fill(p);
    return std::optional<ts::MaskedPrefs>(p);
  };
  const Case cases[] = {
      {"nothing", {}, "", {}, false, std::nullopt},
      {"accept routes off is still an edit", false, "", {}, false,
       prefs([](auto& p) { p.RouteAll = false, p.RouteAllSet = true; })},
      {"allow LAN without exit node", {}, "", true, false,
       prefs([](auto& p) { p.ExitNodeAllowLANAccess = true, p.ExitNodeAllowLANAccessSet = true; })},
      {"auto expression with LAN", {}, "auto:any", false, false, prefs([](auto& p) {
         p.AutoExitNode = "any", p.AutoExitNodeSet = true;
         p.ExitNodeAllowLANAccess = false, p.ExitNodeAllowLANAccessSet = true;
       })},
      {"auto expression keeps the rest", true, "auto:tag:exit", {}, false, prefs([](auto& p) {
         p.RouteAll = true, p.RouteAllSet = true;
         p.AutoExitNode = "tag:exit", p.AutoExitNodeSet = true;
       })},
      {"address: LAN waits for the exit node", {}, "100.64.0.9", true, true, std::nullopt},
      {"address with routes", true, "100.64.0.9", true, true,
       prefs([](auto& p) { p.RouteAll = true, p.RouteAllSet = true; })},
      {"peer name", {}, "exit-box", {}, true, std::nullopt},
      {"bare auto: is a name", {}, "auto:", true, true, std::nullopt},
      {"prefix in another case is a name", {}, "AUTO:any", {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    TailscaleOption o = Named("ts");
    o.AcceptRoutes = c.acceptRoutes;
    o.ExitNode = c.exitNode;
    o.ExitNodeAllowLANAccess = c.allowLAN;
    // The two functions have to agree: an exit node that needs the status must be missing from the
    // first edit, or it would be handled twice or not at all.
    EXPECT_EQ(tailscaleExitNodeNeedsStatus(o), c.needsStatus) << c.name;
    EXPECT_EQ(buildTailscaleMaskedPrefs(o), c.want) << c.name;
  }
}

// The start with the backend watch, per exit-node form: the edits at the start, the states the
// bus sends, and what happens once the node runs.
TEST_F(TailscaleTest, StartsAndAppliesTheExitNode) {
  // On the bus, state 0 counts as no state yet, any other state used here lets the callers
  // through, and 6 is the running state at which a waiting exit node is applied. So {0, 2, 6}
  // passes callers at 2 and sets the exit node at 6.
  struct Case {
    std::string name;
    std::optional<bool> acceptRoutes;
    std::string exitNode;
    std::optional<bool> allowLAN;
    std::vector<int> states;           // sent on the bus, the current one first
    std::vector<ts::MaskedPrefs> edits;  // in order
    int statusCalls;
    std::string warning;  // empty: none
  };
  ts::MaskedPrefs autoAny;
  autoAny.AutoExitNode = "any", autoAny.AutoExitNodeSet = true;
  autoAny.ExitNodeAllowLANAccess = true, autoAny.ExitNodeAllowLANAccessSet = true;
  ts::MaskedPrefs routes;
  routes.RouteAll = true, routes.RouteAllSet = true;
  // Without a LAN value the flag's Set field stays false, so the expected edit leaves the node's
  // own LAN setting alone.
  auto exitAt = [](std::string ip, std::optional<bool> lan) {
    ts::MaskedPrefs p;
    p.ExitNodeIP = IP::MustParse(ip), p.ExitNodeIPSet = true;
    if (lan) p.ExitNodeAllowLANAccess = *lan, p.ExitNodeAllowLANAccessSet = true;
    return p;
  };
  // An address is looked up in the status just like a name: it costs one status call, although the
  // edit repeats the address given. A peer matches by its short name or its full DNS name, both
  // giving 100.64.0.42. With states {0, 2, 3} the node never runs, so there is no status call, no
  // edit and no warning.
  const Case cases[] = {
      {"no preferences", {}, "", {}, {0, 2, 6}, {}, 0, ""},
      {"auto:any: one edit, no status", {}, "auto:any", true, {0, 6}, {autoAny}, 0, ""},
      {"peer address at running", {}, "100.64.0.9", false, {0, 2, 6}, {exitAt("100.64.0.9", false)}, 1, ""},
      {"peer address, routes first", true, "100.64.0.9", {}, {6}, {routes, exitAt("100.64.0.9", {})}, 1, ""},
      {"peer name from the status", {}, "exit-box", {}, {2, 6}, {exitAt("100.64.0.42", {})}, 1, ""},
      {"peer DNS name", {}, "exit-box.tail1234.ts.net.", true, {6}, {exitAt("100.64.0.42", true)}, 1, ""},
      {"bare auto: warns", {}, "auto:", true, {0, 6}, {}, 1,
       "[Tailscale](ts) set exit node failed: invalid value \"auto:\" for --exit-node; must be IP or unique node "
       "name"},
      {"unknown peer warns", {}, "nobody", {}, {6}, {}, 1,
       "[Tailscale](ts) set exit node failed: invalid value \"nobody\" for --exit-node; must be IP or unique node "
       "name"},
      {"not running yet: no exit node", {}, "100.64.0.9", {}, {0, 2, 3}, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Subscribed before the adapter is made, so that no line logged on the way to the exit node is
    // lost.
    auto sub = log::Subscribe();
    ASSERT_TRUE(sub);
    TailscaleOption o = Named("ts");
    o.AcceptRoutes = c.acceptRoutes;
    o.ExitNode = c.exitNode;
    o.ExitNodeAllowLANAccess = c.allowLAN;
    auto a = Make(o);
    ASSERT_TRUE(a);
    auto node = lib_->Last();
    // The node can still be scripted after construction because it starts with the first exchange
    // below. The states sent next wait on the bus until the watch reads them.
    node->local->status.Peers = {{"exit-box", "exit-box.tail1234.ts.net.", {IP::MustParse("100.64.0.42")}, true}};
    for (int s : c.states) node->local->SendState(s);
    node->local->answers[std::string(kPeer) + " A"] = Response(1, 0, 1, kAnswerA);
    // The watch ends at initialisation unless an exit node waits for the running state.
    const bool ends = !tailscaleExitNodeNeedsStatus(o) || std::count(c.states.begin(), c.states.end(), 6) > 0;
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      // The exchange sets off the start. It has to succeed in all the cases, those with a warning
      // included: an exit node that can't be set is logged and does not fail the callers.
      auto r = co_await a->exchangeDNS(Context(), dns::Msg::Query(kPeer, dns::msg::TypeA));
      EXPECT_TRUE(r) << r.error().Message();
      // The watcher does not exist until the start has reached the watch, hence the null test
      // first.
      auto closed = [&] { return node->local->watcher && node->local->watcher->closed; };
      if (ends) {
        EXPECT_TRUE(co_await Until(closed));
      } else {
        // That something does not happen can only be watched for a while: 30 ms is enough for the
        // three queued states to be read, and the watch must still be open afterwards, waiting for
        // state 6.
        co_await SleepFor(30ms);
        EXPECT_FALSE(closed());
      }
    }));
    EXPECT_EQ(node->starts, 1);
    EXPECT_EQ(node->local->watches, std::vector<uint64_t>{ts::kWatchInitialState});
    // Compared in order, so with routes and a peer address the route edit has to come before the
    // exit-node edit.
    EXPECT_EQ(node->local->edits, c.edits);
    EXPECT_EQ(node->local->statusCalls, c.statusCalls);
    auto lines = Drain(*sub);
    log::UnSubscribe(*sub);
    if (!c.warning.empty()) {
      EXPECT_TRUE(Has(lines, c.warning)) << c.warning;
    }
    // Counts the lines rather than just finding one, so a warning logged twice, or one in a case
    // that expects none, fails too.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("set exit node failed") != std::string::npos; }),
              c.warning.empty() ? 0 : 1);
    ASSERT_TRUE(a->Close());
  }
}

// A failed start is kept and handed to later callers instead of being tried again. Each case
// breaks a different step, in the order the start takes them: node, preferences, watch, first
// state.
TEST_F(TailscaleTest, FailedStartsAreFinal) {
  struct Case {
    std::string name;
    std::function<void(ScriptServer&)> script;
    std::optional<bool> acceptRoutes;
    std::string error;
  };
  // The preference case needs accept-routes set: with no options there is no edit at the start and
  // the scripted error would not show. In the last case state 0 does not count as a state, so the
  // bus error behind it is the first outcome the callers get.
  const Case cases[] = {
      {"node start", [](ScriptServer& s) { s.startError = NewError("control: 401 unauthorized"); }, {},
       "control: 401 unauthorized"},
      {"preference edit", [](ScriptServer& s) { s.local->editError = NewError("prefs: locked"); }, true,
       "prefs: locked"},
      {"bus watch", [](ScriptServer& s) { s.local->watchError = NewError("watch: refused"); }, {}, "watch: refused"},
      {"bus fails before a state", [](ScriptServer& s) {
         s.local->SendState(0);
         s.local->Send(NewError("bus: broken"));
       }, {}, "bus: broken"},
  };
  for (const auto& c : cases) {
    TailscaleOption o = Named("ts");
    o.AcceptRoutes = c.acceptRoutes;
    auto a = Make(o);
    ASSERT_TRUE(a) << c.name;
    auto node = lib_->Last();
    c.script(*node);
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      // The first round runs the start and the second must meet the stored error, with the same
      // text, through both the dial and the DNS path.
      for (int i = 0; i < 2; i++) {
        auto d = co_await a->DialContext(Context(), To("", 80, IP::MustParse("100.64.0.7")));
        EXPECT_FALSE(d) << c.name;
        if (!d) EXPECT_EQ(d.error().Message(), c.error) << c.name << " #" << i;
        auto q = co_await a->exchangeDNS(Context(), dns::Msg::Query(kPeer, dns::msg::TypeA));
        EXPECT_FALSE(q) << c.name;
        if (!q) EXPECT_EQ(q.error().Message(), c.error) << c.name << " #" << i;
      }
    })) << c.name;
    // A single start for the four calls above, and neither a stack dial nor a query got past the
    // failure.
    EXPECT_EQ(node->starts, 1) << c.name;
    EXPECT_TRUE(node->stack->dials.empty()) << c.name;
    EXPECT_TRUE(node->local->queries.empty()) << c.name;
    ASSERT_TRUE(a->Close());
  }
}

TEST_F(TailscaleTest, StandInNodeFailsAtTheStartNamingTheMissingNode) {
  // Has to come before Make, because the adapter takes its node from the library installed at
  // construction.
  ts::SetLibrary(nullptr);  // the process's stand-in
  auto a = Make(Named("ts"));
  ASSERT_TRUE(a) << "construction makes its checks and succeeds";
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto d = co_await a->DialContext(Context(), To("peer", 22));
    EXPECT_FALSE(d);
    if (!d) {
      EXPECT_EQ(d.error().Message(), "tailscale node library is not available in this build");
    }
    auto l = co_await a->ListenPacketContext(Context(), To("", 53, IP::MustParse("100.100.100.100")));
    EXPECT_FALSE(l);
  }));
  // The stand-in's process settings are real: the environment variable is set.
  const char* env = ::getenv("TS_NO_LOGS_NO_SUPPORT");
  // Setting the variable belongs to the library, not to the node, so it is in place although the
  // node could not start.
  ASSERT_NE(env, nullptr);
  EXPECT_STREQ(env, "true");
  EXPECT_TRUE(a->Close());
}

// No state is on the bus at first, so the callers pile up behind one start and the test decides
// when the backend reports in.
TEST_F(TailscaleTest, ConcurrentCallersShareOneStartAndWaitForTheBackend) {
  auto a = Make(Named("ts"));
  auto node = lib_->Last();
  node->local->answers[std::string(kPeer) + " A"] = Response(1, 0, 1, kAnswerA);
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    int left = 6;
    WaitQueue done;
    // Prefilled with an error, so a caller that never stored its result would show up as failed.
    std::vector<Result<dns::Msg>> out(6, Result<dns::Msg>(NewError("not run")));
    for (int i = 0; i < 6; i++) {
      // The lambda captures nothing and takes its state as parameters. Parameters are copied into
      // the coroutine's frame, while captures live in the lambda object, a temporary that is gone
      // once Spawn returns and the coroutine is still suspended. The pointers stay valid because
      // the outer coroutine does not leave before left reaches 0.
      Spawn([](std::shared_ptr<Tailscale> a, Result<dns::Msg>* out, int* left, WaitQueue* done) -> awaitable<void> {
        *out = co_await a->exchangeDNS(Context(), dns::Msg::Query(kPeer, dns::msg::TypeA));
        if (--*left == 0) done->NotifyAll();
      }(a, &out[size_t(i)], &left, &done));
    }
    // A caller whose own context ends leaves with its error; the others keep waiting.
    auto [short_ctx, cancel] = WithTimeout(Context(), 20ms);
    // No state has been sent, so the 20 ms run out inside the wait for the backend. The error is a
    // timeout of this caller's own context and must not be stored as the result of the start.
    auto impatient = co_await a->exchangeDNS(short_ctx, dns::Msg::Query(kPeer, dns::msg::TypeA));
    cancel();
    EXPECT_FALSE(impatient);
    if (!impatient) {
      EXPECT_TRUE(IsTimeout(impatient.error())) << impatient.error().Message();
    }
    EXPECT_EQ(left, 6) << "nobody passes before the backend reports a state";
    node->local->SendState(0);
    co_await SleepFor(5ms);
    EXPECT_EQ(left, 6) << "state 0 is no state yet";
    // State 2 is not the running state, yet it is enough to let all six through: callers wait for
    // a first state, not for a connected node.
    node->local->SendState(2);
    while (left > 0) (void)co_await done.Wait();
    for (const auto& r : out) EXPECT_TRUE(r) << r.error().Message();
  }));
  EXPECT_EQ(node->starts, 1);
  // Six, not seven: the caller that timed out never got as far as asking the node.
  EXPECT_EQ(node->local->queries.size(), 6u);
  EXPECT_TRUE(a->Close());
}

// No state is ever sent, so the dial can end only through Close.
TEST_F(TailscaleTest, CloseReleasesWaitersAndClosesTheNodeOnce) {
  auto a = Make(Named("ts"));
  auto node = lib_->Last();
  node->closeError = NewError("node: close failed");
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Result<constant::ConnPtr> waiting = NewError("not run");
    bool finished = false;
    Spawn([](std::shared_ptr<Tailscale> a, Result<constant::ConnPtr>* out, bool* finished) -> awaitable<void> {
      *out = co_await a->DialContext(Context(), To("", 22, IP::MustParse("100.64.0.7")));
      *finished = true;
    }(a, &waiting, &finished));
    // Waits until the watch exists, so that Close meets a caller waiting for the backend rather
    // than one still in the node's start.
    EXPECT_TRUE(co_await Until([&] { return node->local->watcher != nullptr; }));
    auto r = a->Close();
    EXPECT_FALSE(r);
    // The ASSERT macros return with a plain return, which a coroutine may not contain. Coroutine
    // bodies here therefore pair an EXPECT with a co_return wherever the following lines need the
    // checked result.
    if (!!(r)) co_return;
    EXPECT_EQ(r.error().Message(), "node: close failed");
    EXPECT_TRUE(co_await Until([&] { return finished; }));
    EXPECT_FALSE(waiting);
    if (!!(waiting)) co_return;
    // A caller already waiting gets the cancelled context. One that calls after Close, or whose
    // node is still starting, gets "tailscale outbound closed" instead, as the next two tests
    // show.
    EXPECT_TRUE(Is(waiting.error(), ErrCanceled)) << waiting.error().Message();
    EXPECT_TRUE(co_await Until([&] { return node->local->watcher->closed; })) << "the watch ends with the adapter";
  }));
  // The node would still answer with closeError, so success here shows that it was not asked a
  // second time.
  EXPECT_TRUE(a->Close()) << "the node is closed once";
  EXPECT_EQ(node->closes, 1);
  EXPECT_TRUE(node->stack->dials.empty());
}

// Covers the gap in which Close finds nothing running yet and the start has to clean up after
// itself.
TEST_F(TailscaleTest, CloseWhileTheNodeStarts) {
  auto a = Make(Named("ts"));
  auto node = lib_->Last();
  // Stretches the scripted start over several turns of the loop, so that Close falls in the middle
  // of it.
  node->startTurns = 20;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Result<constant::ConnPtr> waiting = NewError("not run");
    bool finished = false;
    Spawn([](std::shared_ptr<Tailscale> a, Result<constant::ConnPtr>* out, bool* finished) -> awaitable<void> {
      *out = co_await a->DialContext(Context(), To("", 22, IP::MustParse("100.64.0.7")));
      *finished = true;
    }(a, &waiting, &finished));
    EXPECT_TRUE(co_await Until([&] { return node->startCalls == 1; }));
    EXPECT_TRUE(a->Close()) << "nothing to stop yet";
    // The node can't be stopped before it is up. Close just marks the adapter, and the start that
    // is under way closes the node once it returns.
    EXPECT_EQ(node->closes, 0);
    EXPECT_TRUE(co_await Until([&] { return finished; }));
    EXPECT_FALSE(waiting);
    if (!waiting) {
      EXPECT_EQ(waiting.error().Message(), "tailscale outbound closed");
    }
  }));
  EXPECT_EQ(node->closes, 1) << "the node that came up after the close is stopped";
  EXPECT_TRUE(node->local->watches.empty()) << "no watch on a closed adapter";
  EXPECT_TRUE(a->Close());
  EXPECT_EQ(node->closes, 1);
}

// After an early Close the start must never run: a later call has to fail rather than bring up a
// node that nobody would stop.
TEST_F(TailscaleTest, CloseBeforeFirstUse) {
  auto a = Make(Named("ts"));
  auto node = lib_->Last();
  EXPECT_TRUE(a->Close());
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto d = co_await a->DialContext(Context(), To("peer", 22));
    EXPECT_FALSE(d);
    if (!!(d)) co_return;
    EXPECT_EQ(d.error().Message(), "tailscale outbound closed");
    auto l = co_await a->ListenPacketContext(Context(), To("", 53, IP::MustParse("100.64.0.7")));
    EXPECT_FALSE(l);
    if (!!(l)) co_return;
    EXPECT_EQ(l.error().Message(), "tailscale outbound closed");
    // The name server of the proxy's name no longer reaches it.
    auto q = co_await dns::newTailscaleClient("ts")->ExchangeContext(Context(), dns::Msg::Query(kPeer, 1));
    EXPECT_FALSE(q);
    if (!!(q)) co_return;
    // Close also takes the DNS transport out of the registry, so the failure names the proxy and
    // comes from the lookup, not from the adapter.
    EXPECT_EQ(q.error().Message(), "proxy \"ts\" does not provide Tailscale DNS");
  }));
  EXPECT_EQ(node->startCalls, 0);
  EXPECT_EQ(node->closes, 0) << "a node that never started is not closed";
}

// Follows a query to the node and its raw reply back: the checks before the node is asked, the
// type passed on as text, and the parsed message under the caller's id.
TEST_F(TailscaleTest, ExchangesDNSThroughTheNode) {
  auto a = Make(Named("ts"));
  auto node = lib_->Last();
  node->local->SendState(6);
  node->local->answers[std::string(kPeer) + " A"] = Response(1, 0, 1, kAnswerA);
  // The keys keep the case of the query: a name folded to lower case on the way to the node would
  // miss this entry.
  node->local->answers["PEER.tail1234.ts.net. AAAA"] = Response(28, 0, 0, {});
  node->local->answers["gone.ts.net. A"] = Response(1, 3, 0, {});
  // Three bytes, fewer than a DNS header, to make the parser fail on a reply that the node itself
  // delivered without error.
  node->local->answers["bad.ts.net. A"] = {0x12, 0x34, 0x85};
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    dns::Msg empty;
    auto none = co_await a->exchangeDNS(Context(), empty);
    EXPECT_FALSE(none);
    if (!!(none)) co_return;
    EXPECT_EQ(none.error().Message(), "should have one question at least");
    EXPECT_EQ(node->startCalls, 0) << "a message without question starts nothing";

    // The node is asked by type name, and 65280 has none to pass on, so the query is refused
    // before it reaches the node.
    auto unknown = co_await a->exchangeDNS(Context(), dns::Msg::Query(kPeer, 65280));
    EXPECT_FALSE(unknown);
    if (!!(unknown)) co_return;
    EXPECT_EQ(unknown.error().Message(), "unsupported query type: 65280");
    EXPECT_EQ(node->starts, 1) << "the type is checked after the start";

    struct Case {
      std::string name;
      uint16_t type;
      std::string asked;
      std::string error;  // empty: answered
      uint16_t rcode;
      std::vector<IP> ips;
    };
    // A reply with rcode 3 is an answer, not an error: the caller gets the message and reads the
    // code. The last three names are not scripted; the node's refusal repeats the question, which
    // shows how types 16, 33 and 255 were spelled.
    const Case cases[] = {
        {std::string(kPeer), 1, "A", "", 0, {IP::MustParse("100.64.0.7")}},
        {"PEER.tail1234.ts.net.", 28, "AAAA", "", 0, {}},
        {"gone.ts.net.", 1, "A", "", 3, {}},
        {"bad.ts.net.", 1, "A", "dns: short read", 0, {}},
        {"unanswered.ts.net.", 16, "TXT", "no answer for unanswered.ts.net. TXT", 0, {}},
        {"x.ts.net.", 33, "SRV", "no answer for x.ts.net. SRV", 0, {}},
        {"x.ts.net.", 255, "ANY", "no answer for x.ts.net. ANY", 0, {}},
    };
    for (const auto& c : cases) {
      auto q = dns::Msg::Query(c.name, c.type);
      // Differs from the 0x1234 in the scripted reply, so the check on the id below can tell which
      // of the two came back.
      q.id = 0xbeef;
      // Emptied per case, so that exactly one query and the entry at index 0 belong to this case.
      node->local->queries.clear();
      auto r = co_await a->exchangeDNS(Context(), q);
      EXPECT_EQ(node->local->queries.size(), 1u) << c.name;
      if (!((node->local->queries.size()) == (1u))) co_return;
      EXPECT_EQ(node->local->queries[0].name, c.name);
      EXPECT_EQ(node->local->queries[0].type, c.asked) << c.name;
      if (!c.error.empty()) {
        EXPECT_FALSE(r) << c.name;
        if (!!(r)) co_return;
        EXPECT_EQ(r.error().Message(), c.error) << c.name;
        continue;
      }
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
      if (!(r)) co_return;
      EXPECT_EQ(r->id, 0xbeef) << c.name << ": the request's id, not the node's";
      EXPECT_TRUE(r->response && r->authoritative && r->recursion_available) << c.name;
      EXPECT_EQ(r->rcode, c.rcode) << c.name;
      std::vector<IP> ips;
      for (const auto& rr : r->answer) {
        if (rr.type == 1 && rr.rdata.size() == 4) ips.push_back(IP::V4(rr.rdata[0], rr.rdata[1], rr.rdata[2], rr.rdata[3]));
        // The TTL bytes 0x02 0x58 of kAnswerA give 2 * 256 + 88 = 600, so the value arrives as the
        // node sent it.
        EXPECT_EQ(rr.ttl, 600u) << c.name;
      }
      EXPECT_EQ(ips, c.ips) << c.name;
    }
    // The registered name server reaches the same node.
    auto viaRegistry = co_await dns::newTailscaleClient("ts")->ExchangeContext(Context(), dns::Msg::Query(kPeer, 1));
    EXPECT_TRUE(viaRegistry) << viaRegistry.error().Message();
    if (!(viaRegistry)) co_return;
    EXPECT_EQ(viaRegistry->answer.size(), 1u);
  }));
  EXPECT_EQ(node->starts, 1);
  EXPECT_TRUE(a->Close());
}

// A loopback peer every stack dial reaches: it answers each connection with "hi " and what
// the client sent first.
struct Peer {
  std::unique_ptr<TCPListener> listener;
  AddrPort addr;
  // Port 0 lets the system choose a free port; the address is read back from the listener
  // afterwards. The accept loop is spawned from here, so a Peer is made inside a running loop.
  Peer() {
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(l);
    listener = std::move(*l);
    addr = listener->Addr().AddrPortValue();
    Spawn([](TCPListener* l) -> awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        // Each connection gets its own coroutine, so one that has sent nothing yet does not hold
        // up the next accept. A single read is answered, with at most 64 bytes of it repeated.
        Spawn([](TCPConnPtr c) -> awaitable<void> {
          std::array<uint8_t, 64> buf{};
          auto n = co_await c->Read(buf);
          if (!n) co_return;
          std::string reply = "hi " + std::string(buf.begin(), buf.begin() + long(*n));
          (void)co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
          (void)c->Close();
        }(*c));
      }
    }(listener.get()));
  }
  // Closing makes the pending Accept fail, which is what ends the accept loop.
  ~Peer() { (void)listener->Close(); }
};

awaitable<std::string> Greet(ConnPtr c, std::string text) {
  (void)co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::string got;
  std::array<uint8_t, 64> buf{};
  for (;;) {
    auto n = co_await c->Read(buf);
    // Reads until the peer closes, so a reply that arrives in pieces is still returned whole. A
    // peer that kept the connection open would leave this waiting.
    if (!n || *n == 0) break;
    got.append(buf.begin(), buf.begin() + long(*n));
  }
  co_return got;
}

TEST_F(TailscaleTest, DialsBindToTheNodesOwnAddresses) {
  auto a = Make(Named("ts"));
  auto node = lib_->Last();
  node->local->SendState(6);
  node->local->answers[std::string(kPeer) + " A"] = Response(1, 0, 1, kAnswerA);
  node->local->answers[std::string(kPeer) + " AAAA"] = Response(28, 0, 0, {});
  node->local->answers["nowhere.ts.net. A"] = Response(1, 3, 0, {});
  node->local->answers["nowhere.ts.net. AAAA"] = Response(28, 3, 0, {});
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Peer peer;
    // The scripted stack notes the address it was asked for and connects to this loopback peer
    // instead, so both the requested binding and a real exchange of bytes can be checked.
    node->stack->peer = peer.addr;
    struct Case {
      std::string host;
      IP ip;
      IP local;
      std::string remote;
    };
    const Case cases[] = {
        {"", IP::MustParse("100.64.0.8"), node->v4, "100.64.0.8:22"},
        {"", IP::MustParse("fd7a:115c:a1e0::8"), node->v6, "[fd7a:115c:a1e0::8]:22"},
        // The engine dialer unmaps the destination before the stack sees it.
        {"", IP::MustParse("::ffff:100.64.0.8"), node->v4, "100.64.0.8:22"},
        {std::string(kPeer.substr(0, kPeer.size() - 1)), {}, node->v4, "100.64.0.7:22"},
    };
    for (const auto& c : cases) {
      node->stack->dials.clear();
      auto conn = co_await a->DialContext(Context(), To(c.host, 22, c.ip));
      EXPECT_TRUE(conn) << c.remote << ": " << conn.error().Message();
      if (!(conn)) co_return;
      EXPECT_EQ(node->stack->dials.size(), 1u) << c.remote;
      if (!((node->stack->dials.size()) == (1u))) co_return;
      EXPECT_EQ(node->stack->dials[0].local, c.local) << c.remote;
      // Unmapped on both sides, so the check does not depend on whether the stack was handed the
      // plain or the IPv4-mapped form.
      EXPECT_EQ(node->stack->dials[0].remote.Addr().Unmap(), AddrPort::Parse(c.remote)->Addr().Unmap()) << c.remote;
      EXPECT_EQ(node->stack->dials[0].remote.Port(), 22) << c.remote;
      EXPECT_EQ((*conn)->Chains().size(), 1u) << c.remote;
      EXPECT_EQ((*conn)->Chains().front(), "ts") << c.remote;
      EXPECT_EQ(co_await Greet(*conn, "ts"), "hi ts") << c.remote << ": the bytes reach the peer";
      (void)(*conn)->Close();
    }
    // The address answer is cached: a second dial does not ask for it again.
    auto askedA = [&] {
      return std::count_if(node->local->queries.begin(), node->local->queries.end(),
                           [](const auto& q) { return q.type == "A"; });
    };
    // The first three cases dial addresses and ask nothing, so the one A query comes from the dial
    // by name.
    EXPECT_EQ(askedA(), 1);
    auto again = co_await a->DialContext(Context(), To("peer.tail1234.ts.net", 22));
    EXPECT_TRUE(again);
    if (!(again)) co_return;
    (void)(*again)->Close();
    EXPECT_EQ(askedA(), 1);

    auto missing = co_await a->DialContext(Context(), To("nowhere.ts.net", 22));
    EXPECT_FALSE(missing);
    node->stack->dialError = NewError("netstack: connection refused");
    auto refused = co_await a->DialContext(Context(), To("", 22, IP::MustParse("100.64.0.8")));
    EXPECT_FALSE(refused);
    if (!!(refused)) co_return;
    // Searches within the message, because the dialer may put its own words around the stack's
    // error.
    EXPECT_NE(refused.error().Message().find("netstack: connection refused"), std::string::npos)
        << refused.error().Message();
    // dialError is still set, yet the message below is this one: the stack is fetched from the
    // node before anything is dialled, and its error is passed on unchanged.
    node->stackError = NewError("no netstack");
    auto noStack = co_await a->DialContext(Context(), To("", 22, IP::MustParse("100.64.0.8")));
    EXPECT_FALSE(noStack);
    if (!!(noStack)) co_return;
    EXPECT_EQ(noStack.error().Message(), "no netstack");
  }));
  EXPECT_TRUE(a->Close());
}

TEST_F(TailscaleTest, ListensForPacketsOnTheNodesAddress) {
  TailscaleOption o = Named("ts");
  o.UDP = true;
  auto a = Make(o);
  auto node = lib_->Last();
  node->local->SendState(6);
  // The name has no A record but does have an AAAA record, so the lookup must go on to IPv6 and
  // the binding must follow the address found.
  node->local->answers["dns6.ts.net. A"] = Response(1, 0, 0, {});
  node->local->answers["dns6.ts.net. AAAA"] =
      Response(28, 0, 1, {0xc0, 0x0c, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x10, 0xfd, 0x7a, 0x11,
                          0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53});
  node->local->answers["none.ts.net. A"] = Response(1, 3, 0, {});
  node->local->answers["none.ts.net. AAAA"] = Response(28, 3, 0, {});
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    struct Case {
      std::string host;
      IP ip;
      std::string address;
      IP resolved;
    };
    // Port 0 leaves the choice of the local port to the node. An IPv4-mapped destination binds to
    // the IPv6 address here, unlike a dial, because nothing unmaps it first. With neither host nor
    // address the IPv4 address is used and the destination stays unset.
    const Case cases[] = {
        {"", IP::MustParse("100.100.100.100"), "100.101.102.103:0", IP::MustParse("100.100.100.100")},
        {"", IP::MustParse("fd7a:115c:a1e0::53"), "[fd7a:115c:a1e0::1]:0", IP::MustParse("fd7a:115c:a1e0::53")},
        {"", IP::MustParse("::ffff:100.64.0.1"), "[fd7a:115c:a1e0::1]:0", IP::MustParse("::ffff:100.64.0.1")},
        {"", {}, "100.101.102.103:0", {}},
        {"dns6.ts.net", {}, "[fd7a:115c:a1e0::1]:0", IP::MustParse("fd7a:115c:a1e0::53")},
    };
    for (const auto& c : cases) {
      node->listens.clear();
      auto m = To(c.host, 53, c.ip);
      auto pc = co_await a->ListenPacketContext(Context(), m);
      EXPECT_TRUE(pc) << c.address << ": " << pc.error().Message();
      if (!(pc)) co_return;
      EXPECT_EQ(node->listens.size(), 1u);
      if (!((node->listens.size()) == (1u))) co_return;
      EXPECT_EQ(node->listens[0].first, "udp");
      EXPECT_EQ(node->listens[0].second, c.address) << c.host << c.ip.String();
      // A name is resolved before the listen and the result is written back into the caller's
      // metadata, so later packets have an address to go to.
      EXPECT_EQ(m->DstIP, c.resolved) << c.host;
      (void)(*pc)->Close();
    }
    auto bad = co_await a->ListenPacketContext(Context(), To("none.ts.net", 53));
    EXPECT_FALSE(bad);
    if (!!(bad)) co_return;
    EXPECT_TRUE(bad.error().Message().starts_with("can't resolve ip: ")) << bad.error().Message();
  }));
  EXPECT_TRUE(a->Close());
}

// The hooks the node opens its own sockets through: real sockets through the adapter's
// dialer, names through the proxy-server resolver, and the debug lines around each.
TEST_F(TailscaleTest, HooksOpenRealSocketsAndLog) {
  auto a = Make(Named("ts"));
  auto node = lib_->Last();
  // The hooks are called straight from the settings, so neither a start nor a running node is
  // needed. The reference stays usable because node shares ownership of the scripted server.
  auto& s = node->settings;
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  // A proxy-server resolver that knows one name.
  class OneName final : public dns::dnsClient {
   public:
    std::string Address() const override { return "one"; }
    void ResetConnection() override {}
    awaitable<Result<dns::Msg>> ExchangeContext(Context, dns::Msg m) override {
      dns::Msg r;
      r.SetReply(m);
      // The question carries the closing dot although the hook is given "derp.example" without
      // one.
      if (m.question[0].name != "derp.example.") {
        r.rcode = dns::msg::RcodeNameError;
      } else if (m.question[0].qtype == dns::msg::TypeA) {
        r.answer.push_back(dns::msg::NewA(m.question[0].name, 60, IP::MustParse("192.0.2.10")));
      } else if (m.question[0].qtype == dns::msg::TypeAAAA) {
        r.answer.push_back(dns::msg::NewAAAA(m.question[0].name, 60, IP::MustParse("2001:db8::10")));
      }
      co_return r;
    }
  };
  auto saved = component::resolver::ProxyServerHostResolver();
  // The resolver is shared by the whole process, so it is put back right after the run.
  component::resolver::SetProxyServerHostResolver(dns::NewResolverWithClients({std::make_shared<OneName>()}));
  const std::vector<IP> wantIPs = {IP::MustParse("192.0.2.10"), IP::MustParse("2001:db8::10")};
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Peer peer;
    auto c = co_await s.Dialer(Context(), "tcp", peer.addr.String());
    EXPECT_TRUE(c) << c.error().Message();
    if (!(c)) co_return;
    EXPECT_EQ(co_await Greet(*c, "node"), "hi node");
    // Nothing is expected to listen on port 1, so the dial fails and gives the log a finish line
    // with an error.
    auto refused = co_await s.Dialer(Context(), "tcp", "127.0.0.1:1");
    EXPECT_FALSE(refused);

    auto pc = co_await s.PacketListener(Context(), "udp", "127.0.0.1:0");
    EXPECT_TRUE(pc) << pc.error().Message();
    if (!(pc)) co_return;
    // Opened through the dialer and not through the hook, so the hook's socket has to receive from
    // an independent sender.
    auto sender = co_await component::dialer::ListenPacket(Context(), "udp", "127.0.0.1:0", AddrPort());
    EXPECT_TRUE(sender);
    if (!(sender)) co_return;
    const Bytes ping = {'p', 'i', 'n', 'g'};
    auto sent = co_await (*sender)->WriteTo(ping, (*pc)->LocalAddr());
    EXPECT_TRUE(sent);
    if (!sent) co_return;
    std::array<uint8_t, 16> buf{};
    auto got = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(got);
    if (!(got)) co_return;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(got->n)), ping);
    (void)(*pc)->Close();
    (void)(*sender)->Close();

    auto ips = co_await s.Lookup(Context(), "derp.example");
    EXPECT_TRUE(ips) << ips.error().Message();
    if (!(ips)) co_return;
    // Compared in order: the IPv4 address comes first, as in the log line checked below.
    EXPECT_EQ(*ips, wantIPs);
    auto none = co_await s.Lookup(Context(), "nowhere.example");
    EXPECT_FALSE(none);
    (void)(*c)->Close();
  }));
  component::resolver::SetProxyServerHostResolver(saved);
  s.UserLogf("magicsock: home is now derp-1");
  s.Logf("wgengine: idle");
  auto lines = Drain(*sub);
  log::UnSubscribe(*sub);
  const std::string dialTo = "tcp " + lines.front().substr(lines.front().find("tcp ") + 4);
  for (const std::string& want : {
           "[Tailscale](ts) SystemDialer: start dial " + dialTo,
           "[Tailscale](ts) SystemDialer: finish dial " + dialTo + ", err: <nil>",
           std::string("[Tailscale](ts) SystemPacketListener: start listen udp 127.0.0.1:0"),
           std::string("[Tailscale](ts) SystemPacketListener: finish listen udp 127.0.0.1:0, err: <nil>"),
           std::string("[Tailscale](ts) LookupHook: start lookup derp.example"),
           std::string("[Tailscale](ts) LookupHook: finish lookup derp.example, ips: [192.0.2.10 2001:db8::10], err: "
                       "<nil>"),
           std::string("[Tailscale](ts) LookupHook: start lookup nowhere.example"),
           std::string("[Tailscale](ts) magicsock: home is now derp-1"),
           std::string("[Tailscale](ts) wgengine: idle"),
       }) {
    EXPECT_TRUE(Has(lines, want)) << want;
  }
  // The error text comes from the system and can differ, so only the fixed beginning is matched
  // and "<nil>" has to be missing from the rest.
  auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[Tailscale](ts) SystemDialer: finish dial tcp 127.0.0.1:1, err: ");
  });
  ASSERT_NE(failed, lines.end());
  EXPECT_EQ(failed->find("<nil>"), std::string::npos) << *failed;
  auto missed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[Tailscale](ts) LookupHook: finish lookup nowhere.example, ips: [], err: ");
  });
  ASSERT_NE(missed, lines.end());
  EXPECT_EQ(missed->find("<nil>"), std::string::npos) << *missed;
  EXPECT_TRUE(a->Close());
}

TEST_F(TailscaleTest, ProcessSettingsOncePerLibrary) {
  auto a = Make(Named("ts"));
  // The second adapter has another name, so it needs a state directory of its own or its
  // construction would be refused.
  auto b = Make([] {
    auto o = Named("ts-b");
    o.StateDir = "b";
    return o;
  }());
  ASSERT_TRUE(a && b);
  // Both adapters were made on the same library, so a second hook or a second environment entry
  // would mean that the settings were made per adapter.
  EXPECT_EQ(lib_->hooks.size(), 1u);
  EXPECT_EQ(lib_->env, (std::vector<std::pair<std::string, std::string>>{{"TS_NO_LOGS_NO_SUPPORT", "true"}}));
  EXPECT_EQ(lib_->NewHostinfo().IPNVersion, "1.102.3-dravik-" + std::string(ts::EngineVersion()));
  // Changed after the hook was installed: the hook must read the version when it is called, not
  // keep the one it saw at installation.
  lib_->version = "1.80.0";
  EXPECT_EQ(lib_->NewHostinfo().IPNVersion, "1.80.0-dravik-" + std::string(ts::EngineVersion()));

  struct Case {
    std::string_view library, engine, want;
  };
  // White space is trimmed at both ends and a suffix inside the version is kept. An empty library
  // version still gives the separator, so the text then begins with a dash.
  const Case cases[] = {
      {"1.102.3", "1.10.0", "1.102.3-dravik-1.10.0"},
      {" 1.102.3\n", "1.10.0", "1.102.3-dravik-1.10.0"},
      {"\t1.102.3-t1234abcd \r\n", "1.10.0", "1.102.3-t1234abcd-dravik-1.10.0"},
      {"", "1.10.0", "-dravik-1.10.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(tailscaleIPNVersion(c.library, c.engine), c.want) << c.library;
  EXPECT_TRUE(a->Close());
  EXPECT_TRUE(b->Close());
}

// A directory belongs to a proxy name, not to one adapter: a reload builds the new adapter while
// the old one still lives, so the same name may claim the directory again, while another name is
// refused until every holder has closed.
TEST_F(TailscaleTest, StateDirectoriesAreNeverShared) {
  struct Case {
    std::string name;
    std::string stateDir;
    std::string error;  // empty: built; "HOME" stands for the home directory
  };
  // Each step runs while the earlier ones still live.
  const Case steps[] = {
      {"first", "", ""},
      {"second default", "", "tailscale state directory HOME/tailscale is used by proxy \"first\"; give each "
                             "tailscale proxy its own state-dir"},
      {"same dir spelled otherwise", "./x/../tailscale", "tailscale state directory HOME/tailscale is used by proxy "
                                                         "\"first\"; give each tailscale proxy its own state-dir"},
      {"first", "", ""},  // a reload of the same name
      {"second", "second", ""},
      {"outside", "/etc/tailscale", "path is not subpath of home directory or SAFE_PATHS: /etc/tailscale"},
      {"climbing", "../elsewhere", "path is not subpath of home directory or SAFE_PATHS:"},
  };
  // Keeps the built adapters alive, and with them their claims, for the steps that follow. It ends
  // up holding "first", "first" again and "second", in that order.
  std::vector<std::shared_ptr<Tailscale>> live;
  for (const auto& c : steps) {
    TailscaleOption o = Named(c.name);
    o.StateDir = c.stateDir;
    auto a = NewTailscale(o);
    if (c.error.empty()) {
      ASSERT_TRUE(a) << c.name << ": " << a.error().Message();
      live.push_back(*a);
      continue;
    }
    ASSERT_FALSE(a) << c.name;
    std::string want = c.error;
    // The home directory differs per run, so the marker is filled in here.
    if (auto at = want.find("HOME"); at != std::string::npos) want.replace(at, 4, home_.string());
    // Compares the beginning only, since the expected text for the climbing path stops before the
    // path that the message goes on to name.
    EXPECT_TRUE(a.error().Message().starts_with(want)) << c.name << ": " << a.error().Message();
  }
  // Once every holder of the directory has closed, another name may take it.
  TailscaleOption other = Named("second default");
  // The directory now has two holders, live[0] and live[1], both named "first". Closing one must
  // not free it; closing the second must.
  EXPECT_FALSE(NewTailscale(other));
  EXPECT_TRUE(live[0]->Close());
  EXPECT_FALSE(NewTailscale(other)) << "the reloaded adapter still holds it";
  EXPECT_TRUE(live[1]->Close());
  auto taken = NewTailscale(other);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_TRUE((*taken)->Close());
  // Two of these were closed above, so this also checks that a repeated Close succeeds.
  for (auto& a : live) EXPECT_TRUE(a->Close());
}

}  // namespace
}  // namespace engine::adapter::outbound
