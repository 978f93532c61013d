// The Hysteria 2 halves on loopback: the authentication request and answer against bytes
// written by hand (QPACK literals without Huffman, as the notes' fields say), accepted and
// refused logins, TCP and fragmented UDP under no obfuscation, Salamander and Gecko, a proxy
// stream before the login refused, an oversized address resetting its stream, hopping over
// three ports, the rate each side installs, and Gecko's range rule and transform.

#include <gtest/gtest.h>

#include <set>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/quic/wire.h"
#include "core/engine/transport/http3/frames.h"
#include "core/engine/transport/hysteria/conns/udp/udp.h"
#include "core/engine/transport/hysteria2/gecko.h"
#include "core/engine/transport/hysteria2/testpeer_test.h"

namespace engine::transport::hysteria2 {
namespace {

using namespace std::chrono_literals;
namespace t = testing;

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
void Put(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// The i / 251 term keeps the sequence from repeating every 256 bytes: index 0 gives 0, while index
// 256 gives 1792 + 1, which is 1 as a byte. Blocks put back in the wrong order therefore show up
// in a plain comparison.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + i / 251);
  return b;
}

// What one test case shares between its two halves. The option hooks made by BaseServer and
// BaseClient hold a reference to it, so a Rig must stay in place and outlive the server and the
// client; the tests call Stop before it leaves scope. StartServer fills either sock or fan, not
// both.
struct Rig {
  std::shared_ptr<t::EchoHandler> handler = std::make_shared<t::EchoHandler>();
  ServerPtr server;
  UDPConnPtr sock;
  std::shared_ptr<t::FanIn> fan;
  uint16_t port = 0;
  std::vector<std::string> bbrCalls;  // "server" / "client"
};

// Users are keyed by password, with the name second: logging in with "pw" makes the handler see
// "alice". The receive rate of 5,000,000 is the value the hand-written login test expects back in
// hysteria-cc-rx.
ServerOptions BaseServer(Rig& rig) {
  ServerOptions o;
  o.tls = t::ServerTLS();
  o.users = {{"pw", "alice"}, {"other", "bob"}};
  o.handler = rig.handler;
  o.recvBPS = 5'000'000;
  // The hook only records that it ran and leaves the connection's sender as it is. RateTable
  // counts these entries to learn which side fell back to BBR.
  o.setBBR = [&rig](quic::Connection&) { rig.bbrCalls.push_back("server"); };
  return o;
}

// The server on one loopback socket (or fanned in from `ports` sockets).
bool StartServer(Rig& rig, ServerOptions o, size_t ports = 1) {
  // A failure is recorded here with its message and also returned as false, so a caller has to
  // wrap the call in ASSERT_TRUE to stop before it uses a missing server.
  auto s = NewServer(std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  if (!s) return false;
  rig.server = *s;
  PacketConnPtr pc;
  if (ports > 1) {
    rig.fan = t::FanIn::Open(ports);
    pc = rig.fan;
  } else {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // port is known only once the socket is open.
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!u) return false;
    rig.sock = *u;
    pc = *u;
  }
  // BaseClient builds its server address from this value, so it has to be called after StartServer
  // or after the port has been set by hand.
  rig.port = pc->LocalAddr().Port();
  auto st = rig.server->Start(pc);
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  return bool(st);
}

ClientOptions BaseClient(Rig& rig) {
  ClientOptions o;
  o.quicDialer = t::DirectQuicDial();
  o.packetDialer = std::make_shared<t::LoopbackDialer>();
  o.serverAddr = "127.0.0.1:" + std::to_string(rig.port);
  o.password = "pw";
  o.tls = t::ClientTLS();
  // Replaces the 10 s that a value of 0 would select.
  o.handshakeTimeout = 30s;
  o.setBBR = [&rig](quic::Connection&) { rig.bbrCalls.push_back("client"); };
  return o;
}

// Gives null when the options are refused, after recording the error. Success says nothing about
// the server yet, because the connection is opened by the first DialConn or ListenPacket.
ClientPtr MakeClient(ClientOptions o) {
  auto c = NewClient(std::move(o));
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

// Closes from the outside in: the client, the server, then the sockets beneath the server, so that
// no half loses its socket while it is still running. The null checks let it serve raw-dial tests,
// which have no Client, and either kind of server socket.
void Stop(Rig& rig, ClientPtr c) {
  if (c) (void)c->CloseWithError(NewError("test over"));
  if (rig.server) (void)rig.server->Close();
  if (rig.sock) (void)rig.sock->Close();
  if (rig.fan) (void)rig.fan->Close();
}

// Sends body on a new proxied stream and gathers what returns until the peer ends its side.
// Writing and reading overlap: if the whole body were written first, one larger than the
// flow-control windows could stall, with the echo waiting for a reader and the writer waiting for
// the echo. The writer's CloseWrite is what lets the echo finish and the read loop see EOF.
awaitable<Result<std::vector<uint8_t>>> EchoTCP(Client& c, std::span<const uint8_t> body) {
  auto s = co_await c.DialConn(WithTimeout(Context(), 30s).first, "127.0.0.1:7");
  if (!s) co_return s.error();
  auto conn = *s;
  // The connection and a copy of the bytes are passed as parameters because those are kept in the
  // coroutine's frame. Captures would live in the temporary lambda, which is gone after this
  // statement, and the span may refer to bytes the caller drops before the writer is done.
  Spawn([](ConnPtr conn, std::vector<uint8_t> body) -> awaitable<void> {
    (void)co_await conn->Write(body);
    (void)conn->CloseWrite();
  }(conn, std::vector<uint8_t>(body.begin(), body.end())));
  std::vector<uint8_t> got, b(65536);
  for (;;) {
    auto n = co_await conn->Read(b);
    if (!n) {
      (void)conn->Close();
      // EOF is the one ending that counts as success. A reset or a timeout reports how many bytes
      // had arrived, which tells a stream that broke midway from one that never started.
      if (!Is(n.error(), ErrEOF)) co_return Errorf("echo read after %d bytes: %s", got.size(), n.error().Message());
      break;
    }
    got.insert(got.end(), b.begin(), b.begin() + *n);
  }
  (void)conn->Close();
  co_return got;
}

// One packet through a session and its echo, within a bounded wait (a datagram can be lost).
awaitable<Result<std::vector<uint8_t>>> EchoUDP(PacketConn& pc, std::span<const uint8_t> body, NetAddr to) {
  std::vector<uint8_t> b(65535);
  // Ten attempts of 3 s each bound the read waits to about 30 s. A resend follows a read timeout
  // alone; any other error ends the call at once.
  for (int attempt = 0; attempt < 10; attempt++) {
    if (auto w = co_await pc.WriteTo(body, to); !w) co_return w.error();
    (void)pc.SetReadDeadline(SteadyClock::now() + 3s);
    auto d = co_await pc.ReadFrom(b);
    if (d) {
      // The session must report the far address that the packet was sent to, not the address of
      // the proxy server.
      if (d->addr.String() != to.String()) co_return Errorf("echo from %s", d->addr.String());
      co_return std::vector<uint8_t>(b.begin(), b.begin() + d->n);
    }
    if (d.error().Kind() != ErrorKind::kTimeout) co_return d.error();
  }
  co_return NewError("no echo");
}

// ---- hand-written bytes ----

// QPACK field lines without Huffman (RFC 9204 4.5): an indexed static line, a literal with a
// static name reference, and a literal with a literal name.
void Indexed(std::vector<uint8_t>& o, uint8_t index) { o.push_back(0xc0 | index); }
// The first byte has four bits for the index. Up to 14 fits there; from 15 on the bits are filled
// and the remainder follows, so index 24 becomes 0x5f 0x09. The remainder and the value length are
// written as single bytes, which holds for a remainder below 128 and a value of at most 126 bytes.
void NameRef(std::vector<uint8_t>& o, uint8_t index, std::string_view v) {
  if (index < 15) {
    o.push_back(0x50 | index);
  } else {
    o.push_back(0x5f);
    o.push_back(uint8_t(index - 15));
  }
  o.push_back(uint8_t(v.size()));
  Put(o, v);
}
// The name must have at least 7 bytes, since the full prefix already stands for 7 and the next
// byte carries the rest: "hysteria-auth" has 13 bytes and goes out as 0x27 0x06. A shorter name
// would wrap the subtraction.
void Literal(std::vector<uint8_t>& o, std::string_view n, std::string_view v) {
  o.push_back(0x27);  // 001 N=0 H=0 and a 3-bit length prefix, full
  o.push_back(uint8_t(n.size() - 7));
  Put(o, n);
  o.push_back(uint8_t(v.size()));
  Put(o, v);
}
// The length is a QUIC varint counting the section alone, without the type byte or itself, so the
// section has to be complete before it is framed.
std::vector<uint8_t> HeadersFrame(const std::vector<uint8_t>& section) {
  std::vector<uint8_t> f = {0x01};
  quic::WireWriter(f).Varint(section.size());
  f.insert(f.end(), section.begin(), section.end());
  return f;
}

// The request of the notes: POST https://hysteria/auth with the password and our rate.
std::vector<uint8_t> HandAuthRequest(std::string_view password, std::string_view rx) {
  // With no dynamic table entries required, the section can be decoded without waiting for
  // anything on a QPACK encoder stream.
  std::vector<uint8_t> s = {0x00, 0x00};  // required insert count 0, base 0
  Indexed(s, 20);                         // :method POST
  Indexed(s, 23);                         // :scheme https
  NameRef(s, 0, "hysteria");              // :authority
  NameRef(s, 1, "/auth");                 // :path
  Literal(s, "hysteria-auth", password);
  Literal(s, "hysteria-cc-rx", rx);
  return HeadersFrame(s);
}

// When a name occurs twice the later value wins. Tests look fields up with [], which yields an
// empty string for an absent one, so a missing field fails its comparison instead of crashing.
std::map<std::string, std::string> FieldMap(const std::vector<http3::Field>& fs) {
  std::map<std::string, std::string> m;
  for (const auto& f : fs) m[f.name] = f.value;
  return m;
}

// Both bounds are inclusive. The cast matters because isalnum is undefined for a negative char
// other than EOF.
bool AlnumRun(const std::string& s, size_t lo, size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Reads one stream's first HEADERS section.
awaitable<Result<std::vector<http3::Field>>> ReadHead(quic::Stream& st, http3::QpackDecoder& dec) {
  // The reader lives outside the read loop so that a frame split over several reads keeps its
  // progress. The tests use it for the server's answer and also for the client's request.
  http3::FrameReader r(http3::FrameReader::kResponse);
  std::vector<uint8_t> b(16384);
  for (;;) {
    auto n = co_await st.Read(b);
    // A stream that ends or is reset before any HEADERS frame leaves the loop here, with the
    // read's own error.
    if (!n) co_return n.error();
    std::span<const uint8_t> in(b.data(), *n);
    // One read can hold several frames or part of one. The loop depends on Next taking the bytes
    // it used off the front of in; events before the headers are passed over.
    while (!in.empty()) {
      auto ev = r.Next(in);
      if (!ev) co_return ev.error();
      if (ev->type == http3::FrameReader::Event::kHeaders) co_return dec.Decode(int64_t(st.StreamID()), ev->payload);
    }
  }
}

// Opens a QUIC connection without the Client class, so no login request is sent and the test
// decides every byte on its streams.
awaitable<Result<quic::ConnectionPtr>> RawDial(uint16_t port) {
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!u) co_return u.error();
  auto tls = t::ClientTLS();
  // NewClient fills in this protocol name when the settings have none. A raw dial bypasses that
  // step and must name it itself.
  tls->next_protos = {"h3"};
  quic::Config cfg;
  cfg.max_datagram_frame_size = 65535;
  cfg.handshake_idle_timeout = 30s;
  co_return co_await quic::Dial(WithTimeout(Context(), 60s).first, *u, NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), port)),
                                tls, cfg, std::nullopt, true);
}

