// The multiplexing client against the mux test peer, whose sessions are the smux, yamux and HTTP/2
// libraries themselves: streams and datagrams to local echoes, padding, the Brutal exchange,
// refusals and the end of the stream id space, for each protocol.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "core/engine/adapter/outbound/interop/echo.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/mux/client.h"
#include "core/engine/transport/mux/interop/source_tunnel.h"
#include "core/engine/transport/mux/server.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::mux {
namespace mux_interop_test {

using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;

const char* const kMuxProtocols[] = {"smux", "yamux", "h2mux"};

// The peer on a free port; null (with the reason) when the peer is not built.
struct GoPeer {
  idl::TempDir dir;
  uint16_t port = 0;
  std::unique_ptr<idl::Peer> peer;

  explicit GoPeer(uint64_t brutal_rx, std::string* why) {
    const char* path = std::getenv("ZUP_MUX_PEER");
    if (!path || !*path || access(path, X_OK) != 0) {
      *why = idl::MissingPackage("the Go mux test peer (ZUP_MUX_PEER, built when Go is there)", "golang-go");
      return;
    }
    port = idl::FreePort();
    peer = idl::Peer::Start({path, "-listen", "127.0.0.1:" + std::to_string(port), "-brutal-rx", std::to_string(brutal_rx)},
                            "127.0.0.1", port, dir.path() + "/muxpeer.log", why);
  }

  CarrierDialer Dialer(std::shared_ptr<int> dials) const {
    const uint16_t p = port;
    return [p, dials](Context ctx, NetAddr dest) -> awaitable<Result<ConnPtr>> {
      EXPECT_EQ(dest.String(), "sp.mux.sing-box.arpa:444");
      ++*dials;
      auto c = co_await DialTCP(ctx, AddrPort(IP::V4(127, 0, 0, 1), p));
      if (!c) co_return c.error();
      co_return ConnPtr(*c);
    };
  }
};

std::shared_ptr<Client> MuxInteropClient(const GoPeer& g, ClientOptions o, std::shared_ptr<int> dials) {
  o.dialer = g.Dialer(std::move(dials));
  auto c = NewClient(std::move(o));
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

// Everything the peer saw, read through the client itself.
awaitable<std::string> PeerEvents(std::shared_ptr<Client> c) {
  auto s = co_await c->DialContext(Context{}, NetAddr::Host("tcp", "events.example", 1));
  if (!s) co_return "dial: " + s.error().Message();
  ConnPtr conn = *s;
  (void)co_await conn->Write({});
  std::string out;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto r = co_await conn->Read(buf);
    if (!r) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (void)conn->Close();
  co_return out;
}

// Echoes datagrams of any size (the shared UDP echo keeps 2 KiB).
awaitable<void> EchoDatagrams(UDPConnPtr u) {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto r = co_await u->ReadFrom(buf);
    if (!r) co_return;
    (void)co_await u->WriteTo(std::span<const uint8_t>(buf.data(), r->n), r->addr);
  }
}

// One stream: a pattern of its own through the echo and back, byte for byte; writes and
// reads run at once so the windows are exercised both ways.
awaitable<void> StreamRoundTrip(std::shared_ptr<Client> c, uint16_t echo, int index, size_t size,
                                std::shared_ptr<int> intact, std::shared_ptr<WaitGroup> done) {
  auto s = co_await c->DialContext(Context{}, NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), echo)));
  EXPECT_TRUE(s) << index << ": " << (s ? "" : s.error().Message());
  if (s) {
    ConnPtr conn = *s;
    auto out = std::make_shared<std::vector<uint8_t>>(size);
    for (size_t i = 0; i < size; ++i) (*out)[i] = uint8_t(i * 131 + index * 7);
    auto wrote = std::make_shared<WaitGroup>();
    wrote->Add(1);
    Spawn([](ConnPtr conn, std::shared_ptr<std::vector<uint8_t>> out, std::shared_ptr<WaitGroup> wg) -> awaitable<void> {
      auto w = co_await conn->Write(*out);
      EXPECT_TRUE(w) << (w ? "" : w.error().Message());
      wg->Done();
    }(conn, out, wrote));
    std::vector<uint8_t> in(size);
    auto r = co_await ReadFull(*conn, in);
    EXPECT_TRUE(r) << index << ": " << (r ? "" : r.error().Message());
    co_await wrote->Wait();
    if (r && in == *out) ++*intact;
    (void)conn->Close();
  }
  done->Done();
}

