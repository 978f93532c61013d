/*
 * Exercises the snell adapter in two ways: NewSnell alone, over a table of options, and whole
 * connections through a TestServer on a loopback listener. Exchange sends a patterned payload
 * through DialContext and compares the echo, while the server records the hosts asked for and the
 * streams accepted, from which the tests tell pooled from unpooled behaviour. The client options
 * and the server's accept loop must agree on the key and on the effective version, or the two
 * sides cannot read each other.
 */
#include "core/engine/adapter/outbound/snell.h"

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/shadowsocks/shadowaead/conn.h"
#include "core/engine/transport/simple-obfs/obfs.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;
namespace sn = transport::snell;

// The key here is spelled out byte by byte in TestServer::Accept, so the two have to change
// together. The port shows up in the expected error texts and in the disguise check of the table
// test.
SnellOption SnellOpt(int version, bool udp = false) {
  SnellOption o;
  o.Name = "snell";
  o.Server = "127.0.0.1";
  o.Port = 6333;
  o.Psk = "snell-psk";
  o.Version = version;
  o.UDP = udp;
  return o;
}

TEST(SnellAdapter, ConstructionTable) {
  struct Case {
    // An empty err means construction must succeed; otherwise version and reuse are placeholders
    // that are not compared.
    const char* what;
    SnellOption o;
    const char* err;
    int version;
    bool reuse;
  };
  // Takes the options by value, so each row edits its own copy and the rows cannot affect one
  // another.
  auto with = [](SnellOption o, auto f) {
    f(o);
    return o;
  };
  const Case cases[] = {
      {"absent version", SnellOpt(0), "", 1, false},
      {"absent version with udp", SnellOpt(0, true), "snell version 1 not support UDP", 0, false},
      {"version 2 with udp", SnellOpt(2, true), "snell version 2 not support UDP", 0, false},
      {"version 2 always reuses", SnellOpt(2), "", 2, true},
      {"version 3 never reuses", with(SnellOpt(3), [](SnellOption& o) { o.Reuse = true; }), "", 3, false},
      {"version 4 reuses when asked", with(SnellOpt(4), [](SnellOption& o) { o.Reuse = true; }), "", 4, true},
      {"version 5 is 4", SnellOpt(5, true), "", 4, false},
      {"version 6", SnellOpt(6), "snell version error: 6", 0, false},
      {"mode in upper case", with(SnellOpt(4), [](SnellOption& o) { o.ObfsOpts = {{"mode", "TLS"}}; }),
       "snell 127.0.0.1:6333 obfs mode error: TLS", 0, false},
      {"mode checked before version", with(SnellOpt(9), [](SnellOption& o) { o.ObfsOpts = {{"mode", "x"}}; }),
       "snell 127.0.0.1:6333 obfs mode error: x", 0, false},
      {"empty psk", with(SnellOpt(4), [](SnellOption& o) { o.Psk.clear(); }), "", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = NewSnell(c.o);
    // Tests the first character of the expected message, which is the terminator when no error is
    // expected.
    if (*c.err) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)->Version(), c.version);
    EXPECT_EQ((*a)->Reuse(), c.reuse);
    // The pool must exist exactly when reuse is on, which also shows that NewSnell called
    // MakePool.
    EXPECT_EQ((*a)->PoolForTesting() != nullptr, c.reuse);
  }
  // The disguise blocks: http without a host takes the default; shadow-tls defaults to version 2.
  auto http = NewSnell(with(SnellOpt(4), [](SnellOption& o) { o.ObfsOpts = {{"mode", "http"}}; }));
  ASSERT_TRUE(http);
  EXPECT_EQ((*http)->Disguise().obfsHost, std::string(transport::simpleobfs::kDefaultHost));
  EXPECT_EQ((*http)->Disguise().port, "6333");
  // No version is given among the plugin's options, so the value checked below is the decoder's
  // default.
  auto stls = NewSnell(with(SnellOpt(4), [](SnellOption& o) {
    o.ObfsOpts = {{"mode", "shadow-tls"}, {"password", "p"}, {"host", "cdn.example"}};
  }));
  ASSERT_TRUE(stls);
  ASSERT_TRUE((*stls)->Disguise().shadowTLS);
  EXPECT_EQ((*stls)->Disguise().shadowTLS->Version, 2);
}