TEST(Hysteria2Auth, ServerAnswersTheHandWrittenRequest) {
  struct Case {
    const char* name;
    std::string password;
    int status;
  };
  const Case cases[] = {{"known password", "pw", 233}, {"unknown password", "nope", 404}, {"empty", "", 404}};
  for (const auto& c : cases) {
    // A fresh server for each case starts the counters at zero, which is what lets the checks
    // below expect exactly 1.
    Rig rig;
    ASSERT_TRUE(StartServer(rig, BaseServer(rig)));
    EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
      auto conn = co_await RawDial(rig.port);
      if (!conn) {
        // The ASSERT macros expand to a plain return, which a coroutine cannot contain. Recording
        // a failure and leaving with co_return takes their place throughout these bodies.
        ADD_FAILURE() << conn.error().Message();
        co_return;
      }
      auto st = (*conn)->OpenStream();
      if (!st) co_return;
      (void)co_await (*st)->Write(HandAuthRequest(c.password, "1000000"));
      (void)(*st)->CloseWrite();
      http3::QpackDecoder dec;
      auto head = co_await ReadHead(**st, dec);
      if (!head) {
        ADD_FAILURE() << c.name << ": " << head.error().Message();
        co_return;
      }
      auto m = FieldMap(*head);
      EXPECT_EQ(m[":status"], std::to_string(c.status)) << c.name;
      // Only an accepted login is checked for the hysteria fields. The rate in the answer is the
      // server's own receive rate from BaseServer, not the 1,000,000 that the request announced.
      if (c.status == 233) {
        EXPECT_EQ(m["hysteria-udp"], "true");
        EXPECT_EQ(m["hysteria-cc-rx"], "5000000");
        EXPECT_TRUE(AlnumRun(m["hysteria-padding"], 256, 2047)) << m["hysteria-padding"].size();
        EXPECT_EQ(rig.server->GetStats().authenticated, 1u);
      } else {
        EXPECT_EQ(rig.server->GetStats().refusedAuth, 1u);
      }
      (void)(*conn)->CloseWithError(0, "");
    }));
    Stop(rig, nullptr);
  }
}

