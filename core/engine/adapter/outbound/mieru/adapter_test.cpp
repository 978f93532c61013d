// The mieru outbound on a scripted client library: its option checks and texts, the client
// profile it builds, the lazily started client with the engine's dialer plugged in, dials and
// the UDP path, the stand-in library and the proxy parser's row.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/mieru.h"
#include "core/engine/adapter/outbound/mieru/fakes_test.h"
#include "core/engine/adapter/outbound/mieru/framing.h"
#include "core/engine/adapter/parser/parser.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/resolver/resolver.h"

namespace engine::adapter::outbound {
namespace {

namespace lib = mieru;
using lib::testing::ClientFactoryScope;
using lib::testing::FakeClient;
using lib::testing::ScriptConn;
using Bytes = std::vector<uint8_t>;

// Gives a baseline that passes every option check, so a row has to change just the fields it is
// about. It sets a port and no range, which means rows testing a range must also put Port back to
// 0.
MieruOption Valid() {
  MieruOption o;
  o.Name = "m";
  o.Server = "mieru.example";
  o.Port = 443;
  o.Transport = "TCP";
  o.UserName = "user";
  o.Password = "secret";
  return o;
}

// Messages are compared whole, so both the wording and the order of the checks are pinned. Rows
// with two faults fix the order: with name and server both empty the name is reported, and a bad
// range is reported before a bad transport.
TEST(MieruAdapter, ValidatesOptionsInOrder) {
  struct Case {
    std::string_view name;
    std::function<void(MieruOption&)> change;
    std::string_view error;  // empty: valid
  };
  // The range rows show two stages: "abc" and "2000" fail as text, while "0-10", "2000-70000" and
  // "3000-2000" parse and then fail on their values. Transport and multiplexing names are matched
  // with case, so "tcp" and "multiplexing_low" are refused.
  const Case cases[] = {
      {"valid", [](MieruOption&) {}, ""},
      {"range alone", [](MieruOption& o) { o.Port = 0, o.PortRange = "2000-3000"; }, ""},
      {"one-port range", [](MieruOption& o) { o.Port = 0, o.PortRange = "2000-2000"; }, ""},
      {"UDP", [](MieruOption& o) { o.Transport = "UDP"; }, ""},
      {"known level and mode",
       [](MieruOption& o) { o.Multiplexing = "MULTIPLEXING_HIGH", o.HandshakeMode = "HANDSHAKE_NO_WAIT"; }, ""},
      {"well-formed pattern", [](MieruOption& o) { o.TrafficPattern = "CJYB"; }, ""},
      {"no name, no server", [](MieruOption& o) { o.Name = "", o.Server = ""; }, "name is empty"},
      {"no server", [](MieruOption& o) { o.Server = ""; }, "server is empty"},
      {"no port", [](MieruOption& o) { o.Port = 0; }, "either port or port-range must be set"},
      {"port with range", [](MieruOption& o) { o.PortRange = "2000-3000"; },
       "port and port-range cannot be set at the same time"},
      {"port too large", [](MieruOption& o) { o.Port = 65536; }, "port must be between 1 and 65535"},
      {"port negative", [](MieruOption& o) { o.Port = -1; }, "port must be between 1 and 65535"},
      {"range reversed", [](MieruOption& o) { o.Port = 0, o.PortRange = "3000-2000"; },
       "begin port must be less than or equal to end port"},
      {"range text", [](MieruOption& o) { o.Port = 0, o.PortRange = "abc"; }, "invalid port-range format"},
      {"range without end", [](MieruOption& o) { o.Port = 0, o.PortRange = "2000"; }, "invalid port-range format"},
      {"range from 0", [](MieruOption& o) { o.Port = 0, o.PortRange = "0-10"; },
       "begin port must be between 1 and 65535"},
      {"range past 65535", [](MieruOption& o) { o.Port = 0, o.PortRange = "2000-70000"; },
       "end port must be between 1 and 65535"},
      {"transport lower case", [](MieruOption& o) { o.Transport = "tcp"; }, "transport must be TCP or UDP"},
      {"transport empty", [](MieruOption& o) { o.Transport = ""; }, "transport must be TCP or UDP"},
      {"bad range before bad transport", [](MieruOption& o) { o.Port = 0, o.PortRange = "x", o.Transport = "tcp"; },
       "invalid port-range format"},
      {"no user after the port checks", [](MieruOption& o) { o.UserName = ""; }, "username is empty"},
      {"no password", [](MieruOption& o) { o.Password = ""; }, "password is empty"},
      {"unknown level", [](MieruOption& o) { o.Multiplexing = "MULTIPLEXING_MAX"; },
       "invalid multiplexing level: MULTIPLEXING_MAX"},
      {"level in lower case", [](MieruOption& o) { o.Multiplexing = "multiplexing_low"; },
       "invalid multiplexing level: multiplexing_low"},
      {"unknown mode", [](MieruOption& o) { o.HandshakeMode = "HANDSHAKE_FAST"; },
       "invalid handshake mode: HANDSHAKE_FAST"},
      {"pattern not base64", [](MieruOption& o) { o.TrafficPattern = "%%%%"; },
       "failed to decode traffic pattern \"%%%%\": illegal base64 data at input byte 0"},
      {"pattern not a record", [](MieruOption& o) { o.TrafficPattern = "Cw=="; },
       "failed to decode traffic pattern \"Cw==\": unsupported wire type 3 of field 1"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's change from reaching the next.
    MieruOption o = Valid();
    c.change(o);
    auto r = validateMieruOption(o);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      // This must stop the test on a wrong success, because the next line reads the error of the
      // result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
}

// Checks the second stage of pattern validation: a pattern that decodes well can still be refused
// by the installed validator, and that refusal has its own prefix, "invalid traffic pattern",
// instead of "failed to decode".
TEST(MieruAdapter, LibraryJudgesPatternMeaning) {
  // Accepts a pattern only when it has exactly one field and that field is number 1. The size test
  // comes first, so Fields[0] is not touched on an empty list.
  lib::SetPatternValidator([](const lib::TrafficPattern& p) -> Result<void> {
    if (p.Fields.size() != 1 || p.Fields[0].Number != 1) return NewError("field 1 must come alone");
    return Ok();
  });
  MieruOption o = Valid();
  o.TrafficPattern = "CJYB";
  EXPECT_TRUE(validateMieruOption(o));
  o.TrafficPattern = "EgNhYmM=";
  auto r = validateMieruOption(o);
  // The validator outlives this test unless it is removed. It is cleared before the ASSERT below,
  // since a failing ASSERT returns at once and would leave it in place for later tests.
  lib::SetPatternValidator(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid traffic pattern \"EgNhYmM=\": field 1 must come alone");
}

// The scan reads two signed numbers around a dash and does not judge them as ports. That is why
// negative, reversed and oversized values succeed here, though the option check refuses them.
TEST(MieruAdapter, ScansPortRanges) {
  struct Case {
    std::string_view text;
    bool ok;
    // 64 bits wide, because the scan must hand back values such as 99999999999 unclipped for the
    // range check to see.
    int64_t begin, end;
  };
  // Blanks may stand before a number but not before the dash, so "2000- \t3000" scans and "2000
  // -3000" does not. A minus directly before a number is its sign: "2000--3000" gives 2000 and
  // -3000. Text after the second number is ignored, leading zeros stay decimal, and "0x10-20"
  // fails because the first number ends at 0 and an x follows. Twenty nines overflow 64 bits and
  // fail.
  const Case cases[] = {
      {"2000-3000", true, 2000, 3000},
      {" 2000-3000", true, 2000, 3000},
      {"2000- \t3000", true, 2000, 3000},
      {"+2000-+3000", true, 2000, 3000},
      {"-5-10", true, -5, 10},
      {"2000--3000", true, 2000, -3000},
      {"2000-3000abc", true, 2000, 3000},
      {"2000-3000-4000", true, 2000, 3000},
      {"007-08", true, 7, 8},
      {"99999999999-1", true, 99999999999, 1},
      {"2000 -3000", false, 0, 0},
      {"2000", false, 0, 0},
      {"2000-", false, 0, 0},
      {"-", false, 0, 0},
      {"abc", false, 0, 0},
      {"+-1-2", false, 0, 0},
      {"0x10-20", false, 0, 0},
      {"99999999999999999999-1", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = beginAndEndPortFromPortRange(c.text);
    ASSERT_EQ(bool(r), c.ok) << c.text;
    // Failing rows hold zeros in begin and end that mean nothing, so they are not compared.
    if (!r) continue;
    EXPECT_EQ(r->first, c.begin) << c.text;
    EXPECT_EQ(r->second, c.end) << c.text;
  }
}

// Builds an adapter from each row and reads back the configuration it stored in the fake client.
// Nothing is dialed, so the rows show what construction alone produces.
TEST(MieruAdapter, BuildsTheClientProfile) {
  struct Case {
    std::string_view name;
    std::function<void(MieruOption&)> change;
    // One of the two is filled and the other stays empty, depending on whether Server parses as an
    // IP literal.
    std::string ip, domain;
    // Holds either a port with an empty range or port 0 with the range text, which is passed on as
    // written.
    lib::PortBinding binding;
    // An option left out gives no value, while the DEFAULT names give 0. The two must stay
    // distinct, which is why these are optionals and not plain numbers.
    std::optional<int> level, mode;
    // With a range the address shows its first port, so "2000-3000" yields "mieru.example:2000".
    // An IPv6 literal gets brackets.
    std::string addr;
  };
  const Case cases[] = {
      {"IPv4 literal", [](MieruOption& o) { o.Server = "192.0.2.1"; }, "192.0.2.1", "", {443, "", lib::TransportProtocol::TCP},
       std::nullopt, std::nullopt, "192.0.2.1:443"},
      {"IPv6 literal", [](MieruOption& o) { o.Server = "2001:db8::1"; }, "2001:db8::1", "",
       {443, "", lib::TransportProtocol::TCP}, std::nullopt, std::nullopt, "[2001:db8::1]:443"},
      {"host name", [](MieruOption&) {}, "", "mieru.example", {443, "", lib::TransportProtocol::TCP}, std::nullopt,
       std::nullopt, "mieru.example:443"},
      {"range over UDP", [](MieruOption& o) { o.Port = 0, o.PortRange = "2000-3000", o.Transport = "UDP"; }, "",
       "mieru.example", {0, "2000-3000", lib::TransportProtocol::UDP}, std::nullopt, std::nullopt,
       "mieru.example:2000"},
      {"level and mode values",
       [](MieruOption& o) { o.Multiplexing = "MULTIPLEXING_OFF", o.HandshakeMode = "HANDSHAKE_STANDARD"; }, "",
       "mieru.example", {443, "", lib::TransportProtocol::TCP}, 1, 1, "mieru.example:443"},
      {"default level and mode are values too",
       [](MieruOption& o) { o.Multiplexing = "MULTIPLEXING_DEFAULT", o.HandshakeMode = "HANDSHAKE_DEFAULT"; }, "",
       "mieru.example", {443, "", lib::TransportProtocol::TCP}, 0, 0, "mieru.example:443"},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<FakeClient>();
    // The factory has to be in place before NewMieru, which already stores a configuration in the
    // client. Being local to the loop body, the scope removes the factory before the next row
    // installs its own.
    ClientFactoryScope scope(client);
    MieruOption o = Valid();
    c.change(o);
    auto a = NewMieru(o);
    ASSERT_TRUE(a) << c.name << ": " << a.error().Message();
    EXPECT_EQ((*a)->Addr(), c.addr) << c.name;
    ASSERT_EQ(client->stored.size(), 1u) << c.name << ": stored once, not started";
    EXPECT_EQ(client->starts, 0) << c.name;
    const auto& cfg = client->stored[0];
    const auto& p = cfg.Profile;
    EXPECT_EQ(p.ProfileName, "m") << c.name;
    EXPECT_EQ(p.User, (lib::User{"user", "secret"})) << c.name;
    ASSERT_EQ(p.Servers.size(), 1u) << c.name;
    EXPECT_EQ(p.Servers[0].IPAddress, c.ip) << c.name;
    EXPECT_EQ(p.Servers[0].DomainName, c.domain) << c.name;
    // Comparing with a one-element vector also proves that a range stays one binding and is not
    // spread into one binding per port.
    EXPECT_EQ(p.Servers[0].PortBindings, std::vector<lib::PortBinding>{c.binding}) << c.name;
    EXPECT_EQ(p.Multiplexing, c.level) << c.name;
    EXPECT_EQ(p.HandshakeMode, c.mode) << c.name;
    EXPECT_FALSE(p.Pattern) << c.name;
    EXPECT_TRUE(cfg.BypassDialerDNS) << c.name;
    EXPECT_FALSE(cfg.Dialer || cfg.PacketDialer || cfg.Resolver) << c.name << ": plugged only at the start";
  }

  // The loop's scopes have cleared the factory by now, so the pattern check needs a client and a
  // scope of its own.
  auto client = std::make_shared<FakeClient>();
  ClientFactoryScope scope(client);
  MieruOption o = Valid();
  o.TrafficPattern = "EgNhYmM=";
  ASSERT_TRUE(NewMieru(o));
  ASSERT_TRUE(client->stored[0].Profile.Pattern);
  // Raw holds the decoded bytes, not the base64 text of the option.
  EXPECT_EQ(client->stored[0].Profile.Pattern->Raw, (Bytes{0x12, 0x03, 'a', 'b', 'c'}));
}

// The prefixes read from the outside in: building the configuration, then validating the option,
// then the validator's own text. Rewording any layer changes what a user sees.
TEST(MieruAdapter, ConstructionErrorsAreWrappedTwice) {
  auto client = std::make_shared<FakeClient>();
  ClientFactoryScope scope(client);
  MieruOption o = Valid();
  o.Transport = "tcp";
  auto a = NewMieru(o);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(),
            "failed to build mieru client config: failed to validate mieru option: transport must be TCP or UDP");
  // Validation runs before the client is given anything, so a refused option leaves no stored
  // configuration behind.
  EXPECT_TRUE(client->stored.empty());
}

// SupportUDP follows the option, while SupportUOT is true even with UDP off. The two flags are
// independent and must not be derived from each other.
TEST(MieruAdapter, AdapterSurface) {
  auto client = std::make_shared<FakeClient>();
  ClientFactoryScope scope(client);
  MieruOption o = Valid();
  o.basic.DialerProxy = "other";
  o.basic.TFO = true;
  auto a = NewMieru(o);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Type(), AdapterType::Mieru);
  EXPECT_FALSE((*a)->SupportUDP());
  EXPECT_TRUE((*a)->SupportUOT());
  EXPECT_FALSE((*a)->IsL3Protocol(Metadata{}));
  EXPECT_EQ((*a)->ProxyInfo().DialerProxy, "other");
  EXPECT_TRUE((*a)->ProxyInfo().TFO);
  // The option is changed and a second adapter built from it, since UDP support is compared
  // between two adapters that differ in this field alone.
  o.UDP = true;
  auto b = NewMieru(o);
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)->SupportUDP());
}

// When metadata carries both a host name and an IP, the name wins and the address is left empty,
// so the destination is never given twice.
TEST(MieruAdapter, Destinations) {
  struct Case {
    std::string_view name;
    Metadata m;
    std::string fqdn;
    IP ip;
    std::string net, text;
  };
  // Sets just the four fields the conversion is checked against and leaves the rest of the
  // metadata at its defaults.
  auto meta = [](std::string host, IP ip, uint16_t port, constant::NetWork net) {
    Metadata m;
    m.Host = std::move(host);
    m.DstIP = ip;
    m.DstPort = port;
    m.NetWork = net;
    return m;
  };
  // The last row casts 7 to the network type to get a value without a name. It must come out as
  // "invalid" and still keep host and port.
  const Case cases[] = {
      {"host name before IP", meta("a.example", IP::V4(1, 2, 3, 4), 443, constant::NetWork::TCP), "a.example", IP(),
       "tcp", "a.example:443"},
      {"IPv4", meta("", IP::V4(1, 2, 3, 4), 80, constant::NetWork::UDP), "", IP::V4(1, 2, 3, 4), "udp", "1.2.3.4:80"},
      {"IPv6", meta("", IP::MustParse("2001:db8::2"), 53, constant::NetWork::ALLNet), "", IP::MustParse("2001:db8::2"),
       "all", "[2001:db8::2]:53"},
      {"unknown network", meta("b.example", IP(), 1, constant::NetWork(7)), "b.example", IP(), "invalid",
       "b.example:1"},
  };
  for (const auto& c : cases) {
    auto s = metadataToMieruNetAddrSpec(c.m);
    EXPECT_EQ(s.FQDN, c.fqdn) << c.name;
    EXPECT_EQ(s.Addr, c.ip) << c.name;
    EXPECT_EQ(s.Port, c.m.DstPort) << c.name;
    EXPECT_EQ(s.Net, c.net) << c.name;
    EXPECT_EQ(s.String(), c.text) << c.name;
  }
}

// A dialer that records what the library asks of it.
class RecordingDialer final : public constant::Dialer {
 public:
  std::vector<AddrPort> listened;
  awaitable<Result<ConnPtr>> DialContext(Context, std::string, std::string) override {
    co_return NewError("no streams here");
  }
  awaitable<Result<PacketConnPtr>> ListenPacket(Context, std::string, std::string, AddrPort r) override {
    // The address is recorded before the failure is returned, so a test can check what was asked
    // for without opening a socket.
    listened.push_back(r);
    co_return NewError("no sockets here");
  }
};

// Leaves NetWork at its default. The start test below expects such a dial to reach the library as
// "tcp".
MetadataPtr TCPTo(std::string host, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->Host = std::move(host);
  m->DstPort = port;
  return m;
}

// Runs n dials at once and waits until every one has finished.
std::vector<Result<constant::ConnPtr>> DialTogether(const std::shared_ptr<Mieru>& a, int n) {
  // Each slot starts as a failure, so a dial that never wrote its result shows up as "not run" and
  // cannot pass for a success.
  std::vector<Result<constant::ConnPtr>> out(size_t(n), Result<constant::ConnPtr>(NewError("not run")));
  RunUntilComplete([&]() -> awaitable<void> {
    WaitQueue done;
    // Counts the dials still running. The wait below tests it before sleeping, so a notification
    // sent before anyone waits is not missed. It also keeps out, left and done alive until the
    // last dial has used its pointers.
    int left = n;
    for (int i = 0; i < n; i++) {
      // The lambda captures nothing and takes all it needs as parameters. Those are copied into
      // the coroutine frame, whereas captures would live in the temporary lambda, which is gone
      // before a suspended coroutine resumes.
      Spawn([](std::shared_ptr<Mieru> a, Result<constant::ConnPtr>* out, int* left, WaitQueue* done) -> awaitable<void> {
        *out = co_await a->DialContext(Context{}, TCPTo("t.example", 443));
        if (--*left == 0) done->NotifyAll();
      }(a, &out[size_t(i)], &left, &done));
    }
    while (left > 0) (void)co_await done.Wait();
  });
  return out;
}

// Passes the recorder in through DialerForAPI, so that the tests can recognise it again among the
// things plugged into the client.
Result<std::shared_ptr<Mieru>> WithDialer(const std::shared_ptr<RecordingDialer>& dialer) {
  MieruOption o = Valid();
  o.basic.DialerForAPI = dialer;
  return NewMieru(o);
}

// The fake's Start yields for five turns of the loop, long enough for the other dials to arrive
// while the first is still starting. They must wait for that start and then dial, giving one start
// and ten dials.
TEST(MieruAdapter, StartsOnceForConcurrentFirstDials) {
  auto client = std::make_shared<FakeClient>();
  ClientFactoryScope scope(client);
  auto dialer = std::make_shared<RecordingDialer>();
  auto a = WithDialer(dialer);
  ASSERT_TRUE(a);
  auto results = DialTogether(*a, 10);
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(client->starts, 1);
  EXPECT_EQ(client->dials.size(), 10u);
  ASSERT_EQ(client->stored.size(), 2u) << "the constructor's store, then the plugged one";
  const auto& plugged = client->stored[1];
  EXPECT_EQ(plugged.Dialer, constant::DialerPtr(dialer));
  ASSERT_TRUE(plugged.PacketDialer);
  ASSERT_TRUE(plugged.Resolver);
  EXPECT_EQ(plugged.Profile.ProfileName, "m");
  EXPECT_EQ(client->dials[0].FQDN, "t.example");
  EXPECT_EQ(client->dials[0].Net, "tcp");

  // The packet dialer goes to the adapter's dialer with the server's address parsed.
  auto pd = plugged.PacketDialer;
  RunUntilComplete([&]() -> awaitable<void> {
    // An address literal passes through to the recorder, whose own error comes back without a
    // prefix.
    auto ok = co_await pd->ListenPacket(Context{}, "udp", "", "192.0.2.9:2001");
    EXPECT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), "no sockets here");
    // A host name is refused while parsing, before the dialer is asked, which is why the recorder
    // ends with a single entry.
    auto bad = co_await pd->ListenPacket(Context{}, "udp", "", "mieru.example:2001");
    EXPECT_FALSE(bad);
    if (!bad) {
      // Only the prefix is compared; what follows it is the address parser's own wording.
      EXPECT_EQ(bad.error().Message().rfind("invalid address mieru.example:2001: ", 0), 0u) << bad.error().Message();
    }
  });
  EXPECT_EQ(dialer->listened, (std::vector<AddrPort>{AddrPort(IP::V4(192, 0, 2, 9), 2001)}));
}