// A Snell server for the tests: each accepted stream serves requests (connect: echo the
// payload until the client's end marker; UDP: echo each datagram from its destination).
// reply_error makes the first reply an error; end_side: the server ends its direction.
struct TestServer {
  std::shared_ptr<TCPListener> ln;
  int version;
  bool replyError = false;
  // Counts accepted TCP streams, not requests, so several requests over one pooled stream add just
  // one.
  int accepted = 0;
  // Filled by connect requests alone; the UDP branch never adds to it.
  std::vector<std::string> hosts;

  // Each turn of the outer loop handles one request on the same stream, and a further turn is
  // reached only after a connect that allowed reuse. Any failed read ends the stream's service.
  static awaitable<void> Serve(TestServer* t, sn::SnellPtr s) {
    for (;;) {
      // Three bytes are enough to choose the branch, since the command is the second. A connect
      // request goes on with a length byte, the host and the port, while the UDP branch goes
      // straight to its reply.
      Buf head(3);
      if (!co_await ReadFull(*s, head)) co_return;
      if (head[1] == sn::kCommandUDP) {
        if (t->replyError) {
          // An error reply: the leading 2 marks it, 7 is the code, and 4 is the length of the text
          // "nope". The client turns it into "server reported code: 7, message: nope".
          Buf err = {2, 7, 4, 'n', 'o', 'p', 'e'};
          (void)co_await s->Write(err);
          co_return;
        }
        Buf ok = {0};
        (void)co_await s->Write(ok);
        Buf pkt(16384);
        for (;;) {
          auto n = co_await s->Read(pkt);
          if (!n) co_return;
          auto req = sn::ParseUDPRequest(std::span(pkt.data(), *n));
          // A datagram that does not parse, or that names a host instead of an IP, ends the
          // session, as there is no address to answer from.
          if (!req || !req->ip) co_return;
          Buf payload(req->payload.begin(), req->payload.end());
          (void)co_await sn::WritePacketResponse(*s, NetAddr("udp", AddrPort(*req->ip, req->port)), payload);
        }
      }
      Buf len(1);
      if (!co_await ReadFull(*s, len)) co_return;
      // The two extra bytes hold the port: "example.com" has length 11, so 13 bytes are read and
      // the last two are left out of the recorded host.
      Buf host(len[0] + 2);
      if (!co_await ReadFull(*s, host)) co_return;
      t->hosts.emplace_back(host.begin(), host.end() - 2);
      Buf ok = {0};
      bool replied = false;
      Buf buf(65536);
      for (;;) {
        auto n = co_await s->Read(buf);
        if (!n) {
          // A zero chunk is the client's end marker and closes just this request. Any other error
          // means the stream itself is finished, so nothing more is written.
          if (!Is(n.error(), transport::shadowsocks::shadowaead::ErrZeroChunk)) co_return;
          break;
        }
        // The reply byte goes out once, ahead of the first echoed data. A request that ends
        // without a payload gets it after the loop instead.
        if (!replied) {
          (void)co_await s->Write(ok);
          replied = true;
        }
        if (!co_await s->Write(std::span(buf).first(*n))) co_return;
      }
      if (!replied) (void)co_await s->Write(ok);
      (void)co_await s->Write({});  // end of this direction; the stream may carry another request
      // Only the reuse form of the command leaves the stream open for another request; after a
      // plain connect the handler returns.
      if (head[1] != sn::kCommandConnectReuse) co_return;
    }
  }
  static awaitable<void> Accept(TestServer* t) {
    for (;;) {
      auto raw = co_await t->ln->Accept();
      if (!raw) co_return;
      ++t->accepted;
      // Each stream gets its own task holding a plain pointer to the server, so accepting goes on
      // while earlier streams are served, and the TestServer must outlive them all.
      Spawn(Serve(t, sn::ServerStreamConn(*raw, Buf{'s', 'n', 'e', 'l', 'l', '-', 'p', 's', 'k'}, t->version)));
    }
  }
};

awaitable<Result<Buf>> Exchange(Snell& a, MetadataPtr m, size_t size) {
  auto conn = co_await a.DialContext({}, m);
  if (!conn) co_return conn.error();
  Buf msg(size);
  // The cast keeps the low byte, so index 20 gives 260 and is stored as 4. Neighbouring bytes
  // differ, which lets the comparison catch shifted or repeated data.
  for (size_t i = 0; i < size; ++i) msg[i] = uint8_t(i * 13);
  if (auto w = co_await (*conn)->Write(msg); !w) co_return w.error();
  (void)(*conn)->CloseWrite();
  Buf back, b(16384);
  for (;;) {
    auto n = co_await (*conn)->Read(b);
    // Any read failure counts as the end of the echo; a stream cut short is still caught by the
    // comparison after the loop.
    if (!n) break;
    back.insert(back.end(), b.begin(), b.begin() + *n);
  }
  (void)(*conn)->Close();
  if (back != msg) co_return NewError("echo differs");
  co_return back;
}

