/*
 * Checks the local inbound kinds, the TUN kind, the kinds that are unavailable in the build, and
 * the records their entries decode into. The plain tests build options and compare the resulting
 * records without opening a socket. The fixture tests start real listeners on loopback ports,
 * inside RunFor when sockets are involved, with a fake tunnel that hands back the connections it
 * receives. What a listener reports is read from its address, its errors and the log lines
 * collected through the fixture's subscription. The LAN lists and the TUN constructor are shared
 * by the whole process, so a test that changes them puts them back before it ends.
 */
#include "core/engine/listener/kinds/kinds.h"
#include "core/engine/listener/kinds/servers.h"

#include <gtest/gtest.h>

#include "core/engine/common/observable/observable.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/log/log.h"
#include "tests/interop/dialer/peer.h"

namespace engine::listener::kinds {
namespace {

using namespace std::chrono_literals;
using testing::AsBytes;
using testing::FakeTunnel;
using testing::NextOf;
using testing::ReadUntil;
using zup::interop::dialer::FreePort;

// Leaves the given prefix as the sole admission rule: the deny list and the list of prefixes that
// skip authentication are both emptied. The parse result is dereferenced unchecked, so the
// argument has to be a valid prefix literal.
void AllowOnlyForKinds(std::string_view prefix) {
  inbound::SetAllowedIPs({*Prefix::Parse(prefix)});
  inbound::SetDisAllowedIPs({});
  inbound::SetSkipAuthPrefixes({});
}

// Gives each test its own log subscription and opens the LAN list to all IPv4 sources, so a test
// that needs a narrower list must set it after SetUp.
class KindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = *log::Subscribe();
    AllowOnlyForKinds("0.0.0.0/0");
  }
  void TearDown() override { log::UnSubscribe(logs_); }
  // Draining is destructive: each call returns just the lines that arrived since the previous one.
  // A test that checks several things about the same lines has to keep the returned vector.
  std::vector<std::string> Logs() {
    std::vector<std::string> out;
    while (auto e = logs_->TryReceive()) out.push_back(e->Payload);
    return out;
  }
  // Compares whole payloads, not substrings, so an extra word in a log line makes the count 0. The
  // comparison yields a bool, which adds 1 or 0 to the sum.
  static int Count(const std::vector<std::string>& logs, std::string_view text) {
    int n = 0;
    for (const auto& l : logs) n += l == text;
    return n;
  }
  log::Subscription logs_;
};

// The port is text, not a number, because an entry may give a range or a list such as
// "7890-7892,8000".
BaseOption MakeBase(std::string name, std::string listen, std::string port) {
  BaseOption b;
  b.NameStr = std::move(name);
  b.Listen = std::move(listen);
  b.Port = std::move(port);
  return b;
}

