/*
 * Drives a `ListenerHandler` the way protocol servers do and checks what comes out at a
 * `FakeTunnel`. Streams enter over in-memory pipes and packet sessions through a scripted
 * connection, while the test plays the tunnel by receiving from its `tcp` and `udp` queues and
 * dropping the packets it was given. The cases that need the event loop run as one coroutine under
 * `RunFor`, which bounds them in time, with clients or carriers spawned beside it when both ends
 * must make progress together. The closing tables call the plain helper functions directly.
 */
#include "core/engine/listener/inboundhandler/inboundhandler.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/transport/uot/uot.h"
#include "core/engine/transport/mux/client.h"
#include "core/engine/transport/xudp/xudp.h"

namespace engine::listener::inboundhandler {
namespace {

using namespace std::chrono_literals;
using listener::testing::FakeTunnel;

// A packet flow that hands out scripted datagrams, then fails with `end`.
class ScriptedPacketConn final : public PacketConn {
 public:
  // Datagrams still to be read, front first, each paired with the address `ReadFrom` reports for
  // it.
  std::deque<std::pair<std::vector<uint8_t>, NetAddr>> in;
  // Returned by each read once `in` is empty. The default counts as a normal end of a session, so
  // a test about failures has to set its own error.
  Error end = ErrNetClosing;
  std::vector<std::pair<std::vector<uint8_t>, NetAddr>> written;
  bool closed = false;
  // Copies a whole datagram without looking at the length of `b`, so a scripted datagram must fit
  // the buffer its reader passes.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    if (in.empty()) co_return end;
    auto [d, a] = std::move(in.front());
    in.pop_front();
    std::copy(d.begin(), d.end(), b.begin());
    co_return Datagram{d.size(), a};
  }
  // Records a copy, because the bytes behind the span belong to the caller and may be gone when
  // the test inspects them.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr a) override {
    written.emplace_back(std::vector<uint8_t>(b.begin(), b.end()), a);
    co_return b.size();
  }
  // Sets the flag and nothing more: scripted reads and recorded writes go on working, so a refusal
  // after the close has to come from the handler's side.
  Result<void> Close() override {
    closed = true;
    return Ok();
  }
  // The session test expects this IP again as the metadata's `InIP`.
  NetAddr LocalAddr() const override { return NetAddr("udp", *AddrPort::Parse("10.0.0.1:7000")); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
};

// The additions given here belong to the server itself, as opposed to those a test attaches to one
// connection through its context.
ListenerHandlerPtr MakeHandler(std::shared_ptr<FakeTunnel> tunnel, constant::Type type,
                               inbound::Additions additions = {}) {
  ListenerConfig c;
  c.Tunnel = tunnel;
  c.Type = type;
  c.Additions = std::move(additions);
  auto h = NewListenerHandler(std::move(c));
  EXPECT_TRUE(h.has_value());
  return *h;
}

// The text must parse, since the result is dereferenced unchecked. Parsing as "tcp" is fine for
// UDP cases too: a `Socksaddr` keeps the IP, port and name but no network.
Socksaddr Addr(std::string_view text) { return Socksaddr::From(*NetAddr::Parse("tcp", text)); }

TEST(InboundHandlerTest, StreamMetadata) {
  struct Case {
    std::string dst;
    std::string want_host;
    std::string want_ip;
    std::string want_raw_dst;
  };
  const Case cases[] = {
      // One letter's case differs from the UDP-over-TCP marker: an ordinary name.
      {"SP.v2.udp-over-tcp.arpa:443", "SP.v2.udp-over-tcp.arpa", "", "<nil>"},
      {"example.com:80", "example.com", "", "<nil>"},
      {"[::ffff:192.0.2.7]:8080", "", "192.0.2.7", "192.0.2.7:8080"},
      {"[2001:db8::1]:443", "", "2001:db8::1", "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    auto tunnel = std::make_shared<FakeTunnel>();
    // These additions compete with the ones on the context below. `InName` is set only here and
    // `SpecialProxy` only there, so both layers must have been applied; `InUser` is set in both
    // places and shows which one wins.
    auto h = MakeHandler(tunnel, constant::Type::TUN, {inbound::WithInName("own"), inbound::WithInUser("own-user")});
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto [a, b] = common::net::deadline::Pipe();
      UpstreamMetadata um{"", Addr("[::ffff:10.1.1.1]:5555"), Addr(c.dst)};
      Context ctx = WithUser(WithAdditions(Context(), {inbound::WithSpecialProxy("P")}), "alice");
      auto r = co_await h->NewConnection(ctx, a, um);
      EXPECT_TRUE(r.has_value()) << c.dst;
      // The stream is fetched after `NewConnection` has returned, which works because that call
      // ends once the tunnel has the stream, not when the stream closes.
      auto seen = co_await tunnel->tcp.Receive(Context());
      EXPECT_TRUE(seen.has_value()) << c.dst;
      if (!seen) co_return;
      const auto& m = *seen->metadata;
      EXPECT_EQ(m.Host, c.want_host) << c.dst;
      // An unset IP is mapped to the empty string so that name rows and IP rows share one
      // comparison.
      EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.want_ip) << c.dst;
      EXPECT_EQ(m.RawDstAddr.String(), c.want_raw_dst) << c.dst;
      // The source is unwrapped from its IPv4-mapped form as well, in the raw address and in
      // `SrcIP`.
      EXPECT_EQ(m.RawSrcAddr.String(), "10.1.1.1:5555") << c.dst;
      EXPECT_EQ(m.SrcIP.String(), "10.1.1.1") << c.dst;
      EXPECT_EQ(m.Type, constant::Type::TUN);
      EXPECT_EQ(m.InName, "own");
      EXPECT_EQ(m.SpecialProxy, "P");
      EXPECT_EQ(m.InUser, "alice") << "the authenticated user comes after the server's own additions";
      (void)b->Close();
    }));
  }
}