// Plugging must be repeated at every start, not done once per adapter, because the fake drops the
// dialers and the resolver when it stops.
TEST(MieruAdapter, CloseThenDialStartsAgainFreshlyPlugged) {
  auto client = std::make_shared<FakeClient>();
  ClientFactoryScope scope(client);
  auto dialer = std::make_shared<RecordingDialer>();
  auto a = WithDialer(dialer);
  ASSERT_TRUE(a);
  EXPECT_TRUE((*a)->Close()) << "closing a client never started";
  // Close looks at whether the client runs before stopping it, so an adapter that was never used
  // causes no Stop call.
  EXPECT_EQ(client->stops, 0);
  ASSERT_TRUE(DialTogether(*a, 1)[0]);
  EXPECT_TRUE((*a)->Close());
  EXPECT_EQ(client->stops, 1);
  EXPECT_FALSE(client->running);
  EXPECT_FALSE(client->stored.back().Dialer) << "the fake forgets the plugs when it stops";
  // Three dials at once after the stop share the restart, so the count of starts goes from 1 to 2
  // and no further.
  ASSERT_TRUE(DialTogether(*a, 3)[2]);
  EXPECT_EQ(client->starts, 2);
  EXPECT_EQ(client->stored.back().Dialer, constant::DialerPtr(dialer));
  EXPECT_TRUE(client->stored.back().PacketDialer && client->stored.back().Resolver);
}

