/*
 * Tests the Snell server with three kinds of client: the program's own outbound adapter, hand-made
 * requests over the real Snell stream layer, and a plain pipe that skips that layer. On the far
 * side a FakeTunnel hands each stream or datagram to the test with its metadata, and can be told
 * to relay streams to a real echo or to answer datagrams. Listeners bind a loopback port, and the
 * client side runs as a coroutine under RunFor, which bounds its time. The adapter tests show that
 * both ends agree, while the raw ones pin the reply bytes and how a request or stream ends.
 */
#include "core/engine/listener/snell/snell.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/snell.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/transport/shadowsocks/shadowaead/conn.h"
#include "core/engine/transport/snell/snell.h"
#include "core/engine/transport/snell/udp_pool.h"
#include "tests/interop/dialer/peer.h"

namespace engine::listener::snell {
namespace {

using namespace std::chrono_literals;
using testing::Echo;
using testing::EchoThrough;
using testing::FakeTunnel;
using testing::NextOf;
namespace sn = transport::snell;
namespace out = adapter::outbound;
using Bytes = std::vector<uint8_t>;

// Both ends need the same key. The YAML entry in ListenerKindServes spells it out again, so change
// the two together.
constexpr std::string_view kPsk = "snell-psk";

// Nothing is checked here, so versions such as 0, 6 or -1 reach Prepare as they are.
config::SnellServer Record(int version, std::string obfs = "", bool udp = true) {
  config::SnellServer s;
  s.Listen = "127.0.0.1:0";
  s.Psk = std::string(kPsk);
  s.Version = version;
  s.UDP = udp;
  s.ObfsMode = std::move(obfs);
  return s;
}

// The record asks for port 0, so the real port is known only from the bound address. Reads the
// first address only.
uint16_t PortOf(const config::MultiAddrListener& l) { return AddrPort::Parse(l.AddrList().at(0))->Port(); }

// Returns null after a recorded failure, since ASSERT cannot be used in a function that returns a
// value; callers assert on the pointer.
std::shared_ptr<out::Snell> Adapter(uint16_t port, int version, std::string obfs = "", bool reuse = false) {
  out::SnellOption o;
  o.Name = "snell";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Psk = std::string(kPsk);
  o.Version = version;
  o.UDP = version >= 3;
  o.Reuse = reuse;
  if (!obfs.empty()) o.ObfsOpts = {{"mode", obfs}};
  auto a = out::NewSnell(o);
  EXPECT_TRUE(a) << (a ? "" : a.error().Message());
  return a ? *a : nullptr;
}

constant::MetadataPtr Meta(constant::NetWork net, IP ip, uint16_t port, std::string host = "") {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  m->DstIP = ip;
  m->DstPort = port;
  m->Host = std::move(host);
  return m;
}

TEST(SnellServer, ConstructionRules) {
  auto t = std::make_shared<FakeTunnel>();
  // Works on its own copy of the record, so a case can change one setting inside the table.
  auto with = [](config::SnellServer s, auto f) {
    f(s);
    return s;
  };
  struct Case {
    std::string what;
    config::SnellServer record;
    std::string error;  // empty: it opens
    // The version after Prepare has filled in the default; it is compared only when the listener
    // opens.
    int version;
  };
  const Case cases[] = {
      {"absent version runs 4", Record(0), "", 4},
      {"version 1", Record(1), "", 1},
      {"version 5 stays 5", Record(5), "", 5},
      {"version 6", Record(6), "snell inbound version 6 is not supported", 0},
      {"version -1", Record(-1), "snell inbound version -1 is not supported", 0},
      {"no psk", with(Record(4), [](config::SnellServer& s) { s.Psk.clear(); }), "snell inbound requires psk", 0},
      {"obfs mode", Record(4, "TLS"), "snell inbound obfs mode error: TLS", 0},
      {"two layers", with(Record(4),
                          [](config::SnellServer& s) {
                            // Prepare does not look at the layers, so this refusal comes from
                            // Open, after New has copied their settings over.
                            s.ShadowTLS.Enable = true;
                            s.JLSConfig.Enable = true;
                          }),
       "security modes are mutually exclusive: shadow-tls, jls", 0},
      {"blanks and an empty entry",
       with(Record(4), [](config::SnellServer& s) { s.Listen = " 127.0.0.1:0 , ,127.0.0.1:0 "; }), "", 4},
      {"one address fails", with(Record(4), [](config::SnellServer& s) { s.Listen = "127.0.0.1:0,256.0.0.1:1"; }),
       "?", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = New(inbound::ListenConfig(), t, {}, c.record);
    if (!c.error.empty()) {
      ASSERT_FALSE(l);
      // A question mark stands for a failure whose text is not compared.
      if (c.error != "?") {
        EXPECT_EQ(l.error().Message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(l) << l.error().Message();
    // New returns the general listener type; the cast is needed to reach Settings.
    auto* s = dynamic_cast<Listener*>(l->get());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Settings().Version, c.version);
    // The config text is made after the default is filled in, so a record with version 0 shows 4
    // here.
    EXPECT_NE((*l)->Config().find("\"Version\":" + std::to_string(c.version)), std::string::npos) << (*l)->Config();
    // A record without a comma opens one address. The one with blanks has two commas but still
    // gives two addresses, as its middle item is empty.
    EXPECT_EQ((*l)->AddrList().size(), c.record.Listen.find(',') == std::string::npos ? 1u : 2u);
    EXPECT_TRUE((*l)->Close());
  }
}

// The "snell" entry of the listeners section serves once the server is installed.
TEST(SnellServer, ListenerKindServes) {
  // The port has to be known beforehand, because the entry names it and Address is compared with
  // it.
  const uint16_t port = zup::interop::dialer::FreePort();
  shadowsocks::Install();  // the kind
  Install();               // its server
  // The entry gives no version while the adapter below speaks 4, so the echo works only if an
  // absent version ends up as 4.
  auto entry = common::structure::LoadYAML("{name: sn, type: snell, listen: 127.0.0.1, port: " +
                                           std::to_string(port) + ", psk: snell-psk, udp: true}");
  ASSERT_TRUE(entry);
  auto l = manager::ParseListener(entry->AsMap());
  ASSERT_TRUE(l) << l.error().Message();
  auto t = std::make_shared<FakeTunnel>();
  t->direct = true;
  auto r = (*l)->Listen(t);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*l)->Address(), "127.0.0.1:" + std::to_string(port));
  auto a = Adapter(port, 4);
  ASSERT_TRUE(a);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Echo echo(IP::V4(127, 0, 0, 1));
    echo.Start();
    auto conn = co_await a->DialContext({}, Meta(constant::NetWork::TCP, IP::V4(127, 0, 0, 1), echo.Port()));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    if (conn) {
      EXPECT_EQ(co_await EchoThrough(*conn, "through the kind"), "through the kind");
      (void)(*conn)->Close();
    }
    auto seen = co_await NextOf(t->tcp);
    EXPECT_TRUE(seen && seen->metadata->InName == "sn");
    echo.listener->Close();
  }));
  EXPECT_TRUE((*l)->Close());
  // Removes the constructor that Install registered, so later tests do not find it.
  kinds::SetSnellConstructor({});
}