// Two sessions from the same client address run one after the other. Each delivers two datagrams,
// so `keys` ends up as two entries for the first session followed by two for the second.
TEST(InboundHandlerTest, SessionKeysAndWriteBack) {
  auto tunnel = std::make_shared<FakeTunnel>();
  auto h = MakeHandler(tunnel, constant::Type::SHADOWSOCKS);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    std::vector<std::string> keys;
    std::vector<constant::UDPPacketPtr> packets;
    std::vector<std::shared_ptr<ScriptedPacketConn>> conns;
    for (int s = 0; s < 2; ++s) {
      auto pc = std::make_shared<ScriptedPacketConn>();
      // After the two scripted datagrams the read reports end of stream, which the handler must
      // turn into success while still closing the connection.
      pc->end = ErrEOF;
      pc->in.emplace_back(std::vector<uint8_t>{1, 2}, NetAddr("udp", *AddrPort::Parse("198.51.100.1:53")));
      pc->in.emplace_back(std::vector<uint8_t>{3}, NetAddr("udp", *AddrPort::Parse("198.51.100.2:53")));
      UpstreamMetadata um{"", Addr("10.1.1.1:5555"), Addr("198.51.100.1:53")};
      // Returns only when the session is over, so the packets received below have outlived their
      // connection. The write-back checks at the end rely on that.
      auto r = co_await h->NewPacketConnection(Context(), pc, um);
      EXPECT_TRUE(r.has_value()) << "end of stream is a normal end";
      EXPECT_TRUE(pc->closed);
      for (int i = 0; i < 2; ++i) {
        auto seen = co_await tunnel->udp.Receive(Context());
        if (!seen) co_return;
        // The local address is the made-up NAT key, while its `Raw()` still gives the client's
        // real address.
        keys.push_back(seen->packet->LocalAddr().String());
        EXPECT_EQ(seen->packet->LocalAddr().Raw() ? seen->packet->LocalAddr().Raw()->String() : "", "10.1.1.1:5555");
        EXPECT_EQ(seen->metadata->InIP.String(), "10.0.0.1");
        packets.push_back(seen->packet);
      }
      conns.push_back(pc);
    }
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(keys[2], keys[3]);
    EXPECT_NE(keys[0], keys[2]) << "two sessions of one client get different keys";
    const std::vector<uint8_t> nine(1, 9);
    // The session is closed by now, yet an empty address gets its own error: the address is
    // checked before the state of the connection. Only the second call, with a valid address,
    // reaches the closed check.
    auto wb = co_await packets[0]->WriteBackTo(nine, NetAddr());
    EXPECT_EQ(wb ? "" : wb.error().Message(), "address is invalid");
    wb = co_await packets[0]->WriteBackTo(nine, NetAddr("udp", *AddrPort::Parse("1.1.1.1:53")));
    EXPECT_EQ(wb ? "" : wb.error().Message(), "writeBack to closed connection");
    // The test stands in for the tunnel, so giving back the packets it received is its job.
    for (auto& p : packets) p->Drop();
  }));
}