TEST(SnellAdapter, ThroughOwnServerEveryVersion) {
  for (int version : {1, 2, 3, 4, 5}) {
    for (bool reuse : {false, true}) {
      // The reuse option is varied for version 4 alone, since the other versions have it fixed.
      if (reuse && version != 4) continue;
      SCOPED_TRACE(std::to_string(version) + (reuse ? " reuse" : ""));
      auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      ASSERT_TRUE(l);
      // Version 5 is spoken as 4 on the wire, so the server is given 4 for both.
      TestServer server{std::move(*l), version > 3 ? 4 : version};
      auto o = SnellOpt(version, version >= 3);
      o.Port = server.ln->Addr().Port();
      o.Reuse = reuse;
      auto a = NewSnell(o);
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_TRUE(RunFor(15s, [&]() -> awaitable<void> {
        Spawn(TestServer::Accept(&server));
        for (int i = 0; i < 3; ++i) {
          auto m = std::make_shared<Metadata>();
          // The middle request carries no host, only an address, to cover the fallback to the
          // address's text.
          m->Host = i == 1 ? "" : "example.com";
          if (i == 1) m->DstIP = IP::V4(192, 0, 2, 5);
          m->DstPort = 443;
          // 40000 bytes exceed the 16384-byte read buffer in Exchange, so the echo takes at least
          // three reads.
          auto r = co_await Exchange(**a, m, 40000);
          EXPECT_TRUE(r) << (r ? "" : r.error().Message());
          co_await SleepFor(20ms);  // a reused stream's end marker goes out before the next request
        }
        if (version >= 3) {
          auto m = std::make_shared<Metadata>();
          m->NetWork = constant::NetWork::UDP;
          m->DstIP = IP::V4(192, 0, 2, 9);
          m->DstPort = 53;
          auto pc = co_await (*a)->ListenPacketContext({}, m);
          EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
          if (pc) {
            Buf q = {'q', 'u', 'e', 'r', 'y'}, b(2048);
            EXPECT_TRUE(co_await (*pc)->WriteTo(q, NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 9), 53))));
            auto d = co_await (*pc)->ReadFrom(b);
            EXPECT_TRUE(d && d->n == 5 && d->addr.AddrPortValue() == AddrPort(IP::V4(192, 0, 2, 9), 53));
            (void)(*pc)->Close();
          }
        }
        (void)server.ln->Close();
      }));
      ASSERT_EQ(server.hosts.size(), 3u);
      EXPECT_EQ(server.hosts[0], "example.com");
      EXPECT_EQ(server.hosts[1], "192.0.2.5");  // a request by IP only sends the IP's text
      const bool pooled = version == 2 || reuse;
      // Three connects share one stream when pooled and take three otherwise, and the UDP flow
      // adds its own. Version 1 gives 3, version 2 gives 1, version 3 gives 4, and version 4 with
      // reuse gives 2.
      EXPECT_EQ(server.accepted, (pooled ? 1 : 3) + (version >= 3 ? 1 : 0));
    }
  }
}

TEST(SnellAdapter, Version4UDPErrorReplyFailsTheListen) {
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(l);
  TestServer server{std::move(*l), 4};
  server.replyError = true;
  auto o = SnellOpt(4, true);
  o.Port = server.ln->Addr().Port();
  auto a = NewSnell(o);
  ASSERT_TRUE(a);
  // The refusal has to surface from ListenPacketContext itself, since version 4 reads the server's
  // reply before a packet connection is made.
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    Spawn(TestServer::Accept(&server));
    auto m = std::make_shared<Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = IP::V4(192, 0, 2, 9);
    m->DstPort = 53;
    auto pc = co_await (*a)->ListenPacketContext({}, m);
    EXPECT_FALSE(pc);
    if (!pc) {
      EXPECT_EQ(pc.error().Message(), "server reported code: 7, message: nope");
    }
    (void)server.ln->Close();
  }));
}

}  // namespace
}  // namespace engine::adapter::outbound
