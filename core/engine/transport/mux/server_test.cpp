/*
 * Runs the multiplexing server against in-memory carriers and checks what comes back on the
 * client's end. ServerRig serves one end of a pipe with ServeCarrier and hands out the other,
 * which either the real client or HandCarrier's hand-written preface and requests then drive.
 * Accepted streams reach EchoTunnel, which echoes them and records their destinations; the text
 * each service ended with is kept in the rig. Rig options have to be set before a carrier is
 * opened, since the serving coroutine passes them on by value.
 */
#include "core/engine/transport/mux/server.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/mux/client.h"
#include "core/engine/transport/mux/protocol.h"

namespace engine::transport::mux {
namespace {

using namespace std::chrono_literals;

// What the tunnel would do: streams echoed, "refuse.example" refused through the stream's
// reporter, packet streams echoed with each datagram's address.
class EchoTunnel final : public ServerHandler {
 public:
  // Filled in the order the streams arrive, so a test can compare the whole list with the order of
  // its dials.
  std::vector<std::string> dests;
  std::vector<std::string> packet_dests;

  awaitable<void> NewConnection(ConnPtr conn, NetAddr dest) override {
    // Recorded before the refusal check, so a refused destination shows up in the list too.
    dests.push_back(dest.String());
    if (dest.IsHost() && dest.HostName() == "refuse.example") {
      // The reporter is looked up from the stream itself, as a real tunnel would do after a failed
      // dial. The text given to it is what the client later reads behind "remote error: ".
      auto r = common::net::FindUpstream<common::net::HandshakeReporter>(conn);
      EXPECT_TRUE(r != nullptr);
      if (r) r->HandshakeFailure(NewError("dial refused"));
      (void)conn->Close();
      co_return;
    }
    // Each pass echoes what one read returned, so a large transfer comes back in pieces of at most
    // 16384 bytes while the client may still be sending.
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      auto w = co_await conn->Write(std::span<const uint8_t>(buf.data(), *n));
      if (!w) break;
    }
    (void)conn->Close();
  }
  awaitable<void> NewPacketConnection(PacketConnPtr conn, NetAddr dest) override {
    packet_dests.push_back(dest.String());
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto d = co_await conn->ReadFrom(buf);
      if (!d) break;
      // The reply goes to the address that came with this datagram, not to dest, so an echo also
      // proves that the address survived both directions.
      auto w = co_await conn->WriteTo(std::span<const uint8_t>(buf.data(), d->n), d->addr);
      if (!w) break;
    }
  }
};

// Must be owned by a shared_ptr, because Carrier and Dialer call shared_from_this.
struct ServerRig : std::enable_shared_from_this<ServerRig> {
  ServerOptions opts;
  std::shared_ptr<EchoTunnel> tunnel = std::make_shared<EchoTunnel>();
  std::vector<std::string> ends;  // why each carrier's service ended ("" for a clean end)
  // Holds the server ends for as long as the rig lives.
  std::vector<ConnPtr> servers;

  // Static with self by value: the coroutine's frame then owns the rig, where a member coroutine
  // would hold only a bare this pointer across its suspensions.
  static awaitable<void> Serve(std::shared_ptr<ServerRig> self, ConnPtr carrier) {
    auto r = co_await ServeCarrier(carrier, self->opts, self->tunnel);
    // Added only after ServeCarrier has returned, so an empty list means that no service has ended
    // yet.
    self->ends.push_back(r ? "" : r.error().Message());
  }
  // Each call makes a fresh pipe and serves its far end in a coroutine of its own; the caller gets
  // the near end.
  ConnPtr Carrier() {
    auto [a, b] = common::net::deadline::Pipe();
    servers.push_back(b);
    Spawn(Serve(shared_from_this(), b));
    return a;
  }
  CarrierDialer Dialer() {
    // A weak reference, so a client that keeps the dialer does not keep the rig alive; a dial
    // after the rig is gone gets ErrNetClosing. The address asked for is ignored.
    std::weak_ptr<ServerRig> weak = shared_from_this();
    return [weak](Context, NetAddr) -> awaitable<Result<ConnPtr>> {
      auto self = weak.lock();
      if (!self) co_return ErrNetClosing;
      co_return self->Carrier();
    };
  }
};

