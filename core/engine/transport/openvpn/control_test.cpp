// The reliable control channel over a mux on a fake carrier, with a hand-driven server: ack
// lists, packet ids and times, in-order delivery and its window, the session checks, the
// replay window, soft-reset parking, deadlines and retransmission.

#include <gtest/gtest.h>

#include "core/engine/transport/openvpn/control.h"
#include "core/engine/transport/openvpn/fake_io_test.h"

namespace engine::transport::openvpn {
namespace {

using namespace std::chrono_literals;
using testing::FakeIO;

const SessionID kClient{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
const SessionID kServer{0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};

Bytes StaticKey() {
  Bytes k(kStaticKeySize);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(255 - i);
  return k;
}

awaitable<void> Settle() {
  for (int i = 0; i < 50; ++i) co_await Yield();
}

// One channel on a mux on a fake carrier, and the server's side of the wire.
struct Rig {
  std::shared_ptr<FakeIO> io = std::make_shared<FakeIO>();
  PacketMuxPtr mux = std::make_shared<PacketMux>(io);
  std::shared_ptr<const ControlCryptor> server_crypt;
  ControlChannelPtr ch;
  std::pair<Context, CancelFunc> run = WithCancel(Context());
  SystemTime replay_now = SystemTime(std::chrono::seconds(1'700'000'000));
  uint32_t server_pid = 0;
  uint32_t server_time = 1000;

  explicit Rig(bool protect, bool v2 = false) {
    ControlCryptorPtr client;
    if (protect) {
      if (v2) {
        client = *NewTLSCryptV2(StaticKey(), Bytes{0xEE, 0xFF, 0x01});
      } else {
        client = *NewTLSCrypt(StaticKey(), true);
      }
      server_crypt = *NewTLSCrypt(StaticKey(), false);
    }
    ch = std::make_shared<ControlChannel>(
        mux, client, kClient, [] { return SystemTime(std::chrono::seconds(0x12345678)); },
        [this] { return replay_now; });
    Spawn(run.first, mux->Run());
  }
  ~Rig() {
    (void)mux->Close();
    run.second();
  }

  Bytes Wire(Opcode op, uint32_t msg, std::vector<uint32_t> acks = {}, Bytes payload = {}, uint8_t key = 0,
             SessionID from = kServer, std::optional<uint32_t> pid = std::nullopt) {
    ControlPacket p{op, key, from, std::move(acks), kClient, msg, std::move(payload)};
    auto w = Encode(p, server_crypt.get(), pid ? *pid : ++server_pid, server_time);
    EXPECT_TRUE(w);
    return *w;
  }
  void Push(const Bytes& b) { io->Push(b); }
  void HardReset() { Push(Wire(P_CONTROL_HARD_RESET_SERVER_V2, 0)); }
  // What the client wrote, decoded as the server sees it.
  DecodedControl Written(size_t i) {
    auto d = DecodeControlPacket(server_crypt.get(), io->written.at(i));
    EXPECT_TRUE(d) << (d ? "" : d.error().Message());
    return d ? *d : DecodedControl{};
  }
};

TEST(OpenVPNControl, AckListsTakeNewThenRecent) {
  Rig r(false);
  auto& ch = *r.ch;
  ch.QueueAck(3);
  EXPECT_EQ(ch.takeAcksLocked(4), (std::vector<uint32_t>{3}));
  ch.QueueAck(4);
  EXPECT_EQ(ch.takeAcksLocked(4), (std::vector<uint32_t>{4, 3}));
  ch.QueueAck(5);
  ch.QueueAck(6);
  ch.QueueAck(6);  // no duplicates
  EXPECT_EQ(ch.PendingACKs(), 2u);
  EXPECT_EQ(ch.takeAcksLocked(4), (std::vector<uint32_t>{5, 6, 4, 3}));
  EXPECT_EQ(ch.lruAcks(), (std::vector<uint32_t>{5, 6, 4, 3}));
  // nothing new: recent ones again
  EXPECT_EQ(ch.takeAcksLocked(2), (std::vector<uint32_t>{5, 6}));
  // an id already known moves to the front; the list keeps 8
  for (uint32_t id : {7, 8, 9, 10, 11, 4}) ch.QueueAck(id);
  EXPECT_EQ(ch.takeAcksLocked(8), (std::vector<uint32_t>{7, 8, 9, 10, 11, 4, 5, 6}));
  EXPECT_EQ(ch.lruAcks().size(), 8u);
}

TEST(OpenVPNControl, StandaloneAckSizes) {
  for (bool protect : {false, true}) {
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      Rig r(protect);
      r.HardReset();
      auto first = co_await r.ch->read({}, false);
      EXPECT_TRUE(first && first->opcode == P_CONTROL_HARD_RESET_SERVER_V2);
      for (uint32_t i = 1; i <= 9; ++i) r.Push(r.Wire(P_CONTROL_V1, i, {}, Bytes{uint8_t(i)}));
      for (uint32_t i = 1; i <= 9; ++i) {
        auto p = co_await r.ch->read({}, false);
        EXPECT_TRUE(p && p->message_id == i);
      }
      EXPECT_EQ(r.ch->PendingACKs(), 10u);
      EXPECT_TRUE(co_await r.ch->SendAck({}));
      auto a = r.Written(0);
      EXPECT_EQ(a.packet.opcode, P_ACK_V1);
      const size_t want = protect ? 8 : 4;
      EXPECT_EQ(a.packet.ack_ids.size(), want) << protect;
      EXPECT_EQ(a.packet.ack_ids[0], 0u);
      EXPECT_EQ(a.packet.ack_remote_session, kServer);
      EXPECT_EQ(a.packet.local_session, kClient);
      EXPECT_EQ(r.ch->PendingACKs(), 10 - want);
    }));
  }
}

TEST(OpenVPNControl, PacketIDsAndTimes) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    Rig r(true);
    EXPECT_TRUE(co_await r.ch->SendReset({}));
    auto w = co_await r.ch->Send({}, P_CONTROL_V1, testing::B(1));
    EXPECT_TRUE(w && *w == 1u);
    auto a = r.Written(0), b = r.Written(1);
    EXPECT_EQ(a.packet.opcode, P_CONTROL_HARD_RESET_CLIENT_V2);
    EXPECT_EQ(a.packet_id, 1u);  // the first protected packet
    EXPECT_EQ(b.packet_id, 2u);
    EXPECT_EQ(a.packet_time, 0x12345678u);
    EXPECT_EQ(b.packet_time, 0x12345678u);
    r.ch->AdoptKeyID(1);
    auto c = co_await r.ch->Send({}, P_CONTROL_V1, testing::B(2));
    EXPECT_TRUE(c && *c == 0u);  // message ids restart with the key
    auto cw = r.Written(2);
    EXPECT_EQ(cw.packet_id, 3u);  // packet ids do not
    EXPECT_EQ(cw.packet_time, 0x12345678u);
    EXPECT_EQ(cw.packet.key_id, 1);