// Start and dial failures carry different prefixes, and the failed start is not remembered: the
// same adapter works its way to the dial once the start error is cleared.
TEST(MieruAdapter, StartAndDialFailures) {
  auto client = std::make_shared<FakeClient>();
  ClientFactoryScope scope(client);
  auto a = NewMieru(Valid());
  ASSERT_TRUE(a);
  client->startError = NewError("no route");
  auto r = DialTogether(*a, 2);
  for (const auto& x : r) {
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().Message(), "failed to start mieru client: no route");
  }
  EXPECT_EQ(client->starts, 2) << "every request tries the start again";
  client->startError = Error();
  // Takes effect after a successful start, so this last dial gets past the start and fails in the
  // library's DialContext. The wrapper adds the destination with its port.
  client->dialError = NewError("refused");
  r = DialTogether(*a, 1);
  ASSERT_FALSE(r[0]);
  EXPECT_EQ(r[0].error().Message(), "dial to t.example:443 failed: refused");
}

// Without a factory the adapter can still be built, and the missing library is first reported on
// use, with the same text for streams and for UDP.
TEST(MieruAdapter, StandInLibraryIsNotAvailable) {
  lib::SetClientFactory(nullptr);
  auto a = NewMieru(Valid());
  ASSERT_TRUE(a) << "construction needs no library";
  auto r = DialTogether(*a, 1);
  ASSERT_FALSE(r[0]);
  EXPECT_EQ(r[0].error().Message(), "failed to start mieru client: mieru is not available in this build");
  auto m = std::make_shared<Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = IP::V4(1, 1, 1, 1);
  m->DstPort = 53;
  auto pc = RunUntilComplete<Result<constant::PacketConnPtr>>([&]() { return (*a)->ListenPacketContext(Context{}, m); });
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Message(), "failed to start mieru client: mieru is not available in this build");
  EXPECT_TRUE((*a)->Close());
}

