/*
 * Checks the relay dialer against a small in-process relay server on the loopback. Each case of
 * the main test dials through a new RelayServer, which records the request bytes, answers, and
 * echoes what follows, so one exchange proves both the encoded request and the stream left after
 * the response. Further tests cover the error texts and the choice of the TLS server name.
 */
#include "core/engine/transport/gost/dialer.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/mux/smux.h"

namespace engine::transport::gost {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// TCP to IP literals, as the engine dialer would.
class LoopDialer final : public constant::Dialer {
 public:
  awaitable<Result<engine::ConnPtr>> DialContext(Context ctx, std::string, std::string address) override {
    // Nothing is resolved here: a host name fails to parse and gives this dialer's own error.
    auto ap = AddrPort::Parse(address);
    if (!ap) co_return NewError("not an ip:port: " + address);
    auto c = co_await DialTCP(ctx, *ap);
    if (!c) co_return c.error();
    co_return engine::ConnPtr(*c);
  }
  awaitable<Result<engine::PacketConnPtr>> ListenPacket(Context, std::string, std::string, AddrPort) override {
    co_return NewError("no udp");
  }
};

// A relay server on the loopback: reads a request of the expected bytes (on the first stream
// of an smux session with mux), answers with status (and three feature bytes), then echoes.
struct RelayServer {
  // Shared with the accepting coroutine, so the listener stays valid there even after this object
  // is gone.
  std::shared_ptr<TCPListener> ln;
  Bytes got;
  explicit RelayServer(size_t requestSize, uint8_t status, bool mux = false) {
    // Port 0 lets the system pick a free port, which Port() reads back.
    ln = std::move(*ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0)));
    // The lambda captures nothing and takes its values as parameters, because a coroutine keeps
    // parameters in its frame while captures would die with the temporary lambda. The pointer to
    // got still needs the RelayServer to stay in place while the request is read.
    Spawn([](std::shared_ptr<TCPListener> ln, size_t n, uint8_t status, bool mux, Bytes* got) -> awaitable<void> {
      auto tcp = co_await ln->Accept();
      if (!tcp) co_return;
      Result<engine::ConnPtr> c = engine::ConnPtr(*tcp);
      mux::SessionPtr session;
      if (mux) {
        mux::SessionOptions opts;
        opts.client = false;
        session = mux::NewSmuxSession(*c, opts);
        // From here c is the accepted stream instead of the TCP connection, so the code below
        // serves both modes.
        c = co_await session->Accept();
        if (!c) co_return;
      }
      got->resize(n);
      // A request shorter than n leaves the server waiting here without an answer; bytes beyond n
      // would fall to the echo loop.
      if (!co_await ReadFull(**c, *got)) co_return;
      // Version, status, a features length of 3 and three filler bytes. A client that did not skip
      // the fillers would read them ahead of the echoed data.
      const uint8_t resp[] = {1, status, 0, 3, 7, 7, 7};
      if (!co_await (*c)->Write(resp)) co_return;
      Bytes buf(4096);
      // Echoing raw bytes serves UDP too, since the length prefix comes back together with its
      // payload.
      for (;;) {
        auto r = co_await (*c)->Read(buf);
        if (!r || !co_await (*c)->Write(std::span(buf).first(*r))) break;
      }
      (void)(*c)->Close();
      if (session) session->Close();
    }(ln, requestSize, status, mux, &got));
  }
  ~RelayServer() { (void)ln->Close(); }
  uint16_t Port() const { return ln->Addr().Port(); }
};

