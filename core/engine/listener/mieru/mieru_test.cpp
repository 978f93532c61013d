// The mieru server inbound on a scripted server library: the entry's checks and the library
// configuration, Listen and Close with the accept loop, and Handle's replies, connect records
// and UDP associations, whose frames are checked against bytes written by hand.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/mieru/fakes_test.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/listener/mieru/mieru.h"
#include "core/engine/log/log.h"

namespace engine::listener::mieru {
namespace {

using adapter::outbound::mieru::testing::ScriptConn;
using adapter::outbound::mieru::testing::SplitFrames;
using listener::testing::FakeTunnel;
using listener::testing::NextOf;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Plays the server library for the tests. Stored configurations, starts and stops are recorded for
// the checks, and whatever a test puts into the queue comes out of Accept as if a client had
// connected.
class FakeServer final : public ServerLibrary {
 public:
  Error startError;
  int starts = 0, stops = 0;
  bool running = false;
  std::vector<ServerConfig> stored;
  // Start replaces this channel, so connections put in before Listen are lost; tests push after
  // it. It has room for 16, so TrySend succeeds for the few a test sends without a reader.
  std::unique_ptr<Channel<Accepted>> queue = std::make_unique<Channel<Accepted>>(16);

  Result<void> Store(ServerConfig config) override {
    stored.push_back(std::move(config));
    return Ok();
  }
  Result<ServerConfig> Load() override {
    // Loading before anything was stored is an error; after that the latest configuration wins.
    if (stored.empty()) return NewError("nothing stored");
    return stored.back();
  }
  bool IsRunning() const override { return running; }
  Result<void> Start() override {
    // Counted before the scripted error is looked at, so a failed start counts too. Such a start
    // leaves running false and the old queue in place.
    starts++;
    if (startError) return startError;
    running = true;
    // Stop closes the queue for good, so a new start needs a fresh one.
    queue = std::make_unique<Channel<Accepted>>(16);
    return Ok();
  }
  Result<void> Stop() override {
    stops++;
    running = false;
    // Wakes an Accept that is still waiting: its Receive yields nothing and it returns "server
    // closed", which is how the accept loop learns that the server has stopped.
    queue->Close();
    return Ok();
  }
  awaitable<Result<Accepted>> Accept() override {
    auto* q = queue.get();
    // Raised before the wait and lowered after it, so a count of zero means that no task is inside
    // Accept any more.
    accepting++;
    auto a = co_await q->Receive();
    accepting--;
    if (!a) co_return NewError("server closed");
    co_return std::move(*a);
  }
  int accepting = 0;
};

// Puts the fake in place of the real library while the scope lives and clears the factory
// afterwards, also when an ASSERT leaves the test early. It has to exist before NewMieru is
// called.
class FactoryScope {
 public:
  explicit FactoryScope(std::shared_ptr<FakeServer> s) {
    // The lambda holds its own reference to the fake, and the test keeps another, through which it
    // reads the counters and the stored configurations.
    SetServerFactory([s] { return ServerLibraryPtr(s); });
  }
  ~FactoryScope() { SetServerFactory(nullptr); }
};

// A valid entry to start from: a test changes the field it is about, so a refusal can be put down
// to that change alone.
std::shared_ptr<MieruOption> Option(std::string port = "7000") {
  auto o = std::make_shared<MieruOption>();
  o->BaseOpt.NameStr = "m-in";
  o->BaseOpt.Port = std::move(port);
  o->Transport = "TCP";
  o->Users = {{"alice", "a-pass"}, {"bob", "b-pass"}};
  return o;
}

// Two rows carry two faults at once and so fix the order of the checks: a bad transport is
// reported before a missing port, and the empty user name before the empty password of "aaron",
// since the empty string sorts first.
TEST(MieruServer, RefusesBadEntries) {
  struct Case {
    std::string_view name;
    std::function<void(MieruOption&)> change;
    std::string_view error;
  };
  // The table's faults are found while the option is validated, so their errors carry both
  // prefixes. The missing port below is found later, while the configuration is built, and carries
  // the outer prefix alone.
  const std::string wrap = "failed to build mieru server config: failed to validate mieru option: ";
  const Case cases[] = {
      {"transport lower case", [](MieruOption& o) { o.Transport = "tcp"; }, "transport must be TCP or UDP"},
      {"transport before the port", [](MieruOption& o) { o.Transport = "udp", o.BaseOpt.Port = ""; },
       "transport must be TCP or UDP"},
      {"no users", [](MieruOption& o) { o.Users.clear(); }, "users is empty"},
      {"empty name", [](MieruOption& o) { o.Users[""] = "x"; }, "username is empty"},
      {"empty password", [](MieruOption& o) { o.Users["carol"] = ""; }, "password is empty"},
      {"first bad user decides", [](MieruOption& o) { o.Users["aaron"] = "", o.Users[""] = "x"; }, "username is empty"},
      {"pattern not a record", [](MieruOption& o) { o.TrafficPattern = "Cw=="; },
       "failed to decode traffic pattern \"Cw==\": unsupported wire type 3 of field 1"},
      {"pattern not base64", [](MieruOption& o) { o.TrafficPattern = "a b"; },
       "failed to decode traffic pattern \"a b\": illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    // A fresh option for each row, so one row's change can't reach the next.
    auto o = Option();
    c.change(*o);
    auto l = NewMieru(o);
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().Message(), wrap + std::string(c.error)) << c.name;
  }
  auto noPort = NewMieru(Option(""));
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().Message(), "failed to build mieru server config: port is not set");
  auto badListen = Option();
  badListen->BaseOpt.Listen = "here";
  auto l = NewMieru(badListen);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "ParseAddr(\"here\"): unable to parse IP") << "the base's error, unchanged";
}

