/*
 * Checks the datagram codec byte by byte and the life of pooled streams. Scripted connections feed
 * fixed input to the readers and record what the writers send, so sizes, limits and error texts
 * can be compared exactly. The pool is tested first with a hand-driven clock and connections that
 * record their closing, then with real client and server streams over an in-memory pipe, where the
 * order of end markers and Close decides whether a stream is reused.
 */
#include "core/engine/transport/snell/udp_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/shadowsocks/shadowaead/conn.h"

namespace engine::transport::snell {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

// Shared by both ends of each stream; client and server must be given the same key.
const Buf kPoolPsk = {'p', 'o', 'o', 'l'};

// Builds the SOCKS domain form by hand: type, one length byte, host, then the port high byte
// first. The length is cut to one byte, so hosts may have at most 255 characters.
socks5::Addr HostAddr(const std::string& host, uint16_t port) {
  socks5::Addr a = {socks5::kAtypDomainName, uint8_t(host.size())};
  a.insert(a.end(), host.begin(), host.end());
  a.push_back(uint8_t(port >> 8));
  a.push_back(uint8_t(port));
  return a;
}

// What WritePacket puts on the wire, and ParseUDPRequest's reading of it.
TEST(SnellUDP, RequestSizesAndParse) {
  // Each case is written first and, if the write succeeds, parsed back. A case with a nonzero
  // header and an err is one that WritePacket sends but ParseUDPRequest refuses.
  struct Case {
    const char* what;
    socks5::Addr addr;
    size_t payload;
    size_t header;     // 0: WritePacket refuses
    const char* err;   // WritePacket's refusal, or ParseUDPRequest's
  };
  // The bounds come from 16383 less the header: 16383 - 21 = 16362 for IPv6, and 16383 - 259 =
  // 16124 for a 255-byte host. The three-byte IPv4 address passes the size checks, which look only
  // at its type, and fails when its own length is tested.
  const Case cases[] = {
      {"IPv4, empty payload", socks5::ParseAddrToSocksAddr(NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 7), 53))), 0, 9, ""},
      {"IPv6 at the bound", socks5::ParseAddrToSocksAddr(NetAddr("udp", AddrPort(IP::MustParse("2001:db8::1"), 53))),
       16362, 21, ""},
      {"IPv6 past the bound", socks5::ParseAddrToSocksAddr(NetAddr("udp", AddrPort(IP::MustParse("2001:db8::1"), 53))),
       16363, 0, "snell UDP payload too large"},
      {"host of 255", HostAddr(std::string(255, 'h'), 80), 16124, 259, ""},
      {"host of 255 past the bound", HostAddr(std::string(255, 'h'), 80), 16125, 0, "snell UDP payload too large"},
      {"host of 10 with a byte", HostAddr("abcdefghij", 80), 1, 14, ""},
      {"host of 10, empty payload", HostAddr("abcdefghij", 80), 0, 14, "snell invalid UDP domain request"},
      {"empty address", {}, 1, 0, "snell UDP address too large"},
      {"short IPv4 address", {socks5::kAtypIPv4, 1, 2}, 1, 0, "snell UDP address invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto raw = std::make_shared<ScriptedConn>(Buf{});
    Buf payload(c.payload, 0x5a);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto n = co_await WritePacket(*raw, c.addr, payload);
      if (c.header == 0) {
        EXPECT_TRUE(!n && n.error().Message() == c.err);
      } else {
        EXPECT_TRUE(n && *n == c.payload);
      }
    }));
    if (c.header == 0) {
      // A refused datagram must leave the stream untouched, with no partial header on it.
      EXPECT_TRUE(raw->writes.empty());
      continue;
    }
    // Header and payload have to leave in a single write, since the reader takes one read as one
    // datagram.
    ASSERT_EQ(raw->writes.size(), 1u);
    EXPECT_EQ(raw->writes[0].size(), c.header + c.payload);
    auto req = ParseUDPRequest(raw->writes[0]);
    if (*c.err) {
      EXPECT_TRUE(!req && req.error().Message() == c.err);
      continue;
    }
    ASSERT_TRUE(req) << req.error().Message();
    EXPECT_EQ(req->payload.size(), c.payload);
    // Exactly one of ip and host is filled, so an IP must be present for each address that isn't a
    // domain name.
    EXPECT_EQ(req->ip.has_value(), c.addr[0] != socks5::kAtypDomainName);
  }
}