// Our adapter against our server for every version and disguise, through a tunnel that
// relays to a real echo.
TEST(SnellEndToEnd, EveryVersionAndDisguise) {
  // Shared by all fifteen runs, so each run has to take its own stream off t->tcp; one left behind
  // would be taken for the next run's.
  auto t = std::make_shared<FakeTunnel>();
  t->direct = true;
  for (int version : {1, 2, 3, 4, 5}) {
    for (const char* obfs : {"", "tls", "http"}) {
      SCOPED_TRACE(std::to_string(version) + " " + obfs);
      auto s = New(inbound::ListenConfig(), t, {}, Record(version, obfs));
      ASSERT_TRUE(s) << s.error().Message();
      auto a = Adapter(PortOf(**s), version, obfs);
      ASSERT_TRUE(a);
      EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
        Echo echo(IP::V4(127, 0, 0, 1));
        echo.Start();
        auto conn = co_await a->DialContext({}, Meta(constant::NetWork::TCP, IP::V4(127, 0, 0, 1), echo.Port()));
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
        if (!conn) co_return;
        EXPECT_EQ(co_await EchoThrough(*conn, "hello"), "hello");
        // Too much for a single read, so framing has to hold across several chunks in both
        // directions, which "hello" does not show.
        const std::string big(200000, 'b');
        EXPECT_EQ(co_await EchoThrough(*conn, big), big);
        (void)(*conn)->Close();
        auto seen = co_await NextOf(t->tcp);
        // InUser stays empty because no layer proved a user and the adapter sent no client id;
        // metadata would have set a non-empty one.
        EXPECT_TRUE(seen && seen->metadata->Type == constant::Type::SNELL && seen->metadata->InUser.empty());
        echo.listener->Close();
      }));
      EXPECT_TRUE((*s)->Close());
    }
  }
}