TEST(MuxInterop, StreamsWithAndWithoutPadding) {
  for (const char* protocol : kMuxProtocols) {
    for (bool padding : {false, true}) {
      SCOPED_TRACE(std::string(protocol) + (padding ? " padded" : ""));
      std::string why;
      GoPeer g(0, &why);
      ZUP_NEED_PEER(g.peer, why);
      auto dials = std::make_shared<int>(0);
      ClientOptions o;
      o.protocol = protocol;
      o.padding = padding;
      o.max_connections = 2;
      auto c = MuxInteropClient(g, o, dials);
      ASSERT_TRUE(c);
      auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      ASSERT_TRUE(tl);
      std::shared_ptr<TCPListener> echo(std::move(*tl));
      std::string events;
      auto intact = std::make_shared<int>(0);
      auto done = std::make_shared<WaitGroup>();
      constexpr int kStreams = 64;
      EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
        Spawn(adapter::outbound::interop::EchoTCP(echo));
        done->Add(kStreams);
        for (int i = 0; i < kStreams; ++i) Spawn(StreamRoundTrip(c, echo->Addr().Port(), i, 96 * 1024, intact, done));
        co_await done->Wait();
        events = co_await PeerEvents(c);
        c->Reset();
        (void)echo->Close();
      }));
      EXPECT_EQ(*intact, kStreams);
      EXPECT_EQ(*dials, 2) << "two carriers at most, both used";
      const std::string want = std::string("carrier version=") + (padding ? "1" : "0") + " protocol=" + protocol +
                               " padding=" + (padding ? "true" : "false");
      EXPECT_NE(events.find(want), std::string::npos) << events;
    }
  }
}

// Datagrams through a packet stream each carry their address; the echo's answers come back
// with the echo's address.
TEST(MuxInterop, Datagrams) {
  for (const char* protocol : kMuxProtocols) {
    SCOPED_TRACE(protocol);
    std::string why;
    GoPeer g(0, &why);
    ZUP_NEED_PEER(g.peer, why);
    ClientOptions o;
    o.protocol = protocol;
    auto c = MuxInteropClient(g, o, std::make_shared<int>(0));
    ASSERT_TRUE(c);
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(u);
    UDPConnPtr echo = *u;
    const NetAddr to("udp", AddrPort(IP::V4(127, 0, 0, 1), echo->LocalAddr().AddrPortValue().Port()));
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      Spawn(EchoDatagrams(echo));
      auto pc = co_await c->ListenPacket(Context{}, to);
      EXPECT_TRUE(pc);
      if (!pc) co_return;
      for (size_t size : {size_t(1), size_t(1200), size_t(8000)}) {
        std::vector<uint8_t> out(size, uint8_t(size));
        auto w = co_await (*pc)->WriteTo(out, to);
        EXPECT_TRUE(w) << size;
        std::vector<uint8_t> in(65535);
        auto r = co_await (*pc)->ReadFrom(in);
        EXPECT_TRUE(r) << size << ": " << (r ? "" : r.error().Message());
        if (!r) break;
        EXPECT_EQ(r->n, size);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin())) << size;
        EXPECT_EQ(r->addr.String(), to.String());
      }
      (void)(*pc)->Close();
      c->Reset();
      (void)echo->Close();
    }));
  }
}