TEST(GostRelayDialer, TCPAndUDPThroughARelay) {
  struct Case {
    std::string name;
    bool udp, forward;
    std::string user;
    Bytes request;
    bool mux = false;
  };
  const Case cases[] = {
      {"tcp", false, false, "", {1, 0x01, 0, 15, 2, 0, 7, 1, 1, 2, 3, 4, 0, 80, 4, 0, 2, 0, 0}},
      {"tcp forward with user", false, true, "u", {1, 0x01, 0, 11, 1, 0, 3, 1, 'u', 0, 4, 0, 2, 0, 0}},
      {"udp to a mapped address", true, false, "", {1, 0x81, 0, 15, 2, 0, 7, 1, 10, 0, 0, 1, 0, 53, 4, 0, 2, 0, 1}},
      {"tcp over smux", false, false, "", {1, 0x01, 0, 15, 2, 0, 7, 1, 1, 2, 3, 4, 0, 80, 4, 0, 2, 0, 0}, true},
      {"udp over smux", true, false, "", {1, 0x81, 0, 15, 2, 0, 7, 1, 10, 0, 0, 1, 0, 53, 4, 0, 2, 0, 1}, true},
  };
  for (const auto& c : cases) {
    // The server accepts a single connection, so every case needs its own.
    RelayServer server(c.request.size(), 0, c.mux);
    RelayOption o{.Server = "127.0.0.1", .Port = server.Port(), .Forward = c.forward, .Mux = c.mux, .Username = c.user};
    auto d = std::make_shared<relayDialer>(std::make_shared<LoopDialer>(), o);
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      if (!c.udp) {
        auto conn = co_await d->DialContext({}, "tcp", "1.2.3.4:80");
        EXPECT_TRUE(conn) << c.name << ": " << (conn ? "" : conn.error().Message());
        // The ASSERT macros contain a plain return, which a coroutine may not have; hence EXPECT
        // followed by co_return.
        if (!conn) co_return;
        const uint8_t hi[] = {'h', 'i'};
        EXPECT_TRUE(co_await (*conn)->Write(hi));
        Bytes back(2);
        EXPECT_TRUE(co_await ReadFull(**conn, back));
        EXPECT_EQ(back, Bytes(hi, hi + 2)) << c.name;
        (void)(*conn)->Close();
        co_return;
      }
      auto pc = co_await d->ListenPacket({}, "udp", "", AddrPort(IP::MustParse("::ffff:10.0.0.1"), 53));
      EXPECT_TRUE(pc) << c.name << ": " << (pc ? "" : pc.error().Message());
      if (!pc) co_return;
      const uint8_t q[] = {'q', 'u', 'e'};
      // This leaves as 0, 3, 'q', 'u', 'e', and ReadFrom uses the echoed length to cut the payload
      // out again.
      EXPECT_TRUE(co_await (*pc)->WriteTo(q, {}));
      Bytes buf(100);
      auto r = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(r && r->n == 3 && r->addr.String() == "10.0.0.1:53") << c.name;
      (void)(*pc)->Close();
    }));
    // The server fills got before it answers, so after a completed exchange it holds the whole
    // request.
    EXPECT_EQ(server.got, c.request) << c.name;
  }
}

TEST(GostRelayDialer, Failures) {
  RelayServer refusing(19, 2);
  struct Case {
    std::string name;
    RelayOption o;
    std::string network, err;
  };
  // Only the first case reaches a server; the others fail before the base dialer is called.
  const Case cases[] = {
      {"refused", {.Server = "127.0.0.1", .Port = refusing.Port()}, "tcp",
       "gost relay connect failed with status 0x02 (unauthorized)"},
      {"udp network for a dial", {.Server = "127.0.0.1", .Port = 1}, "udp", "gost relay only supports tcp dial, got udp"},
      {"no server", {.Port = 1}, "tcp", "gost relay server and port are required"},
      {"no port", {.Server = "127.0.0.1"}, "tcp", "gost relay server and port are required"},
  };
  for (const auto& c : cases) {
    auto d = std::make_shared<relayDialer>(std::make_shared<LoopDialer>(), c.o);
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto conn = co_await d->DialContext({}, c.network, "1.2.3.4:80");
      EXPECT_TRUE(!conn && conn.error().Message() == c.err) << c.name << ": " << (conn ? "ok" : conn.error().Message());
    }));
  }
  // "h" is not an IP literal, so a dial would end in LoopDialer's error; the texts expected below
  // show that both checks come before it.
  auto d = std::make_shared<relayDialer>(std::make_shared<LoopDialer>(), RelayOption{.Server = "h", .Port = 1});
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto pc = co_await d->ListenPacket({}, "tcp", "", AddrPort(IP::V4(1, 2, 3, 4), 53));
    EXPECT_TRUE(!pc && pc.error().Message() == "gost relay only supports udp packet dial, got tcp");
    pc = co_await d->ListenPacket({}, "udp", "", AddrPort());
    EXPECT_TRUE(!pc && pc.error().Message() == "gost relay udp target address is required");
  }));
}

TEST(GostRelayDialer, ServerName) {
  // A null base dialer will do, as serverName reads nothing but the options and its argument.
  EXPECT_EQ(relayDialer(nullptr, {.Server = "s.test", .Port = 1, .SNI = "sni.test"}).serverName("s.test:1"), "sni.test");
  EXPECT_EQ(relayDialer(nullptr, {.Server = "s.test", .Port = 1}).serverName("s.test:1"), "s.test");
  EXPECT_EQ(relayDialer(nullptr, {.Forward = true}).serverName("t.test:443"), "t.test");
  EXPECT_EQ(relayDialer(nullptr, {.Forward = true}).serverName("bare"), "bare");
}

}  // namespace
}  // namespace engine::transport::gost