// A single port is stored as a number with an empty range, a range as text with port 0. So
// "2000-2010,3000" becomes {0, "2000-2010"} and then {3000, ""}, and the bindings keep the order
// of the text without being sorted.
TEST(MieruServer, BuildsTheLibraryConfiguration) {
  using adapter::outbound::mieru::PortBinding;
  using adapter::outbound::mieru::TransportProtocol;
  struct Case {
    std::string_view name;
    std::function<void(MieruOption&)> change;
    std::vector<PortBinding> bindings;
    // Whether the optional Advanced part is expected. Without the mandatory hint it must be
    // absent, not present with a false value.
    bool hint;
  };
  const Case cases[] = {
      {"range and port", [](MieruOption& o) { o.BaseOpt.Port = "2000-2010,3000"; },
       {{0, "2000-2010", TransportProtocol::TCP}, {3000, "", TransportProtocol::TCP}}, false},
      {"UDP with the hint", [](MieruOption& o) { o.Transport = "UDP", o.UserHintIsMandatory = true; },
       {{7000, "", TransportProtocol::UDP}}, true},
      {"ports in configuration order", [](MieruOption& o) { o.BaseOpt.Port = "9000,8000-8001"; },
       {{9000, "", TransportProtocol::TCP}, {0, "8000-8001", TransportProtocol::TCP}}, false},
  };
  for (const auto& c : cases) {
    auto server = std::make_shared<FakeServer>();
    // Made anew for each row, so the size check below proves that one NewMieru call stores exactly
    // one configuration.
    FactoryScope scope(server);
    auto o = Option();
    c.change(*o);
    auto l = NewMieru(o);
    ASSERT_TRUE(l) << c.name << ": " << l.error().Message();
    ASSERT_EQ(server->stored.size(), 1u) << c.name;
    EXPECT_EQ(server->starts, 0) << c.name << ": stored, not started";
    const auto& cfg = server->stored[0];
    EXPECT_EQ(cfg.PortBindings, c.bindings) << c.name;
    EXPECT_EQ(cfg.Users, (std::vector<adapter::outbound::mieru::User>{{"alice", "a-pass"}, {"bob", "b-pass"}}))
        << c.name;
    EXPECT_EQ(cfg.Advanced.has_value(), c.hint) << c.name;
    // The guard keeps a failed presence check above from turning into a read of an empty optional.
    if (cfg.Advanced) EXPECT_TRUE(cfg.Advanced->UserHintIsMandatory) << c.name;
    EXPECT_EQ(cfg.ListenAddress, "0.0.0.0") << c.name;
    EXPECT_TRUE(cfg.Pattern.Raw.empty()) << c.name;
  }
  // The table leaves the listen address, the routing mark and the traffic pattern at their
  // defaults. Here they are set, to show that they reach the library, the pattern as decoded bytes
  // and not as its base64 text.
  auto server = std::make_shared<FakeServer>();
  FactoryScope scope(server);
  auto o = Option();
  o->BaseOpt.Listen = "127.0.0.1";
  o->BaseOpt.RoutingMark = 42;
  o->TrafficPattern = "CJYB";
  ASSERT_TRUE(NewMieru(o));
  EXPECT_EQ(server->stored[0].ListenAddress, "127.0.0.1");
  EXPECT_EQ(server->stored[0].ListenConfig.RouteMark(), 42);
  EXPECT_EQ(server->stored[0].Pattern.Raw, (Bytes{0x08, 0x96, 0x01}));
}

