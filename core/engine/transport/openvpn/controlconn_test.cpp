// The control stream: chunking, read buffering, fed bytes, acks before data, close and reset.

#include <gtest/gtest.h>

#include "core/engine/transport/openvpn/controlconn.h"
#include "core/engine/transport/openvpn/fake_io_test.h"

namespace engine::transport::openvpn {
namespace {

using namespace std::chrono_literals;
using testing::FakeIO;

// kC is the channel's own session id; kS is the sender in packets made by Server.
const SessionID kC{1, 1, 1, 1, 1, 1, 1, 2};
const SessionID kS{2, 2, 2, 2, 2, 2, 2, 3};

// Builds the chain from fake carrier to stream. The member order matters, since each initializer
// uses the members declared before it.
struct StreamRig {
  std::shared_ptr<FakeIO> io = std::make_shared<FakeIO>();
  PacketMuxPtr mux = std::make_shared<PacketMux>(io);
  ControlChannelPtr ch = std::make_shared<ControlChannel>(mux, nullptr, kC);
  ControlConnPtr conn = std::make_shared<ControlConn>(ch);
  std::pair<Context, CancelFunc> run = WithCancel(Context());
  // The mux loop runs as a background task for the life of the rig, so that packets pushed into
  // the fake carrier get routed while a test awaits a read.
  StreamRig() { Spawn(run.first, mux->Run()); }
  ~StreamRig() {
    (void)mux->Close();
    run.second();
  }
  // Queues one packet as if the peer had sent it. The tests number msg consecutively from 0, and
  // the numbering goes on after the stream's Reset, which leaves the channel itself untouched.
  void Server(Opcode op, uint32_t msg, Bytes payload) {
    ControlPacket p{op, 0, kS, {}, kC, msg, std::move(payload)};
    io->Push(*Encode(p, nullptr, 0, 0));
  }
};

TEST(OpenVPNControlConn, WritesInChunksAfterTheAcks) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    StreamRig r;
    r.Server(P_CONTROL_HARD_RESET_SERVER_V2, 0, {});
    (void)co_await r.ch->read({}, false);
    // Reading the server's reset leaves its id 0 unacknowledged, which gives the following Write
    // something to flush.
    EXPECT_EQ(r.ch->PendingACKs(), 1u);
    // Not a multiple of 1100, so the last chunk is a short one: 2500 = 1100 + 1100 + 300.
    Bytes data(2500);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    auto n = co_await r.conn->Write(data);
    EXPECT_TRUE(n && *n == 2500);
    // One standalone acknowledgement plus three data messages.
    EXPECT_EQ(r.io->written.size(), 4u);
    std::vector<size_t> sizes;
    Bytes joined;
    for (size_t i = 0; i < r.io->written.size(); ++i) {
      auto d = DecodeControlPacket(nullptr, r.io->written[i]);
      EXPECT_TRUE(d);
      if (!d) co_return;
      if (i == 0) {
        EXPECT_EQ(d->packet.opcode, P_ACK_V1);  // pending acks go first, standalone
        EXPECT_EQ(d->packet.ack_ids, (std::vector<uint32_t>{0}));
        continue;
      }
      EXPECT_EQ(d->packet.opcode, P_CONTROL_V1);
      EXPECT_EQ(d->packet.message_id, i - 1);  // consecutive message ids
      sizes.push_back(d->packet.payload.size());
      joined.insert(joined.end(), d->packet.payload.begin(), d->packet.payload.end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1100, 1100, 300}));
    EXPECT_EQ(joined, data);
  }));
}

TEST(OpenVPNControlConn, ReadsBufferFeedCloseReset) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    StreamRig r;
    r.Server(P_CONTROL_HARD_RESET_SERVER_V2, 0, {});
    Bytes big(1500);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 3);
    r.Server(P_CONTROL_V1, 1, {});   // empty payloads are skipped
    r.Server(P_CONTROL_V1, 2, big);
    // Fed before the first read, to show that the buffer wins over messages already queued in the
    // carrier.
    r.conn->UnsafeFeed(Bytes{0xAA, 0xBB});
    Bytes buf(1000);
    // Returns 2 although buf has room for 1000: one read never joins buffered bytes with a channel
    // message.
    auto a = co_await r.conn->Read(buf);  // fed bytes first
    EXPECT_TRUE(a && *a == 2 && buf[0] == 0xAA && buf[1] == 0xBB);
    auto b = co_await r.conn->Read(buf);
    EXPECT_TRUE(b && *b == 1000);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), big.begin()));
    // An unchanged count of queued carrier input, together with the 1500 - 1000 = 500 remaining
    // bytes, points to read_buf_ as the source of the next read.
    const size_t reads_before = r.io->in.Size();
    auto c = co_await r.conn->Read(buf);  // the rest, without the channel
    EXPECT_TRUE(c && *c == 500);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 500, big.begin() + 1000));
    EXPECT_EQ(r.io->in.Size(), reads_before);

    // A blocked read ends with the closed error when the stream closes.
    Result<size_t> blocked = size_t(0);
    bool done = false;
    testing::Go([&]() -> awaitable<void> {
      blocked = co_await r.conn->Read(buf);
      done = true;
    });
    // Gives the spawned read enough turns to reach its wait; done must still be false, or the
    // close below would prove nothing.
    for (int i = 0; i < 50; ++i) co_await Yield();
    EXPECT_FALSE(done);
    EXPECT_TRUE(r.conn->Close());
    for (int i = 0; i < 50 && !done; ++i) co_await Yield();
    EXPECT_TRUE(done && !blocked && blocked.error() == ErrNetClosing);
    auto rd = co_await r.conn->Read(buf);
    EXPECT_TRUE(!rd && rd.error() == ErrNetClosing);
    auto wr = co_await r.conn->Write(testing::B(1));
    EXPECT_TRUE(!wr && wr.error() == ErrNetClosing);

    // The same object is used again after Close: both directions must work without a new
    // ControlConn.
    r.conn->Reset();
    r.Server(P_CONTROL_V1, 3, Bytes{0x42});
    auto again = co_await r.conn->Read(buf);
    EXPECT_TRUE(again && *again == 1 && buf[0] == 0x42);
    auto w2 = co_await r.conn->Write(testing::B(1, 2));
    EXPECT_TRUE(w2 && *w2 == 2);
  }));
}

TEST(OpenVPNControlConn, CloseInterruptsTheWriteInFlight) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    StreamRig r;
    // Holds the carrier write open, so that Close arrives while Write is suspended inside the
    // channel.
    r.io->block_writes = true;
    Result<size_t> w = size_t(0);
    bool done = false;
    testing::Go([&]() -> awaitable<void> {
      w = co_await r.conn->Write(Bytes(10, 1));
      done = true;
    });
    for (int i = 0; i < 50; ++i) co_await Yield();
    EXPECT_FALSE(done);
    (void)r.conn->Close();
    // The bound keeps the test from spinning if the write is never released; done then fails the
    // check below.
    for (int i = 0; i < 100 && !done; ++i) co_await Yield();
    EXPECT_TRUE(done && !w && w.error() == ErrNetClosing);
    // The interrupted control write was cut mid-carrier-write: the mux is finished.
    EXPECT_TRUE(r.mux->Closed());
  }));
}

}  // namespace
}  // namespace engine::transport::openvpn