std::string Got(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Our client against our server per protocol, with and without padding: streams both ways,
// a packet stream with its addresses, and a refused destination's status read back.
TEST(MuxServer, ProtocolsAndPadding) {
  struct Case {
    std::string protocol;
    bool padding;
  };
  const Case cases[] = {{"smux", false}, {"smux", true}, {"yamux", false}, {"yamux", true}, {"h2mux", false}, {"h2mux", true}};
  for (const auto& c : cases) {
    auto rig = std::make_shared<ServerRig>();
    rig->opts.padding = c.padding;
    ClientOptions co;
    co.dialer = rig->Dialer();
    co.protocol = c.protocol;
    co.padding = c.padding;
    co.max_connections = 1;
    auto client = NewClient(co);
    ASSERT_TRUE(client);
    const std::string name = c.protocol + (c.padding ? "+padding" : "");
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      std::vector<uint8_t> big(200000);
      // The pattern repeats only every 256 bytes, as 7 is odd: index 37 gives 259, stored as 3.
      // Lost, doubled or swapped pieces therefore show up in the comparison unless they shift by a
      // multiple of 256.
      for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
      auto s = co_await (*client)->DialContext(Context(), NetAddr::Host("tcp", "source.example", 1));
      EXPECT_TRUE(s) << name;
      // ASSERT macros contain a plain return, which a coroutine does not allow, so a failed
      // expectation is followed by co_return instead.
      if (!s) co_return;
      // Written from a second coroutine because the echo comes back during the write; awaiting all
      // 200000 bytes before reading could stall once the buffers on the way are full. The stream
      // and data are parameters and not captures, since captures would die with the temporary
      // lambda while its coroutine still runs.
      Spawn([](ConnPtr s, std::vector<uint8_t> d) -> awaitable<void> { (void)co_await s->Write(d); }(*s, big));
      std::vector<uint8_t> back(big.size());
      auto r = co_await ReadFull(**s, back);
      EXPECT_TRUE(r && back == big) << name;
      (void)(*s)->Close();

      auto pc = co_await (*client)->ListenPacket(Context(), NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 1), 53)));
      EXPECT_TRUE(pc) << name;
      if (!pc) co_return;
      const std::vector<uint8_t> q = {1, 2, 3};
      EXPECT_TRUE(co_await (*pc)->WriteTo(q, NetAddr::Host("udp", "dns.example", 853)));
      std::vector<uint8_t> buf(64);
      auto d = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(d && d->n == 3 && d->addr.String() == "dns.example:853") << name;
      (void)(*pc)->Close();

      auto refused = co_await (*client)->DialContext(Context(), NetAddr::Host("tcp", "refuse.example", 80));
      // The dial itself succeeds even for a refused destination; the refusal is seen by the read
      // below, where the status arrives.
      EXPECT_TRUE(refused);
      if (!refused) co_return;
      const std::vector<uint8_t> hello = {'h'};
      (void)co_await (*refused)->Write(hello);
      auto rr = co_await (*refused)->Read(buf);
      EXPECT_EQ(rr ? "read data" : rr.error().Message(), "remote error: dial refused") << name;
      (void)(*refused)->Close();
    }));
    // Compared after the loop has run, once per case, as each case has its own rig and tunnel.
    EXPECT_EQ(rig->tunnel->dests, (std::vector<std::string>{"source.example:1", "refuse.example:80"})) << name;
    EXPECT_EQ(rig->tunnel->packet_dests, (std::vector<std::string>{"192.0.2.1:53"})) << name;
    (*client)->Reset();
  }
}

// A carrier opened by hand: the preface, then sessions' streams with requests written here.
struct HandCarrier {
  SessionPtr session;