// Version 2 always and version 4 when asked keep one stream for several requests; the server
// ends each request with an empty chunk and reads the next one from the same stream.
TEST(SnellEndToEnd, ReuseCarriesSeveralRequestsOnOneStream) {
  for (int version : {2, 4}) {
    SCOPED_TRACE(version);
    auto t = std::make_shared<FakeTunnel>();
    t->direct = true;
    auto s = New(inbound::ListenConfig(), t, {}, Record(version));
    ASSERT_TRUE(s);
    auto a = Adapter(PortOf(**s), version, "", true);
    ASSERT_TRUE(a);
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      Echo echo(IP::V4(127, 0, 0, 1));
      echo.Start();
      std::vector<NetAddr> sources;
      // Each round dials through the adapter again; whether that opens a new stream is what the
      // source addresses tell afterwards.
      for (int i = 0; i < 3; ++i) {
        auto conn = co_await a->DialContext({}, Meta(constant::NetWork::TCP, IP::V4(127, 0, 0, 1), echo.Port()));
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        const std::string msg = "request " + std::to_string(i);
        EXPECT_EQ(co_await EchoThrough(*conn, msg), msg);
        (void)(*conn)->CloseWrite();
        // The client's end reaches the tunnel as ErrEOF. When the tunnel ends its side, EndRequest
        // writes an empty chunk, and that makes this read fail while the stream stays open.
        uint8_t b[16];
        EXPECT_FALSE(co_await (*conn)->Read(b));  // the end of the request, not of the stream
        (void)(*conn)->Close();
        auto seen = co_await NextOf(t->tcp);
        EXPECT_TRUE(seen);
        // This is the remote address of the stream that carried the request, so a second TCP
        // connection would show another port.
        if (seen) sources.push_back(seen->metadata->RawSrcAddr);
        // The server finishes a request in a spawned coroutine; the pause lets it settle before
        // the next dial.
        co_await SleepFor(30ms);
      }
      EXPECT_EQ(sources.size(), 3u);
      // EXPECT does not stop the test, so the size is checked again before indexing.
      if (sources.size() == 3) {
        EXPECT_EQ(sources[0], sources[1]);
        EXPECT_EQ(sources[1], sources[2]);
      }
      echo.listener->Close();
    }));
    EXPECT_TRUE((*s)->Close());
  }
}