// A preset listen configuration stands in for the entry's routing mark, in what the kinds
// listen through and in the comparison that decides whether a running listener stays.
TEST(NamedBase, PresetListenConfiguration) {
  struct Case {
    const char* name;
    // Absent and 0 are different here: a preset of 0 still replaces the entry's mark of 5, so its
    // sockets get 0, while no preset leaves the 5 in force.
    std::optional<int> preset;  // none: no preset
    int mark;                   // the mark the entry's sockets get
  };
  const Case cases[] = {{"no preset", std::nullopt, 5}, {"preset", 9, 9}, {"preset without mark", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opt = std::make_shared<HTTPOption>();
    opt->BaseOpt = MakeBase("h", "127.0.0.1", "0");
    // The entry's own mark is 5 in every round, so a result other than 5 can come from the preset
    // alone.
    opt->BaseOpt.RoutingMark = 5;
    if (c.preset) opt->BaseOpt.ListenConfigForAPI = std::make_shared<inbound::ListenConfig>(*c.preset);
    EXPECT_EQ(opt->BaseOpt.ListenConfig().RouteMark(), c.mark);
    auto l = NewHTTP(opt);
    ASSERT_TRUE(l);
    // Asks the built listener too, which shows that the preset survives the constructor and not
    // just the option record. The cast is needed because NewHTTP hands back the interface pointer,
    // which is not the Listener type that has GetBase here.
    EXPECT_EQ(std::dynamic_pointer_cast<Listener>(*l)->GetBase().ListenConfig().RouteMark(), c.mark);
    // Against the same entry with each other preset: equal only to its own kind of preset.
    for (const Case& other : cases) {
      // Works on a copy, so the two options differ in the preset alone and the outer one stays as
      // it was for the next comparison.
      auto o = std::make_shared<HTTPOption>(*opt);
      o->BaseOpt.ListenConfigForAPI =
          other.preset ? std::make_shared<inbound::ListenConfig>(*other.preset) : nullptr;
      // Comparing the optionals keeps "none" apart from 0. Of the nine pairs, just the three that
      // match a case with itself are equal. The two presets compared are separate objects, so
      // equality goes by their content and not by their pointer.
      EXPECT_EQ(opt->Equal(*o), other.preset == c.preset) << other.name;
    }
  }
}

TEST(NamedBase, NewBaseAndRawAddress) {
  struct Case {
    std::string listen, port;
    std::string raw;  // empty: NewBase fails
  };
  // A range expands in ascending order even when written backwards, so "8000-7998" gives 7998,
  // 7999, 8000. A repeated port is kept twice, a slash separates like a comma, and "*" becomes
  // port 0. A host name, a port that is no number and a list of 29 ports are refused.
  const Case cases[] = {
      {"", "", "0.0.0.0:0"},
      {"::", "7890", "[::]:7890"},
      {"127.0.0.1", "7890-7892,8000", "127.0.0.1:7890,127.0.0.1:7891,127.0.0.1:7892,127.0.0.1:8000"},
      {"127.0.0.1", "8000-7998", "127.0.0.1:7998,127.0.0.1:7999,127.0.0.1:8000"},
      {"127.0.0.1", "7890,7890", "127.0.0.1:7890,127.0.0.1:7890"},
      {"127.0.0.1", "80/443", "127.0.0.1:80,127.0.0.1:443"},
      {"127.0.0.1", "*", "127.0.0.1:0"},
      {"localhost", "80", ""},
      {"127.0.0.1", "x", ""},
      {"127.0.0.1", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29", ""},
  };
  for (const auto& c : cases) {
    // A fresh option is made for each case because NewBase writes the default listen address back
    // into the record it is given.
    auto opt = std::make_shared<RedirOption>();
    opt->BaseOpt = MakeBase("n", c.listen, c.port);
    auto b = NewBase(opt->BaseOpt, opt);
    if (c.raw.empty()) {
      EXPECT_FALSE(b) << c.listen << " " << c.port;
      continue;
    }
    EXPECT_TRUE(b) << c.listen << " " << c.port << ": " << (b ? "" : b.error().Message());
    // The EXPECT above does not stop the test, so this guard keeps a failed result from being
    // dereferenced and lets the remaining cases run.
    if (!b) continue;
    EXPECT_EQ((*b)->RawAddress(), c.raw) << c.listen << " " << c.port;
  }
  auto opt = std::make_shared<RedirOption>();
  opt->BaseOpt = MakeBase("n", "", "");
  ASSERT_TRUE(NewBase(opt->BaseOpt, opt));
  EXPECT_EQ(opt->BaseOpt.Listen, "0.0.0.0");  // the default is written back into the record
}

// The additions overwrite what the metadata already holds, even with an empty value: the entry
// names no special proxy, so "before" becomes "".
TEST(NamedBase, AdditionsAreUnconditional) {
  BaseOption b = MakeBase("office", "127.0.0.1", "");
  b.SpecialRules = "lan";
  constant::Metadata m;
  m.InName = "before";
  m.SpecialProxy = "before";
  inbound::ApplyAdditions(m, b.Additions());
  EXPECT_EQ(m.InName, "office");
  EXPECT_EQ(m.SpecialRules, "lan");
  EXPECT_EQ(m.SpecialProxy, "");
}

// The three inputs lead to three stores: no users key gives the default store, an empty list gives
// the nil store that asks nobody, and a filled list gives a store of its own.
TEST(NamedBase, GetAuthStore) {
  EXPECT_EQ(GetAuthStore(std::nullopt), auth::DefaultAuthStore());
  EXPECT_EQ(GetAuthStore(AuthUsers{}), auth::NilAuthStore());
  auto store = GetAuthStore(AuthUsers{{"a", "1"}, {"b", "2"}, {"a", "3"}});
  ASSERT_NE(store, auth::DefaultAuthStore());
  auto a = store->Authenticator();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Verify("a", "3"));  // the later password wins
  EXPECT_FALSE(a->Verify("a", "1"));
  EXPECT_TRUE(a->Verify("b", "2"));
  // The user list keeps the duplicate and the entry's order, although verification knows a single
  // password for "a".
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"a", "b", "a"}));
}