  static awaitable<Result<HandCarrier>> Open(ConnPtr conn, Protocol protocol) {
    std::array<uint8_t, kMaxPrefaceLen> head;
    // Only the first n bytes of the buffer are the preface. They have to be on the carrier before
    // the session exists, as the session puts its own frames there.
    const size_t n = PutPreface(head.data(), Preface{kVersion0, protocol, false}, 0);
    auto w = co_await conn->Write(std::span<const uint8_t>(head.data(), n));
    if (!w) co_return w.error();
    SessionOptions so;
    auto s = NewSession(protocol, conn, so);
    if (!s) co_return s.error();
    co_return HandCarrier{*s};
  }
  // A stream whose request (and first bytes) went out.
  awaitable<Result<ConnPtr>> Stream(StreamRequest req, std::vector<uint8_t> first) {
    auto s = co_await session->Open();
    if (!s) co_return s.error();
    // Sized for the longest request, then cut to what was used: a request of 10 bytes with 4 first
    // bytes leaves 14. Both go out in one write, so the server finds payload directly behind the
    // request.
    std::vector<uint8_t> out(kMaxStreamRequestLen + first.size());
    auto n = PutStreamRequest(out.data(), req);
    if (!n) co_return n.error();
    std::copy(first.begin(), first.end(), out.begin() + *n);
    out.resize(*n + first.size());
    auto w = co_await (*s)->Write(out);
    if (!w) co_return w.error();
    co_return *s;
  }
};

// A UDP stream without packet addresses: datagrams framed by length only, all to the request's
// destination; the reply carries the status in front, then the length and data.
TEST(MuxServer, FixedDestinationPacketStream) {
  auto rig = std::make_shared<ServerRig>();
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto hc = co_await HandCarrier::Open(rig->Carrier(), Protocol::kYamux);
    EXPECT_TRUE(hc);
    if (!hc) co_return;
    StreamRequest req{true, false, NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 9), 5353))};
    // A two-byte length, high byte first, then that many bytes of data: 0, 2 announces "hi".
    const std::vector<uint8_t> first = {0, 2, 'h', 'i'};
    auto s = co_await hc->Stream(req, first);
    EXPECT_TRUE(s);
    if (!s) co_return;
    // One status byte, two length bytes and two data bytes make the five expected.
    std::vector<uint8_t> back(5);
    auto r = co_await ReadFull(**s, back);
    EXPECT_TRUE(r);
    EXPECT_EQ(back, (std::vector<uint8_t>{kStatusSuccess, 0, 2, 'h', 'i'}));
    EXPECT_EQ(rig->tunnel->packet_dests, (std::vector<std::string>{"192.0.2.9:5353"}));
    hc->session->Close();
  }));
}

// The Brutal exchange: our receive rate back and the carrier's send rate set to the lower of
// `up` and the client's receive rate; a socket that refuses the mode answers with that error
// and the session carries on; a server without Brutal says so.
TEST(MuxServer, BrutalExchange) {
  struct Case {
    bool enabled;
    bool socket_refuses;
    std::string want;  // "" for the rate answer
  };
  const Case cases[] = {
      {true, false, ""},
      {true, true, "remote error: brutal: the tcp-brutal kernel module is not loaded"},
      {false, false, "remote error: brutal is not enabled by the server"},
  };
  for (const auto& c : cases) {
    auto rig = std::make_shared<ServerRig>();
    // Our send rate is 25,000,000 bytes per second and the receive rate told to the client is
    // 6,250,000.
    rig->opts.brutal = {c.enabled, 200'000'000 / 8, 50'000'000 / 8};  // the client's rate is the lower
    std::vector<uint64_t> set;
    // Stands in for the socket option and records each rate it accepts; a refusing case returns
    // before recording.
    rig->opts.set_brutal = [&set, c](ConnPtr, uint64_t bps) -> Result<void> {
      if (c.socket_refuses) return NewError("brutal: the tcp-brutal kernel module is not loaded");
      set.push_back(bps);
      return Ok();
    };
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto hc = co_await HandCarrier::Open(rig->Carrier(), Protocol::kSmux);
      EXPECT_TRUE(hc);
      if (!hc) co_return;
      std::vector<uint8_t> rate(8);
      // The rate is eight bytes, high byte first, so a 1 at index 4 has three bytes below it:
      // 2^24, or 16,777,216. That is under our 25,000,000 and so is the rate expected on the
      // carrier.
      rate[4] = 0x01;  // 2^24 bytes per second from the client
      StreamRequest req{false, false, NetAddr::Host("tcp", std::string(kBrutalExchangeHost), 0)};
      auto s = co_await hc->Stream(req, rate);
      EXPECT_TRUE(s);
      if (!s) co_return;
      auto peer = co_await ReadBrutalResponse(**s);
      if (c.want.empty()) {
        EXPECT_TRUE(peer && *peer == 50'000'000 / 8);
        EXPECT_EQ(set, (std::vector<uint64_t>{1u << 24}));
      } else {
        EXPECT_EQ(peer ? "rate" : peer.error().Message(), c.want);
        // Holds for both failing cases: no rate was accepted by the setter.
        EXPECT_TRUE(set.empty());
      }
      // The session carries on.
      StreamRequest echo{false, false, NetAddr::Host("tcp", "source.example", 2)};
      const std::vector<uint8_t> x = {'x'};
      auto e = co_await hc->Stream(echo, x);
      EXPECT_TRUE(e);
      if (!e) co_return;
      std::vector<uint8_t> back(2);
      auto r = co_await ReadFull(**e, back);
      EXPECT_TRUE(r && back == (std::vector<uint8_t>{kStatusSuccess, 'x'}));
      hc->session->Close();
    }));
  }
}

