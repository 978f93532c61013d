// The stream and packet connections on their own, over in-memory bodies: the frames against
// bytes written out by hand, the address field, the length checks, the front room, an
// oversized datagram, Setup and Close.

#include <gtest/gtest.h>

#include "core/engine/transport/trusttunnel/testutil_test.h"

namespace engine::transport::trusttunnel {
namespace {

using namespace testing;

// The parentheses matter: with braces, n and 0 would become a list of two bytes instead of n zero
// bytes.
Bytes Zeros(size_t n) { return Bytes(n, 0); }
// Joins the parts in the order given, so a frame can be written field by field. A braced part such
// as {1} is a single byte of value 1, not a count of zero bytes.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 198.51.100.7:53, "hello", the 6-byte engine name: the 52-byte frame.
const Bytes kClientFrame = Cat({{0x00, 0x00, 0x00, 0x30},  // 37 + 6 + 5
                                Zeros(16),
                                {0x00, 0x00},  // source address and port
                                Zeros(12),
                                {198, 51, 100, 7},  // destination
                                {0x00, 0x35},       // port 53
                                {0x06, 'D', 'r', 'a', 'v', 'i', 'k'},
                                B("hello")});
// From 198.51.100.7:53 with an empty payload: 40 bytes.
const Bytes kServerEmptyFrame = Cat({{0x00, 0x00, 0x00, 0x24}, Zeros(12), {198, 51, 100, 7}, {0x00, 0x35}, Zeros(18)});

// The peer address of both hand-written frames above: the four address bytes and 0x0035 there have
// to change together with this value.
const NetAddr kDNS("udp", AddrPort(IP::V4(198, 51, 100, 7), 53));

// The length field counts the bytes after itself: 52 - 4 = 48 (0x30) for the client's "hello", 40
// - 4 = 36 (0x24) for the server's empty datagram.
TEST(TrustTunnelFrames, WritersMatchHandWrittenBytes) {
  RunUntilComplete([&]() -> awaitable<void> {
    auto w = std::make_shared<RecordingWriter>();
    auto client = std::make_shared<ClientPacketConn>(w);
    auto n = co_await client->WriteTo(B("hello"), kDNS);
    EXPECT_TRUE(n);
    EXPECT_EQ(w->All(), kClientFrame);
    EXPECT_EQ(w->All().size(), 52u);

    auto sw = std::make_shared<RecordingWriter>();
    auto server = std::make_shared<ServerPacketConn>(sw);
    // An empty datagram still has to go out, as a header with no payload behind it; dropping it
    // would lose a valid UDP packet.
    EXPECT_TRUE(co_await server->WriteTo({}, kDNS));
    EXPECT_EQ(sw->All(), kServerEmptyFrame);
  });
}

// When the buffer has room for the header in front of the payload, the frame leaves as one write;
// otherwise header and payload go separately. The bytes on the stream must be the same either way.
TEST(TrustTunnelFrames, FrontRoomDecidesOneOrTwoWrites) {
  struct Case {
    bool client;
    size_t front;
    size_t writes;
  };
  // 47 = 41 + 6 is an exact fit for the client header and 40 is too small; for the server 40 fits
  // exactly and 39 is one byte short. 296 is the room the client connection asks for, 41 + 255.
  const Case cases[] = {
      {true, 296, 1}, {true, 47, 1},  {true, 40, 2},  // the client header is 47 bytes with "Dravik"
      {false, 40, 1}, {false, 39, 2}, {false, 0, 2},
  };
  for (const auto& c : cases) {
    RunUntilComplete([&]() -> awaitable<void> {
      auto w = std::make_shared<RecordingWriter>();
      PacketConnBasePtr pc = c.client ? PacketConnBasePtr(std::make_shared<ClientPacketConn>(w))
                                      : PacketConnBasePtr(std::make_shared<ServerPacketConn>(w));
      auto buf = common::buf::Buffer::FromPool(c.front + 5);
      // Start and end both at front give an empty buffer with exactly front free bytes before it;
      // the five bytes of "hello" then fill the rest of the requested size.
      buf.Resize(c.front, c.front);
      buf.Write(B("hello"));
      EXPECT_TRUE(co_await pc->WritePacket(std::move(buf), kDNS));
      EXPECT_EQ(w->writes.size(), c.writes) << c.client << " " << c.front;
      // The server's length here is 36 + 5 = 41 (0x29); its header has no name field, so the
      // payload follows the 18 zero bytes directly.
      Bytes want =
          c.client ? kClientFrame
                   : Cat({{0x00, 0x00, 0x00, 0x29}, Zeros(12), {198, 51, 100, 7}, {0x00, 0x35}, Zeros(18), B("hello")});
      EXPECT_EQ(w->All(), want) << c.client << " " << c.front;
      // The payload must be the second write, whole and unchanged, since a reader needs the header
      // first.
      if (c.writes == 2) {
        EXPECT_EQ(w->writes[1], B("hello"));
      }
    });
  }
  // FrontHeadroom looks only at which side the connection is, so no writer is needed. The client
  // figure allows for a name of 255 bytes, not just the 6 in use.
  EXPECT_EQ(std::make_shared<ClientPacketConn>(nullptr)->FrontHeadroom(), 296u);
  EXPECT_EQ(std::make_shared<ServerPacketConn>(nullptr)->FrontHeadroom(), 40u);
}

// The address field is 16 bytes of IP with no form for a name, so both sides refuse a domain
// instead of resolving it.
TEST(TrustTunnelFrames, DomainDestinationsAreRefused) {
  RunUntilComplete([&]() -> awaitable<void> {
    for (bool client : {true, false}) {
      auto w = std::make_shared<RecordingWriter>();
      PacketConnBasePtr pc = client ? PacketConnBasePtr(std::make_shared<ClientPacketConn>(w))
                                    : PacketConnBasePtr(std::make_shared<ServerPacketConn>(w));
      auto r = co_await pc->WriteTo(B("x"), NetAddr::Host("udp", "example.com", 53));
      TT_CO_ASSERT(!(r));
      EXPECT_EQ(r.error().Message(), "only support IP");
      // The refusal must come before the first byte: all datagrams share one stream, and part of a
      // frame would shift every frame after it.
      EXPECT_TRUE(w->writes.empty());
    }
  });
}

TEST(TrustTunnelFrames, AddressField) {
  struct Case {
    Bytes field;
    std::string want;
  };
  const Case cases[] = {
      {Zeros(16), "0.0.0.0"},
      {Cat({Zeros(15), {1}}), "::1"},
      {Cat({Zeros(12), {0, 0, 0, 2}}), "0.0.0.2"},
      {Cat({Zeros(10), {0xff, 0xff}, {192, 0, 2, 1}}), "::ffff:192.0.2.1"},
      {Cat({{0x20, 0x01, 0x0d, 0xb8}, Zeros(11), {1}}), "2001:db8::1"},
      {Cat({Zeros(12), {198, 51, 100, 7}}), "198.51.100.7"},
  };
  for (const auto& c : cases) {
    // The span has a fixed extent of 16, so each row above must hold exactly 16 bytes, for example
    // 10 + 2 + 4 for the mapped address.
    IP ip = Parse16BytesIP(std::span<const uint8_t, 16>(c.field.data(), 16));
    EXPECT_EQ(ip.String(), c.want);
  }
  std::array<uint8_t, 16> out{};
  BuildPaddingIP(out, IP::V4(198, 51, 100, 7));
  EXPECT_EQ(Bytes(out.begin(), out.end()), Cat({Zeros(12), {198, 51, 100, 7}}));
  // The array still holds the IPv4 result, so this also checks that the zeros inside an IPv6
  // address are written: bytes 12 to 14 were 198, 51, 100 and must become 0.
  BuildPaddingIP(out, IP::MustParse("2001:db8::1"));
  EXPECT_EQ(Bytes(out.begin(), out.end()), Cat({{0x20, 0x01, 0x0d, 0xb8}, Zeros(11), {1}}));
}

// The length is the caller's and is not derived from the payload, so a test can announce a wrong
// one. A truthful value is 36 + payload, 39 for "abc".
Bytes ServerFrame(uint32_t length, Bytes payload) {
  return Cat({{uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)},
              Zeros(12),
              {198, 51, 100, 7},
              {0x00, 0x35},
              Zeros(18),
              payload});
}
// As ServerFrame, with the source address and port left zero and the name before the payload. A
// truthful length is 37 + 6 + payload: 43 when empty, 46 for "abc".
Bytes ClientFrame(uint32_t length, Bytes payload) {
  return Cat({{uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)},
              Zeros(18),
              Zeros(12),
              {198, 51, 100, 7},
              {0x00, 0x35},
              {0x06},
              B("Dravik"),
              payload});
}