// Most refusals are inputs cut short: the IPv4 case has 8 bytes where 9 are needed. The last one
// is long enough for IPv4, so only its type byte 5 can be the cause.
TEST(SnellUDP, ParseRefusalsAndMappedAddress) {
  struct Case {
    Buf packet;
    const char* err;
  } cases[] = {
      {{1}, "snell invalid UDP request"},
      {{2, 0, 4}, "snell invalid UDP request"},
      {{1, 0}, "snell invalid UDP IP request"},
      {{1, 0, 4, 1, 2, 3, 4, 0}, "snell invalid UDP IPv4 request"},
      {{1, 0, 6, 1, 2, 3}, "snell invalid UDP IPv6 request"},
      {{1, 0, 5, 1, 2, 3, 4, 0, 1}, "snell invalid UDP address type"},
  };
  for (const auto& c : cases) {
    auto r = ParseUDPRequest(c.packet);
    EXPECT_TRUE(!r && r.error().Message() == c.err) << c.err;
  }
  Buf mapped = {1, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0x12, 0x34, 'x'};
  auto r = ParseUDPRequest(mapped);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->ip, IP::V4(10, 0, 0, 1));
  EXPECT_EQ(r->port, 0x1234);
  EXPECT_EQ(r->payload.size(), 1u);
}

TEST(SnellUDP, ResponsesBothWays) {
  // A response of 2000 payload bytes read into 100: 100 bytes and the source.
  Buf resp = {4, 198, 51, 100, 7, 0, 53};
  // Seven header bytes (version, address, port 53) come before the 2000 of payload.
  resp.resize(7 + 2000, 0x33);
  struct ReadCase {
    Buf input;
    const char* err;
  } reads[] = {
      {resp, ""},
      {{4, 1, 2, 3}, "insufficient UDP length"},
      {{6, 1, 2, 3, 4, 5, 6, 7}, "insufficient UDP length"},
      {{5, 1, 2, 3, 4, 0, 1}, "ip version invalid"},
  };
  for (const auto& c : reads) {
    auto in = std::make_shared<ScriptedConn>(c.input);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      Buf b(100);
      auto r = co_await ReadPacket(*in, b);
      if (*c.err) {
        EXPECT_TRUE(!r && r.error().Message() == c.err) << c.err;
      } else {
        // n counts payload only, so a full buffer of 100 shows that the header was taken off
        // before the cut.
        EXPECT_TRUE(r && r->n == 100 && r->from == AddrPort(IP::V4(198, 51, 100, 7), 53));
      }
    }));
  }
  auto out = std::make_shared<ScriptedConn>(Buf{});
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Buf p = {'h', 'i'};
    EXPECT_TRUE(co_await WritePacketResponse(*out, NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 1), 53)), p));
    EXPECT_TRUE(co_await WritePacketResponse(*out, NetAddr("udp", AddrPort(IP::MustParse("2001:db8::2"), 443)), p));
    // A response can only carry an IP source; the refusal comes before anything is written, which
    // is why two writes are expected below.
    auto h = co_await WritePacketResponse(*out, NetAddr::Host("udp", "example.com", 53), p);
    EXPECT_TRUE(!h && h.error().Message() == "snell UDP response address invalid");
  }));
  ASSERT_EQ(out->writes.size(), 2u);
  EXPECT_EQ(out->writes[0], (Buf{4, 192, 0, 2, 1, 0, 53, 'h', 'i'}));
  EXPECT_EQ(out->writes[1].size(), 19u + 2u);
  EXPECT_EQ(out->writes[1][0], 6);
}

// A stream whose Close is seen.
class FlagConn final : public Conn {
 public:
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Result<void> Close() override {
    // Lets a test see that closing the Snell stream, or its eviction from the pool, reached the
    // connection underneath.
    closed = true;
    return Ok();
  }
  NetAddr LocalAddr() const override { return NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), 1)); }
  NetAddr RemoteAddr() const override { return NetAddr("tcp", AddrPort(IP::V4(127, 0, 0, 1), 2)); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  bool closed = false;
};

TEST(SnellPool, LimitsAndAge) {
  // The pool's clock in milliseconds, moved by hand so that ageing needs no real waiting.
  int64_t now = 1000;
  int dials = 0;
  std::vector<std::shared_ptr<FlagConn>> made;
  auto pool = Pool::New(
      [&](Context) -> awaitable<Result<SnellPtr>> {
        ++dials;
        auto c = std::make_shared<FlagConn>();
        made.push_back(c);
        co_return ClientStreamConn(c, kPoolPsk, 4);
      },
      [&] { return now; });
  // Eleven streams returned: the eleventh is closed at once.
  std::vector<std::shared_ptr<FlagConn>> raws;
  for (int i = 0; i < 11; ++i) {
    raws.push_back(std::make_shared<FlagConn>());
    // Put takes streams directly, without GetContext, so the factory isn't called and dials stays
    // 0.
    pool->Put(ClientStreamConn(raws.back(), kPoolPsk, 4));
  }
  EXPECT_EQ(pool->IdleForTesting(), 10u);
  // With ten already idle, the newcomer is the one closed, and the oldest stays.
  EXPECT_TRUE(raws[10]->closed);
  EXPECT_FALSE(raws[0]->closed);
  // 15,001 ms later every idle stream is stale: each is closed when met, and a new one dialled.
  now += 15001;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    // The new stream's header is never marked as sent, so when c goes out of scope its destructor
    // closes the stream instead of pooling it.
    auto c = co_await pool->GetContext(Context{});
    EXPECT_TRUE(c);
  }));
  EXPECT_EQ(dials, 1);
  // A single GetContext has to go through all ten stale streams before it dials.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(raws[i]->closed) << i;
}

