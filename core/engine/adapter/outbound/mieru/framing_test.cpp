// The datagram frames of a mieru UDP association, checked against bytes written by hand:
// 0x00, the length in two bytes big-endian, the datagram, 0xFF; inside, a SOCKS5 UDP datagram.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/mieru/fakes_test.h"
#include "core/engine/adapter/outbound/mieru/framing.h"

namespace engine::adapter::outbound::mieru {
namespace {

using testing::ScriptConn;
using testing::SplitFrames;
using Bytes = std::vector<uint8_t>;

// Joins byte runs in order, so a case can set a short literal beside a long Filled run without
// spelling out the whole frame.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The cast to uint8_t keeps the low byte of the size: 300 bytes give 0x01 and 0x2C. The helper
// doesn't check its input, so d must be at most 65535 bytes for the length to be right.
Bytes Frame(const Bytes& d) { return Concat({{0x00, uint8_t(d.size() >> 8), uint8_t(d.size())}, d, {0xFF}}); }
Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }

TEST(MieruFraming, WritesFrames) {
  struct Case {
    std::string_view name;
    Bytes datagram;
    Bytes want;
  };
  // The sizes cover both length bytes: 300 is 0x012C and 65535 is 0xFFFF, the largest value the
  // field can hold. An empty datagram still takes a frame of four bytes.
  const Case cases[] = {
      {"three bytes", {'a', 'b', 'c'}, {0x00, 0x00, 0x03, 'a', 'b', 'c', 0xFF}},
      {"empty datagram", {}, {0x00, 0x00, 0x00, 0xFF}},
      {"length over one byte", Filled(300, 7), Concat({{0x00, 0x01, 0x2C}, Filled(300, 7), {0xFF}})},
      {"largest datagram", Filled(65535, 1), Concat({{0x00, 0xFF, 0xFF}, Filled(65535, 1), {0xFF}})},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptConn>();
    PacketOverStream pc(conn);
    auto n = RunUntilComplete<Result<size_t>>([&]() { return pc.WriteTo(c.datagram, NetAddr()); });
    ASSERT_TRUE(n) << c.name << ": " << n.error().Message();
    // The count is the datagram's own size, without the four bytes the frame adds.
    EXPECT_EQ(*n, c.datagram.size()) << c.name;
    EXPECT_EQ(conn->written, c.want) << c.name;
  }
}

// 65536 is the first size that two bytes cannot hold; cut to sixteen bits it would read as 0 and
// put the peer out of step.
TEST(MieruFraming, RefusesDatagramsOverTheLengthField) {
  auto conn = std::make_shared<ScriptConn>();
  PacketOverStream pc(conn);
  const Bytes big(65536, 0);
  auto n = RunUntilComplete<Result<size_t>>([&]() { return pc.WriteTo(big, NetAddr()); });
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrDatagramTooLarge));
  // A header that makes a datagram of 65535 bytes too long counts with it.
  const Bytes head(1, 0), body(65535, 0);
  n = RunUntilComplete<Result<size_t>>([&]() { return pc.WriteParts(head, body); });
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrDatagramTooLarge));
  // Both refusals must come before the first byte goes out, since part of a frame would spoil the
  // stream for every later datagram.
  EXPECT_TRUE(conn->written.empty());
}

// What a sequence of reads into a buffer of `room` bytes gives: each datagram, then the error
// that ends the reads.
struct ReadOutcome {
  std::vector<Bytes> datagrams;
  Error end;
};
// Reads frames until one read fails. The error is stored before the extra read that follows it,
// because that read need not fail with the same error.
ReadOutcome ReadAll(const Bytes& input, size_t chunk, size_t room) {
  auto conn = std::make_shared<ScriptConn>();
  conn->input = input;
  conn->chunk = chunk;
  PacketOverStream pc(conn);
  ReadOutcome out;
  RunUntilComplete([&]() -> awaitable<void> {
    Bytes buf(room);
    // No case holds more than two readable frames, so the failure comes well within 16 reads; the
    // bound only stops a reader that never fails.
    for (int i = 0; i < 16; i++) {
      auto d = co_await pc.ReadFrom(buf);
      if (!d) {
        out.end = d.error();
        // A broken stream stays broken; an ended one too.
        auto again = co_await pc.ReadFrom(buf);
        EXPECT_FALSE(again);
        co_return;
      }
      // A frame carries no address that this layer decodes, so the sender is the stream's own
      // remote address.
      EXPECT_EQ(d->addr, conn->remote);
      // The buffer is used again by the next read, so the datagram has to be copied out here.
      out.datagrams.emplace_back(buf.begin(), buf.begin() + long(d->n));
    }
  });
  return out;
}