TEST(MieruAdapter, UDPTravelsAsFramedSocksDatagrams) {
  auto client = std::make_shared<FakeClient>();
  ClientFactoryScope scope(client);
  auto stream = std::make_shared<ScriptConn>();
  // The server's reply from a host name: 0x00, length, SOCKS5 datagram from a.bc:256, 0xFF.
  stream->input = {0x00, 0x00, 0x0D, 0, 0, 0, 3, 4, 'a', '.', 'b', 'c', 0x01, 0x00, 'o', 'k', 0xFF};
  // The next dial receives this stream instead of a fresh one, which lets the test feed the reply
  // and inspect the bytes written.
  client->streams.push_back(stream);
  MieruOption o = Valid();
  o.UDP = true;
  auto a = NewMieru(o);
  ASSERT_TRUE(a);
  auto m = std::make_shared<Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = IP::V4(1, 2, 3, 4);
  m->DstPort = 53;
  // Set on purpose beside DstIP: the UDP path must dial the address and send no name, as the check
  // on FQDN below confirms.
  m->Host = "ignored.example";
  RunUntilComplete([&]() -> awaitable<void> {
    auto pc = co_await (*a)->ListenPacketContext(Context{}, m);
    EXPECT_TRUE(pc);
    // A plain co_return takes the place of ASSERT here, because the gtest macro uses return, which
    // a coroutine does not allow.
    if (!pc) co_return;
    const Bytes q{'q'};
    auto w = co_await (*pc)->WriteTo(q, NetAddr("udp", AddrPort(IP::V4(1, 2, 3, 4), 53)));
    EXPECT_TRUE(w);
    // The buffer has to hold the whole SOCKS5 datagram, header included, since decoding happens in
    // place. Here that is 13 bytes for a 2-byte payload.
    Bytes buf(64);
    auto d = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(d);
    if (!d) co_return;
    // The sender's name comes back unresolved, and the port bytes 0x01 0x00 give 256.
    EXPECT_EQ(d->addr, NetAddr::Host("udp", "a.bc", 256));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(d->n)), (Bytes{'o', 'k'}));
    (void)(*pc)->Close();
  });
  ASSERT_EQ(client->dials.size(), 1u);
  EXPECT_EQ(client->dials[0].FQDN, "") << "the UDP path dials the resolved address";
  EXPECT_EQ(client->dials[0].Addr, IP::V4(1, 2, 3, 4));
  EXPECT_EQ(client->dials[0].Port, 53);
  EXPECT_EQ(client->dials[0].Net, "udp");
  // Length 0x0B is 11: three zero bytes, one address type, four address bytes, two port bytes
  // (0x0035 is 53) and one byte of payload.
  EXPECT_EQ(stream->written, (Bytes{0x00, 0x00, 0x0B, 0, 0, 0, 1, 1, 2, 3, 4, 0x00, 0x35, 'q', 0xFF}));
  EXPECT_TRUE(stream->closed);
}