TEST(InboundHandlerTest, SessionReadErrorReturned) {
  auto tunnel = std::make_shared<FakeTunnel>();
  auto h = MakeHandler(tunnel, constant::Type::VLESS);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto pc = std::make_shared<ScriptedPacketConn>();
    // An error outside the set of normal ends must come back with its message unchanged. The
    // metadata is left empty, as neither source nor destination matters here.
    pc->end = NewError("bad frame");
    UpstreamMetadata none;
    auto r = co_await h->NewPacketConnection(Context(), pc, none);
    EXPECT_EQ(r ? "" : r.error().Message(), "bad frame");
  }));
}

// Datagrams handed over one at a time have no session to name them. For TUN the source address
// alone is the key; for the other type the handler's id goes in front, which keeps equal client
// addresses on two handlers apart.
TEST(InboundHandlerTest, SingleDatagramKeys) {
  struct Case {
    constant::Type type;
    bool keyed_by_handler;
  };
  for (const Case c : {Case{constant::Type::TUN, false}, Case{constant::Type::HYSTERIA2, true}}) {
    auto tunnel = std::make_shared<FakeTunnel>();
    // With this set the fake tunnel answers a datagram by itself, so the reply path is exercised
    // without the test calling `WriteBackTo`.
    tunnel->echo_udp = true;
    auto h = MakeHandler(tunnel, c.type);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto pc = std::make_shared<ScriptedPacketConn>();
      // The writer forwards into the scripted connection, whose `written` list then shows what
      // would have gone to the client. The captured pointer keeps that connection alive for as
      // long as the factory or a writer exists.
      auto factory = [pc]() -> PacketWriterPtr {
        struct W final : PacketWriter {
          std::shared_ptr<ScriptedPacketConn> c;
          awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, NetAddr from) override {
            co_return co_await c->WriteTo(b, from);
          }
        };
        auto w = std::make_shared<W>();
        w->c = pc;
        return w;
      };
      auto buf = common::buf::Buffer::FromPool(2048);
      const std::vector<uint8_t> sevens(2, 7);
      buf.Write(sevens);
      UpstreamMetadata um{"", Addr("198.18.0.1:4444"), Addr("203.0.113.1:53")};
      // The buffer is moved in and must not be touched afterwards. The call returns nothing, so
      // its effect can be seen only at the tunnel and at the writer.
      h->NewPacket(Context(), *AddrPort::Parse("198.18.0.1:4444"), std::move(buf), factory, um);
      auto seen = co_await tunnel->udp.Receive(Context());
      if (!seen) co_return;
      // The address form brackets a host holding colons.
      std::string want = c.keyed_by_handler ? "[" + h->HandlerId().String() + ":198.18.0.1:4444]:0" : "198.18.0.1:4444";
      EXPECT_EQ(seen->packet->LocalAddr().String(), want) << constant::ToString(c.type);
      EXPECT_EQ(seen->metadata->DstIP.String(), "203.0.113.1");
      EXPECT_EQ(seen->data, (std::vector<uint8_t>{7, 7}));
      // The echo may be written after the packet has been received, so the loop gives other
      // coroutines up to 100 turns and stops at the first recorded write. The size check then
      // fails if none came.
      for (int i = 0; i < 100 && pc->written.empty(); ++i) co_await Yield();
      EXPECT_EQ(pc->written.size(), 1u) << "the echo reaches the writer";
      seen->packet->Drop();
    }));
  }
}