TEST(MieruFraming, ReadsFrames) {
  struct Case {
    std::string_view name;
    Bytes input;
    size_t room;
    std::vector<Bytes> want;
    Error end;
  };
  const Bytes abc{'a', 'b', 'c'};
  // With room for 4096 bytes, the 5000-byte datagram is passed over and the same read returns the
  // next one. With no room, abc is passed over but the empty datagram still fits, giving one empty
  // result. A length of 5 swallows x, 0xFF and the first three bytes of the next frame, so 'a'
  // stands where 0xFF is due. In the last case the length 0x1000 is 4096, over the room of 100, so
  // the stream ends during the skip.
  const Case cases[] = {
      {"one frame", Frame(abc), 100, {abc}, ErrEOF},
      {"two frames", Concat({Frame(abc), Frame({'x'})}), 100, {abc, {'x'}}, ErrEOF},
      {"empty datagram", Frame({}), 100, {{}}, ErrEOF},
      {"exactly the buffer", Frame(abc), 3, {abc}, ErrEOF},
      {"longer than the buffer is skipped", Concat({Frame(Filled(5000, 9)), Frame(abc)}), 4096, {abc}, ErrEOF},
      {"no room at all skips everything", Concat({Frame(abc), Frame({})}), 0, {{}}, ErrEOF},
      {"nothing", {}, 100, {}, ErrEOF},
      {"bad start byte", Concat({Frame(abc), {0x01, 0x00, 0x01, 'x', 0xFF}, Frame(abc)}), 100, {abc}, ErrFraming},
      {"bad end byte", Concat({{0x00, 0x00, 0x01, 'x', 0xFE}, Frame(abc)}), 100, {}, ErrFraming},
      {"length says more than the frame holds", Concat({{0x00, 0x00, 0x05, 'x', 0xFF}, Frame(abc)}), 100, {},
       ErrFraming},
      {"ends in the length", {0x00, 0x00}, 100, {}, ErrUnexpectedEOF},
      {"ends in the datagram", {0x00, 0x00, 0x03, 'a'}, 100, {}, ErrUnexpectedEOF},
      {"ends before the end byte", {0x00, 0x00, 0x01, 'a'}, 100, {}, ErrUnexpectedEOF},
      {"ends in a skipped datagram", {0x00, 0x10, 0x00, 'a'}, 100, {}, ErrUnexpectedEOF},
  };
  // The outcome must not depend on how the input is split. The longest input is 5011 bytes, so the
  // last chunk size covers any case whole.
  for (size_t chunk : {size_t(1), size_t(2), size_t(1) << 20}) {
    for (const auto& c : cases) {
      auto got = ReadAll(c.input, chunk, c.room);
      EXPECT_EQ(got.datagrams, c.want) << c.name << ", chunk " << chunk;
      EXPECT_TRUE(Is(got.end, c.end)) << c.name << ", chunk " << chunk << ": " << got.end.Message();
    }
  }
}

TEST(MieruFraming, ConcurrentWritersKeepFramesWhole) {
  auto conn = std::make_shared<ScriptConn>();
  conn->slowWrites = true;  // without the writer lock the frames would interleave byte by byte
  auto pc = std::make_shared<PacketOverStream>(conn);
  RunUntilComplete([&]() -> awaitable<void> {
    WaitQueue done;
    int left = 8;
    for (int i = 0; i < 8; i++) {
      // The values come in as parameters because a coroutine keeps copies of those in its frame;
      // captures would sit in the lambda object, which is gone after this statement while the task
      // may still run.
      Spawn([](std::shared_ptr<PacketOverStream> pc, int i, int* left, WaitQueue* done) -> awaitable<void> {
        // WriteParts takes spans, so head and body are locals that live in the coroutine frame
        // until the write is done.
        const Bytes head{uint8_t(i)};
        const Bytes body(size_t(10 + i), uint8_t('a' + i));
        auto r = co_await pc->WriteParts(head, body);
        EXPECT_TRUE(r);
        if (--*left == 0) done->NotifyAll();
      }(pc, i, &left, &done));
    }
    while (left > 0) (void)co_await done.Wait();
  });
  auto frames = SplitFrames(conn->written);
  ASSERT_EQ(frames.size(), 8u);
  // Frames may come in any order, so the head byte tells which writer's body to expect. With eight
  // frames in all, eight marks mean that none was lost or doubled.
  std::vector<bool> seen(8);
  for (const auto& f : frames) {
    ASSERT_FALSE(f.empty());
    const int i = f[0];
    ASSERT_LT(i, 8);
    seen[size_t(i)] = true;
    EXPECT_EQ(f, Concat({{uint8_t(i)}, Bytes(size_t(10 + i), uint8_t('a' + i))}));
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 8);
}