TEST(TrustTunnelFrames, ReadersCheckTheLength) {
  struct Case {
    std::string name;
    bool server_frames;  // the client reads what the server framed
    Bytes input;
    std::string err;  // empty: a datagram
    Bytes payload;
  };
  // The smallest valid lengths are 36 from the server and 37 + 6 = 43 from the client; one less is
  // an error, the minimum itself is an empty datagram. Length 40 announces 4 payload bytes where
  // only 2 follow. A body that ends inside a frame gives "unexpected EOF", one that ends before a
  // frame starts gives plain "EOF".
  const Case cases[] = {
      {"server length 35", true, ServerFrame(35, {}), "invalid udp length: 35", {}},
      {"server length 36", true, ServerFrame(36, {}), "", {}},
      {"server payload", true, ServerFrame(39, B("abc")), "", B("abc")},
      {"server short header", true, Cat({{0x00, 0x00, 0x00, 0x24}, Zeros(16)}), "unexpected EOF", {}},
      {"server cut payload", true, ServerFrame(40, B("ab")), "unexpected EOF", {}},
      {"client length N+36", false, ClientFrame(42, {}), "invalid udp length: 42", {}},
      {"client length N+37", false, ClientFrame(43, {}), "", {}},
      {"client 52-byte frame", false, kClientFrame, "", B("hello")},
      {"client empty body", false, {}, "EOF", {}},
  };
  for (const auto& c : cases) {
    RunUntilComplete([&]() -> awaitable<void> {
      MemBody body(c.input, 7);
      std::vector<uint8_t> buf(64);
      // A placeholder that one of the two branches overwrites.
      Result<Datagram> d = NewError("unread");
      if (c.server_frames) {
        d = co_await ReadPacketFromServer(body, buf);
      } else {
        d = co_await ReadPacketFromClient(body, buf);
      }
      if (!c.err.empty()) {
        TT_CO_ASSERT(!(d));
        EXPECT_EQ(d.error().Message(), c.err) << c.name;
        co_return;
      }
      TT_CO_ASSERT(d);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(d->n)), c.payload) << c.name;
      // Both builders put the same peer in the frame: the source for a server frame, the
      // destination for a client frame.
      EXPECT_EQ(d->addr.String(), "198.51.100.7:53") << c.name;
    });
  }
}