TEST(InboundHandlerTest, UdpOverTcp) {
  auto tunnel = std::make_shared<FakeTunnel>();
  auto h = MakeHandler(tunnel, constant::Type::TROJAN);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // Version 1: no request; datagrams carry their own address.
    {
      auto [a, b] = common::net::deadline::Pipe();
      UpstreamMetadata um{"", Addr("10.1.1.1:5555"), Addr(std::string(transport::uot::kLegacyMagicAddress) + ":0")};
      // No destination is passed, since in this version each datagram names its own target.
      auto client = transport::uot::NewClientConn(b, transport::uot::kVersion1, NetAddr());
      // `NewConnection` is awaited below and needs a live peer, so the client runs in a coroutine
      // of its own. It takes the connection as a parameter rather than a capture: the temporary
      // lambda is gone before the coroutine ends, and captures would go with it. Closing the
      // client is what ends the session.
      Spawn([](PacketConnPtr c) -> awaitable<void> {
        const std::vector<uint8_t> five(1, 5);
        (void)co_await c->WriteTo(five, NetAddr("udp", *AddrPort::Parse("192.0.2.9:53")));
        (void)c->Close();
      }(client));
      auto r = co_await h->NewConnection(Context(), a, um);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
      auto seen = co_await tunnel->udp.Receive(Context());
      if (!seen) co_return;
      EXPECT_EQ(seen->metadata->DstIP.String(), "192.0.2.9");
      // The metadata describes the datagram carried inside, not the stream it arrived on.
      EXPECT_EQ(seen->metadata->NetWork, constant::NetWork::UDP);
      seen->packet->Drop();
    }
    // Version 2 with a stream that ends before its request.
    {
      // The client end is closed before the handler starts, so reading the request is the first
      // thing that fails.
      auto [a, b] = common::net::deadline::Pipe();
      (void)b->Close();
      UpstreamMetadata um{"", Addr("10.1.1.1:5555"), Addr(std::string(transport::uot::kMagicAddress) + ":0")};
      auto r = co_await h->NewConnection(Context(), a, um);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the underlying cause open.
        EXPECT_EQ(r.error().Message().rfind("read UoT request: ", 0), 0u) << r.error().Message();
      }
    }
    UpstreamMetadata plain{"", {}, Addr("example.com:1")};
    // A null connection will do, because an ordinary name must be turned down before the stream is
    // used.
    auto r = co_await h->ParseSpecialFqdn(Context(), nullptr, plain);
    EXPECT_EQ(r ? "" : r.error().Message(), "not special fqdn");
  }));
}