// Our client's request against the notes' fields, answered by hand-written bytes: the rate
// and UDP flag it takes from them.
TEST(Hysteria2Auth, ClientSendsTheNotesFieldsAndReadsTheHandWrittenAnswer) {
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(u);
  auto tls = t::ServerTLS();
  tls->next_protos = {"h3"};
  quic::ListenerConfig lc;
  lc.conn.max_datagram_frame_size = 65535;
  auto ln = quic::ListenEarly(*u, tls, lc);
  ASSERT_TRUE(ln);
  Rig rig;
  // No Server is started here: the rig just carries the port of the scripted listener and collects
  // the client's BBR calls.
  rig.port = (*u)->LocalAddr().Port();
  auto co = BaseClient(rig);
  // The send rate is set above the 50,000 that the script will answer, so the result shows the
  // lower of the two being taken. The receive rate is an odd value that can be recognised in the
  // request.
  co.sendBPS = 100'000;
  co.recvBPS = 777;
  auto client = MakeClient(co);
  ASSERT_TRUE(client);
  std::map<std::string, std::string> seen;
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    // The request's fields are stored before the answer is written. A successful ListenPacket,
    // which needs that answer, therefore means seen is already filled for the checks after RunFor.
    Spawn([](quic::ListenerPtr ln, std::map<std::string, std::string>* seen) -> awaitable<void> {
      auto c = co_await ln->Accept(Context());
      if (!c) co_return;
      auto st = co_await (*c)->AcceptStream(Context());
      if (!st) co_return;
      http3::QpackDecoder dec;
      auto head = co_await ReadHead(**st, dec);
      if (!head) co_return;
      *seen = FieldMap(*head);
      std::vector<uint8_t> s = {0x00, 0x00};
      // The static entry supplies only the name. The value is spelled out because the static table
      // has no entry for 233.
      NameRef(s, 24, "233");  // :status
      Literal(s, "hysteria-udp", "true");
      Literal(s, "hysteria-cc-rx", "50000");
      (void)co_await (*st)->Write(HeadersFrame(s));
      (void)(*st)->CloseWrite();
      // Keeps this frame's reference to the connection until it has ended. Returning right after
      // the write would drop it while the client is still using the session.
      co_await (*c)->Done();
    }(*ln, &seen));
    // A UDP session needs the login alone (the scripted server answers no proxy stream).
    auto pc = co_await client->ListenPacket(WithTimeout(Context(), 30s).first);
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
  }));
  EXPECT_EQ(seen[":method"], "POST");
  EXPECT_EQ(seen[":scheme"], "https");
  EXPECT_EQ(seen[":authority"], "hysteria");
  EXPECT_EQ(seen[":path"], "/auth");
  EXPECT_EQ(seen["hysteria-auth"], "pw");
  EXPECT_EQ(seen["hysteria-cc-rx"], "777");
  EXPECT_TRUE(AlnumRun(seen["hysteria-padding"], 256, 2047)) << seen["hysteria-padding"].size();
  auto auth = client->Auth();
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->udpEnabled);
  EXPECT_EQ(auth->brutalBPS, std::optional<uint64_t>(50'000));  // lowered to the server's
  (void)client->CloseWithError(NewError("test over"));
  (void)(*ln)->Close();
  (void)(*u)->Close();
}

// ---- the halves together ----

TEST(Hysteria2Halves, LoginAcceptedAndRefused) {
  struct Case {
    const char* name;
    std::string password;
    std::string want;  // error text part; empty: works
    std::string user;
  };
  const Case cases[] = {
      {"alice", "pw", "", "alice"},
      {"bob", "other", "", "bob"},
      {"wrong password", "pw2", "authentication failed, status code: 404", ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    ASSERT_TRUE(StartServer(rig, BaseServer(rig)));
    auto co = BaseClient(rig);
    co.password = c.password;
    auto client = MakeClient(co);
    ASSERT_TRUE(client);
    EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
      const auto body = Bytes("hello over hysteria 2");
      auto got = co_await EchoTCP(*client, body);
      if (!c.want.empty()) {
        EXPECT_FALSE(got) << c.name;
        if (!got) {
          EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
        }
        // A failed login is also counted as a request handed to the masquerade side, which is
        // where its 404 comes from.
        EXPECT_EQ(rig.server->GetStats().masqueraded, 1u);
        co_return;
      }
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().Message());
      if (got) {
        EXPECT_EQ(*got, body);
      }
      // A refusal carries the server's message.
      auto r = co_await client->DialConn(WithTimeout(Context(), 30s).first, "reject.test:80");
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_NE(r.error().Message().find("refused by the test"), std::string::npos) << r.error().Message();
      }
    }));
    if (c.want.empty()) {
      // Must be an ASSERT: the lines below index the first element, which does not exist if the
      // handler was never reached.
      ASSERT_FALSE(rig.handler->users.empty());
      EXPECT_EQ(rig.handler->users[0], c.user);
      EXPECT_EQ(rig.handler->addrs[0], "127.0.0.1:7");
    }
    // Closed: later calls fail with the close's error.
    (void)client->CloseWithError(NewError("proxy removed"));
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      auto r = co_await client->DialConn(Context(), "127.0.0.1:7");
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().Message(), "proxy removed");
      }
    }));
    Stop(rig, client);
  }
}