// A datagram too big for the reader's buffer is lost, but its remaining bytes must be consumed.
// Were they left behind, the next read would take 0xAB bytes for a header.
TEST(TrustTunnelFrames, OversizedDatagramLeavesTheStreamAligned) {
  RunUntilComplete([&]() -> awaitable<void> {
    Bytes big(100, 0xAB);
    for (bool server_frames : {true, false}) {
      // The lengths are truthful here: 36 + 100 = 136 and 36 + 3 = 39 from the server, 43 + 100 =
      // 143 and 43 + 3 = 46 from the client.
      Bytes input = server_frames ? Cat({ServerFrame(136, big), ServerFrame(39, B("abc"))})
                                  : Cat({ClientFrame(143, big), ClientFrame(46, B("abc"))});
      // The roles cross over: frames built as the server's are read by a client connection, and
      // the other way round.
      auto pc = server_frames
                    ? PacketConnBasePtr(std::make_shared<ClientPacketConn>(std::make_shared<RecordingWriter>()))
                    : PacketConnBasePtr(std::make_shared<ServerPacketConn>(std::make_shared<RecordingWriter>()));
      // Reads wait until the connection is set up, so the body has to be handed over before the
      // first ReadFrom.
      pc->Setup(std::make_shared<MemBody>(input, 13), {});
      std::vector<uint8_t> small(10);
      auto first = co_await pc->ReadFrom(small);
      TT_CO_ASSERT(!(first));
      EXPECT_TRUE(Is(first.error(), ErrShortBuffer));
      auto second = co_await pc->ReadFrom(small);
      TT_CO_ASSERT(second);
      EXPECT_EQ(Bytes(small.begin(), small.begin() + long(second->n)), B("abc"));
    }
  });
}

TEST(TrustTunnelFrames, WaitReadPacketUsesTheReadersRoom) {
  RunUntilComplete([&]() -> awaitable<void> {
    struct Case {
      common::buf::ReadWaitOptions o;
      size_t cap, start;
    };
    // Without options the buffer has the default 16384 bytes and the payload starts at 0. With
    // them it has 64 + 1500 + 16 = 1580 bytes and the payload starts at 64, behind the front room.
    const Case cases[] = {{{}, 16384, 0}, {{.front_headroom = 64, .rear_headroom = 16, .mtu = 1500}, 1580, 64}};
    for (const auto& c : cases) {
      auto pc = std::make_shared<ClientPacketConn>(std::make_shared<RecordingWriter>());
      pc->Setup(std::make_shared<MemBody>(ServerFrame(39, B("abc"))), {});
      // The call stores the options for WaitReadPacket, so it has to come first; the false it
      // returns is not a failure.
      EXPECT_FALSE(pc->InitializeReadWaiter(c.o));
      auto p = co_await pc->WaitReadPacket();
      TT_CO_ASSERT(p);
      EXPECT_EQ(p->buffer.Cap(), c.cap);
      EXPECT_EQ(p->buffer.Start(), c.start);
      EXPECT_EQ(Bytes(p->buffer.Bytes().begin(), p->buffer.Bytes().end()), B("abc"));
      EXPECT_GE(p->buffer.FreeLen(), size_t(c.o.rear_headroom));
      // The reader owns the buffer it was given and must release it.
      p->buffer.Release();
    }
  });
}