// With no factory set, the entry still parses and knows its address; the failure comes at Listen.
// A configuration naming this listener can therefore be loaded even where the library is absent.
TEST(MieruServer, StandInCannotListen) {
  SetServerFactory(nullptr);
  Install();
  auto entry = common::structure::LoadYAML(
      "{type: mieru, name: m-in, port: 7000, listen: 127.0.0.1, transport: TCP, users: {alice: a-pass}}");
  ASSERT_TRUE(entry);
  auto l = manager::ParseListener(entry->AsMap());
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ((*l)->RawAddress(), "127.0.0.1:7000");
  auto r = (*l)->Listen(std::make_shared<FakeTunnel>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to start mieru server: mieru is not available in this build");
  // Closing a listener whose start failed must succeed.
  EXPECT_TRUE((*l)->Close());

  auto missing = common::structure::LoadYAML("{type: mieru, name: m-in, port: 7000, users: {alice: a-pass}}");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(manager::ParseListener(missing->AsMap())) << "transport is a required key";
}

// An accepted CONNECT (command 1) as the library would deliver it. The address goes in as raw
// bytes, 4 or 16 of them, and may stand beside a host name, so the tests can see which of the two
// wins.
Accepted Connect(std::shared_ptr<ScriptConn> conn, std::string fqdn, Bytes ip, uint16_t port, std::string user) {
  Accepted a;
  a.Conn = std::move(conn);
  a.Request.Command = 1;
  a.Request.DstAddr.FQDN = std::move(fqdn);
  a.Request.DstAddr.IP = std::move(ip);
  a.Request.DstAddr.Port = port;
  a.User = std::move(user);
  return a;
}

TEST(MieruServer, ListensAndHandsConnectsToTheTunnel) {
  auto server = std::make_shared<FakeServer>();
  FactoryScope scope(server);
  // Subscribed before Listen, otherwise the line that announces the address would be missed.
  auto logs = *log::Subscribe();
  auto l = NewMieru(Option("7000,7002"));
  ASSERT_TRUE(l);
  auto tunnel = std::make_shared<FakeTunnel>();
  RunUntilComplete([&]() -> awaitable<void> {
    // Listen has to come before the sends below: it starts the fake, and the start swaps the
    // queue.
    EXPECT_TRUE((*l)->Listen(tunnel));
    EXPECT_EQ(server->starts, 1);
    EXPECT_EQ((*l)->Address(), "0.0.0.0:7000,0.0.0.0:7002");

    const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4};
    auto c1 = std::make_shared<ScriptConn>();
    auto c2 = std::make_shared<ScriptConn>();
    auto c3 = std::make_shared<ScriptConn>();
    EXPECT_TRUE(server->queue->TrySend(Connect(c1, "", mapped, 443, "alice")));
    EXPECT_TRUE(server->queue->TrySend(Connect(c2, "h.example", {9, 9, 9, 9}, 80, "bob")));
    const auto v6 = IP::MustParse("2001:db8::5").As16();
    EXPECT_TRUE(server->queue->TrySend(Connect(c3, "", Bytes(v6.begin(), v6.end()), 22, "bob")));

    // The three are taken in the order they were sent, and the checks below rely on it: s1 belongs
    // to c1, s2 to c2 and s3 to c3.
    auto s1 = co_await NextOf(tunnel->tcp);
    auto s2 = co_await NextOf(tunnel->tcp);
    auto s3 = co_await NextOf(tunnel->tcp);
    EXPECT_TRUE(s1 && s2 && s3);
    if (!s1 || !s2 || !s3) co_return;
    // SOCKS5 success: version 5, status 0, a reserved byte, address type 1, then a zero address
    // and port. The reply doesn't tell the client a real bound address.
    const Bytes success{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(c1->written, success);
    // The tunnel gets the very connection that was accepted, not a wrapper around it.
    EXPECT_EQ(s1->conn, ConnPtr(c1));
    const auto& m1 = *s1->metadata;
    EXPECT_EQ(m1.Type, constant::Type::MIERU);
    EXPECT_EQ(m1.NetWork, constant::NetWork::TCP);
    EXPECT_EQ(m1.DstIP, IP::V4(1, 2, 3, 4));
    EXPECT_TRUE(m1.DstIP.Is4()) << "an IPv4-mapped destination is kept as IPv4";
    EXPECT_EQ(m1.DstPort, 443);
    EXPECT_EQ(m1.Host, "");
    EXPECT_EQ(m1.InUser, "alice");
    EXPECT_EQ(m1.InName, "m-in");
    // The source and inbound addresses are the connection's own. Neither is in the request, and
    // port 8964 is not among the ports 7000 and 7002 that the entry listens on.
    EXPECT_EQ(m1.SrcIP, IP::V4(192, 0, 2, 7));
    EXPECT_EQ(m1.SrcPort, 50000);
    EXPECT_EQ(m1.InIP, IP::V4(10, 0, 0, 1));
    EXPECT_EQ(m1.InPort, 8964);
    EXPECT_EQ(s2->metadata->Host, "h.example") << "the host name comes before the IP";
    EXPECT_FALSE(s2->metadata->DstIP.IsValid());
    EXPECT_EQ(s2->metadata->InUser, "bob");
    EXPECT_EQ(s3->metadata->DstIP, IP::MustParse("2001:db8::5"));

    EXPECT_TRUE((*l)->Close());
    EXPECT_EQ(server->stops, 1);
    // Close merely closes the queue; the accept loop notices on a later turn of the scheduler.
    // Yielding gives it that turn, and the limit of 100 turns a loop that doesn't end into a
    // failed check.
    for (int i = 0; i < 100 && server->accepting > 0; i++) co_await Yield();
    EXPECT_EQ(server->accepting, 0) << "the accept loop ends with the server";
    EXPECT_TRUE((*l)->Close());
    EXPECT_EQ(server->stops, 1) << "a stopped server is not stopped again";
  });
  // Each match adds one, so the check for 1 catches a missing line as well as a repeated one.
  int seen = 0;
  while (auto e = logs->TryReceive()) seen += e->Payload == "Mieru[m-in] proxy listening at: 0.0.0.0:7000,0.0.0.0:7002";
  log::UnSubscribe(logs);
  EXPECT_EQ(seen, 1);

  // The closed listener is asked to listen again, and this time the library refuses. Its error
  // must come back under the listener's own prefix.
  server->startError = NewError("port taken");
  auto again = (*l)->Listen(tunnel);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "failed to start mieru server: port taken");
}