// Mux.Cool carriers ("v1.mux.cool", VLESS command 3): a TCP sub-session reaches the tunnel with
// its destination; UDP flows with one global id share one source key across carriers and
// their replies go to the carrier that joined last; a flow without one has a key of its own.
TEST(InboundHandlerTest, MuxCoolSessions) {
  auto tunnel = std::make_shared<FakeTunnel>();
  auto h = MakeHandler(tunnel, constant::Type::VLESS);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    const UpstreamMetadata um{"", Addr("10.1.1.1:5555"), Addr(std::string(kVmessMuxDestination) + ":0")};
    // Serves one carrier until it ends and then counts it. Everything the coroutine needs is
    // passed by value, so it stays valid after the loop iteration that spawned it.
    auto serve = [](ListenerHandlerPtr h, ConnPtr c, UpstreamMetadata um, std::shared_ptr<int> ended) -> awaitable<void> {
      auto r = co_await h->NewConnection(Context(), c, um);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
      ++*ended;
    };
    auto ended = std::make_shared<int>(0);

    // TCP: New to a name with data.
    auto [a, b] = common::net::deadline::Pipe();
    Spawn(serve(h, a, um, ended));
    // The leading 0, 14 is the header length, counted from the byte after it up to the letter d.
    // Within the header 0, 80 is the port and 5 the length of "a.bcd"; the 0, 2 that follows the
    // header is the length of "hi".
    const std::vector<uint8_t> open = {0, 14, 0, 1, 1, 1, 1, 0, 80, 2, 5, 'a', '.', 'b', 'c', 'd', 0, 2, 'h', 'i'};
    EXPECT_TRUE(co_await b->Write(open));
    auto seen = co_await tunnel->tcp.Receive(Context());
    EXPECT_TRUE(seen.has_value());
    if (seen) {
      EXPECT_EQ(seen->metadata->Host, "a.bcd");
      EXPECT_EQ(seen->metadata->DstPort, 80);
      EXPECT_EQ(seen->metadata->SrcIP.String(), "10.1.1.1");
      EXPECT_EQ(seen->metadata->Type, constant::Type::VLESS);
      std::vector<uint8_t> buf(8);
      auto r = co_await seen->conn->Read(buf);
      EXPECT_EQ(r ? std::string(buf.begin(), buf.begin() + *r) : r.error().Message(), "hi");
    }

    // UDP: two carriers with one global id, and one flow without.
    const transport::xudp::GlobalID gid{1, 2, 3, 4, 5, 6, 7, 8};
    const transport::xudp::GlobalID no_gid{};
    const NetAddr dest("udp", AddrPort(IP::V4(192, 0, 2, 53), 53));
    std::vector<ConnPtr> clients;
    std::vector<PacketConnPtr> flows;
    std::vector<constant::UDPPacketPtr> packets;
    std::vector<std::string> keys;
    // Carriers 0 and 1 open a flow under the same global id, carrier 2 one without. Each round
    // waits for its packet at the tunnel before the next carrier starts, which fixes the join
    // order: carrier 1 joins the shared flow last.
    for (int i = 0; i < 3; ++i) {
      auto [c, d] = common::net::deadline::Pipe();
      Spawn(serve(h, c, um, ended));
      clients.push_back(d);
      auto flow = transport::xudp::NewPacketConn(d, dest, i < 2 ? gid : no_gid);
      flows.push_back(flow);
      // The payload is the round's number, so a packet from the wrong carrier would fail the data
      // check.
      const std::vector<uint8_t> q(1, uint8_t(i));
      if (i == 2) {
        // A New without the global id: the codec writes one, so the frame is built here.
        const std::vector<uint8_t> bare = {0, 12, 0, 0, 1, 1, 2, 0, 53, 1, 192, 0, 2, 53, 0, 1, 2};
        EXPECT_TRUE(co_await d->Write(bare));
      } else {
        // The empty address leaves the target to the flow, which was created with `dest`.
        EXPECT_TRUE(co_await flow->WriteTo(q, NetAddr()));
      }
      auto p = co_await tunnel->udp.Receive(Context());
      EXPECT_TRUE(p.has_value());
      if (!p) co_return;
      EXPECT_EQ(p->metadata->DstIP.String(), "192.0.2.53");
      EXPECT_EQ(p->data, q);
      keys.push_back(p->packet->LocalAddr().String());
      packets.push_back(p->packet);
    }
    EXPECT_EQ(keys[0], keys[1]) << "one global id, one NAT source";
    EXPECT_NE(keys[0], keys[2]);
    // The first flow's packet answers through the carrier that joined last.
    const std::vector<uint8_t> answer = {7, 7};
    const NetAddr from("udp", AddrPort(IP::V4(192, 0, 2, 53), 53));
    // The write-back runs beside the read below, so neither side has to finish before the other
    // can start. The packet came in on carrier 0, but the answer is read from flow 1.
    Spawn([](constant::UDPPacketPtr p, std::vector<uint8_t> a, NetAddr from) -> awaitable<void> {
      auto w = co_await p->WriteBackTo(a, from);
      EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
    }(packets[0], answer, from));
    std::vector<uint8_t> buf(16);
    auto back = co_await flows[1]->ReadFrom(buf);
    EXPECT_TRUE(back && back->n == 2 && back->addr.String() == "192.0.2.53:53");

    for (auto& p : packets) p->Drop();
    (void)b->Close();
    // Closing the client ends lets the four `serve` coroutines return: one for the TCP carrier and
    // three for the UDP ones.
    for (auto& c : clients) (void)c->Close();
    // Polls for at most 200 sleeps of a millisecond. The wait also matters for the last check,
    // which needs the carriers to have left the shared flow.
    for (int i = 0; i < 200 && *ended < 4; ++i) co_await SleepFor(1ms);
    EXPECT_EQ(*ended, 4) << "every carrier's end returns";
    // With every carrier gone, the shared flow's write-back fails.
    auto late = co_await packets[1]->WriteBackTo(answer, from);
    EXPECT_FALSE(late.has_value());
  }));
}

