/*
 * Tests the gun connection on in-memory bodies, then the service path and the client's choice of
 * pooled transport. The fake writer records messages and the fake reader hands out a prepared body
 * in small pieces, or blocks until closed, so framing, short reads and closing can be checked
 * without HTTP/2. GunTestConn joins the two with an opening that succeeds at once; the
 * failed-opening test builds its own. Coroutines run under a ten-second limit, so a read that is
 * never woken fails the test.
 */
#include "core/engine/transport/gun/gun.h"

#include <gtest/gtest.h>

#include "core/engine/transport/gun/transport.h"

namespace engine::transport::gun {
namespace {

using namespace std::chrono_literals;

// Also a Closer, which lets the connection find and close it by cast. Afterwards writes give
// ErrClosedPipe, the one error that makes the connection look up how its opening went.
class GunTestWriter final : public BodyWriter, public Closer {
 public:
  awaitable<Result<void>> Write(std::span<const uint8_t> b) override {
    if (closed) co_return ErrClosedPipe;
    writes.emplace_back(b.begin(), b.end());
    co_return Ok();
  }
  Result<void> Close() override {
    closed = true;
    return Ok();
  }
  std::vector<std::vector<uint8_t>> writes;
  bool closed = false;
};

// A body handing out its bytes `chunk` at a time; after them, ErrEOF (or waits until closed).
class GunTestReader final : public BodyReader {
 public:
  // With hang set, a drained body waits instead of ending, like a peer that stays silent.
  GunTestReader(std::vector<uint8_t> data, size_t chunk, bool hang = false)
      : data_(std::move(data)), chunk_(chunk), hang_(hang) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    while (pos_ == data_.size() && hang_ && !closed_) (void)co_await wq_.Wait();
    // Checked after the wait, so a read woken by Close reports the closed pipe and not the end of
    // the body.
    if (closed_) co_return ErrClosedPipe;
    if (pos_ == data_.size()) co_return ErrEOF;
    size_t n = std::min({b.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, b.begin());
    pos_ += n;
    co_return n;
  }
  Result<void> Close() override {
    closed_ = true;
    // Without this wake-up a read already waiting would never notice closed_.
    wq_.NotifyAll();
    return Ok();
  }

 private:
  std::vector<uint8_t> data_;
  size_t chunk_, pos_ = 0;
  bool hang_, closed_ = false;
  WaitQueue wq_;
};

// The optional counter goes up each time the close callback runs, which lets a test show that it
// ran once.
ConnPtr GunTestConn(std::shared_ptr<GunTestWriter> w, std::shared_ptr<BodyReader> r, int* closes = nullptr) {
  return std::make_shared<Conn>(
      [r](common::httputils::NetAddr*) -> awaitable<Result<BodyReaderPtr>> { co_return r; }, w,
      [closes] {
        if (closes) ++*closes;
      });
}

// The sizes sit around the point where the varint grows: 127 needs one byte, so the length is 127
// + 1 + 1 = 129, while 128 needs two and gives 128 + 2 + 1 = 131. An empty payload still has a
// length of 2 for the key and the varint.
TEST(GunConn, MessageVectors) {
  struct Case {
    size_t n;
    std::vector<uint8_t> header;
  };
  const Case cases[] = {
      {127, {0x00, 0x00, 0x00, 0x00, 129, 0x0A, 0x7F}},
      {128, {0x00, 0x00, 0x00, 0x00, 131, 0x0A, 0x80, 0x01}},
      {0, {0x00, 0x00, 0x00, 0x00, 0x02, 0x0A, 0x00}},
      {300, {0x00, 0x00, 0x00, 0x01, 0x2F, 0x0A, 0xAC, 0x02}},
  };
  for (const auto& c : cases) {
    for (bool buffer : {false, true}) {
      auto w = std::make_shared<GunTestWriter>();
      auto conn = GunTestConn(w, std::make_shared<GunTestReader>(std::vector<uint8_t>{}, 1));
      std::vector<uint8_t> payload(c.n, 0x5A);
      EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
        if (buffer) {
          auto b = common::buf::NewSize(kFrontHeadroom + c.n);
          // Start and end both move to 16, leaving an empty buffer with room for the header in
          // front. WriteBuffer can then work in place, and must produce the same bytes as the
          // copying Write.
          b.Resize(kFrontHeadroom, kFrontHeadroom);
          b.Write(payload);
          EXPECT_TRUE(co_await conn->WriteBuffer(std::move(b)));
        } else {
          EXPECT_TRUE(co_await conn->Write(payload));
        }
      }));
      ASSERT_EQ(w->writes.size(), 1u) << c.n;
      std::vector<uint8_t> want = c.header;
      want.insert(want.end(), payload.begin(), payload.end());
      EXPECT_EQ(w->writes[0], want) << c.n << (buffer ? " buffer" : " write");
    }
  }
}