// Any command here gets reply code 7, "command not supported", and a closed connection, and
// nothing reaches the tunnel.
TEST(MieruServer, RefusesOtherCommands) {
  struct Case {
    std::string_view name;
    uint8_t command;
  };
  const Case cases[] = {{"bind", 2}, {"zero", 0}, {"unknown", 9}};
  for (const auto& c : cases) {
    auto tunnel = std::make_shared<FakeTunnel>();
    auto conn = std::make_shared<ScriptConn>();
    // A complete frame (start byte, length 1, one data byte, end byte) is already waiting, so a
    // handler that went on into an association would find input to work on.
    conn->input = {0x00, 0x00, 0x01, 'x', 0xFF};
    Request r;
    r.Command = c.command;
    r.DstAddr.IP = {1, 2, 3, 4};
    r.DstAddr.Port = 1;
    // The time limit makes a handler that waits forever a failure of the test, not a hang.
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> { co_await Handle(conn, tunnel, r, "alice", {}); })) << c.name;
    EXPECT_EQ(conn->written, (Bytes{5, 7, 0, 1, 0, 0, 0, 0, 0, 0})) << c.name;
    EXPECT_TRUE(conn->closed) << c.name;
    EXPECT_FALSE(tunnel->tcp.TryReceive() || tunnel->udp.TryReceive()) << c.name;
  }
  // A reply that cannot be written closes the connection and serves nothing.
  auto tunnel = std::make_shared<FakeTunnel>();
  auto dead = std::make_shared<ScriptConn>();
  // Command 1 would normally be served. The connection is dead beforehand, so the success reply
  // can't go out, and the request must stop there without reaching the tunnel.
  dead->closed = true;
  Request r;
  r.Command = 1;
  r.DstAddr.IP = {1, 2, 3, 4};
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> { co_await Handle(dead, tunnel, r, "alice", {}); }));
  EXPECT_FALSE(tunnel->tcp.TryReceive());
}