TEST(Hysteria2Halves, TCPAndFragmentedUDPUnderEachObfuscation) {
  struct Case {
    const char* name;
    std::string salamander, gecko;
  };
  // At most one of the two passwords is set in a case, and both halves are given the same pair.
  const Case cases[] = {{"plain", "", ""}, {"salamander", "obfs-pass", ""}, {"gecko", "", "gecko-pass"}};
  for (const auto& c : cases) {
    Rig rig;
    auto so = BaseServer(rig);
    so.salamanderPassword = c.salamander;
    so.geckoPassword = c.gecko;
    ASSERT_TRUE(StartServer(rig, so));
    auto co = BaseClient(rig);
    co.salamanderPassword = c.salamander;
    co.geckoPassword = c.gecko;
    auto client = MakeClient(co);
    ASSERT_TRUE(client);
    EXPECT_TRUE(RunFor(180s, [&]() -> awaitable<void> {
      const auto big = Pattern(2 << 20);
      auto got = co_await EchoTCP(*client, big);
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().Message());
      if (got) {
        EXPECT_TRUE(*got == big) << c.name << ": " << got->size() << " bytes back";
      }
      auto pc = co_await client->ListenPacket(Context());
      if (!pc) {
        ADD_FAILURE() << c.name << ": " << pc.error().Message();
        co_return;
      }
      // An address reserved for documentation, so an echo that carries it comes from the test's
      // handler and not from a real host.
      const NetAddr to("udp", AddrPort(IP::V4(192, 0, 2, 9), 5353));
      // The first two sizes are below the default UDP MTU of 1197. The others must be split: 3000
      // bytes need at least 3 datagrams and 20000 at least 17, and losing any one of them costs
      // the whole message, which EchoUDP then sends again.
      for (size_t size : {size_t(1), size_t(1000), size_t(3000), size_t(20000)}) {
        const auto p = Pattern(size);
        auto e = co_await EchoUDP(**pc, p, to);
        EXPECT_TRUE(e) << c.name << " " << size << ": " << (e ? "" : e.error().Message());
        if (e) {
          EXPECT_TRUE(*e == p) << c.name << " " << size;
        }
      }
      (void)(*pc)->Close();
    }));
    // All four sizes, and any resends, went through the single session opened by ListenPacket.
    EXPECT_EQ(rig.handler->sessions, 1) << c.name;
    Stop(rig, client);
  }
}