TEST(GunConn, ReadsMessagesSplitAnyWay) {
  std::vector<uint8_t> body;
  std::string want;
  auto add = [&](const std::string& p) {
    // Sixteen bytes hold the longest header, 6 plus a ten-byte varint.
    uint8_t h[16];
    PutMessageHeader(h, p.size());
    body.insert(body.end(), h, h + MessageHeaderLen(p.size()));
    body.insert(body.end(), p.begin(), p.end());
    want += p;
  };
  add("hello");
  // An empty message must not be mistaken for the end; the text after it still has to arrive.
  add("");
  // 200 needs a two-byte varint (C8 01), so small chunks also cut through the length itself.
  add(std::string(200, 'y'));
  add("end");
  // Chunks of 1 and 3 split the six-byte prefix, and 7 runs over message borders. Each is paired
  // with buffers smaller and larger than the payloads, and the joined text must come out the same.
  for (size_t chunk : {1u, 3u, 7u, 4096u}) {
    for (size_t rsize : {1u, 5u, 1000u}) {
      auto conn = GunTestConn(std::make_shared<GunTestWriter>(), std::make_shared<GunTestReader>(body, chunk));
      std::string got;
      Error end;
      EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
        std::vector<uint8_t> buf(rsize);
        for (;;) {
          auto n = co_await conn->Read(buf);
          if (!n) {
            end = n.error();
            break;
          }
          got.append(buf.begin(), buf.begin() + *n);
        }
      }));
      EXPECT_EQ(got, want) << chunk << "/" << rsize;
      EXPECT_TRUE(Is(end, ErrEOF)) << end.Message();
    }
  }
}

// A cut in the prefix reads as a plain end, while a missing or overlong varint is an invalid
// length. In the last case ten bytes in a row have the top bit set, so reading stops there and the
// final 01 is never reached.
TEST(GunConn, BadHeadersAndCutBodies) {
  struct Case {
    std::vector<uint8_t> body;
    std::string want;
  };
  const Case cases[] = {
      {{0, 0, 0}, "EOF"},                                    // cut inside the 6-byte prefix
      {{0, 0, 0, 0, 5, 0x0A}, "invalid length"},             // no varint
      {{0, 0, 0, 0, 5, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "invalid length"},
  };
  for (const auto& c : cases) {
    auto conn = GunTestConn(std::make_shared<GunTestWriter>(), std::make_shared<GunTestReader>(c.body, 1));
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      std::vector<uint8_t> buf(16);
      auto n = co_await conn->Read(buf);
      EXPECT_FALSE(n);
      if (!n) {
        EXPECT_EQ(n.error().Message(), c.want);
      }
    }));
  }
}

TEST(GunConn, PastDeadlineClosesAndCloseRunsOnce) {
  auto w = std::make_shared<GunTestWriter>();
  auto r = std::make_shared<GunTestReader>(std::vector<uint8_t>{}, 1, true);
  int closes = 0;
  auto conn = GunTestConn(w, r, &closes);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // Opens the stream first, so that the connection already holds the reader when the deadline
    // closes it.
    EXPECT_TRUE(co_await std::static_pointer_cast<Conn>(conn)->Init());
    // A time already past closes the connection inside this call, with no timer started.
    EXPECT_TRUE(conn->SetDeadline(SteadyClock::now() - 1s));
    std::vector<uint8_t> buf(4);
    auto n = co_await conn->Read(buf);
    EXPECT_FALSE(n);
    if (!n) {
      // The caller sees a closed stream and not a timeout, since the deadline acts by closing.
      EXPECT_FALSE(IsTimeout(n.error())) << n.error().Message();
    }
    const uint8_t x = 1;
    // The opening succeeded, so AfterWrite has no better error to offer and the closed pipe
    // stands.
    auto wr = co_await conn->Write(std::span(&x, 1));
    EXPECT_FALSE(wr);
  }));
  EXPECT_TRUE(w->closed);
  // The second Close returns success without repeating any step, so the callback count stays at 1.
  EXPECT_TRUE(conn->Close());
  EXPECT_EQ(closes, 1);
}