// A resolver that knows one name per family.
class OneNameResolver final : public component::resolver::Resolver {
 public:
  void ClearCache() override {}
  awaitable<Result<component::resolver::Msg>> ExchangeContext(Context, component::resolver::Msg) override { co_return NewError("no exchange"); }
  bool Invalid() const override { return true; }
  awaitable<Result<std::vector<IP>>> LookupIP(Context, std::string host) override { co_return Lookup(host); }
  awaitable<Result<std::vector<IP>>> LookupIPv4(Context, std::string host) override { co_return Lookup(host, 4); }
  awaitable<Result<std::vector<IP>>> LookupIPv6(Context, std::string host) override { co_return Lookup(host, 6); }
  void ResetConnection() override {}
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return NewError("no ECH"); }

 private:
  // Family 0 gives both addresses, 4 only the IPv4 one and 6 only the IPv6 one. An unknown host is
  // an error, not an empty list.
  static Result<std::vector<IP>> Lookup(const std::string& host, int family = 0) {
    std::vector<IP> out;
    if (host == "srv.example" && family != 6) out.push_back(IP::V4(192, 0, 2, 10));
    if (host == "srv.example" && family != 4) out.push_back(IP::MustParse("2001:db8::10"));
    if (out.empty()) return NewError("no such host");
    return out;
  }
};