TEST(Hysteria2Halves, ProxyStreamBeforeLoginIsRefused) {
  Rig rig;
  ASSERT_TRUE(StartServer(rig, BaseServer(rig)));
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    auto conn = co_await RawDial(rig.port);
    if (!conn) {
      ADD_FAILURE() << conn.error().Message();
      co_return;
    }
    auto st = (*conn)->OpenStream();
    if (!st) co_return;
    std::vector<uint8_t> req;
    (void)AppendTCPRequest(req, "127.0.0.1:7", {});
    Put(req, "data");
    (void)co_await (*st)->Write(req);
    uint8_t b[64];
    // The server has to end the stream for this read to return an error. The empty address list
    // below then shows that the request did not reach the handler either.
    auto n = co_await (*st)->Read(b);
    EXPECT_FALSE(n) << "the stream was served";
    EXPECT_EQ(rig.server->GetStats().rejectedStreams, 1u);
    EXPECT_TRUE(rig.handler->addrs.empty());
    (void)(*conn)->CloseWithError(0, "");
  }));
  Stop(rig, nullptr);
}

TEST(Hysteria2Halves, OversizedAddressOrPaddingResetsItsStream) {
  struct Case {
    const char* name;
    std::vector<uint8_t> head;
  };
  // Two-byte QUIC varints begin with the bits 01, which are not part of the value: 0x44 0x01 is
  // 0x0401, and 0x48 0x01 is 0x0801, or 2049.
  std::vector<uint8_t> longAddr = {0x44, 0x01, 0x48, 0x01};  // 0x401, address length 2049
  std::vector<uint8_t> longPad = {0x44, 0x01, 0x0b};
  Put(longPad, "127.0.0.1:7");
  // 0x50 0x01 without its two length bits is 0x1001, or 4097.
  longPad.insert(longPad.end(), {0x50, 0x01});  // padding length 4097
  const Case cases[] = {{"address 2049", longAddr}, {"padding 4097", longPad}};
  // Both cases share one server and one connection. The second stream can be opened only if
  // refusing the first left the connection alive, and the counter at the end covers the two
  // together.
  Rig rig;
  ASSERT_TRUE(StartServer(rig, BaseServer(rig)));
  auto client = MakeClient(BaseClient(rig));
  ASSERT_TRUE(client);
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    // Without a login first, the streams below would be refused for that reason and the lengths
    // would go untested.
    auto ok = co_await EchoTCP(*client, Bytes("x"));  // logs in
    EXPECT_TRUE(ok);
    auto conn = client->Connection();
    if (!conn) co_return;
    for (const auto& c : cases) {
      auto st = conn->OpenStream();
      if (!st) co_return;
      // Only the lengths go out: the server must not wait for the bytes they announce.
      (void)co_await (*st)->Write(c.head);
      uint8_t b[64];
      (void)(*st)->SetReadDeadline(SteadyClock::now() + 20s);
      auto n = co_await (*st)->Read(b);
      EXPECT_FALSE(n) << c.name;
      // A timeout also makes the read fail, so the kind of error is what separates a prompt reset
      // from a server still waiting for the announced bytes.
      if (!n) {
        EXPECT_NE(n.error().Kind(), ErrorKind::kTimeout) << c.name << ": the server waited";
      }
    }
    EXPECT_EQ(rig.server->GetStats().rejectedStreams, 2u);
  }));
  Stop(rig, client);
}