TEST(SnellEndToEnd, UDPSessions) {
  struct Case {
    NetAddr to;
    Bytes payload;
    std::string host;  // the metadata's host; empty: by IP
  };
  // Targets by IPv4, IPv6 and name, then an empty payload. The last still has its address header
  // on the wire, so handleUDP passes on a zero-length packet and does not take it for the end.
  const Case cases[] = {
      {NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 9), 53)), Bytes{'q'}, ""},
      {NetAddr("udp", AddrPort(*IP::Parse("2001:db8::1"), 5353)), Bytes(1200, 7), ""},
      {NetAddr::Host("udp", "example.com", 443), Bytes{1, 2, 3}, "example.com"},
      {NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 9), 53)), Bytes{}, ""},
  };
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    auto t = std::make_shared<FakeTunnel>();
    t->echo_udp = true;
    auto s = New(inbound::ListenConfig(), t, {}, Record(version));
    ASSERT_TRUE(s);
    auto a = Adapter(PortOf(**s), version);
    ASSERT_TRUE(a);
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      // The address given here does not bind the session: each WriteTo below names its own target,
      // and all the cases share this one session.
      auto pc = co_await a->ListenPacketContext({}, Meta(constant::NetWork::UDP, IP::V4(192, 0, 2, 9), 53));
      EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
      if (!pc) co_return;
      std::string firstLocal;
      for (const auto& c : cases) {
        // Without an address WriteBackTo answers from the datagram's own target. A target given by
        // name has no IP to answer from, so the fake is given one.
        t->reply_from = c.host.empty() ? NetAddr() : NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 7), 443));
        EXPECT_TRUE(co_await (*pc)->WriteTo(c.payload, c.to));
        Bytes buf(2048);
        (void)(*pc)->SetReadDeadline(SteadyClock::now() + 5s);
        auto d = co_await (*pc)->ReadFrom(buf);
        EXPECT_TRUE(d) << c.to.String() << ": " << (d ? "" : d.error().Message());
        if (d) {
          // For the empty payload this compares two empty buffers: a datagram of 0 bytes is still
          // a successful read.
          EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(d->n)), c.payload) << c.to.String();
        }
        auto seen = co_await NextOf(t->udp);
        EXPECT_TRUE(seen);
        if (!seen) continue;
        EXPECT_EQ(seen->metadata->Type, constant::Type::SNELL);
        EXPECT_EQ(seen->metadata->NetWork, constant::NetWork::UDP);
        EXPECT_EQ(seen->metadata->Host, c.host);
        // The server sets either DstIP or Host, never both, so the IP is compared only for targets
        // given by IP.
        if (c.host.empty()) {
          EXPECT_EQ(seen->metadata->DstIP, c.to.IPValue());
        }
        // One session address for every datagram of the session.
        const NetAddr local = seen->packet->LocalAddr();
        // The host part is a UUID made once in handleUDP. An address made anew for each datagram
        // would differ in the comparison below.
        EXPECT_EQ(local.Network(), "Snell");
        if (firstLocal.empty()) firstLocal = local.String();
        EXPECT_EQ(local.String(), firstLocal);
      }
      (void)(*pc)->Close();
    }));
    EXPECT_TRUE((*s)->Close());
  }
}

// ---- raw requests over the Snell layer ----

struct RawClient {
  sn::SnellPtr snell;
  ConnPtr raw;  // the stream layer beneath the reply handling

  // Goes through the real client layer for the cipher, then takes the stream beneath it, so that
  // the reply byte stays visible to the test and is not consumed.
  static awaitable<Result<RawClient>> Dial(uint16_t port, int version) {
    auto c = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
    if (!c) co_return c.error();
    RawClient r;
    r.snell = sn::ClientStreamConn(*c, std::span(reinterpret_cast<const uint8_t*>(kPsk.data()), kPsk.size()), version);
    r.raw = r.snell->Upstream();
    co_return r;
  }
  // Takes the bytes by value, so they live in the coroutine's frame until the write is done.
  awaitable<Result<void>> Send(Bytes b) {
    auto w = co_await raw->Write(b);
    if (!w) co_return w.error();
    co_return Ok();
  }
  // What arrives before the stream ends, fails or the end of a direction; ended: how.
  awaitable<std::pair<Bytes, std::string>> Drain() {
    // The deadline set next is a fixed point in time, so the 5 seconds cover the whole drain and
    // not each read.
    Bytes got, b(65536);
    (void)raw->SetReadDeadline(SteadyClock::now() + 5s);
    for (;;) {
      auto n = co_await raw->Read(b);
      if (!n) {
        // "zero chunk" ends a request but leaves the stream usable. "timeout" means the server
        // neither ended nor closed anything in time. Any other error counts as closed.
        std::string how = Is(n.error(), transport::shadowsocks::shadowaead::ErrZeroChunk) ? "zero chunk"
                          : Is(n.error(), ErrDeadlineExceeded)                           ? "timeout"
                                                                                         : "closed";
        co_return std::pair<Bytes, std::string>(std::move(got), std::move(how));
      }
      got.insert(got.end(), b.begin(), b.begin() + long(*n));
    }
  }
};

