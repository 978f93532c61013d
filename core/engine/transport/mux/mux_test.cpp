/*
 * Checks the wire formats byte by byte, then drives whole clients against a test Harness. The
 * MuxProtocol tests run fixed tables through the encoders and parsers, with a ScriptedConn
 * supplying the bytes for the readers. In the MuxClient tests, MakeClient puts the Harness's
 * dialer into the options, streams are opened through the client, and the Harness's records of
 * dials and prefaces show which carriers were used. Coroutines run inside RunFor, whose time limit
 * turns a hang into a failed check. A client is reset and given some turns of the loop before its
 * test ends.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/mux/client.h"
#include "core/engine/transport/mux/protocol.h"
#include "core/engine/transport/mux/smux.h"
#include "core/engine/transport/mux/yamux.h"
#include "core/engine/transport/mux/testserver_test.h"
#include "core/engine/common/socket/scripted_conn.h"

namespace engine::transport::mux {
namespace {

using namespace std::chrono_literals;
using testserver::Harness;

// The empty name selects h2mux, matching is case-sensitive, and the error repeats the refused
// text.
TEST(MuxProtocol, ParseProtocol) {
  struct Case {
    std::string_view text;
    bool ok;
    Protocol want;
    std::string_view err;
  };
  const Case cases[] = {
      {"", true, Protocol::kH2Mux, ""},
      {"h2mux", true, Protocol::kH2Mux, ""},
      {"smux", true, Protocol::kSmux, ""},
      {"yamux", true, Protocol::kYamux, ""},
      {"mux", false, {}, "unknown protocol: mux"},
      {"SMUX", false, {}, "unknown protocol: SMUX"},
  };
  for (const auto& c : cases) {
    auto p = ParseProtocol(c.text);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    if (p) {
      EXPECT_EQ(*p, c.want) << c.text;
    }
    if (!p) {
      EXPECT_EQ(p.error().Message(), c.err) << c.text;
    }
  }
}

// The preface's bytes, and what the server half reads back from them.
TEST(MuxProtocol, Preface) {
  struct Case {
    Preface p;
    std::vector<uint8_t> head;  // the bytes before any filler
    size_t len;
  };
  // Version 0 is two bytes, version and protocol; version 1 adds a padding flag. In the last row
  // padding puts version 1 on the wire although the struct says version 0, and the filler length
  // follows in big-endian order: 300 is 0x012c, so 5 bytes of head and 300 of filler make 305.
  const Case cases[] = {
      {{kVersion0, Protocol::kSmux, false}, {0, 0}, 2},
      {{kVersion0, Protocol::kYamux, false}, {0, 1}, 2},
      {{kVersion1, Protocol::kH2Mux, false}, {1, 2, 0}, 3},
      {{kVersion0, Protocol::kSmux, true}, {1, 0, 1, 0x01, 0x2c}, 5 + 300},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, kMaxPrefaceLen> out;
    // The filler length of 300 is passed for each row, but the expected lengths of 2 and 3 show
    // that it counts only with padding on.
    const size_t n = PutPreface(out.data(), c.p, 300);
    ASSERT_EQ(n, c.len);
    // Compares the head alone; the filler's content is not checked, only its length through n.
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), out.begin()));
    std::vector<uint8_t> in(out.begin(), out.begin() + n);
    in.push_back(0xAB);  // the session's first byte must stay unread
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto conn = std::make_shared<ScriptedConn>(in);
      auto p = co_await ReadPreface(*conn);
      EXPECT_TRUE(p);
      if (!p) co_return;
      EXPECT_EQ(p->protocol, c.p.protocol);
      EXPECT_EQ(p->padding, c.p.padding);
      std::array<uint8_t, 1> next;
      EXPECT_TRUE(co_await ReadFull(*conn, next));
      EXPECT_EQ(next[0], 0xAB);
    }));
  }
  // An unknown version, an unknown protocol, and a padded preface that announces 9 bytes of filler
  // but ends after one.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{2, 0}, {0, 3}, {1, 0, 1, 0, 9, 1}}) {
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto conn = std::make_shared<ScriptedConn>(bad);
      auto p = co_await ReadPreface(*conn);
      EXPECT_FALSE(p) << int(bad[0]) << "," << int(bad[1]);
    }));
  }
}

TEST(MuxProtocol, StreamRequestAndStatus) {
  struct Case {
    StreamRequest req;
    std::vector<uint8_t> wire;
  };
  // Two bytes of flags, an address type, the address and a big-endian port. Both flags together
  // give 3. Type 1 is followed by four IPv4 bytes, type 3 by a length and a name: "a.example" has
  // 9 characters, and port 443 is 1 * 256 + 0xbb.
  const Case cases[] = {
      {{false, false, NetAddr("tcp", AddrPort(IP::V4(1, 2, 3, 4), 80))}, {0, 0, 1, 1, 2, 3, 4, 0, 80}},
      {{true, true, NetAddr("udp", AddrPort(IP::V4(8, 8, 8, 8), 53))}, {0, 3, 1, 8, 8, 8, 8, 0, 53}},
      {{false, false, NetAddr::Host("tcp", "a.example", 443)},
       {0, 0, 3, 9, 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 1, 0xbb}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, kMaxStreamRequestLen> out;
    auto n = PutStreamRequest(out.data(), c.req);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + *n), c.wire) << c.req.destination.String();
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto conn = std::make_shared<ScriptedConn>(c.wire);
      auto r = co_await ReadStreamRequest(*conn);
      EXPECT_TRUE(r);
      if (!r) co_return;
      EXPECT_EQ(r->udp, c.req.udp);
      EXPECT_EQ(r->packet_addr, c.req.packet_addr);
      EXPECT_EQ(r->destination.String(), c.req.destination.String());
    }));
  }
  struct StatusCase {
    std::vector<uint8_t> wire;
    std::string err;  // empty: success
  };
  // Status 0 stands alone, while status 1 carries a length and a text. The last row announces 9
  // bytes of text and supplies one, so the reader must report the cut instead of a shortened
  // message.
  const StatusCase statuses[] = {
      {{0}, ""},
      {{1, 4, 'n', 'o', 'p', 'e'}, "remote error: nope"},
      {{7}, "unknown response status: 7"},
      {{1, 9, 'x'}, "unexpected EOF"},
  };
  for (const auto& c : statuses) {
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto conn = std::make_shared<ScriptedConn>(c.wire);
      auto r = co_await ReadStreamStatus(*conn);
      EXPECT_EQ(r ? std::string() : r.error().Message(), c.err);
    }));
  }
}

TEST(MuxProtocol, SmuxHeader) {
  std::array<uint8_t, kSmuxHeaderLen> out;
  PutSmuxHeader(out.data(), {kSmuxVersion, kSmuxPSH, 0x1234, 0x01020305});
  // The length and stream id are little-endian: 0x1234 becomes 34 12, and 0x01020305 becomes 05 03
  // 02 01.
  EXPECT_EQ((std::array<uint8_t, 8>{1, 2, 0x34, 0x12, 5, 3, 2, 1}), out);
  auto h = ParseSmuxHeader(out);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->length, 0x1234);
  EXPECT_EQ(h->sid, 0x01020305u);
  out[0] = 2;
  EXPECT_FALSE(ParseSmuxHeader(out));
  // The version is put back first, so the next refusal can only come from the unknown command.
  out[0] = 1;
  out[1] = 5;
  EXPECT_FALSE(ParseSmuxHeader(out));
}

TEST(MuxProtocol, YamuxHeader) {
  std::array<uint8_t, kYamuxHeaderLen> out;
  PutYamuxHeader(out.data(), {kYamuxVersion, kYamuxWindowUpdate, kYamuxSYN | kYamuxFIN, 0x01020305, 0x40000});
  // Here the fields are big-endian, unlike smux. SYN and FIN share the flags field as 5, and
  // 0x40000 ends the header as 00 04 00 00.
  EXPECT_EQ((std::array<uint8_t, 12>{0, 1, 0, 5, 1, 2, 3, 5, 0, 4, 0, 0}), out);
  auto h = ParseYamuxHeader(out);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, kYamuxSYN | kYamuxFIN);
  EXPECT_EQ(h->length, 0x40000u);
  out[0] = 1;
  EXPECT_FALSE(ParseYamuxHeader(out));
  // Version restored, so that only the unknown frame type 4 is left to refuse.
  out[0] = 0;
  out[1] = 4;
  EXPECT_FALSE(ParseYamuxHeader(out));
}

// The result is the lower of the two rates, except that a second rate of 0 sets no limit: with
// 12500000 and 0 the first rate stands.
TEST(MuxProtocol, BrutalSendRateNeverAboveUp) {
  EXPECT_EQ(BrutalSendRate(12500000, 6250000), 6250000u);
  EXPECT_EQ(BrutalSendRate(12500000, 99000000), 12500000u);
  EXPECT_EQ(BrutalSendRate(12500000, 0), 12500000u);
}

// Returns null after recording the failure, so callers check the pointer before they use it.
std::shared_ptr<Client> MakeClient(std::shared_ptr<Harness> h, ClientOptions o) {
  o.dialer = h->Dialer();

  auto c = NewClient(std::move(o));
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

// Resets the client and lets both halves wind their tasks down before the test ends.
awaitable<void> ResetAndDrain(std::shared_ptr<Client> c) {
  c->Reset();
  // A fixed allowance of turns, not a wait for a condition; tasks that need more turns than this
  // to finish would outlast the drain.
  for (int i = 0; i < 20; ++i) co_await Yield();
}

// Writes the whole payload before reading any of it back, so it suits sizes the echo path can take
// in unread. LargeTransfer, with far more data, writes from a task of its own.
awaitable<bool> EchoRoundTrip(ConnPtr s, size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size), back(size);
  // Different seeds give different bytes at the same offset, so data delivered to the wrong stream
  // shows up: offset 0 holds 3 for seed 3 and 4 for seed 4.
  for (size_t i = 0; i < size; ++i) data[i] = uint8_t(seed + i * 7);
  auto w = co_await s->Write(data);
  // The message is evaluated only when the check fails, so error() is not called on a successful
  // result.
  EXPECT_TRUE(w) << w.error().Message();
  if (!w) co_return false;
  auto r = co_await ReadFull(*s, back);
  EXPECT_TRUE(r) << r.error().Message();
  co_return r && back == data;
}

// 64 streams at once over the harness, with and without the padding layer: every payload
// comes back intact on its own stream, and the carriers are dialled to the reserved name.
TEST(MuxClient, ConcurrentStreamsEcho) {
  for (auto [protocol, padding] : {std::pair{"smux", false}, {"smux", true}, {"yamux", false}, {"yamux", true}}) {
    SCOPED_TRACE(::testing::Message() << protocol << " padding " << padding);
    auto h = std::make_shared<Harness>();
    ClientOptions o;
    o.protocol = protocol;
    o.padding = padding;
    auto client = MakeClient(h, o);
    ASSERT_TRUE(client);
    int ok = 0, done = 0;
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      WaitQueue finished;
      for (int i = 0; i < 64; ++i) {
        // Everything is passed as a parameter instead of captured: the closure is a temporary that
        // is gone after this statement, while the coroutine's parameters live in its own frame.
        Spawn([](std::shared_ptr<Client> c, int i, int* ok, int* done, WaitQueue* q) -> awaitable<void> {
          auto dest = NetAddr::Host("tcp", "echo.example", uint16_t(1000 + i));
          auto s = co_await c->DialContext(Context{}, dest);
          if (s) {
            // Sizes run from 70000 to 70819 bytes, above the 65535 that smux's two-byte length
            // field can state, so a payload cannot travel in a single smux frame.
            const bool good = co_await EchoRoundTrip(*s, 70000 + i * 13, uint8_t(i));
            if (good) ++*ok;
            (void)(*s)->Close();
          }
          // Counted for failed streams as well, or the loop below would wait until the time limit.
          // That loop also keeps the queue and the counters alive while tasks hold raw pointers to
          // them.
          ++*done;
          q->NotifyAll();
        }(client, i, &ok, &done, &finished));
      }
      while (done < 64) (void)co_await finished.Wait();
    }));
    EXPECT_EQ(ok, 64);
    // Stops the test here if nothing was dialled, as the next line reads the first entry.
    ASSERT_FALSE(h->dialled.empty());
    EXPECT_EQ(h->dialled[0].String(), "sp.mux.sing-box.arpa:444");
    // Checks each carrier's preface, since the streams may be spread over several.
    for (auto& p : h->prefaces) {
      EXPECT_EQ(p.padding, padding);
      EXPECT_EQ(p.version, padding ? kVersion1 : kVersion0);
      EXPECT_EQ(ProtocolName(p.protocol), protocol);
    }
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { co_await ResetAndDrain(client); }));
  }
}

TEST(MuxClient, UDPAndRefusal) {
  auto h = std::make_shared<Harness>();
  ClientOptions o;
  o.protocol = "yamux";
  auto client = MakeClient(h, o);
  ASSERT_TRUE(client);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto pc = co_await client->ListenPacket(Context{}, NetAddr("udp", AddrPort(IP::V4(9, 9, 9, 9), 53)));
    EXPECT_TRUE(pc);
    if (!pc) co_return;
    // One packet stream serves both targets: the address goes with each datagram, so even rounds
    // use IPv4 and odd rounds IPv6, whatever address the stream was opened with.
    const NetAddr targets[] = {NetAddr("udp", AddrPort(IP::V4(9, 9, 9, 9), 53)),
                               NetAddr("udp", AddrPort(IP::MustParse("2001:db8::1"), 5353))};
    for (int i = 0; i < 6; ++i) {
      // Sizes grow from 100 to 2600 bytes, within the 4096-byte read buffer, and each round has
      // its own fill byte, so a stale answer would not match.
      std::vector<uint8_t> d(100 + i * 500, uint8_t(i));
      auto w = co_await (*pc)->WriteTo(d, targets[i % 2]);
      EXPECT_TRUE(w);
      std::vector<uint8_t> back(4096);
      auto r = co_await (*pc)->ReadFrom(back);
      EXPECT_TRUE(r);
      if (!r) co_return;
      EXPECT_EQ(r->n, d.size());
      EXPECT_EQ(r->addr.String(), targets[i % 2].String());
      EXPECT_TRUE(std::equal(d.begin(), d.end(), back.begin()));
    }
    (void)(*pc)->Close();

    auto s = co_await client->DialContext(Context{}, NetAddr::Host("tcp", "refuse.example", 80));
    // The dial succeeds although the destination will be refused: the refusal comes back on the
    // stream and surfaces at the first Read.
    EXPECT_TRUE(s);
    if (!s) co_return;
    const uint8_t hello[] = {'h', 'i'};
    EXPECT_TRUE(co_await (*s)->Write(hello));
    std::array<uint8_t, 16> buf;
    auto r = co_await (*s)->Read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      // The "remote error: " prefix is the one ReadStreamStatus puts before the peer's text.
      EXPECT_EQ(r.error().Message(), "remote error: dial refused");
    }
    (void)(*s)->Close();
  }));
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { co_await ResetAndDrain(client); }));
}

// Several MiB each way on one stream, written and read at once: yamux's windows are
// re-opened as the reader consumes, smux's receive budget is returned.
TEST(MuxClient, LargeTransfer) {
  for (const char* protocol : {"smux", "yamux"}) {
    SCOPED_TRACE(protocol);
    auto h = std::make_shared<Harness>();
    ClientOptions o;
    o.protocol = protocol;
    auto client = MakeClient(h, o);
    ASSERT_TRUE(client);
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      auto s = co_await client->DialContext(Context{}, NetAddr::Host("tcp", "echo.example", 7));
      EXPECT_TRUE(s);
      if (!s) co_return;
      const size_t size = 6 << 20;
      auto data = std::make_shared<std::vector<uint8_t>>(size);
      // The first term repeats every 256 bytes; the second adds one for each 4096-byte block, so a
      // block lost or delivered twice is noticed. Offset 0 holds 0 and offset 4096 holds 1.
      for (size_t i = 0; i < size; ++i) (*data)[i] = uint8_t(i * 31 + (i >> 12));
      bool wrote = false;
      WaitQueue written;
      // Runs beside the reader, because the echo comes back while data is still going out; with
      // nobody reading, full windows could stall both directions. The shared_ptr keeps the payload
      // alive for the task.
      Spawn([](ConnPtr s, std::shared_ptr<std::vector<uint8_t>> d, bool* wrote, WaitQueue* q) -> awaitable<void> {
        auto w = co_await s->Write(*d);
        *wrote = bool(w);
        q->NotifyAll();
      }(*s, data, &wrote, &written));
      std::vector<uint8_t> back(size);
      auto r = co_await ReadFull(**s, back);
      EXPECT_TRUE(r);
      EXPECT_TRUE(back == *data);
      // The flag is tested before waiting, as the writer may have finished and notified already.
      // Its pointers lead into this coroutine's frame, so the frame has to outlast it.
      while (!wrote) {
        auto w = co_await written.Wait();
        if (!w) break;
      }
      (void)(*s)->Close();
      co_await ResetAndDrain(client);
    }));
  }
}

// Streams opened one after another and kept open: how many carriers each limit setting uses.
TEST(MuxClient, CarrierLimits) {
  struct Case {
    int max_connections, min_streams, max_streams;
    int streams;
    int want_carriers;
    int want_failures;
  };
  // Streams stay open, so the carriers follow from the limits. 20 streams at 8 per carrier make 8
  // + 8 + 4, which is three. With two connections allowed, both reach 4 and then share the other
  // 12. A maximum of 5 splits 12 into 5 + 5 + 2. In the last row the only carrier is full after
  // three streams, so the fourth dial fails.
  const Case cases[] = {
      {0, 0, 0, 20, 3, 0},  // min-streams forced to 8
      {0, 4, 0, 20, 3, 0},  // still 8: no maximum given
      {2, 4, 0, 20, 2, 0},  // beyond min-streams, the carriers are shared
      {0, 0, 5, 12, 3, 0},
      {1, 0, 3, 4, 1, 1},   // one carrier of at most 3 streams
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_connections << "/" << c.min_streams << "/" << c.max_streams);
    auto h = std::make_shared<Harness>();
    ClientOptions o;
    o.protocol = "smux";
    o.max_connections = c.max_connections;
    o.min_streams = c.min_streams;
    o.max_streams = c.max_streams;
    auto client = MakeClient(h, o);
    ASSERT_TRUE(client);
    int failures = 0;
    // Holds the streams open; closing them along the way would free places on a carrier and change
    // the counts.
    std::vector<ConnPtr> open;
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      for (int i = 0; i < c.streams; ++i) {
        auto s = co_await client->DialContext(Context{}, NetAddr::Host("tcp", "echo.example", 7));
        if (!s) {
          // Not a test failure in itself, as the last case expects one refusal; the total is
          // compared below.
          ++failures;
          continue;
        }
        open.push_back(*s);
        EXPECT_TRUE(co_await EchoRoundTrip(*s, 10, uint8_t(i)));
      }
    }));
    EXPECT_EQ(int(client->NumCarriers()), c.want_carriers);
    // Checked besides NumCarriers, so a carrier that was dialled and then replaced would be
    // noticed too.
    EXPECT_EQ(h->dials, c.want_carriers);
    EXPECT_EQ(failures, c.want_failures);
    for (auto& s : open) (void)s->Close();
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { co_await ResetAndDrain(client); }));
  }
}

// A session that starts two ids before the end of its id space serves two streams, then
// takes no more: the third stream goes over a new carrier and no id is used twice.
TEST(MuxClient, StreamIdExhaustion) {
  for (const char* protocol : {"smux", "yamux"}) {
  SCOPED_TRACE(protocol);
  auto h = std::make_shared<Harness>();
  ClientOptions o;
  o.protocol = protocol;
  // Ids advance by two: 0xFFFFFFFD and 0xFFFFFFFF are usable, and the next would no longer fit in
  // 32 bits.
  o.first_stream_id = 0xFFFFFFFDull;
  auto client = MakeClient(h, o);
  ASSERT_TRUE(client);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    std::vector<ConnPtr> open;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await client->DialContext(Context{}, NetAddr::Host("tcp", "echo.example", 7));
      EXPECT_TRUE(s);
      if (!s) co_return;
      // Kept open until the dials are counted, so the third stream cannot owe its place to one
      // that has ended.
      open.push_back(*s);
      EXPECT_TRUE(co_await EchoRoundTrip(*s, 1000, uint8_t(i)));
    }
    EXPECT_EQ(h->dials, 2);
    for (auto& s : open) (void)s->Close();
  }));
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { co_await ResetAndDrain(client); }));
  }
}

// A broken carrier fails its open streams with its error; the next stream gets a new
// carrier. An idle carrier is closed after the idle time.
TEST(MuxClient, BrokenAndIdleCarriers) {
  for (const char* protocol : {"smux", "yamux"}) {
  SCOPED_TRACE(protocol);
  auto h = std::make_shared<Harness>();
  ClientOptions o;
  o.protocol = protocol;
  o.idle_timeout = 50ms;
  auto client = MakeClient(h, o);
  ASSERT_TRUE(client);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto s = co_await client->DialContext(Context{}, NetAddr::Host("tcp", "echo.example", 7));
    EXPECT_TRUE(s);
    if (!s) co_return;
    // Shows that the first carrier works end to end, and so that the Harness has a server end to
    // close.
    EXPECT_TRUE(co_await EchoRoundTrip(*s, 100, 1));
    (void)h->server_ends[0]->Close();
    std::array<uint8_t, 8> buf;
    // The Read comes before the Write because it waits until the break has reached the client; a
    // Write made at once might still be accepted.
    auto r = co_await (*s)->Read(buf);
    EXPECT_FALSE(r);
    auto w = co_await (*s)->Write(buf);
    EXPECT_FALSE(w);
    (void)(*s)->Close();

    auto s2 = co_await client->DialContext(Context{}, NetAddr::Host("tcp", "echo.example", 7));
    EXPECT_TRUE(s2);
    if (!s2) co_return;
    EXPECT_TRUE(co_await EchoRoundTrip(*s2, 100, 2));
    // One dial for each carrier: the second stream did not reuse the broken one, nor did it need a
    // further attempt.
    EXPECT_EQ(h->dials, 2);
    (void)(*s2)->Close();
    // The idle carrier goes away by itself; the wait is bounded by RunFor.
    while (client->NumCarriers() != 0) co_await SleepFor(10ms);
  }));
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { co_await ResetAndDrain(client); }));
  }
}

TEST(MuxClient, ResetClosesStreams) {
  auto h = std::make_shared<Harness>();
  ClientOptions o;
  o.protocol = "smux";
  auto client = MakeClient(h, o);
  ASSERT_TRUE(client);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto s = co_await client->DialContext(Context{}, NetAddr::Host("tcp", "echo.example", 7));
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_TRUE(co_await EchoRoundTrip(*s, 100, 1));
    client->Reset();
    // There is no suspension between Reset and this check, so the carriers must be gone by the
    // time Reset returns, not some turns later.
    EXPECT_EQ(client->NumCarriers(), 0u);
    std::array<uint8_t, 8> buf;
    auto r = co_await (*s)->Read(buf);
    EXPECT_FALSE(r);
    (void)(*s)->Close();
    // Resets the client a second time, now without carriers, so Reset has to accept being
    // repeated.
    co_await ResetAndDrain(client);
  }));
}

}  // namespace
}  // namespace engine::transport::mux