TEST(NamedBase, EqualTakesTheKindAndEveryField) {
  // Builds a new option on each call, so a change made in one case cannot leak into the reference
  // it is compared with.
  auto socks = [] {
    auto o = std::make_shared<SocksOption>();
    o->BaseOpt = MakeBase("in", "127.0.0.1", "7890");
    o->Auth.Users = AuthUsers{{"a", "1"}, {"b", "2"}};
    return o;
  };
  auto mixed = std::make_shared<MixedOption>();
  mixed->BaseOpt = socks()->BaseOpt;
  mixed->Auth = socks()->Auth;
  // The serialized text is the same for both kinds, which shows that the text alone cannot tell
  // them apart and that Equal has to look at the kind as well.
  EXPECT_EQ(mixed->JSONText(), socks()->JSONText());  // same fields, same values
  EXPECT_FALSE(socks()->Equal(*mixed));               // but another kind
  EXPECT_TRUE(socks()->Equal(*socks()));

  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*change)(SocksOption&);
  };
  const Case cases[] = {
      {"users reordered", [](SocksOption& o) { std::swap((*o.Auth.Users)[0], (*o.Auth.Users)[1]); }},
      {"users empty", [](SocksOption& o) { o.Auth.Users = AuthUsers{}; }},
      {"users absent", [](SocksOption& o) { o.Auth.Users.reset(); }},
      {"udp off", [](SocksOption& o) { o.UDP = false; }},
      {"port", [](SocksOption& o) { o.BaseOpt.Port = "7891"; }},
      {"rule", [](SocksOption& o) { o.BaseOpt.SpecialRules = "lan"; }},
      {"routing mark", [](SocksOption& o) { o.BaseOpt.RoutingMark = 2; }},
      {"reality dest", [](SocksOption& o) { o.Auth.RealityConfig.Dest = "a:443"; }},
  };
  for (const auto& c : cases) {
    auto o = socks();
    // Each change touches one field of a fresh copy, so a failure names the very field that Equal
    // overlooks. Reordering the users counts as a change, and so does turning the list empty or
    // absent.
    c.change(*o);
    EXPECT_FALSE(socks()->Equal(*o)) << c.what;
  }
}