    r.ch->setSendPacketID(0xFFFFFFFEu);
    EXPECT_TRUE(co_await r.ch->Send({}, P_CONTROL_V1, testing::B(3)));
    EXPECT_EQ(r.Written(3).packet_id, 0xFFFFFFFFu);
    auto x = co_await r.ch->Send({}, P_CONTROL_V1, testing::B(4));
    EXPECT_TRUE(!x && x.error().Message() == "openvpn control packet id exhausted; new session required");

    auto bad = co_await r.ch->Send({}, P_ACK_V1, Bytes());
    EXPECT_TRUE(!bad && bad.error().Message() == "opcode P_ACK_V1 cannot carry a reliable message");
  }));
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    Rig r(false);
    r.ch->setSendPacketID(0xFFFFFFFFu);
    EXPECT_TRUE(co_await r.ch->Send({}, P_CONTROL_V1, testing::B(3)));  // no cryptor: nothing to exhaust
    EXPECT_TRUE(co_await r.ch->Send({}, P_CONTROL_V1, testing::B(3)));
  }));
}

TEST(OpenVPNControl, InOrderDeliveryAndWindow) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    Rig r(true);
    r.HardReset();  // message 0
    auto h = co_await r.ch->read({}, false);
    EXPECT_TRUE(h && IsZero(r.ch->RemoteSessionID()) == false);
    // 2 arrives before 1: buffered and acked, then 1 is returned and 2 follows
    r.Push(r.Wire(P_CONTROL_V1, 2, {}, Bytes{2}));
    r.Push(r.Wire(P_CONTROL_V1, 1, {}, Bytes{1}));
    auto one = co_await r.ch->read({}, false);
    EXPECT_TRUE(one && one->message_id == 1);
    EXPECT_EQ(r.ch->recvPendingCount(), 1u);
    auto all = r.ch->ReadAll();
    EXPECT_EQ(all.size(), 1u);
    if (!all.empty()) {
      EXPECT_EQ(all[0].message_id, 2u);
    }
    EXPECT_EQ(r.ch->recvMessage(), 3u);
    (void)r.ch->takeAcksLocked(8);

    // 12 ahead of the next expected (3): dropped without an ack; 11 ahead: buffered
    r.Push(r.Wire(P_CONTROL_V1, 15, {}, Bytes{15}));
    r.Push(r.Wire(P_CONTROL_V1, 14, {}, Bytes{14}));
    // a duplicate of a delivered message: acked again, not delivered
    r.Push(r.Wire(P_CONTROL_V1, 1, {}, Bytes{1}));
    r.Push(r.Wire(P_CONTROL_V1, 3, {}, Bytes{3}));
    auto three = co_await r.ch->read({}, false);
    EXPECT_TRUE(three && three->message_id == 3);
    EXPECT_EQ(r.ch->recvPendingCount(), 1u);  // 14 only
    // 14, 1 and 3 new, then the recent 0 and 2
    EXPECT_EQ(r.ch->takeAcksLocked(8), (std::vector<uint32_t>{14, 1, 3, 0, 2}));
    // 14 is not handed out before 4 to 13
    EXPECT_TRUE(r.ch->ReadAll().empty());
  }));
}