// Builds a connect request: 1, the command, the id with its length in front, the host likewise,
// then the port with its high byte first. With id "self", host "example.com" and port 443 that is
// 1, command, 4, "self", 11, "example.com", 1, 187, as 443 is 1 * 256 + 187. Each length is one
// byte, so id and host must stay within 255 bytes.
Bytes Connect(uint8_t command, std::string_view id, std::string_view host, uint16_t port) {
  Bytes b = {1, command, uint8_t(id.size())};
  b.insert(b.end(), id.begin(), id.end());
  b.push_back(uint8_t(host.size()));
  b.insert(b.end(), host.begin(), host.end());
  b.push_back(uint8_t(port >> 8));
  b.push_back(uint8_t(port));
  return b;
}

TEST(SnellServer, RequestsAndReplies) {
  auto t = std::make_shared<FakeTunnel>();
  // UDP is switched off for the case that expects a UDP request to be refused.
  auto s = New(inbound::ListenConfig(), t, {}, Record(4, "", false));
  ASSERT_TRUE(s);
  const uint16_t port = PortOf(**s);
  // An error reply: 2, the code 101, the message length 10 and the message.
  const Bytes remoteEOF = {2, 101, 10, 'R', 'e', 'm', 'o', 't', 'e', ' ', 'E', 'O', 'F'};
  struct Case {
    std::string what;
    Bytes request;
    Bytes reply;
    std::string end;
  };
  // Each request gets its own stream, and after each the request loop stops and closes it. The bad
  // ones get no error reply, just the close. The trailing 0 in the unknown command and the UDP
  // case is an empty client id: the server reads the id before it judges the command and would
  // otherwise wait for it.
  const Case cases[] = {
      {"ping", {1, 0}, {1}, "closed"},
      {"wrong protocol version", {2, 1, 0, 1, 'a', 0, 80}, {}, "closed"},
      {"unknown command", {1, 9, 0}, {}, "closed"},
      {"udp while off", {1, 6, 0}, {}, "closed"},
      {"empty connect host", {1, 1, 0, 0, 0, 80}, {}, "closed"},
  };
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto cl = co_await RawClient::Dial(port, 4);
      EXPECT_TRUE(cl);
      if (!cl) co_return;
      {
        auto sent = co_await cl->Send(c.request);
        EXPECT_TRUE(sent);
      }
      auto [got, end] = co_await cl->Drain();
      EXPECT_EQ(got, c.reply) << c.what;
      EXPECT_EQ(end, c.end) << c.what;
    }
    // A target that fails before any reply: the error reply, then the stream closes; with
    // reuse the stream carries the next request after it.
    for (uint8_t command : {sn::kCommandConnect, sn::kCommandConnectReuse}) {
      auto cl = co_await RawClient::Dial(port, 4);
      EXPECT_TRUE(cl);
      if (!cl) co_return;
      {
        auto sent = co_await cl->Send(Connect(command, "self", "example.com", 443));
        EXPECT_TRUE(sent);
      }
      auto seen = co_await NextOf(t->tcp);
      EXPECT_TRUE(seen);
      if (!seen) co_return;
      EXPECT_EQ(seen->metadata->Host, "example.com");
      EXPECT_EQ(seen->metadata->DstPort, 443);
      // No layer proved a user here, so the id the client gave becomes the user.
      EXPECT_EQ(seen->metadata->InUser, "self");
      (void)seen->conn->Close();
      if (command == sn::kCommandConnect) {
        // Nothing was written before the tunnel closed, so replyWritten is still false and
        // EndRequest sends the error reply before it closes the stream.
        auto [got, end] = co_await cl->Drain();
        EXPECT_EQ(got, remoteEOF);
        EXPECT_EQ(end, "closed");
        continue;
      }
      // A single read and not Drain: the stream stays open for reuse, so Drain would wait until
      // its deadline.
      Bytes b(64);
      auto n = co_await cl->raw->Read(b);
      EXPECT_TRUE(n && Bytes(b.begin(), b.begin() + long(*n)) == remoteEOF);
      // The next request: a target that answers, then ends its side.
      {
        auto sent = co_await cl->Send(Connect(command, "", "192.0.2.1", 80));
        EXPECT_TRUE(sent);
      }
      // Arrives because handleRequest returned true for the reused stream, and the loop went on
      // with a fresh reader.
      auto next = co_await NextOf(t->tcp);
      EXPECT_TRUE(next);
      if (!next) co_return;
      // A host that parses as an address goes to DstIP and leaves Host empty, unlike "example.com"
      // above.
      EXPECT_EQ(next->metadata->DstIP, IP::V4(192, 0, 2, 1));
      EXPECT_TRUE(next->metadata->Host.empty());
      const Bytes answer = {'o', 'k'};
      {
        auto sent = co_await next->conn->Write(answer);
        EXPECT_TRUE(sent);
      }
      (void)next->conn->Close();
      auto [got, end] = co_await cl->Drain();
      EXPECT_EQ(got, (Bytes{0, 'o', 'k'}));  // the reply byte in front of the first payload
      // Here a write came first, so the end is an empty chunk with no error reply, and the stream
      // can take a third request.
      EXPECT_EQ(end, "zero chunk");
      // And a third on the same stream.
      {
        auto sent = co_await cl->Send(Connect(command, "", "192.0.2.2", 80));
        EXPECT_TRUE(sent);
      }
      auto third = co_await NextOf(t->tcp);
      // Only its arrival matters; it is then closed without an answer.
      EXPECT_TRUE(third && third->metadata->DstIP == IP::V4(192, 0, 2, 2));
      if (third) (void)third->conn->Close();
    }
  }));
  EXPECT_TRUE((*s)->Close());
}