// Runs one entry over two ports through its whole life: start, address and log line, a client
// request, close, and a second close.
TEST_F(KindsTest, MixedOverPortRangeAndClose) {
  uint16_t p1 = FreePort(), p2 = FreePort();
  auto opt = std::make_shared<MixedOption>();
  opt->BaseOpt = MakeBase("mix", "127.0.0.1", std::to_string(p1) + "," + std::to_string(p2));
  auto l = NewMixed(opt);
  ASSERT_TRUE(l);
  // No listener exists before Listen, so the live address is empty, while the raw address already
  // follows from the entry.
  EXPECT_EQ((*l)->Address(), "");
  // The body is a coroutine, where the plain return inside an ASSERT macro does not compile. The
  // checks are therefore EXPECTs, followed by an explicit guard wherever a result is dereferenced.
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    auto r = (*l)->Listen(t);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    std::string want = "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2);
    EXPECT_EQ((*l)->Address(), want);  // the UDP relays are not listed
    EXPECT_EQ((*l)->RawAddress(), want);
    EXPECT_EQ(Count(Logs(), "Mixed(http+socks)[mix] proxy listening at: " + want), 1);
    // The UDP side is bound on the same ports.
    auto probe = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), p2));
    // Binding has to fail here, since the entry's UDP relay already holds the port.
    EXPECT_FALSE(probe);
    // A client reaches the tunnel with the entry's name.
    auto c = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), p2));
    EXPECT_TRUE(c);
    if (!c) co_return;
    (void)co_await (*c)->Write(AsBytes("CONNECT 1.1.1.1:443 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(co_await ReadUntil(**c, "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
    // Waits for the connection that the listener passed on after the CONNECT request, and reads
    // the entry's name from its metadata.
    auto seen = co_await NextOf(t->tcp);
    EXPECT_TRUE(seen);
    if (seen) {
      EXPECT_EQ(seen->metadata->InName, "mix");
    }
    (void)(*c)->Close();

    EXPECT_TRUE((*l)->Close());
    auto again = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), p1));
    // A refused connection shows that the first port stopped accepting, and the UDP bind that
    // follows shows that the relay on the second port let go of it.
    EXPECT_FALSE(again);
    auto rebound = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), p2));
    EXPECT_TRUE(rebound);
    // A second Close finds the sockets closed and names each one.
    auto second = (*l)->Close();
    EXPECT_FALSE(second);
    if (!second) {
      std::string m = second.error().Message();
      // One error carries the failures of both lists. The test looks for the stream listener of
      // the first port and the relay of the second, so stopping at the first failure would not
      // pass.
      EXPECT_NE(m.find("close tcp listener 127.0.0.1:" + std::to_string(p1) + " err: "), std::string::npos) << m;
      EXPECT_NE(m.find("close udp listener 127.0.0.1:" + std::to_string(p2) + " err: "), std::string::npos) << m;
    }
  }));
}

TEST_F(KindsTest, SocksWithoutUDPOpensStreamsOnly) {
  uint16_t p = FreePort();
  auto opt = std::make_shared<SocksOption>();
  opt->BaseOpt = MakeBase("s", "127.0.0.1", std::to_string(p));
  // UDP is on unless the entry turns it off, so it has to be switched off explicitly here.
  opt->UDP = false;
  auto l = NewSocks(opt);
  ASSERT_TRUE(l);
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    EXPECT_TRUE((*l)->Listen(std::make_shared<FakeTunnel>()));
    // The opposite of the probe in the mixed test: this bind succeeds only if the entry left the
    // UDP port alone.
    auto udp = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), p));
    EXPECT_TRUE(udp);  // nothing bound the UDP port
    EXPECT_EQ(Count(Logs(), "SOCKS[s] proxy listening at: 127.0.0.1:" + std::to_string(p)), 1);
    EXPECT_TRUE((*l)->Close());
    co_return;
  }));
}

TEST_F(KindsTest, TunnelNetworksAndAddress) {
  struct Case {
    std::vector<std::string> network;
    bool tcp, udp;
    // How many of the listed networks are unknown. Names are matched exactly, so "TCP" opens
    // nothing and warns once, yet Listen still succeeds with an empty address.
    int warnings;
  };
  const Case cases[] = {
      {{"tcp", "udp", "quic"}, true, true, 1},
      {{"TCP"}, false, false, 1},
      {{"udp"}, false, true, 0},
  };
  for (const auto& c : cases) {
    uint16_t p = FreePort();
    auto opt = std::make_shared<TunnelOption>();
    opt->BaseOpt = MakeBase("t", "127.0.0.1", std::to_string(p));
    opt->Network = c.network;
    opt->Target = "1.1.1.1:53";
    auto l = NewTunnel(opt);
    ASSERT_TRUE(l);
    (void)Logs();
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      EXPECT_TRUE((*l)->Listen(std::make_shared<FakeTunnel>()));
      std::string a = "127.0.0.1:" + std::to_string(p);
      std::string want;
      if (c.tcp) want = "tcp://" + a;
      if (c.udp) want += std::string(want.empty() ? "" : ",") + "udp://" + a;
      EXPECT_EQ((*l)->Address(), want);
      // Kept in a variable because both the warnings and the start line are looked up in the same
      // batch.
      auto logs = Logs();
      int warned = 0;
      for (const auto& n : c.network) warned += Count(logs, "unknown network type: " + n + ", passed");
      EXPECT_EQ(warned, c.warnings);
      // The start line is logged even when nothing was opened; for "TCP" it ends right after "at:
      // ".
      EXPECT_EQ(Count(logs, "Tunnel[t](1.1.1.1:53)proxy listening at: " + want), 1);
      EXPECT_TRUE((*l)->Close());
      co_return;
    }));
  }
}