TEST(OpenVPNControl, FirstServerPacketAndSessionChecks) {
  struct Case {
    const char* name;
    Opcode op;
    uint32_t msg;
    uint8_t key;
    bool accepted;
  };
  const Case cases[] = {
      {"hard reset v2", P_CONTROL_HARD_RESET_SERVER_V2, 0, 0, true},
      {"hard reset v1", P_CONTROL_HARD_RESET_SERVER_V1, 0, 0, true},
      {"message id 1", P_CONTROL_HARD_RESET_SERVER_V2, 1, 0, false},
      {"other key id", P_CONTROL_HARD_RESET_SERVER_V2, 0, 1, false},
      {"not a reset", P_CONTROL_V1, 0, 0, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      Rig r(false);
      r.Push(r.Wire(c.op, c.msg, {}, {}, c.key));
      r.Push(r.Wire(P_CONTROL_HARD_RESET_SERVER_V2, 0, {}, {}, 0, SessionID{9, 9, 9, 9, 9, 9, 9, 9}));
      auto p = co_await r.ch->read({}, false);
      EXPECT_TRUE(p) << c.name;
      if (!p) co_return;
      if (c.accepted) {
        EXPECT_EQ(p->local_session, kServer) << c.name;
        EXPECT_EQ(r.ch->RemoteSessionID(), kServer) << c.name;
      } else {
        // dropped; the next valid reset set the session instead
        EXPECT_EQ(r.ch->RemoteSessionID(), (SessionID{9, 9, 9, 9, 9, 9, 9, 9})) << c.name;
      }
      EXPECT_TRUE(r.mux->initialPacketReceived());
    }));
  }
  // After the session is known: other senders, a zero session and acks for someone else drop.
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    Rig r(false);
    r.HardReset();
    (void)co_await r.ch->read({}, false);
    r.Push(r.Wire(P_CONTROL_V1, 1, {}, Bytes{1}, 0, SessionID{7, 7, 7, 7, 7, 7, 7, 7}));
    r.Push(r.Wire(P_CONTROL_V1, 1, {}, Bytes{1}, 0, SessionID{}));
    ControlPacket wrong_ack{P_CONTROL_V1, 0, kServer, {0}, SessionID{1}, 1, Bytes{1}};
    r.Push(*Encode(wrong_ack, nullptr, 0, 0));
    r.Push(r.Wire(P_CONTROL_V1, 1, {}, Bytes{0x42}, 1));  // another key id
    r.Push(r.Wire(P_CONTROL_V1, 1, {}, Bytes{0x43}));
    (void)r.ch->takeAcksLocked(8);
    auto p = co_await r.ch->read({}, false);
    EXPECT_TRUE(p && p->payload == Bytes{0x43});
    EXPECT_EQ(r.ch->PendingACKs(), 1u);  // none for the dropped ones
  }));
}