// A user the security layer proved stays the user; the client's own id counts only without one.
TEST(SnellServer, LayerUserIsNotReplacedByTheClientID) {
  auto t = std::make_shared<FakeTunnel>();
  // Prepare opens no socket. ServeRequests is called directly on a pipe, so the requests below are
  // plain bytes without cipher or disguise.
  auto l = Prepare(t, {}, Record(4));
  ASSERT_TRUE(l);
  struct Case {
    bool layerUser;
    std::string want;
  };
  for (const Case c : {Case{true, "proved"}, Case{false, "self"}}) {
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto [client, server] = common::net::deadline::Pipe();
      inbound::Additions adds;
      // Does what HandleConn does for a proved user: the addition and the flag go together. The
      // client's id would be applied after the additions, so without the flag "self" would replace
      // "proved".
      if (c.layerUser) adds.push_back(inbound::WithInUser("proved"));
      // Runs beside the test, since the loop does not go on until the tunnel lets go of the
      // request.
      Spawn((*l)->ServeRequests(server, adds, c.layerUser));
      {
        auto sent = co_await client->Write(Connect(1, "self", "example.com", 80));
        EXPECT_TRUE(sent);
      }
      auto seen = co_await NextOf(t->tcp);
      EXPECT_TRUE(seen);
      if (seen) {
        EXPECT_EQ(seen->metadata->InUser, c.want);
        (void)seen->conn->Close();
      }
      (void)client->Close();
    }));
  }
}

// A response whose header and payload pass the frame bound is refused, never split into
// several chunks that the client would read as several datagrams.
struct BoundCase {
  // The source the response claims; its address family decides the header size.
  NetAddr from;
  size_t payload;
  bool fits;
};