// The lookup must return exactly one address of the preferred family, and its failures get the
// prefix "can't resolve ip: ".
TEST(MieruAdapter, ResolverGivesOneAddress) {
  // The host resolver and the IPv6 switch are global settings, so their old values are kept for
  // the two calls that end the test.
  auto saved = component::resolver::ProxyServerHostResolver();
  const bool v6off = component::resolver::DisableIPv6();
  component::resolver::SetProxyServerHostResolver(std::make_shared<OneNameResolver>());
  component::resolver::SetDisableIPv6(false);
  struct Case {
    DNSPrefer prefer;
    std::string host;
    size_t bytes;  // 0: fails
  };
  const Case cases[] = {
      {DNSPrefer::IPv4Only, "srv.example", 4},
      {DNSPrefer::IPv6Only, "srv.example", 16},
      {DNSPrefer::IPv4Only, "nowhere.example", 0},
  };
  for (const auto& c : cases) {
    mieruDNSResolver r(c.prefer);
    auto ips = RunUntilComplete<Result<std::vector<IP>>>([&]() { return r.LookupIP(Context{}, "ignored", c.host); });
    if (c.bytes == 0) {
      ASSERT_FALSE(ips) << c.host;
      EXPECT_EQ(ips.error().Message().rfind("can't resolve ip: ", 0), 0u) << ips.error().Message();
      continue;
    }
    ASSERT_TRUE(ips) << c.host << ": " << ips.error().Message();
    ASSERT_EQ(ips->size(), 1u);
    // The byte count tells the family: 4 for IPv4, 16 for IPv6.
    EXPECT_EQ((*ips)[0].Bytes().size(), c.bytes) << c.host;
  }
  component::resolver::SetProxyServerHostResolver(saved);
  component::resolver::SetDisableIPv6(v6off);
}