TEST(Hysteria2Halves, HoppingAcrossThreePorts) {
  Rig rig;
  auto so = BaseServer(rig);
  so.salamanderPassword = "hop-obfs";
  ASSERT_TRUE(StartServer(rig, so, 3));
  auto co = BaseClient(rig);
  co.salamanderPassword = "hop-obfs";
  // Port 0 is allowed here because serverPorts supplies the real ones, which are read from the
  // sockets that StartServer opened.
  co.serverAddr = "127.0.0.1:0";
  co.serverPorts = rig.fan->Ports();
  // Hops well apart against the round trips, with traffic on every socket: the server learns
  // each new address before the socket it knew is closed at the next hop.
  co.hopInterval = 400ms;
  co.hopIntervalMax = 600ms;
  auto client = MakeClient(co);
  ASSERT_TRUE(client);
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    const auto deadline = SteadyClock::now() + 60s;
    int rounds = 0;
    auto all = [&] { return rig.fan->got[0] > 0 && rig.fan->got[1] > 0 && rig.fan->got[2] > 0; };
    // Runs at least three rounds and goes on until each socket has received something. The
    // deadline is tested between rounds and lies well inside RunFor's limit, so a socket that is
    // never reached ends in the check below with the three counts.
    while ((!all() || rounds < 3) && SteadyClock::now() < deadline) {
      const auto body = Pattern(64 << 10);
      auto got = co_await EchoTCP(*client, body);
      EXPECT_TRUE(got) << (got ? "" : got.error().Message());
      if (!got) co_return;
      EXPECT_TRUE(*got == body);
      rounds++;
    }
    EXPECT_TRUE(all()) << rig.fan->got[0] << " " << rig.fan->got[1] << " " << rig.fan->got[2];
  }));
  // One QUIC connection carried every round.
  EXPECT_EQ(rig.server->GetStats().accepted, 1u);
  Stop(rig, client);
}