// A destination the peer cannot reach fails the first read with the peer's text; the Brutal
// exchange gives the peer our receive rate and sets the lower of `up` and the peer's.
TEST(MuxInterop, RefusalAndBrutal) {
  for (const char* protocol : kMuxProtocols) {
    SCOPED_TRACE(protocol);
    std::string why;
    GoPeer g(1000000, &why);
    ZUP_NEED_PEER(g.peer, why);
    ClientOptions o;
    o.protocol = protocol;
    o.brutal = {true, 12500000, 6250000};
    std::vector<uint64_t> rates;
    o.set_brutal = [&rates](ConnPtr, uint64_t bps) -> Result<void> {
      rates.push_back(bps);
      return Ok();
    };
    auto c = MuxInteropClient(g, o, std::make_shared<int>(0));
    ASSERT_TRUE(c);
    const uint16_t closed = idl::FreePort();
    std::string events;
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      auto s = co_await c->DialContext(Context{}, NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), closed)));
      EXPECT_TRUE(s);
      if (!s) co_return;
      ConnPtr conn = *s;
      const uint8_t hello[] = {'h', 'i'};
      (void)co_await conn->Write(hello);
      std::array<uint8_t, 16> buf;
      auto r = co_await conn->Read(buf);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_TRUE(r.error().Message().starts_with("remote error: dial tcp")) << r.error().Message();
        EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos) << r.error().Message();
      }
      (void)conn->Close();
      events = co_await PeerEvents(c);
      c->Reset();
    }));
    EXPECT_NE(events.find("brutal 6250000"), std::string::npos) << events;
    ASSERT_FALSE(rates.empty());
    EXPECT_EQ(rates[0], 1000000u);
  }
}

// A session started two ids before the end of its id space serves two streams; the third
// goes to a new carrier, and every stream works.
TEST(MuxInterop, StreamIdsRunOut) {
  struct Case {
    const char* protocol;
    uint64_t first;
  };
  const Case cases[] = {{"smux", 0xFFFFFFFDull}, {"yamux", 0xFFFFFFFDull}, {"h2mux", 0x7FFFFFFDull}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.protocol);
    std::string why;
    GoPeer g(0, &why);
    ZUP_NEED_PEER(g.peer, why);
    auto dials = std::make_shared<int>(0);
    ClientOptions o;
    o.protocol = k.protocol;
    o.max_connections = 4;
    o.max_streams = 8;
    o.first_stream_id = k.first;
    auto c = MuxInteropClient(g, o, dials);
    ASSERT_TRUE(c);
    auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(tl);
    std::shared_ptr<TCPListener> echo(std::move(*tl));
    auto intact = std::make_shared<int>(0);
    auto done = std::make_shared<WaitGroup>();
    std::vector<int> carriers;
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      Spawn(adapter::outbound::interop::EchoTCP(echo));
      // One at a time, so the order of ids is the order of streams.
      for (int i = 0; i < 3; ++i) {
        done->Add(1);
        co_await StreamRoundTrip(c, echo->Addr().Port(), i, 4096, intact, done);
        carriers.push_back(*dials);
      }
      c->Reset();
      (void)echo->Close();
    }));
    EXPECT_EQ(*intact, 3);
    EXPECT_EQ(carriers, (std::vector<int>{1, 1, 2}));
  }
}

// A carrier broken under its streams fails them, the next stream gets a new carrier, and a
// carrier left without streams closes by itself.
TEST(MuxInterop, BrokenAndIdleCarriers) {
  for (const char* protocol : kMuxProtocols) {
    SCOPED_TRACE(protocol);
    std::string why;
    GoPeer g(0, &why);
    ZUP_NEED_PEER(g.peer, why);
    auto carriers = std::make_shared<std::vector<ConnPtr>>();
    ClientOptions o;
    o.protocol = protocol;
    o.idle_timeout = 50ms;
    const uint16_t port = g.port;
    o.dialer = [port, carriers](Context ctx, NetAddr) -> awaitable<Result<ConnPtr>> {
      auto c = co_await DialTCP(ctx, AddrPort(IP::V4(127, 0, 0, 1), port));
      if (!c) co_return c.error();
      carriers->push_back(*c);
      co_return ConnPtr(*c);
    };
    auto made = NewClient(std::move(o));
    ASSERT_TRUE(made);
    auto c = *made;
    auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(tl);
    std::shared_ptr<TCPListener> echo(std::move(*tl));
    auto intact = std::make_shared<int>(0);
    auto done = std::make_shared<WaitGroup>();
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      Spawn(adapter::outbound::interop::EchoTCP(echo));
      const NetAddr to("tcp", AddrPort(IP::V4(127, 0, 0, 1), echo->Addr().Port()));
      auto s = co_await c->DialContext(Context{}, to);
      EXPECT_TRUE(s);
      if (!s) co_return;
      const uint8_t ping[] = {1, 2, 3};
      EXPECT_TRUE(co_await (*s)->Write(ping));
      std::array<uint8_t, 3> back;
      EXPECT_TRUE(co_await ReadFull(**s, back));
      (void)carriers->front()->Close();
      std::array<uint8_t, 8> buf;
      auto r = co_await (*s)->Read(buf);
      EXPECT_FALSE(r) << "a stream outlived its carrier";
      (void)(*s)->Close();
      done->Add(1);
      co_await StreamRoundTrip(c, echo->Addr().Port(), 1, 8192, intact, done);
      EXPECT_EQ(carriers->size(), 2u);
      // The idle carrier goes away by itself; the wait is bounded by RunFor.
      while (c->NumCarriers() != 0) co_await SleepFor(10ms);
      c->Reset();
      (void)echo->Close();
    }));
    EXPECT_EQ(*intact, 1);
  }
}