TEST_F(KindsTest, FailedListenKeepsWhatItStarted) {
  uint16_t p1 = FreePort();
  // Port 0 lets the system pick a free port, and holding the socket for the whole test makes the
  // entry's second address fail.
  auto taken = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(taken);
  std::string p2 = std::to_string((*taken)->Addr().Port());
  auto opt = std::make_shared<HTTPOption>();
  // The order matters: the free port comes first, so one listener is already running when the
  // second bind fails.
  opt->BaseOpt = MakeBase("h", "127.0.0.1", std::to_string(p1) + "," + p2);
  auto l = NewHTTP(opt);
  ASSERT_TRUE(l);
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto r = (*l)->Listen(std::make_shared<FakeTunnel>());
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(r.error().Message().find("address already in use"), std::string::npos) << r.error().Message();
    }
    // The failed Listen does not undo the first listener. It still shows in the address, and Close
    // has to release it.
    EXPECT_EQ((*l)->Address(), "127.0.0.1:" + std::to_string(p1));
    EXPECT_TRUE((*l)->Close());
    co_return;
  }));
}

// An entry that asks nobody for credentials is still held to the LAN lists, and warns when it
// listens where other networks reach it.
TEST_F(KindsTest, EmptyUsersKeepTheLanLists) {
  AllowOnlyForKinds("127.0.0.1/32");
  auto opt = std::make_shared<HTTPOption>();
  opt->BaseOpt = MakeBase("open", "0.0.0.0", std::to_string(FreePort()));
  // Present but empty, which selects the nil store. Leaving the field absent would select the
  // default store instead.
  opt->Auth.Users = AuthUsers{};
  auto l = NewHTTP(opt);
  ASSERT_TRUE(l);
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    EXPECT_TRUE((*l)->Listen(t));
    bool warned = false;
    for (const auto& line : Logs()) warned |= line.find("serves without credentials") != std::string::npos;
    EXPECT_TRUE(warned);
    uint16_t port = static_cast<uint16_t>(std::stoi(opt->BaseOpt.Port));
    for (auto src : {IP::V4(127, 0, 0, 2), IP::V4(127, 0, 0, 1)}) {
      SocketOptions so;
      so.local = AddrPort(src, 0);
      auto c = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port), so);
      // The connection itself succeeds even for the refused source, because the system completes
      // the handshake before the listener sees the address. The refusal shows later, as an empty
      // answer.
      EXPECT_TRUE(c);
      if (!c) co_return;
      (void)co_await (*c)->Write(AsBytes("CONNECT 1.1.1.1:443 HTTP/1.1\r\n\r\n"));
      std::string answer = co_await ReadUntil(**c, "\r\n\r\n");
      if (src == IP::V4(127, 0, 0, 2)) {
        EXPECT_EQ(answer, "") << "a client outside the LAN list is refused";
      } else {
        EXPECT_EQ(answer, "HTTP/1.1 200 Connection established\r\n\r\n");
      }
      (void)(*c)->Close();
    }
    EXPECT_TRUE((*l)->Close());
  }));
  // The fixture's SetUp does this for its own tests, but tests outside the fixture would otherwise
  // run under the narrowed list.
  AllowOnlyForKinds("0.0.0.0/0");
}