TEST(OpenVPNControl, ReplayWindow) {
  Rig r(true);
  auto& ch = *r.ch;
  auto check = [&](uint32_t p, uint32_t t) {
    auto res = ch.checkReplayLocked(p, t);
    return res ? std::string("ok") : res.error().Message();
  };
  EXPECT_EQ(check(0, 5), "openvpn control replay: packet id 0");
  EXPECT_EQ(check(100, 5), "ok");
  EXPECT_EQ(check(36, 5), "openvpn control replay: stale packet id 36");
  EXPECT_EQ(check(37, 5), "ok");
  EXPECT_EQ(check(37, 5), "openvpn control replay: replayed or expired packet id 37");
  EXPECT_EQ(check(100, 5), "openvpn control replay: replayed or expired packet id 100");
  EXPECT_EQ(check(99, 4), "openvpn control replay: timestamp backtrack 4 < 5");
  EXPECT_EQ(check(170, 5), "ok");  // a shift of 70 clears everything
  EXPECT_EQ(check(107, 5), "ok");
  EXPECT_EQ(check(10, 6), "ok");  // a later time starts a new window
  EXPECT_EQ(check(11, 6), "ok");

  // Expiry: an entry accepted more than 15 s ago expires with every older one.
  r.replay_now += 10s;
  EXPECT_EQ(check(13, 6), "ok");  // 13 at t0+10; 11 and 10 at t0
  r.replay_now += 6s;             // 11 and 10 are 16 s old, 13 is 6 s old
  EXPECT_EQ(check(12, 6), "ok");  // 12 was never received: still open
  EXPECT_EQ(check(9, 6), "openvpn control replay: replayed or expired packet id 9");  // older than 11: expired
  EXPECT_EQ(check(14, 6), "ok");

  // Through read: a replayed protected packet is dropped, nothing else happens.
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    Rig q(true);
    q.HardReset();
    (void)co_await q.ch->read({}, false);
    const Bytes once = q.Wire(P_CONTROL_V1, 1, {}, Bytes{1});
    q.Push(once);
    q.Push(once);                                          // the same packet id again
    q.Push(q.Wire(P_CONTROL_V1, 2, {}, Bytes{2}, 0, kServer, 0));  // packet id 0
    q.server_time = 999;
    q.Push(q.Wire(P_CONTROL_V1, 2, {}, Bytes{2}));  // time backtrack
    q.server_time = 1000;
    q.Push(q.Wire(P_CONTROL_V1, 2, {}, Bytes{0x22}));
    auto a = co_await q.ch->read({}, false);
    auto b = co_await q.ch->read({}, false);
    EXPECT_TRUE(a && a->message_id == 1);
    EXPECT_TRUE(b && b->payload == Bytes{0x22});
  }));
}