TEST(Hysteria2Halves, HopIntervalsAreDrawnInTheRange) {
  for (int i = 0; i < 200; i++) {
    auto d = DrawHopInterval(5s, 8s);
    EXPECT_GE(d, 5s);
    EXPECT_LE(d, 8s);
  }
  std::set<int64_t> seen;
  // In millisecond steps the range holds 3001 values, so fifty equal draws from a working random
  // source are practically impossible.
  for (int i = 0; i < 50; i++) seen.insert(DrawHopInterval(5s, 8s).count());
  EXPECT_GT(seen.size(), 1u);
  EXPECT_EQ(DrawHopInterval(30s, 30s), 30s);
}

// Which sender each side installs: Brutal at the negotiated rate, else the BBR hook.
TEST(Hysteria2Halves, RateTable) {
  struct Case {
    const char* name;
    uint64_t clientUp, clientDown, serverUp, serverDown;
    bool ignore;
    std::optional<uint64_t> clientBrutal;  // none: BBR
    bool serverBBR;
  };
  // The client's rate is the smaller of its own send rate and the server's receive rate:
  // 10,000,000 against 4,000,000 gives 4,000,000. A zero on either side leaves it to BBR. The
  // server does the same with its send rate and the client's receive rate, so 3,000,000 against
  // 2,000,000 installs no BBR there. The ignore flag sends both sides to BBR whatever the numbers.
  const Case cases[] = {
      {"client lowered to the server's receive rate", 10'000'000, 2'000'000, 0, 4'000'000, false, 4'000'000, true},
      {"client never raised above its own", 1'000'000, 0, 3'000'000, 9'000'000, false, 1'000'000, true},
      {"server lowered to the client's receive rate", 0, 2'000'000, 3'000'000, 0, false, std::nullopt, false},
      {"server receive rate 0", 10'000'000, 0, 0, 0, false, std::nullopt, true},
      {"ignore-client-bandwidth", 10'000'000, 2'000'000, 3'000'000, 4'000'000, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto so = BaseServer(rig);
    so.sendBPS = c.serverUp;
    so.recvBPS = c.serverDown;
    so.ignoreClientBandwidth = c.ignore;
    ASSERT_TRUE(StartServer(rig, so));
    auto co = BaseClient(rig);
    co.sendBPS = c.clientUp;
    co.recvBPS = c.clientDown;
    auto client = MakeClient(co);
    ASSERT_TRUE(client);
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      // The echo is needed for its login: rates are settled during authentication, so before it
      // there is no AuthInfo and no hook has run.
      auto got = co_await EchoTCP(*client, Bytes("rate"));
      EXPECT_TRUE(got) << c.name;
    }));
    auto auth = client->Auth();
    ASSERT_TRUE(auth) << c.name;
    EXPECT_EQ(auth->brutalBPS, c.clientBrutal) << c.name;
    // Exactly one call is wanted. Two would mean that the hook ran again, for instance on a second
    // connection.
    const bool clientBBR = std::count(rig.bbrCalls.begin(), rig.bbrCalls.end(), "client") == 1;
    const bool serverBBR = std::count(rig.bbrCalls.begin(), rig.bbrCalls.end(), "server") == 1;
    EXPECT_EQ(clientBBR, !c.clientBrutal) << c.name;
    EXPECT_EQ(serverBBR, c.serverBBR) << c.name;
    Stop(rig, client);
  }
}