TEST(TrustTunnelConn, SetupCloseAndDeadlines) {
  RunUntilComplete([&]() -> awaitable<void> {
    // A read that waits for the answer gets the closed-connection error when closed first.
    auto w = std::make_shared<RecordingWriter>();
    auto c = std::make_shared<TcpConn>(w);
    int cancels = 0, closes = 0;
    c->SetCancelFn([&] { cancels++; });
    c->SetCloseFn([&] { closes++; });
    // The connection is passed as a parameter, which the coroutine frame keeps. A capture would
    // live in the temporary lambda, which is gone once this statement ends.
    Spawn([](TcpConnPtr c) -> awaitable<void> {
      // Gives the read below its turn, so that it is already waiting for the answer when the close
      // comes.
      co_await Yield();
      (void)c->Close();
    }(c));
    std::vector<uint8_t> buf(8);
    auto r = co_await c->Read(buf);
    TT_CO_ASSERT(!(r));
    EXPECT_EQ(r.error().Message(), "use of closed network connection");
    (void)c->Close();
    // Two closes have run by now, and each hook must still have fired just once.
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(closes, 1);
    // An answer that arrives after the close is dropped and its body closed.
    auto late = std::make_shared<MemBody>(B("late"));
    c->Setup(late, {});
    EXPECT_TRUE(late->closed_);
    auto wr = co_await c->Write(B("x"));
    EXPECT_FALSE(wr);

    // A refused stream: reads and writes give the answer's error.
    auto refused = std::make_shared<TcpConn>(std::make_shared<RecordingWriter>());
    // No body, only an error: this is how a request that was turned down is reported to the
    // stream.
    refused->Setup(nullptr, NewError("unexpected status code: 407"));
    auto rr = co_await refused->Read(buf);
    TT_CO_ASSERT(!(rr));
    EXPECT_EQ(rr.error().Message(), "unexpected status code: 407");
    // The recording writer itself has not failed, so the message can only come from the error
    // stored by Setup.
    auto rw = co_await refused->Write(B("x"));
    TT_CO_ASSERT(!(rw));
    EXPECT_EQ(rw.error().Message(), "unexpected status code: 407");

    // A deadline closes the whole connection; a zero one disarms it.
    auto d = std::make_shared<TcpConn>(std::make_shared<RecordingWriter>());
    (void)d->SetDeadline(SteadyClock::now() + 20ms);
    (void)d->SetDeadline(SteadyTime{});
    // Well past the 20 ms deadline, so a timer that was still armed would have closed the
    // connection by now.
    co_await SleepFor(60ms);
    EXPECT_FALSE(d->Closed());
    (void)d->SetReadDeadline(SteadyClock::now() + 10ms);
    // This connection never gets an answer, so only the timer can end the read. That Closed() is
    // then true shows a read deadline ending the whole connection, not just the read.
    auto dr = co_await d->Read(buf);
    EXPECT_FALSE(dr);
    EXPECT_TRUE(d->Closed());
  });
}

TEST(TrustTunnelAuth, ParseBasicAuth) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, pass;
  };
  // The scheme matches in any letter case. An empty user with an empty password is accepted, while
  // a header with nothing after the scheme, without a colon in the decoded text or with a trailing
  // newline is refused.
  const Case cases[] = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},
      {"basic dXNlcjpwYXNz", true, "user", "pass"},
      {"BASIC dXNlcjpwYXNz", true, "user", "pass"},
      {"Basic dXNlcjpwYTpzcw==", true, "user", "pa:ss"},  // only the first ":" splits
      {"Basic Og==", true, "", ""},
      {"Basic ", false, "", ""},
      {"Basic", false, "", ""},
      {"Bearer dXNlcjpwYXNz", false, "", ""},
      {"Basic dXNlcnBhc3M=", false, "", ""},  // no ":"
      {"Basic !!!!", false, "", ""},
      {"Basic dXNlcjpwYXNz\n", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseBasicAuth(c.header);
    EXPECT_EQ(r.has_value(), c.ok) << c.header;
    // A failed EXPECT does not stop the loop, so r is tested again before it is dereferenced.
    if (r && c.ok) {
      EXPECT_EQ(r->first, c.user) << c.header;
      EXPECT_EQ(r->second, c.pass) << c.header;
    }
  }
}

}  // namespace
}  // namespace engine::transport::trusttunnel