// One reused request after another on one stream against a server loop: the stream goes
// back only after both ends sent their end markers and the user closed it; a request whose
// server never ends its side closes the stream.
TEST(SnellPool, ReuseHandshake) {
  for (int version : {2, 4}) {
    SCOPED_TRACE(version);
    int dials = 0;
    // Keeps the server's pipe ends so that the test can close them when a version is finished.
    std::vector<common::buf::ExtendedConnPtr> serverEnds;
    bool serverEndsItsSide = true;
    int requestsServed = 0;
    auto pool = Pool::New([&](Context) -> awaitable<Result<SnellPtr>> {
      ++dials;
      auto [a, b] = common::net::deadline::Pipe();
      serverEnds.push_back(b);
      // The flag and counter are passed as pointers, so the loop sees the flag change between
      // requests. They are parameters, not captures, because the coroutine outlives the lambda
      // object.
      Spawn([](SnellPtr s, bool* ends, int* served) -> awaitable<void> {
        for (;;) {
          // The fixed sizes fit this test's requests: the header for the three-letter host "a.b",
          // then the five bytes of "ping!".
          Buf head(4 + 3 + 2);
          if (!co_await ReadFull(*s, head)) co_return;
          EXPECT_EQ(head[1], kCommandConnectReuse);
          Buf body(5);
          if (!co_await ReadFull(*s, body)) co_return;
          Buf tmp(8);
          auto z = co_await s->Read(tmp);  // the client's end marker
          // Anything but the end marker stops the server, so the request count below also proves
          // that each CloseWrite sent one.
          if (z || !Is(z.error(), shadowaead::ErrZeroChunk)) co_return;
          // The leading zero is the reply byte; the client stream consumes it, so the user reads
          // just "pong".
          Buf reply = {0, 'p', 'o', 'n', 'g'};
          (void)co_await s->Write(reply);
          ++*served;
          // Read after the reply has gone out, so clearing the flag gives an answered request with
          // no end marker from the server.
          if (!*ends) co_return;
          (void)co_await s->Write({});
        }
      }(ServerStreamConn(b, kPoolPsk, version), &serverEndsItsSide, &requestsServed));
      co_return ClientStreamConn(a, kPoolPsk, version);
    });
    // Runs one whole request in the order reuse depends on: header, mark, body, CloseWrite, read
    // to the end, Close. CloseWrite must precede the reads, because the server replies only after
    // the client's end marker.
    auto request = [&]() -> awaitable<Result<Buf>> {
      auto c = co_await pool->GetContext(Context{});
      if (!c) co_return c.error();
      if (auto h = co_await WriteHeaderWithReuse(**c, "a.b", 80, version, true); !h) co_return h.error();
      (*c)->MarkHeaderSent();
      Buf ping = {'p', 'i', 'n', 'g', '!'};
      (void)co_await (*c)->Write(ping);
      (void)(*c)->CloseWrite();
      Buf got, b(16);
      // Reading on until an error is what makes PoolConn note the peer's end marker; stopping
      // after "pong" would cost the reuse.
      for (;;) {
        auto n = co_await (*c)->Read(b);
        if (!n) break;
        got.insert(got.end(), b.begin(), b.begin() + *n);
      }
      (void)(*c)->Close();
      (void)(*c)->Close();  // a second close sends nothing more
      co_return got;
    };
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        auto r = co_await request();
        EXPECT_TRUE(r && *r == (Buf{'p', 'o', 'n', 'g'})) << i;
        co_await SleepFor(10ms);  // the end marker's write finishes before the next request
      }
    }));
    // Three requests on one dial: the second and third got the stream the one before had returned.
    EXPECT_EQ(dials, 1);
    EXPECT_EQ(requestsServed, 3);
    // The third request's stream is back in the pool, ready for the case below.
    EXPECT_EQ(pool->IdleForTesting(), 1u);

    // The server answers but never ends its side: the client's Close closes the stream.
    serverEndsItsSide = false;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto c = co_await pool->GetContext(Context{});
      EXPECT_TRUE(c);
      if (!c) co_return;
      (void)co_await WriteHeaderWithReuse(**c, "a.b", 80, version, true);
      (*c)->MarkHeaderSent();
      Buf ping = {'p', 'i', 'n', 'g', '!'};
      (void)co_await (*c)->Write(ping);
      (void)(*c)->CloseWrite();
      Buf b(16);
      auto n = co_await (*c)->Read(b);  // the reply and pong
      EXPECT_TRUE(n);
      (void)(*c)->Close();
      // Close leaves the decision to the task writing the end marker, so that task gets time to
      // run before the pool is inspected.
      co_await SleepFor(10ms);
    }));
    // The stream was taken out of the pool and, without the server's end marker, not put back.
    EXPECT_EQ(pool->IdleForTesting(), 0u);
    // Ends the pipes of this version before the next one starts with its own pool and counters.
    for (auto& e : serverEnds) (void)e->Close();
  }
}

}  // namespace
}  // namespace engine::transport::snell