// Follows a proxy from YAML text through the parser to the stored profile, which checks that the
// hyphenated keys reach the right option fields.
TEST(MieruAdapter, ParserRow) {
  auto client = std::make_shared<FakeClient>();
  ClientFactoryScope scope(client);
  auto v = common::structure::LoadYAML(
      "{type: mieru, name: m, server: 192.0.2.1, port-range: 2000-2010, transport: TCP, username: u, password: p, "
      "multiplexing: MULTIPLEXING_LOW, udp: true}");
  ASSERT_TRUE(v);
  auto p = parser::ParseProxy(*v);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Type(), AdapterType::Mieru);
  EXPECT_EQ((*p)->Addr(), "192.0.2.1:2000");
  EXPECT_TRUE((*p)->SupportUDP());
  ASSERT_EQ(client->stored.size(), 1u);
  // MULTIPLEXING_LOW maps to 2, after 0 for DEFAULT and 1 for OFF in the profile test.
  EXPECT_EQ(client->stored[0].Profile.Multiplexing, 2);

  auto missing = common::structure::LoadYAML("{type: mieru, name: m, server: h, port: 1, username: u, password: p}");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(parser::ParseProxy(*missing)) << "transport is a required key";
  // An unknown mode is not caught as a key error; it reaches the adapter's validation, and the
  // parser returns that text unchanged.
  auto bad = common::structure::LoadYAML(
      "{type: mieru, name: m, server: h, port: 1, transport: TCP, username: u, password: p, handshake-mode: X}");
  ASSERT_TRUE(bad);
  auto r = parser::ParseProxy(*bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to build mieru client config: failed to validate mieru option: invalid handshake mode: X");
}

}  // namespace
}  // namespace engine::adapter::outbound