TEST_F(KindsTest, TransparentKinds) {
  uint16_t p = FreePort();
  auto ropt = std::make_shared<RedirOption>();
  ropt->BaseOpt = MakeBase("r", "127.0.0.1", std::to_string(p));
  auto r = NewRedir(ropt);
  ASSERT_TRUE(r);
  auto topt = std::make_shared<TProxyOption>();
  topt->BaseOpt = MakeBase("tp", "127.0.0.1", std::to_string(FreePort()));
  auto tp = NewTProxy(topt);
  ASSERT_TRUE(tp);
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    EXPECT_TRUE((*r)->Listen(t));
    EXPECT_EQ(Count(Logs(), "Redir[r] proxy listening at: 127.0.0.1:" + std::to_string(p)), 1);
    // A connection made to the port directly has no original destination and is closed.
    auto c = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), p));
    EXPECT_TRUE(c);
    if (c) {
      // An empty read means that the listener closed the connection without sending a byte.
      EXPECT_EQ(co_await ReadUntil(**c, "x"), "");
    }
    EXPECT_TRUE((*r)->Close());
    auto again = (*r)->Close();
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_NE(again.error().Message().find("close redir listener 127.0.0.1:" + std::to_string(p) + " err: "),
                std::string::npos)
          << again.error().Message();
    }
    // TPROXY needs the transparent socket option, which an unprivileged process is refused.
    auto lr = (*tp)->Listen(t);
    // Both outcomes are accepted, as they depend on the rights of the process. Only a failed start
    // has its message checked.
    if (!lr) {
      EXPECT_NE(lr.error().Message().find("not supported on current platform"), std::string::npos)
          << lr.error().Message();
    }
    (void)(*tp)->Close();
  }));
}

TEST_F(KindsTest, TunAndServerKindsWaitForTheirConstructors) {
  auto opt = std::make_shared<TunOption>();
  opt->BaseOpt = MakeBase("tun-in", "", "");
  auto l = NewTun(opt);
  ASSERT_TRUE(l);
  auto r = (*l)->Listen(std::make_shared<FakeTunnel>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tun is not available in this build");
  // Close after a failed start succeeds, because no device was ever stored.
  EXPECT_TRUE((*l)->Close());
  // The settings of a bare entry: enabled, no automatic routing, and a DNS hijack address filled
  // in although the entry names none.
  config::Tun s = TunSettings(*opt);
  EXPECT_TRUE(s.Enable);
  EXPECT_FALSE(s.AutoRoute);
  EXPECT_EQ(s.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});

  common::structure::Map entry{{"name", "v"}, {"type", "vless"}, {"port", "1"}, {"uuid", "x"}};
  auto v = NewUnavailable("vless", entry);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->Name(), "v");
  EXPECT_EQ((*v)->RawAddress(), "0.0.0.0:1");
  // The null tunnel does no harm, since this kind answers with an error in place of starting.
  auto vr = (*v)->Listen(nullptr);
  ASSERT_FALSE(vr);
  EXPECT_EQ(vr.error().Message(), "vless inbound is not available in this build");
  // Another value of a kind's own key is another configuration.
  common::structure::Map changed = entry;
  // The change goes into a copy. The original map is used again below to show that two listeners
  // built from equal entries have equal configurations.
  changed.Set("uuid", "y");
  auto v2 = NewUnavailable("vless", changed);
  ASSERT_TRUE(v2);
  EXPECT_FALSE((*v)->Config()->Equal(*(*v2)->Config()));
  EXPECT_TRUE((*v)->Config()->Equal(*(*NewUnavailable("vless", entry))->Config()));
}