// The frame around a datagram on the stream: 0x00, the length in two bytes with the high one
// first, the data, 0xFF. The 12-byte datagram ToDNS({'q', '1'}) becomes 00 00 0C, the twelve bytes
// and FF. Two bytes of length allow for at most 65535 bytes of data.
Bytes Frame(const Bytes& d) {
  Bytes out{0x00, uint8_t(d.size() >> 8), uint8_t(d.size())};
  out.insert(out.end(), d.begin(), d.end());
  out.push_back(0xFF);
  return out;
}
// The left side is taken by value and extended, so a named operand keeps its contents.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A SOCKS5 UDP datagram to 8.8.8.8:53.
Bytes ToDNS(const Bytes& data) { return Bytes{0, 0, 0, 1, 8, 8, 8, 8, 0, 53} + data; }

// UDP ASSOCIATE is command 3. The address stays empty, because each datagram carries its own
// destination.
Request Associate() {
  Request r;
  r.Command = 3;
  return r;
}

// Follows one association from its start to the end of its stream: a datagram in, three replies
// out at the same time, a second datagram, then the end. Handle returns when the association is
// over, so it runs in a task of its own and reports through the done flag.
TEST(MieruServer, UDPAssociationCarriesDatagrams) {
  auto tunnel = std::make_shared<FakeTunnel>();
  auto conn = std::make_shared<ScriptConn>();
  // The test feeds the stream in steps, so a read that finds no input has to wait until Feed or
  // End is called.
  conn->waitForMore = true;
  conn->slowWrites = true;
  bool done = false;
  RunUntilComplete([&]() -> awaitable<void> {
    inbound::Additions adds{inbound::WithInName("m-in")};
    // The lambda captures nothing and gets all it needs as arguments. Arguments are copied into
    // the coroutine's frame, while captures would live in the temporary lambda, which is gone
    // before the task ends.
    Spawn([](ConnPtr c, constant::TunnelPtr t, inbound::Additions a, bool* done) -> awaitable<void> {
      co_await Handle(c, t, Associate(), "bob", a);
      *done = true;
    }(conn, tunnel, adds, &done));
    conn->Feed(Frame(ToDNS({'q', '1'})));
    auto seen = co_await NextOf(tunnel->udp);
    EXPECT_TRUE(seen);
    if (!seen) co_return;
    EXPECT_EQ(seen->data, (Bytes{'q', '1'}));
    const auto& m = *seen->metadata;
    EXPECT_EQ(m.Type, constant::Type::MIERU);
    EXPECT_EQ(m.NetWork, constant::NetWork::UDP);
    EXPECT_EQ(m.DstIP, IP::V4(8, 8, 8, 8));
    EXPECT_EQ(m.DstPort, 53);
    EXPECT_EQ(m.InUser, "bob");
    EXPECT_EQ(m.InName, "m-in");
    EXPECT_EQ(m.SrcIP, IP::V4(192, 0, 2, 7));
    EXPECT_EQ(m.InIP, IP::V4(10, 0, 0, 1));
    // Seen from the tunnel, the packet's local address is that of the client.
    EXPECT_EQ(seen->packet->LocalAddr(), conn->remote);

    // Replies from several tasks at once, from a host name, an IPv4 and an IPv6 source.
    auto p = seen->packet;
    // One source for each SOCKS5 address type, so the replies must come out with types 3, 1 and 4
    // in their headers.
    const NetAddr sources[] = {NetAddr::Host("udp", "reply.example", 53), NetAddr("udp", AddrPort(IP::V4(8, 8, 8, 8), 53)),
                               NetAddr("udp", AddrPort(IP::MustParse("2001:db8::53"), 53))};
    // The counter and the wait queue are locals that the three tasks reach through pointers. The
    // wait below must therefore last until the final one has finished.
    int left = 3;
    WaitQueue wrote;
    for (const auto& from : sources) {
      Spawn([](constant::UDPPacketPtr p, NetAddr from, int* left, WaitQueue* wrote) -> awaitable<void> {
        const Bytes answer{'a', 'n', 's'};
        auto r = co_await p->WriteBackTo(answer, from);
        EXPECT_TRUE(r);
        // The count is that of the payload. Header and frame bytes are left out, although the IPv4
        // reply takes 10 + 3 + 4 = 17 bytes on the stream.
        if (r) EXPECT_EQ(*r, 3u);
        if (--*left == 0) wrote->NotifyAll();
      }(p, from, &left, &wrote));
    }
    while (left > 0) (void)co_await wrote.Wait();
    // Drop gives up the packet's data, and a second call must do no harm. The association goes on
    // without the packet, as the next datagram shows.
    p->Drop();
    EXPECT_TRUE(p->Data().empty());
    p->Drop();  // once only

    conn->Feed(Frame(ToDNS({'q', '2'})));
    auto second = co_await NextOf(tunnel->udp);
    EXPECT_TRUE(second && second->data == (Bytes{'q', '2'}));
    conn->End();
    // The handler sees the end of the stream on a later turn, so the test yields until the flag is
    // set, or gives up after 1000 turns.
    for (int i = 0; i < 1000 && !done; i++) co_await Yield();
  });
  EXPECT_TRUE(done) << "the end of the stream ends the association";
  EXPECT_TRUE(conn->closed);
  const Bytes reply{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Guards the two ranges below, which would run past the end of a shorter output.
  ASSERT_GE(conn->written.size(), reply.size());
  EXPECT_EQ(Bytes(conn->written.begin(), conn->written.begin() + 10), reply);
  auto frames = SplitFrames(Bytes(conn->written.begin() + 10, conn->written.end()));
  // Two reserved bytes, the fragment number 0, the address type, the source address, port 53 and
  // the payload. The host name has its length in front, 13 for "reply.example".
  std::vector<Bytes> want = {
      Bytes{0, 0, 0, 3, 13, 'r', 'e', 'p', 'l', 'y', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 53, 'a', 'n', 's'},
      Bytes{0, 0, 0, 1, 8, 8, 8, 8, 0, 53, 'a', 'n', 's'},
      Bytes{0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53, 0, 53, 'a', 'n', 's'},
  };
  // The three tasks may finish in any order, so both lists are sorted before they are compared. A
  // frame broken up by another writer would still show as a difference.
  std::sort(frames.begin(), frames.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(frames, want);
}

// Any malformed input ends the association; the bad frame is not skipped. To prove it, a good
// datagram follows each malformed piece and must stay unseen. The datagram in front of it must
// arrive all the same.
TEST(MieruServer, UDPAssociationEnds) {
  struct Case {
    std::string_view name;
    Bytes after;  // what follows one good datagram
    bool secondSeen;
  };
  // In the second row the length promises 9 bytes and 2 follow. The last row is the control: with
  // nothing wrong in between, the second datagram does get through.
  const Case cases[] = {
      {"clean end of stream", {}, false},
      {"end inside a frame", {0x00, 0x00, 0x09, 0, 0}, false},
      {"fragment 1", Frame(Bytes{0, 0, 1, 1, 8, 8, 8, 8, 0, 53, 'f'}) + Frame(ToDNS({'n'})), false},
      {"reserved bytes set", Frame(Bytes{0, 9, 0, 1, 8, 8, 8, 8, 0, 53, 'r'}) + Frame(ToDNS({'n'})), false},
      {"unknown address type", Frame(Bytes{0, 0, 0, 7, 8, 8, 8, 8, 0, 53, 'u'}) + Frame(ToDNS({'n'})), false},
      {"bad start byte", Bytes{0x05} + Frame(ToDNS({'n'})), false},
      {"bad end byte", Bytes{0x00, 0x00, 0x01, 'x', 0x00} + Frame(ToDNS({'n'})), false},
      {"good second datagram", Frame(ToDNS({'n'})), true},
  };
  for (const auto& c : cases) {
    auto tunnel = std::make_shared<FakeTunnel>();
    auto conn = std::make_shared<ScriptConn>();
    conn->input = Frame(ToDNS({'g'})) + c.after;
    conn->chunk = 3;
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> { co_await Handle(conn, tunnel, Associate(), "bob", {}); }))
        << c.name << ": the association must end";
    EXPECT_TRUE(conn->closed) << c.name;
    auto first = tunnel->udp.TryReceive();
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(first->data, Bytes{'g'}) << c.name;
    auto second = tunnel->udp.TryReceive();
    EXPECT_EQ(bool(second), c.secondSeen) << c.name;
    // No row may deliver a third datagram, not even the one with two good ones.
    EXPECT_FALSE(tunnel->udp.TryReceive()) << c.name;
  }
}

}  // namespace
}  // namespace engine::listener::mieru