TEST(OpenVPNControl, SoftResetParking) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    Rig r(true);
    r.HardReset();
    (void)co_await r.ch->read({}, false);
    EXPECT_TRUE(co_await r.ch->Send({}, P_CONTROL_V1, testing::B(1)));  // message 0, pending
    EXPECT_EQ(r.ch->PendingReliable(), 1u);
    // Two soft resets for the next key id while the TLS stream reads: the first is parked
    // (its acks applied), the second discarded; a soft reset for another key id is dropped.
    r.Push(r.Wire(P_CONTROL_SOFT_RESET_V1, 0, {0}, {}, 1));
    r.Push(r.Wire(P_CONTROL_SOFT_RESET_V1, 0, {}, {}, 1));
    r.Push(r.Wire(P_CONTROL_SOFT_RESET_V1, 0, {}, {}, 2));
    r.Push(r.Wire(P_CONTROL_V1, 1, {}, Bytes{0x17}));
    auto p = co_await r.ch->read({}, false);
    EXPECT_TRUE(p && p->payload == Bytes{0x17});
    EXPECT_TRUE(r.ch->hasParkedSoftReset());
    EXPECT_EQ(r.ch->PendingReliable(), 0u);
    auto sr = co_await r.ch->waitForSoftReset({});
    EXPECT_TRUE(sr && sr->opcode == P_CONTROL_SOFT_RESET_V1 && sr->key_id == 1);
    if (sr) {
      EXPECT_NE(sr->received_at, SteadyTime{});
    }
    EXPECT_FALSE(r.ch->hasParkedSoftReset());

    // Waiting with nothing parked: TLS data on the current key is parked for the stream and
    // the wait stops with the sentinel; the next wait returns the soft reset.
    r.Push(r.Wire(P_CONTROL_V1, 2, {}, Bytes{0x15, 0x03}));
    auto w = co_await r.ch->waitForSoftReset({});
    EXPECT_TRUE(!w && w.error() == ErrParkedTLS);
    auto parked = r.ch->ReadAll();
    EXPECT_EQ(parked.size(), 1u);
    if (!parked.empty()) {
      EXPECT_EQ(parked[0].payload, (Bytes{0x15, 0x03}));
    }
    r.Push(r.Wire(P_CONTROL_V1, 3, {}, {}, 1));  // another key: fails the test, dropped
    r.Push(r.Wire(P_CONTROL_SOFT_RESET_V1, 0, {}, {}, 1));
    auto sr2 = co_await r.ch->waitForSoftReset({});
    EXPECT_TRUE(sr2 && sr2->opcode == P_CONTROL_SOFT_RESET_V1);
    EXPECT_EQ(r.ch->recvMessage(), 3u);  // the soft reset does not move the receive counter
    r.ch->AdoptKeyID(sr2->key_id);
    r.ch->MarkReceived(0);
    EXPECT_EQ(r.ch->KeyID(), 1);
    EXPECT_EQ(r.ch->recvMessage(), 1u);
  }));
  // The next key id skips 0.
  Rig r(false);
  r.ch->AdoptKeyID(7);
  EXPECT_EQ(r.ch->NextKeyID(), 1);
  r.ch->AdoptKeyID(9);
  EXPECT_EQ(r.ch->KeyID(), 1);
  EXPECT_EQ(r.ch->NextKeyID(), 2);
}

TEST(OpenVPNControl, RetransmitKeepsMessageIDsWithNewPacketIDs) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    Rig r(true, true);
    EXPECT_TRUE(co_await r.ch->SendReset({}));
    EXPECT_TRUE(co_await r.ch->Send({}, P_CONTROL_V1, testing::B(1)));
    EXPECT_TRUE(co_await r.ch->RetransmitPending({}));
    EXPECT_EQ(r.io->written.size(), 4u);
    // tls-crypt-v2: the V3 reset carries the wrapped client key on every transmission
    for (size_t i : {0u, 2u}) {
      const Bytes& w = r.io->written[i];
      EXPECT_EQ(OpcodeOf(w[0]), P_CONTROL_HARD_RESET_CLIENT_V3);
      EXPECT_EQ(Bytes(w.end() - 3, w.end()), (Bytes{0xEE, 0xFF, 0x01}));
      auto d = DecodeControlPacket(r.server_crypt.get(), std::span(w).first(w.size() - 3));
      EXPECT_TRUE(d && d->packet.message_id == 0);
    }
    EXPECT_EQ(r.Written(1).packet.message_id, 1u);
    EXPECT_EQ(r.Written(3).packet.message_id, 1u);
    EXPECT_EQ(r.Written(3).packet_id, 4u);
    // the server acks 0 and sends its reset with it; the retransmission carries our ack
    r.Push(r.Wire(P_CONTROL_HARD_RESET_SERVER_V2, 0, {0}));
    (void)co_await r.ch->read({}, false);
    EXPECT_EQ(r.ch->PendingReliable(), 1u);
    EXPECT_TRUE(co_await r.ch->RetransmitPending({}));
    auto re = r.Written(4);
    EXPECT_EQ(re.packet.message_id, 1u);
    EXPECT_EQ(re.packet.ack_ids, (std::vector<uint32_t>{0}));
    EXPECT_EQ(re.packet.ack_remote_session, kServer);
  }));
}