TEST(MieruUDPAssociate, WritesSocksDatagrams) {
  struct Case {
    std::string_view name;
    NetAddr to;
    Bytes want;  // the datagram inside the frame
  };
  // Port 53 is 0x0035 and 443 is 0x01BB, high byte first. The mapped address must go out as type 1
  // with four bytes, not as type 4 with sixteen. The host name goes out as text after its length,
  // 11, and is not looked up.
  const Case cases[] = {
      {"IPv4 target", NetAddr("udp", AddrPort(IP::V4(1, 2, 3, 4), 53)),
       {0, 0, 0, 1, 1, 2, 3, 4, 0x00, 0x35, 'h', 'i'}},
      {"IPv4-mapped target goes as IPv4", NetAddr("udp", AddrPort(IP::MustParse("::ffff:1.2.3.4"), 53)),
       {0, 0, 0, 1, 1, 2, 3, 4, 0x00, 0x35, 'h', 'i'}},
      {"IPv6 target", NetAddr("udp", AddrPort(IP::MustParse("2001:db8::1"), 443)),
       Concat({{0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8}, Bytes(11, 0), {1, 0x01, 0xBB, 'h', 'i'}})},
      {"host name target", NetAddr::Host("udp", "dns.example", 53),
       Concat({{0, 0, 0, 3, 11}, Bytes{'d', 'n', 's', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}, {0x00, 0x35, 'h', 'i'}})},
  };
  const Bytes hi{'h', 'i'};
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptConn>();
    UDPAssociateConn pc(std::make_shared<PacketOverStream>(conn));
    auto n = RunUntilComplete<Result<size_t>>([&]() { return pc.WriteTo(hi, c.to); });
    ASSERT_TRUE(n) << c.name << ": " << n.error().Message();
    // Only the payload is counted: the IPv4 datagram has 12 bytes, but the caller gave 2.
    EXPECT_EQ(*n, 2u) << c.name;
    EXPECT_EQ(conn->written, Frame(c.want)) << c.name;
  }
  auto conn = std::make_shared<ScriptConn>();
  UDPAssociateConn pc(std::make_shared<PacketOverStream>(conn));
  // An empty address has nothing to put in the header, so the write has to fail with the stream
  // untouched.
  auto n = RunUntilComplete<Result<size_t>>([&]() { return pc.WriteTo(hi, NetAddr()); });
  EXPECT_FALSE(n) << "a datagram needs a target";
  EXPECT_TRUE(conn->written.empty());
}

TEST(MieruUDPAssociate, ReadsSocksDatagrams) {
  struct Case {
    std::string_view name;
    Bytes datagram;
    NetAddr from;  // unset: the read fails
    std::string_view error;
  };
  // The host name's port bytes 0x01 0x00 are 256, which would show a swapped byte order. The
  // cut-off address is type 1, needing four address bytes and two for the port, but only two bytes
  // follow.
  const Case cases[] = {
      {"from IPv4", {0, 0, 0, 1, 8, 8, 4, 4, 0x00, 0x35, 'o', 'k'}, NetAddr("udp", AddrPort(IP::V4(8, 8, 4, 4), 53)),
       ""},
      {"from a host name", Concat({{0, 0, 0, 3, 4}, Bytes{'a', '.', 'b', 'c'}, {0x01, 0x00, 'o', 'k'}}),
       NetAddr::Host("udp", "a.bc", 256), ""},
      {"fragmented", {0, 0, 1, 1, 8, 8, 4, 4, 0x00, 0x35, 'o', 'k'}, NetAddr(), "discarding fragmented payload"},
      {"reserved bytes set", {0, 1, 0, 1, 8, 8, 4, 4, 0x00, 0x35, 'o', 'k'}, NetAddr(),
       "reserved fields should be zero"},
      {"short", {0, 0, 0, 1}, NetAddr(), "insufficient length of packet"},
      {"address cut off", {0, 0, 0, 1, 8, 8}, NetAddr(), "failed to read UDP header"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptConn>();
    conn->input = Frame(c.datagram);
    UDPAssociateConn pc(std::make_shared<PacketOverStream>(conn));
    // The longest datagram here is 13 bytes with its header, so none is skipped for lack of room.
    Bytes buf(64);
    auto d = RunUntilComplete<Result<Datagram>>([&]() { return pc.ReadFrom(buf); });
    if (!c.from) {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(d) << c.name << ": " << d.error().Message();
    EXPECT_EQ(d->addr, c.from) << c.name;
    // The data must begin at buf[0], with no header bytes left before it.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(d->n)), (Bytes{'o', 'k'})) << c.name;
  }
}

}  // namespace
}  // namespace engine::adapter::outbound::mieru