TEST(GunConn, FutureDeadlineClosesBlockedRead) {
  auto r = std::make_shared<GunTestReader>(std::vector<uint8_t>{}, 1, true);
  auto conn = GunTestConn(std::make_shared<GunTestWriter>(), r);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // The timer is set before the stream is opened. The read then opens it and blocks on the
    // silent body until the timer closes the connection and wakes it.
    EXPECT_TRUE(conn->SetReadDeadline(SteadyClock::now() + 20ms));
    std::vector<uint8_t> buf(4);
    auto n = co_await conn->Read(buf);
    EXPECT_FALSE(n);
  }));
  EXPECT_TRUE(std::static_pointer_cast<Conn>(conn)->Closed());
}

// The read runs the opening, whose failure closes the writer. The write then meets a closed pipe,
// and AfterWrite replaces that with the stored error, so both directions report "dial refused".
TEST(GunConn, FailedOpeningIsTheStreamError) {
  auto w = std::make_shared<GunTestWriter>();
  auto conn = std::make_shared<Conn>(
      [](common::httputils::NetAddr*) -> awaitable<Result<BodyReaderPtr>> { co_return NewError("dial refused"); }, w);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    std::vector<uint8_t> buf(4);
    auto n = co_await conn->Read(buf);
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_EQ(n.error().Message(), "dial refused");
    }
    const uint8_t x = 1;
    auto wr = co_await conn->Write(std::span(&x, 1));
    EXPECT_FALSE(wr);
    if (!wr) {
      EXPECT_EQ(wr.error().Message(), "dial refused");
    }
  }));
  EXPECT_TRUE(w->closed);
}

// An empty name takes the default service, a bare name gets a leading slash and "/Tun", and a name
// that starts with a slash is used as the full path.
TEST(GunTransport, ServicePath) {
  EXPECT_EQ(ServicePath(""), "/GunService/Tun");
  EXPECT_EQ(ServicePath("example"), "/example/Tun");
  EXPECT_EQ(ServicePath("/a/b"), "/a/b");
}

// With 3 connections and 2 minimum streams, each transport takes two streams before the next is
// made; once all three hold two, the seventh goes back to transport 0 and the eighth to 1. A
// maximum of 4 streams alone opens a second transport for the fifth dial, and all zeros give each
// dial its own.
TEST(GunClient, PoolChoice) {
  struct Case {
    int max_connections, min_streams, max_streams;
    int dials;
    std::vector<int> want_transport;  // index of the transport each dial takes
  };
  const Case cases[] = {
      {3, 2, 0, 8, {0, 0, 1, 1, 2, 2, 0, 1}},
      {1, 0, 0, 4, {0, 0, 0, 0}},
      {0, 0, 4, 6, {0, 0, 0, 0, 1, 1}},
      {0, 0, 0, 3, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    // Dialing always fails, yet Dial below must still return a stream, so the choice depends on
    // streams handed out and not on a working connection.
    auto dial = [](Context, std::string, std::string) -> awaitable<Result<::engine::ConnPtr>> {
      co_return NewError("no server in this test");
    };
    // Keeps the transports in the order they were made, which turns a returned pointer into the
    // index the table expects.
    std::vector<TransportPtr> made;
    Client client([&] {
      made.push_back(NewTransport(dial, nullptr, {}));
      return made.back();
    }, c.max_connections, c.min_streams, c.max_streams);
    std::vector<::engine::ConnPtr> streams;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      for (int i = 0; i < c.dials; i++) {
        auto t = client.getTransport();
        int idx = int(std::find(made.begin(), made.end(), t) - made.begin());
        EXPECT_EQ(idx, c.want_transport[i]) << "dial " << i << " of case " << c.max_connections << "/" << c.min_streams
                                            << "/" << c.max_streams;
        auto s = co_await t->Dial();
        EXPECT_TRUE(s);
        // Streams are held open because each one counts towards its transport's load when the next
        // is chosen.
        if (s) streams.push_back(*s);
      }
      for (auto& s : streams) (void)s->Close();
    }));
    // Closing a stream must give back its place, even though its connection never came up.
    for (auto& t : made) EXPECT_EQ(t->Count(), 0);
    EXPECT_TRUE(client.Close());
    EXPECT_EQ(client.PoolSize(), 0u);
  }
}

}  // namespace
}  // namespace engine::transport::gun