// ---- Gecko ----

TEST(Hysteria2Gecko, RangeRule) {
  struct Case {
    int min, max;
    bool ok;
    size_t wantMin, wantMax;
  };
  // A zero takes its default, 512 or 1200, before the range is judged. So 700 with 0 becomes 700
  // to 1200, while 1300 with 0 is refused because 1300 exceeds 1200. Negative values, a minimum
  // above the maximum and a maximum above 2048 are refused as well.
  const Case cases[] = {{0, 0, true, 512, 1200},  {600, 500, false, 0, 0}, {0, 2049, false, 0, 0},
                        {-1, 100, false, 0, 0},   {1, 2048, true, 1, 2048}, {700, 0, true, 700, 1200},
                        {1300, 0, false, 0, 0}};
  for (const auto& c : cases) {
    auto g = GeckoObfuscator::New(Bytes("pw"), c.min, c.max);
    EXPECT_EQ(bool(g), c.ok) << c.min << "-" << c.max;
    if (!g) {
      EXPECT_EQ(g.error().Message(), "gecko: invalid packet size range");
      continue;
    }
    EXPECT_EQ((*g)->MinSize(), c.wantMin);
    EXPECT_EQ((*g)->MaxSize(), c.wantMax);
  }
}

TEST(Hysteria2Gecko, SizesRoundTripAndTampering) {
  auto g = GeckoObfuscator::New(Bytes("secret"), 100, 300);
  auto other = GeckoObfuscator::New(Bytes("another"), 100, 300);
  ASSERT_TRUE(g && other);
  std::vector<uint8_t> out(4096), back(4096);
  // 289 and 290 lie close to the upper limit of 300 once the overhead is added, and 1252 is far
  // beyond it, so both the padded and the unpadded branch are exercised.
  for (size_t n : {size_t(1), size_t(50), size_t(289), size_t(290), size_t(1252)}) {
    const auto p = Pattern(n);
    for (int i = 0; i < 20; i++) {
      const size_t w = (*g)->Obfuscate(p, out);
      ASSERT_GT(w, 0u);
      if (n + GeckoObfuscator::kOverhead <= 300) {
        EXPECT_GE(w, 100u);
        EXPECT_LE(w, 300u);
      } else {
        EXPECT_EQ(w, n + GeckoObfuscator::kOverhead);  // too big to pad
      }
      const size_t r = (*g)->Deobfuscate(std::span<const uint8_t>(out.data(), w), back);
      // The original length must come back exactly, with any padding removed. This check stands
      // before the attempt with the other password because that one writes into the same buffer.
      ASSERT_EQ(r, n);
      EXPECT_TRUE(std::equal(p.begin(), p.end(), back.begin()));
      // The wrong password reads a length that does not fit, or other bytes.
      const size_t o = (*other)->Deobfuscate(std::span<const uint8_t>(out.data(), w), back);
      EXPECT_TRUE(o == 0 || !std::equal(p.begin(), p.end(), back.begin())) << n;
    }
  }
  EXPECT_EQ((*g)->Deobfuscate(std::span<const uint8_t>(out.data(), 9), back), 0u);  // shorter than salt and length
}

}  // namespace
}  // namespace engine::transport::hysteria2