// The multiplex service (the protocol's reserved carrier name): our client's streams and packet streams reach
// the tunnel with their destinations and the carrier's source; the Brutal exchange on a carrier
// without a TCP socket is answered with that refusal, which our client reports.
TEST(InboundHandlerTest, MuxServiceStreams) {
  for (bool brutal : {false, true}) {
    auto tunnel = std::make_shared<FakeTunnel>();
    tunnel->echo_udp = true;
    ListenerConfig config;
    config.Tunnel = tunnel;
    config.Type = constant::Type::TROJAN;
    // Brutal is enabled on the server in both rounds, so the refusal in the second one comes from
    // the pipe having no TCP socket and not from the option being off.
    config.MuxOption.Brutal = {true, "100 Mbps", "50 Mbps"};
    auto made = NewListenerHandler(config);
    ASSERT_TRUE(made);
    ListenerHandlerPtr h = *made;
    transport::mux::ClientOptions co;
    co.protocol = "yamux";
    co.max_connections = 1;
    co.brutal = {brutal, 10'000'000, 10'000'000};
    // Whenever the client wants a carrier it gets one end of a fresh pipe, and the handler serves
    // the other. The client's `dest` is passed on as the destination, which is how the handler
    // sees the reserved name and unpacks the stream. The handler is captured by value and so
    // outlives the loop body's own use of it.
    co.dialer = [h](Context, NetAddr dest) -> awaitable<Result<ConnPtr>> {
      auto [a, b] = common::net::deadline::Pipe();
      UpstreamMetadata um{"", Addr("10.1.1.1:5555"), Socksaddr::From(dest)};
      Spawn([](ListenerHandlerPtr h, ConnPtr b, UpstreamMetadata um) -> awaitable<void> {
        auto r = co_await h->NewConnection(Context(), b, um);
        (void)r;
      }(h, b, um));
      co_return ConnPtr(a);
    };
    auto client = transport::mux::NewClient(co);
    ASSERT_TRUE(client);
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      // In the Brutal round the failed exchange already surfaces from this first dial, so there is
      // no stream to go on with.
      auto s = co_await (*client)->DialContext(Context(), NetAddr::Host("tcp", "source.example", 1));
      if (brutal) {
        EXPECT_EQ(s ? "" : s.error().Message(), "brutal exchange: remote error: brutal: the carrier has no TCP socket");
        co_return;
      }
      EXPECT_TRUE(s);
      if (!s) co_return;
      const std::vector<uint8_t> hi = {'h', 'i'};
      EXPECT_TRUE(co_await (*s)->Write(hi));
      auto seen = co_await tunnel->tcp.Receive(Context());
      EXPECT_TRUE(seen.has_value());
      if (!seen) co_return;
      EXPECT_EQ(seen->metadata->Host, "source.example");
      EXPECT_EQ(seen->metadata->SrcIP.String(), "10.1.1.1");
      EXPECT_EQ(seen->metadata->Type, constant::Type::TROJAN);
      std::vector<uint8_t> buf(8);
      auto r = co_await seen->conn->Read(buf);
      EXPECT_EQ(r ? std::string(buf.begin(), buf.begin() + *r) : r.error().Message(), "hi");
      (void)(*s)->Close();

      // The tunnel's report of a failed dial reaches the stream through the handler's layers.
      auto refused = co_await (*client)->DialContext(Context(), NetAddr::Host("tcp", "refused.example", 2));
      EXPECT_TRUE(refused);
      if (!refused) co_return;
      EXPECT_TRUE(co_await (*refused)->Write(hi));
      auto second = co_await tunnel->tcp.Receive(Context());
      EXPECT_TRUE(second.has_value());
      if (!second) co_return;
      // The tunnel receives the stream wrapped, so the reporter has to be looked up through the
      // layers instead of being cast from the outermost connection.
      auto reporter = common::net::FindUpstream<common::net::HandshakeReporter>(second->conn);
      EXPECT_TRUE(reporter != nullptr);
      if (reporter) reporter->HandshakeFailure(NewError("dial refused"));
      (void)second->conn->Close();
      // The dial itself succeeded above; the tunnel's failure reaches the client only on its first
      // read, marked as a remote error.
      auto rr = co_await (*refused)->Read(buf);
      EXPECT_EQ(rr ? "read data" : rr.error().Message(), "remote error: dial refused");
      (void)(*refused)->Close();

      auto pc = co_await (*client)->ListenPacket(Context(), NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 1), 53)));
      EXPECT_TRUE(pc);
      if (!pc) co_return;
      const std::vector<uint8_t> q = {5};
      EXPECT_TRUE(co_await (*pc)->WriteTo(q, NetAddr("udp", AddrPort(IP::V4(198, 51, 100, 7), 123))));
      auto p = co_await tunnel->udp.Receive(Context());
      EXPECT_TRUE(p.has_value());
      if (p) EXPECT_EQ(p->metadata->DstIP.String(), "198.51.100.7");
      auto back = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(back && back->n == 1 && back->addr.String() == "198.51.100.7:123");
      if (p) p->packet->Drop();
      (void)(*pc)->Close();
    }));
    (*client)->Reset();
  }
}