// A half-closed stream still reads the echo to its end where the protocol has a half-close
// (yamux's FIN, the end of an HTTP/2 request body).
TEST(MuxInterop, HalfClose) {
  for (const char* protocol : {"yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    std::string why;
    GoPeer g(0, &why);
    ZUP_NEED_PEER(g.peer, why);
    ClientOptions o;
    o.protocol = protocol;
    auto c = MuxInteropClient(g, o, std::make_shared<int>(0));
    ASSERT_TRUE(c);
    auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(tl);
    std::shared_ptr<TCPListener> echo(std::move(*tl));
    std::string got;
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      Spawn(adapter::outbound::interop::EchoTCP(echo));
      auto s = co_await c->DialContext(Context{}, NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), echo->Addr().Port())));
      EXPECT_TRUE(s);
      if (!s) co_return;
      ConnPtr conn = *s;
      const std::string msg = "the last words before the half-close";
      EXPECT_TRUE(co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
      common::net::HalfClose(conn);
      std::array<uint8_t, 256> buf;
      for (;;) {
        auto r = co_await conn->Read(buf);
        if (!r) {
          EXPECT_TRUE(Is(r.error(), ErrEOF)) << r.error().Message();
          break;
        }
        got.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      (void)conn->Close();
      c->Reset();
      (void)echo->Close();
    }));
    EXPECT_EQ(got, "the last words before the half-close");
  }
}

// The peer's client (the smux and yamux libraries as clients) against our multiplex service
// over TCP: parallel streams from the test tunnel's source read out in full.
TEST(MuxServerInterop, PeerClientStreams) {
  const char* path = std::getenv("ZUP_MUX_PEER");
  const bool built = path && *path && access(path, X_OK) == 0;
  ZUP_NEED_PEER(built, idl::MissingPackage("the Go mux test peer (ZUP_MUX_PEER, built when Go is there)", "golang-go"));
  for (const char* protocol : {"smux", "yamux"}) {
    SCOPED_TRACE(protocol);
    auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(tl);
    std::shared_ptr<TCPListener> ln(std::move(*tl));
    auto tunnel = std::make_shared<interop::SourceTunnel>();
    const std::string cmd = std::string(path) + " -client 127.0.0.1:" + std::to_string(ln->Addr().Port()) +
                            " -protocol " + protocol + " -streams 8 -mib 4 2>&1";
    std::string out;
    int status = -1;
    EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
      Spawn(interop::ServeCarriers(ln, ServerOptions{}, tunnel));
      auto run = [&cmd, &status] { return idl::CommandOutput(cmd, &status); };
      out = co_await RunBlocking(run);
      (void)ln->Close();
    }));
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.rfind("bytes " + std::to_string(8u << 22) + " ", 0), 0u) << out;
    EXPECT_EQ(tunnel->streams, 8);
  }
}

}  // namespace mux_interop_test
}  // namespace engine::transport::mux