// A started `tun` entry says where it listens, as every other kind does; a failed start
// says nothing.
TEST_F(KindsTest, TunEntryLogsWhereItListens) {
  class FakeTun final : public TunListener {
   public:
    std::string Address() const override { return "utun7"; }
    Result<void> Close() override { return Ok(); }
    void OnReload() override {}
    config::Tun Config() const override { return {}; }
  };
  struct Case {
    const char* name;
    bool starts;
    int lines;
  };
  for (const Case c : {Case{"started", true, 1}, Case{"refused", false, 0}}) {
    SCOPED_TRACE(c.name);
    // The constructor is process-wide state and captures the loop's case by reference, so it must
    // be cleared before the round ends.
    SetTunConstructor([&](config::Tun, TunnelPtr, inbound::Additions) -> Result<TunListenerPtr> {
      if (!c.starts) return Errorf("no device");
      return TunListenerPtr(std::make_shared<FakeTun>());
    });
    auto opt = std::make_shared<TunOption>();
    opt->BaseOpt = MakeBase("tun-in", "", "");
    auto l = NewTun(opt);
    ASSERT_TRUE(l);
    EXPECT_EQ(bool((*l)->Listen(std::make_shared<FakeTunnel>())), c.starts);
    auto logs = Logs();
    EXPECT_EQ(Count(logs, "Tun[tun-in] proxy listening at: utun7"), c.lines);
    // Succeeds in both rounds: the started entry closes the fake device, and the refused one has
    // nothing to close.
    EXPECT_TRUE((*l)->Close());
    // An empty constructor brings back the "not available" answer that another test relies on, and
    // drops the reference to this round's case.
    SetTunConstructor({});
  }
}

// The disguise records decode from their entry keys and Build into the server records.
struct DisguiseEntry {
  ShadowTLS shadow;
  ResTLS restls;
  JLSConfig jls;
  KcpTun kcp;
  SimpleObfs obfs;
};
// The pointer parameter is never read; its type alone selects this table. The table is a
// function-local static, so the returned reference stays valid and it is built once.
const common::structure::Table<DisguiseEntry>& StructureFields(const DisguiseEntry*) {
  using T = DisguiseEntry;
  using common::structure::F;
  static const common::structure::Table<T> t{"test.DisguiseEntry",
                                             "inbound",
                                             {F("shadow-tls,omitempty", &T::shadow), F("res-tls,omitempty", &T::restls),
                                              F("jls-config,omitempty", &T::jls), F("kcp-tun,omitempty", &T::kcp),
                                              F("simple-obfs,omitempty", &T::obfs)}};
  return t;
}

// Takes YAML text through parsing, a shape check and the decoder. Each failure carries its own
// prefix, so a test message tells a typing error in the YAML from a rejected key.
Result<DisguiseEntry> DecodeDisguise(const std::string& yaml) {
  auto v = common::structure::LoadYAML(yaml);
  if (!v) return Errorf("yaml: %w", v.error());
  // A document can parse and still be a list or a scalar, so the shape is checked before it is
  // read as a map.
  if (!v->IsMap()) return NewError("yaml: not a map");
  DisguiseEntry e;
  common::structure::Decoder d(common::structure::InboundSettings());
  if (auto r = d.Decode(v->AsMap(), &e); !r) return Errorf("decode: %w", r.error());
  return e;
}