TEST(InboundHandlerTest, IgnoredPacketErrors) {
  struct Case {
    Error err;
    bool want;
  };
  // Wrapped errors must be recognised through their wrapping, and system errors by their code
  // rather than their operation: "read" appears with both outcomes.
  const Case cases[] = {
      {ErrEOF, true},
      {ErrNetClosing, true},
      {ErrClosedPipe, true},
      {ErrDeadlineExceeded, true},
      {Wrap(ErrCanceled, "read"), true},
      {Wrap(ErrContextDeadline, "read"), true},
      {SysError("read", std::make_error_code(std::errc::connection_reset)), true},
      {SysError("write", std::make_error_code(std::errc::broken_pipe)), true},
      {NewError("bad frame"), false},
      {SysError("read", std::make_error_code(std::errc::permission_denied)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldIgnorePacketError(c.err), c.want) << c.err.Message();
}

TEST(InboundHandlerTest, ConvertMetadata) {
  constant::Metadata m;
  m.Type = constant::Type::TUN;
  m.SrcIP = IP::MustParse("10.0.0.2");
  m.SrcPort = 1;
  // An IP written in the host field is not treated as a name, because `IsFqdn` rejects text that
  // parses as an IP.
  m.Host = "1.2.3.4";
  m.DstPort = 53;
  auto um = ConvertMetadata(m);
  EXPECT_EQ(um.Protocol, "Tun");
  EXPECT_FALSE(um.Destination.IsFqdn());
  EXPECT_EQ(um.Destination.String(), "1.2.3.4:53");
  // With neither a host nor a destination IP left, the name becomes the text "<nil>" rather than
  // an empty string.
  m.Host.clear();
  EXPECT_EQ(ConvertMetadata(m).Destination.Fqdn, "<nil>");
  // Reserved names are matched whole, so a trailing dot already makes an ordinary name.
  EXPECT_TRUE(IsSpecialFqdn("sp.udp-over-tcp.arpa"));
  EXPECT_FALSE(IsSpecialFqdn("sp.udp-over-tcp.arpa."));
}

}  // namespace
}  // namespace engine::listener::inboundhandler