// The parameters are taken by value, so they live in the coroutine's frame across its suspensions.
awaitable<void> CheckResponseBound(uint16_t port, std::shared_ptr<FakeTunnel> t, std::vector<BoundCase> cases) {
  auto cl = co_await RawClient::Dial(port, 4);
  EXPECT_TRUE(cl);
  if (!cl) co_return;
  // Initialiser lists stay out of expressions that suspend.
  const Bytes udpHead = {1, 6, 0}, byIPv4 = {1, 0, 4, 192, 0, 2, 9, 0, 53}, badType = {1, 0, 5};
  auto sent = co_await cl->Send(udpHead);
  EXPECT_TRUE(sent);
  // Larger than the greatest frame, so a response that broke the bound would show its real length
  // and not be cut to fit.
  Bytes b(sn::kMaxFrame + 64);
  // The server sends a single 0 byte to say the session is ready, before it reads any datagram.
  auto ready = co_await cl->raw->Read(b);
  const bool readyOK = ready && *ready == 1 && b[0] == 0;
  EXPECT_TRUE(readyOK);
  // A datagram by IPv4 address, with an empty payload.
  sent = co_await cl->Send(byIPv4);
  EXPECT_TRUE(sent);
  auto seen = co_await NextOf(t->udp);
  EXPECT_TRUE(seen);
  if (!seen) co_return;
  EXPECT_TRUE(seen->data.empty());
  for (const auto& c : cases) {
    const Bytes payload(c.payload, 0x5a);
    // One received packet can be answered many times, because it holds on to its session and the
    // stream.
    auto w = co_await seen->packet->WriteBackTo(payload, c.from);
    EXPECT_EQ(bool(w), c.fits) << c.from.String() << c.payload;
    // A refused response writes nothing, so a read here would only wait.
    if (!c.fits) continue;
    auto n = co_await cl->raw->Read(b);
    // The header is a type byte, the address and a two-byte port: 1 + 4 + 2 = 7 for IPv4 and 1 +
    // 16 + 2 = 19 for IPv6.
    const size_t want = c.payload + (c.from.IPValue().Is4() ? 7 : 19);
    // The whole response has to come in one read; one split into chunks would give a smaller
    // count.
    EXPECT_EQ(n ? *n : 0, want);
  }
  // Nothing else was sent for the refused ones.
  (void)cl->raw->SetReadDeadline(SteadyClock::now() + std::chrono::milliseconds(200));
  // Has to run into the short deadline; bytes from a refused response would turn up here.
  auto more = co_await cl->raw->Read(b);
  EXPECT_FALSE(more);
  // A bad datagram ends the session.
  sent = co_await cl->Send(badType);
  EXPECT_TRUE(sent);
  // The datagram fails to parse, so handleUDP returns the error and the loop closes the stream.
  // Drain sets a new deadline first, so the one that just ran out does not count as the end.
  auto drained = co_await cl->Drain();
  EXPECT_EQ(drained.second, std::string("closed"));
}

TEST(SnellServer, UDPResponseBound) {
  const NetAddr v4("udp", AddrPort(IP::V4(192, 0, 2, 9), 53));
  const NetAddr v6("udp", AddrPort(*IP::Parse("2001:db8::9"), 53));
  // Each pair sits on either side of the bound. For IPv4, kMaxFrame - 7 bytes plus the 7-byte
  // header fill the frame exactly, and one byte more is refused; IPv6 does the same with 19.
  std::vector<BoundCase> cases = {
      {v4, sn::kMaxFrame - 7, true},
      {v4, sn::kMaxFrame - 6, false},
      {v6, sn::kMaxFrame - 19, true},
      {v6, sn::kMaxFrame - 18, false},
  };
  auto t = std::make_shared<FakeTunnel>();
  auto s = New(inbound::ListenConfig(), t, {}, Record(4));
  ASSERT_TRUE(s);
  const uint16_t port = PortOf(**s);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> { co_await CheckResponseBound(port, t, cases); }));
  EXPECT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace engine::listener::snell