TEST(DisguiseRecords, BuildCopiesAndKeepsAbsence) {
  // Sets the optional keys to distinct values, so a Build that mixes up two fields fails a check.
  // The per-name handshakes are listed out of alphabetical order and looked up by name.
  auto full = DecodeDisguise(R"(
shadow-tls:
  enable: true
  version: 3
  users: [{name: a, password: pa}, {name: b, password: pb}]
  handshake: {dest: "example.com:443", proxy: p1}
  handshake-for-server-name: {"z.example": {dest: "z.example:443"}, "a.example": {dest: "a.example:443", proxy: p2}}
  strict-mode: true
  wildcard-sni: authed
res-tls: {enable: true, dest: "r.example:443", password: rp, restls-script: "300?100", min-record-len: 50, rate-limit: 7, proxy: p3}
jls-config: {enable: true, users: [{username: u, password: up}], sni: s.example, dest: "j.example:443", alpn: [], rate-limit: 9}
kcp-tun: {enable: true, mode: normal, interval: 10, key: k}
simple-obfs: {enable: true, mode: tls}
)");
  ASSERT_TRUE(full) << full.error().Message();
  auto st = full->shadow.Build();
  EXPECT_TRUE(st.Enable);
  EXPECT_EQ(st.Version, 3);
  ASSERT_TRUE(st.Users);
  ASSERT_EQ(st.Users->size(), 2u);
  EXPECT_EQ((*st.Users)[1].Name, "b");
  EXPECT_EQ((*st.Users)[1].Password, "pb");
  EXPECT_EQ(st.Handshake.Dest, "example.com:443");
  EXPECT_EQ(st.Handshake.Proxy, "p1");
  // The size is checked first because the lookups below use the subscript operator, which would
  // insert an empty record for an absent name.
  ASSERT_EQ(st.HandshakeForServerName.size(), 2u);
  EXPECT_EQ(st.HandshakeForServerName["a.example"].Proxy, "p2");
  EXPECT_EQ(st.HandshakeForServerName["z.example"].Dest, "z.example:443");
  EXPECT_TRUE(st.StrictMode);
  EXPECT_EQ(st.WildcardSNI, "authed");
  auto rt = full->restls.Build();
  EXPECT_EQ(rt.Dest, "r.example:443");
  EXPECT_EQ(rt.RestlsScript, "300?100");
  EXPECT_EQ(rt.MinRecordLen, 50);
  EXPECT_EQ(rt.RateLimit, 7u);
  EXPECT_EQ(rt.Proxy, "p3");
  auto jl = full->jls.Build();
  ASSERT_TRUE(jl.Users);
  EXPECT_EQ((*jl.Users)[0].Username, "u");
  EXPECT_EQ(jl.SNI, "s.example");
  EXPECT_FALSE(jl.ALPN) << "an empty alpn list is absent in the server record";
  EXPECT_EQ(jl.RateLimit, 9u);
  auto kt = full->kcp.Build();
  EXPECT_TRUE(kt.Enable);
  EXPECT_EQ(kt.Config.Mode, "normal");
  EXPECT_EQ(kt.Config.Interval, 10) << "Build fills no defaults and applies no preset";
  EXPECT_EQ(kt.Config.Key, "k");
  EXPECT_EQ(kt.Config.MTU, 0);
  EXPECT_EQ(full->obfs.Build().Mode, "tls");

  // Without the optional keys: the map is still made, the user list stays absent.
  auto bare = DecodeDisguise("shadow-tls: {enable: false}\njls-config: {enable: true, users: [], dest: \"d:1\", alpn: [h2]}\n");
  ASSERT_TRUE(bare) << bare.error().Message();
  auto b = bare->shadow.Build();
  // The users key was left out, and the built record keeps it absent and does not turn it into an
  // empty list.
  EXPECT_FALSE(b.Users);
  EXPECT_TRUE(b.HandshakeForServerName.empty());
  EXPECT_EQ(b.Version, 0);
  ASSERT_TRUE(bare->jls.Build().ALPN);
  EXPECT_EQ(*bare->jls.Build().ALPN, std::vector<std::string>{"h2"});

  // A missing required key fails the decode of the whole entry.
  const char* missing[] = {
      "shadow-tls: {version: 2}\n",
      "shadow-tls: {enable: true, handshake: {proxy: p}}\n",
      "res-tls: {enable: true, dest: \"d:1\"}\n",
      "jls-config: {enable: true, dest: \"d:1\"}\n",
      "jls-config: {enable: true, dest: \"d:1\", users: [{username: u}]}\n",
      "kcp-tun: {mode: fast}\n",
  };
  // Compared with the entries that decode above, the first lacks "enable", the second the
  // handshake's "dest", and the fourth "users". An empty user list is accepted, as the bare entry
  // shows, but leaving the key out is not.
  for (const char* m : missing) EXPECT_FALSE(DecodeDisguise(m)) << m;
}

}  // namespace
}  // namespace engine::listener::kinds