TEST(OpenVPNControl, Deadlines) {
  // A read deadline set while a read blocks restarts it with the new deadline.
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    Rig r(false);
    r.HardReset();
    (void)co_await r.ch->read({}, false);
    Result<ControlPacket> got = ErrCanceled;
    bool done = false;
    testing::Go([&]() -> awaitable<void> {
      got = co_await r.ch->read({}, false);
      done = true;
    });
    co_await Settle();
    // The start is taken before the deadline is set, so a pause between the two cannot make
    // the wait look shorter than the deadline.
    const auto t0 = SteadyClock::now();
    r.ch->SetReadDeadline(t0 + 100ms);
    for (int i = 0; i < 5000 && !done; ++i) (void)co_await Sleep({}, 1ms);
    EXPECT_TRUE(done);
    EXPECT_TRUE(!got && got.error() == ErrDeadlineExceeded);
    EXPECT_GE(SteadyClock::now() - t0, 90ms);
    // a later deadline lets reads go on
    r.ch->SetReadDeadline(SteadyClock::now() + 5s);
    r.Push(r.Wire(P_CONTROL_V1, 1, {}, Bytes{1}));
    auto p = co_await r.ch->read({}, false);
    EXPECT_TRUE(p && p->message_id == 1);
  }));
  // A passed write deadline cancels the blocked control write (and the mux closes).
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    Rig r(false);
    r.io->block_writes = true;
    Result<uint32_t> sent = ErrCanceled;
    bool done = false;
    testing::Go([&]() -> awaitable<void> {
      sent = co_await r.ch->Send({}, P_CONTROL_V1, testing::B(1));
      done = true;
    });
    co_await Settle();
    r.ch->SetWriteDeadline(SteadyClock::now() + 50ms);
    for (int i = 0; i < 5000 && !done; ++i) (void)co_await Sleep({}, 1ms);
    EXPECT_TRUE(done);
    EXPECT_TRUE(!sent && sent.error() == ErrDeadlineExceeded);
    EXPECT_TRUE(r.mux->Closed());
    EXPECT_EQ(r.mux->terminalError(), ErrDeadlineExceeded);
    EXPECT_EQ(r.ch->PendingReliable(), 1u);  // kept for a resend
  }));
  // A deadline already passed fails the next write at once, before the carrier.
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    Rig r(false);
    r.ch->SetWriteDeadline(SteadyClock::now() - 1ms);
    auto s = co_await r.ch->Send({}, P_CONTROL_V1, testing::B(1));
    EXPECT_TRUE(!s && s.error() == ErrDeadlineExceeded);
    EXPECT_EQ(r.io->write_calls, 0);
    r.ch->SetWriteDeadline(kNoDeadline);
    EXPECT_TRUE(co_await r.ch->Send({}, P_CONTROL_V1, testing::B(2)));
  }));
}

TEST(OpenVPNControl, DroppedDatagramIsASend) {
  ASSERT_TRUE(RunFor(10s, []() -> awaitable<void> {
    Rig r(false);
    r.mux->markInitialPacketReceived();
    r.io->write_err = NewPacketDroppedError(SysError("write", std::make_error_code(std::errc::connection_refused)));
    auto s = co_await r.ch->Send({}, P_CONTROL_V1, testing::B(1));
    EXPECT_TRUE(s && *s == 0u);
    EXPECT_EQ(r.ch->PendingReliable(), 1u);
    EXPECT_FALSE(r.mux->Closed());
  }));
}

}  // namespace
}  // namespace engine::transport::openvpn