// At most 1024 open streams: the next is refused with its status, and the bound frees up
// as streams close.
TEST(MuxServer, StreamBound) {
  auto rig = std::make_shared<ServerRig>();
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto hc = co_await HandCarrier::Open(rig->Carrier(), Protocol::kSmux);
    EXPECT_TRUE(hc);
    if (!hc) co_return;
    StreamRequest req{false, false, NetAddr::Host("tcp", "source.example", 3)};
    const std::vector<uint8_t> x = {'x'};
    std::vector<ConnPtr> open;
    // Every handle is kept in open, so none of the streams is closed while the bound is being
    // filled.
    for (size_t i = 0; i < kMaxServerStreams; ++i) {
      auto s = co_await hc->Stream(req, x);
      EXPECT_TRUE(s);
      if (!s) co_return;
      open.push_back(*s);
    }
    std::vector<uint8_t> two(2);
    // Reading status and echo of each stream proves that the server has taken all 1024 before the
    // extra one is tried.
    for (auto& s : open) {
      auto r = co_await ReadFull(*s, two);
      EXPECT_TRUE(r);
      if (!r) co_return;
    }
    auto over = co_await hc->Stream(req, x);
    EXPECT_TRUE(over);
    if (!over) co_return;
    auto st = co_await ReadStreamStatus(**over);
    EXPECT_EQ(st ? "ok" : st.error().Message(), "remote error: mux: too many open streams (at most 1024)");
    (void)open[0]->Close();
    // The close has to reach the server and end the echo loop there before the place is free;
    // yielding lets those coroutines run on the same loop.
    for (int i = 0; i < 100; ++i) co_await Yield();
    auto again = co_await hc->Stream(req, x);
    EXPECT_TRUE(again);
    if (!again) co_return;
    auto r = co_await ReadFull(**again, two);
    EXPECT_TRUE(r && two[0] == kStatusSuccess);
    hc->session->Close();
  }));
}

// A carrier that does not start with a preface, or without the padding the server asks for.
TEST(MuxServer, CarrierRefusals) {
  struct Case {
    std::vector<uint8_t> head;
    bool padding;
    std::string want;
  };
  // The first head already fails while the preface is read; the second is read and then refused
  // because it asks for no padding.
  const Case cases[] = {
      {{0, 9}, false, "read multiplex preface: "},
      {{0, 0}, true, "mux: padding is required"},
  };
  for (const auto& c : cases) {
    auto rig = std::make_shared<ServerRig>();
    rig->opts.padding = c.padding;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      ConnPtr carrier = rig->Carrier();
      (void)co_await carrier->Write(c.head);
      // The service ends in its own coroutine, so its result is polled for, up to 200 sleeps of 1
      // ms, and the wait stops as soon as one is there.
      for (int i = 0; i < 200 && rig->ends.empty(); ++i) co_await SleepFor(1ms);
      EXPECT_EQ(rig->ends.size(), 1u);
      if (!rig->ends.empty()) {
        // rfind with position 0 matches only at the start, so this is a prefix test and the detail
        // behind the wanted text stays open.
        EXPECT_EQ(rig->ends[0].rfind(c.want, 0), 0u) << rig->ends[0];
      }
      (void)carrier->Close();
    }));
  }
}

}  // namespace
}  // namespace engine::transport::mux
