// The QUIC client against the quic-go harness (quicpeer/): echo, source and sink transfers
// with their SHA-256 on one and on a hundred streams, across quic-go's key updates and ours,
// a stateless reset from a restarted peer, the idle time-out against keep-alive, the peer's
// idle close with code 0, the stream-limit wait, and a lossy reordering path.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/frames.h"
#include "core/engine/component/quic/protection.h"
#include "core/engine/component/quic/wire.h"
#include "core/engine/component/quic/interop/lossy_test.h"
#include "core/engine/component/quic/interop/udp_peer_test.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::quic {
namespace quicgo_interop {

using namespace std::chrono_literals;
using zup::interop::dialer::Peer;
using zup::interop::dialer::TempDir;

using udppeer::GoPeer;
using udppeer::PeerPath;

std::shared_ptr<tls::utls::Config> TLS() {
  auto c = std::make_shared<tls::utls::Config>();
  c->server_name = "localhost";
  c->insecure_skip_verify = true;
  c->next_protos = {"zup-test"};
  return c;
}

awaitable<Result<ConnectionPtr>> DialPeer(uint16_t port, Config cfg, std::function<PacketConnPtr(PacketConnPtr)> wrap = nullptr) {
  auto udp = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!udp) co_return udp.error();
  PacketConnPtr pc = *udp;
  if (wrap) pc = wrap(pc);
  NetAddr remote("udp", AddrPort(IP::V4(127, 0, 0, 1), port));
  co_return co_await Dial(WithTimeout(Context(), 20s).first, pc, remote, TLS(), cfg, std::nullopt, true);
}

std::vector<uint8_t> Pattern(uint64_t n) {
  // What the peer's source sends: byte i of each 64 KiB block is i * 7.
  std::vector<uint8_t> out(n);
  for (uint64_t i = 0; i < n; i++) out[i] = uint8_t((i % 65536) * 7);
  return out;
}

struct Digest {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Digest() { EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr); }
  void Add(const uint8_t* p, size_t n) { EVP_DigestUpdate(md.get(), p, n); }
  std::vector<uint8_t> Sum() {
    std::vector<uint8_t> out(32);
    unsigned len = 32;
    EVP_DigestFinal_ex(md.get(), out.data(), &len);
    return out;
  }
};

std::vector<uint8_t> PatternSha(uint64_t n) {
  Digest d;
  std::vector<uint8_t> block = Pattern(65536);
  for (uint64_t left = n; left > 0;) {
    const size_t m = size_t(std::min<uint64_t>(left, block.size()));
    d.Add(block.data(), m);
    left -= m;
  }
  return d.Sum();
}

// Reads the source's n bytes; their SHA-256 and count.
awaitable<Result<std::pair<std::vector<uint8_t>, uint64_t>>> Source(Connection& c, uint64_t n) {
  auto st = co_await c.OpenStreamSync(Context());
  if (!st) co_return st.error();
  uint8_t head[9] = {'s'};
  for (int i = 0; i < 8; i++) head[1 + i] = uint8_t(n >> (56 - 8 * i));
  auto w = co_await (*st)->Write(head);
  if (!w) co_return w.error();
  (void)(*st)->CloseWrite();
  Digest d;
  uint64_t got = 0;
  std::vector<uint8_t> buf(128 * 1024);
  for (;;) {
    auto r = co_await (*st)->Read(buf);
    if (!r) {
      if (Is(r.error(), ErrEOF)) break;
      co_return r.error();
    }
    d.Add(buf.data(), *r);
    got += *r;
  }
  co_return std::pair(d.Sum(), got);
}

// Sends n bytes of the pattern to the sink; the SHA-256 and count it reports.
awaitable<Result<std::pair<std::vector<uint8_t>, uint64_t>>> Sink(Connection& c, uint64_t n) {
  auto st = co_await c.OpenStreamSync(Context());
  if (!st) co_return st.error();
  const uint8_t k = 'k';
  auto w = co_await (*st)->Write(std::span<const uint8_t>(&k, 1));
  if (!w) co_return w.error();
  std::vector<uint8_t> block = Pattern(65536);
  for (uint64_t left = n; left > 0;) {
    const size_t m = size_t(std::min<uint64_t>(left, block.size()));
    auto wr = co_await (*st)->Write(std::span<const uint8_t>(block.data(), m));
    if (!wr) co_return wr.error();
    left -= m;
  }
  (void)(*st)->CloseWrite();
  std::vector<uint8_t> out(40);
  auto rf = co_await ReadFull(**st, out);
  if (!rf) co_return rf.error();
  uint64_t count = 0;
  for (int i = 0; i < 8; i++) count = count << 8 | out[32 + i];
  co_return std::pair(std::vector<uint8_t>(out.begin(), out.begin() + 32), count);
}

// A sender that checks how the connection calls it, then does what NewReno does.
class RecordingSender final : public CongestionControlEx {
 public:
  explicit RecordingSender(ByteCount p) : inner_(p) {}
  bool CanSend(ByteCount b) override {
    Check();
    can_send++;
    return inner_.CanSend(b);
  }
  ByteCount GetCongestionWindow() override { return inner_.GetCongestionWindow(); }
  bool HasPacingBudget(MonoTime now) override {
    Check();
    return inner_.HasPacingBudget(now);
  }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override { exits++; }
  void OnCongestionEvent(uint64_t pn, ByteCount lost, ByteCount prior) override {
    Check();
    lost_since_ex.push_back(pn);
    inner_.OnCongestionEvent(pn, lost, prior);
  }
  void OnPacketAcked(uint64_t pn, ByteCount acked, ByteCount prior, MonoTime t) override {
    Check();
    acked_since_ex.push_back(pn);
    inner_.OnPacketAcked(pn, acked, prior, t);
  }
  void OnPacketSent(MonoTime t, ByteCount in_flight, uint64_t pn, ByteCount bytes, bool retransmittable) override {
    Check();
    sent++;
    inner_.OnPacketSent(t, in_flight, pn, bytes, retransmittable);
  }
  void OnRetransmissionTimeout(bool b) override { inner_.OnRetransmissionTimeout(b); }
  void SetMaxDatagramSize(ByteCount s) override { inner_.SetMaxDatagramSize(s); }
  void SetRTTStatsProvider(const RTTStatsProvider* p) override {
    provider = p;
    inner_.SetRTTStatsProvider(p);
  }
  MonoTime TimeUntilSend(ByteCount b) override { return inner_.TimeUntilSend(b); }
  void OnCongestionEventEx(ByteCount, MonoTime, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override {
    ex_calls++;
    if (acked.empty() && lost.empty()) faults.push_back("an empty event");
    for (size_t i = 1; i < acked.size(); i++) {
      if (acked[i].PacketNumber <= acked[i - 1].PacketNumber) faults.push_back("acked list out of order");
    }
    for (size_t i = 1; i < lost.size(); i++) {
      if (lost[i].PacketNumber <= lost[i - 1].PacketNumber) faults.push_back("lost list out of order");
    }
    // The per-packet calls of this ACK frame came first, with the same packets.
    std::vector<uint64_t> a, l;
    for (const auto& x : acked) a.push_back(x.PacketNumber);
    for (const auto& x : lost) l.push_back(x.PacketNumber);
    if (a != acked_since_ex) faults.push_back("acked list differs from the per-packet calls");
    if (l != lost_since_ex) faults.push_back("lost list differs from the per-packet calls");
    if (!lost.empty()) losses_reported++;
    acked_since_ex.clear();
    lost_since_ex.clear();
  }
  void Check() {
    if (!provider) faults.push_back("called before SetRTTStatsProvider");
  }
  const RTTStatsProvider* provider = nullptr;
  uint64_t can_send = 0, sent = 0, exits = 0, ex_calls = 0, losses_reported = 0;
  std::vector<uint64_t> acked_since_ex, lost_since_ex;
  std::vector<std::string> faults;

 private:
  NewRenoSender inner_;
};

// What the spawned jobs of one test share. They hold it (and the connection) themselves, so a
// test that overran its time and was cancelled leaves them nothing freed to touch.
struct Jobs {
  int left = 0;
  WaitQueue done;
  void Finished() {
    if (--left == 0) done.NotifyAll();
  }
};

// Closes the connection when the test's task unwinds (cancelled after overrunning), so the
// jobs on its streams fail and end instead of waiting on.
struct CloseOnUnwind {
  ConnectionPtr conn;
  ~CloseOnUnwind() {
    if (conn) (void)conn->CloseWithError(0, "");
  }
};

// Runs jobs on `streams` streams at once, each moving total / streams bytes each way.
void Transfers(uint16_t port, uint64_t total, int streams, Config cfg, Connection::Stats* stats,
               std::function<PacketConnPtr(PacketConnPtr)> wrap = nullptr, bool both_ways = true,
               RecordingSender* sender = nullptr) {
  ASSERT_TRUE(RunFor(600s, [&]() -> awaitable<void> {
    auto c = co_await DialPeer(port, cfg, wrap);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) co_return;
    if (sender) {
      auto owned = std::unique_ptr<CongestionControl>(sender);
      (*c)->ReplaceCongestionController(std::move(owned));
      EXPECT_EQ(sender->provider, &(*c)->RTT()) << "the RTT statistics are handed over at once";
    }
    CloseOnUnwind guard{*c};
    const uint64_t each = total / streams;
    const auto want = PatternSha(each);
    auto jobs = std::make_shared<Jobs>();
    jobs->left = streams * (both_ways ? 2 : 1);
    auto src = [](ConnectionPtr conn, uint64_t n, std::vector<uint8_t> want, std::shared_ptr<Jobs> jobs) -> awaitable<void> {
      auto r = co_await Source(*conn, n);
      EXPECT_TRUE(r) << "source: " << (r ? "" : r.error().Message());
      if (r) {
        EXPECT_EQ(r->second, n);
        EXPECT_EQ(r->first, want) << "source SHA-256";
      }
      jobs->Finished();
    };
    auto snk = [](ConnectionPtr conn, uint64_t n, std::vector<uint8_t> want, std::shared_ptr<Jobs> jobs) -> awaitable<void> {
      auto r = co_await Sink(*conn, n);
      EXPECT_TRUE(r) << "sink: " << (r ? "" : r.error().Message());
      if (r) {
        EXPECT_EQ(r->second, n);
        EXPECT_EQ(r->first, want) << "sink SHA-256";
      }
      jobs->Finished();
    };
    for (int i = 0; i < streams; i++) {
      Spawn(src(*c, each, want, jobs));
      if (both_ways) Spawn(snk(*c, each, want, jobs));
    }
    while (jobs->left > 0) (void)co_await jobs->done.Wait();
    if (stats) *stats = (*c)->GetStats();
    if (sender) {
      std::string faults;
      for (const auto& f : sender->faults) faults += f + "; ";
      EXPECT_TRUE(sender->faults.empty()) << faults;
      EXPECT_GT(sender->can_send, 0u);
      EXPECT_GT(sender->sent, 0u);
      EXPECT_GT(sender->exits, 0u) << "MaybeExitSlowStart on RTT samples";
      EXPECT_GT(sender->ex_calls, 0u);
      EXPECT_GT(sender->losses_reported, 0u) << "losses reach the sender on a lossy path";
    }
    EXPECT_FALSE((*c)->CloseReason()) << (*c)->CloseReason().Message();
    (void)(*c)->CloseWithError(0, "");
    co_await (*c)->Done();
  }));
}

TEST(QuicGo, EchoSourceSinkOneAndHundredStreams) {
  GoPeer peer;
  ZUP_NEED_PEER(peer.Start(), peer.why);
  // Echo: what goes out comes back.
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto c = co_await DialPeer(peer.port, {});
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto st = co_await (*c)->OpenStreamSync(Context());
    EXPECT_TRUE(st);
    if (!st) co_return;
    std::vector<uint8_t> msg = {'e'};
    std::vector<uint8_t> body(300000);
    RAND_bytes(body.data(), int(body.size()));
    msg.insert(msg.end(), body.begin(), body.end());
    EXPECT_TRUE(co_await (*st)->Write(msg));
    (void)(*st)->CloseWrite();
    std::vector<uint8_t> back(body.size());
    EXPECT_TRUE(co_await ReadFull(**st, back));
    EXPECT_EQ(back, body);
    uint8_t one;
    auto eof = co_await (*st)->Read(std::span<uint8_t>(&one, 1));
    EXPECT_TRUE(!eof && Is(eof.error(), ErrEOF));
    (void)(*c)->CloseWithError(0, "");
    co_await (*c)->Done();
  }));
  Connection::Stats stats;
  Transfers(peer.port, 64 << 20, 1, {}, &stats);
  Transfers(peer.port, 64 << 20, 100, {}, &stats);
}

TEST(QuicGo, KeyUpdatesBothWays) {
  GoPeer peer;
  ZUP_NEED_PEER(peer.Start(), peer.why);
  Connection::Stats stats;
  // 256 MiB from the peer: it updates its keys after its first 100 packets and then every
  // 100,000 once the update before was acknowledged.
  Transfers(peer.port, 256 << 20, 1, {}, &stats, nullptr, false);
  EXPECT_GE(stats.key_updates_received, 1u);
  // Ours, every 2000 packets.
  Config cfg;
  cfg.key_update_interval = 2000;
  Transfers(peer.port, 32 << 20, 1, cfg, &stats);
  EXPECT_GE(stats.key_updates_sent, 3u);
}

TEST(QuicGo, LossyReorderingPath) {
  GoPeer peer;
  ZUP_NEED_PEER(peer.Start(), peer.why);
  Connection::Stats stats;
  Transfers(peer.port, 64 << 20, 1, {}, &stats, [](PacketConnPtr pc) { return lossytest::Wrap(pc, 5, 5); });
  EXPECT_GT(stats.packets_lost, 0u);
}

TEST(QuicGo, CongestionControllerCalls) {
  GoPeer peer;
  ZUP_NEED_PEER(peer.Start(), peer.why);
  Connection::Stats stats;
  // The connection owns the sender; Transfers checks its record before the connection ends.
  auto* sender = new RecordingSender(1252);
  Transfers(peer.port, 16 << 20, 1, {}, &stats, [](PacketConnPtr pc) { return lossytest::Wrap(pc, 5, 5); }, true,
            sender);
}

// NewReno with two scripted answers: a pacing budget that is short at the connection's `now`
// but has filled by the time the sender is asked when it may send (it reads the clock again,
// so it names no time to come), and a window that stays shut.
class ScriptedSender final : public CongestionControl {
 public:
  explicit ScriptedSender(ByteCount p) : inner_(p) {}
  bool CanSend(ByteCount b) override { return !window_shut && inner_.CanSend(b); }
  ByteCount GetCongestionWindow() override { return inner_.GetCongestionWindow(); }
  bool HasPacingBudget(MonoTime now) override {
    if (budget_short_once) {
      budget_short_once = false;
      refilled_ = true;
      return false;
    }
    return inner_.HasPacingBudget(now);
  }
  MonoTime TimeUntilSend(ByteCount b) override {
    if (std::exchange(refilled_, false)) return 0;
    return inner_.TimeUntilSend(b);
  }
  bool InRecovery() override { return inner_.InRecovery(); }
  bool InSlowStart() override { return inner_.InSlowStart(); }
  void MaybeExitSlowStart() override { inner_.MaybeExitSlowStart(); }
  void OnCongestionEvent(uint64_t pn, ByteCount lost, ByteCount prior) override { inner_.OnCongestionEvent(pn, lost, prior); }
  void OnPacketAcked(uint64_t pn, ByteCount acked, ByteCount prior, MonoTime t) override {
    inner_.OnPacketAcked(pn, acked, prior, t);
  }
  void OnPacketSent(MonoTime t, ByteCount in_flight, uint64_t pn, ByteCount bytes, bool retransmittable) override {
    if (std::exchange(watch_next_send, false)) in_flight_before_next = in_flight;
    inner_.OnPacketSent(t, in_flight, pn, bytes, retransmittable);
  }
  void OnRetransmissionTimeout(bool b) override { inner_.OnRetransmissionTimeout(b); }
  void SetMaxDatagramSize(ByteCount s) override { inner_.SetMaxDatagramSize(s); }
  void SetRTTStatsProvider(const RTTStatsProvider* p) override { inner_.SetRTTStatsProvider(p); }
  bool budget_short_once = false;
  bool window_shut = false;
  // The bytes in flight reported with the first packet sent after watch_next_send is set.
  bool watch_next_send = false;
  ByteCount in_flight_before_next = ~ByteCount(0);

 private:
  NewRenoSender inner_;
  bool refilled_ = false;
};

// Nothing in flight, nothing due from the peer, and the sender holds the next packet back:
// the connection must find its own way to send it, or both ends fall silent until the idle
// time-out (which the echo's deadline, far below it, would see as a hang).
TEST(QuicGo, SenderHoldsBackWithNothingInFlight) {
  GoPeer peer;
  ZUP_NEED_PEER(peer.Start(), peer.why);
  struct Case {
    const char* what;
    bool budget_short_once, window_shut;
  };
  const Case cases[] = {
      {"pacing budget filled between the two questions", true, false},
      {"window shut", false, true},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
      auto c = co_await DialPeer(peer.port, {});
      EXPECT_TRUE(c) << tc.what;
      if (!c) co_return;
      CloseOnUnwind guard{*c};
      auto* sender = new ScriptedSender(1252);
      (*c)->ReplaceCongestionController(std::unique_ptr<CongestionControl>(sender));
      auto st = co_await (*c)->OpenStreamSync(Context());
      EXPECT_TRUE(st) << tc.what;
      if (!st) co_return;
      const uint8_t first[] = {'e', '1'};
      EXPECT_TRUE(co_await (*st)->Write(first)) << tc.what;
      uint8_t back = 0;
      EXPECT_TRUE(co_await ReadFull(**st, std::span<uint8_t>(&back, 1))) << tc.what;
      // Long past every acknowledgement either way.
      co_await SleepFor(500ms);
      sender->budget_short_once = tc.budget_short_once;
      sender->window_shut = tc.window_shut;
      sender->watch_next_send = true;
      const uint8_t second = '2';
      EXPECT_TRUE(co_await (*st)->Write(std::span<const uint8_t>(&second, 1))) << tc.what;
      (void)(*st)->SetReadDeadline(SteadyClock::now() + 10s);
      auto r = co_await ReadFull(**st, std::span<uint8_t>(&back, 1));
      EXPECT_TRUE(r) << tc.what << ": " << (r ? "" : r.error().Message());
      EXPECT_EQ(back, '2') << tc.what;
      // Quiescent before it: the sender hears that nothing was in flight (not the packet's
      // own bytes), which is what restarts its idle-period figures.
      EXPECT_EQ(sender->in_flight_before_next, 0u) << tc.what;
      EXPECT_FALSE((*c)->CloseReason()) << tc.what << ": " << (*c)->CloseReason().Message();
      (void)(*c)->CloseWithError(0, "");
      co_await (*c)->Done();
    })) << tc.what;
  }
}

// Sends of many datagrams at once where the kernel takes them, one by one where it refuses
// (a socket without UDP checksums may not use segmentation offload): either way intact.
TEST(QuicGo, SegmentationOffloadAndItsRefusal) {
  GoPeer peer;
  ZUP_NEED_PEER(peer.Start(), peer.why);
  struct Case {
    const char* what;
    bool no_checksum;
  };
  for (const Case& tc : {Case{"offload", false}, Case{"refused by the kernel", true}}) {
    Connection::Stats stats;
    auto wrap = [&](PacketConnPtr pc) {
      if (tc.no_checksum) {
        const int one = 1;
        EXPECT_EQ(setsockopt(std::dynamic_pointer_cast<UDPConn>(pc)->NativeHandle(), SOL_SOCKET, SO_NO_CHECK, &one,
                             sizeof one), 0);
      }
      return pc;
    };
    Transfers(peer.port, 16 << 20, 1, {}, &stats, wrap);
    if (tc.no_checksum) {
      EXPECT_TRUE(stats.gso_refused) << tc.what;
      EXPECT_EQ(stats.gso_sends, 0u) << tc.what;
    } else {
      EXPECT_FALSE(stats.gso_refused) << tc.what;
      EXPECT_GT(stats.gso_sends, 0u) << tc.what;
    }
    // A batch that waits for the window to open by a burst waits for an ACK, not in a loop:
    // the send loop turns for what comes and goes, far fewer times than datagrams move.
    EXPECT_LT(stats.send_loop_turns, stats.packets_sent + stats.packets_received) << tc.what;
  }
}

// A PacketConn that drops the next writes it is told to, and keeps what it wrote and read.
class ScriptedPacketConn final : public lossytest::ForwardingPacketConn {
 public:
  explicit ScriptedPacketConn(PacketConnPtr inner) : ForwardingPacketConn(std::move(inner)) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await inner_->ReadFrom(b);
    // Held: the datagram waits here and what follows it waits in the socket.
    while (hold_reads) co_await SleepFor(5ms);
    if (r) reads++;
    co_return r;
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    writes.emplace_back(b.begin(), b.end());
    reads_before_write.push_back(reads);
    if (drop_writes > 0) {
      drop_writes--;
      co_return b.size();
    }
    co_return co_await inner_->WriteTo(b, std::move(addr));
  }
  int drop_writes = 0;
  bool hold_reads = false;
  uint64_t reads = 0;
  std::vector<std::vector<uint8_t>> writes;
  std::vector<uint64_t> reads_before_write;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Our close is lost while the peer is sending: what still comes is answered with the close
// again (the same bytes, for the 1st, 2nd, 4th ... datagram), so the peer learns the code
// and reason instead of timing out; after three probe time-outs the connection ends.
TEST(QuicGo, ClosingPeriodAnswersWhatStillComes) {
  GoPeer peer;
  ZUP_NEED_PEER(peer.Start(), peer.why);
  std::shared_ptr<ScriptedPacketConn> wire;
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto c = co_await DialPeer(peer.port, {}, [&](PacketConnPtr pc) {
      wire = std::make_shared<ScriptedPacketConn>(pc);
      return wire;
    });
    EXPECT_TRUE(c);
    if (!c) co_return;
    CloseOnUnwind guard{*c};
    auto st = co_await (*c)->OpenStreamSync(Context());
    EXPECT_TRUE(st);
    if (!st) co_return;
    uint8_t head[9] = {'s'};
    head[1] = 0x10;  // far more than will be read
    EXPECT_TRUE(co_await (*st)->Write(head));
    std::vector<uint8_t> buf(256 * 1024);
    EXPECT_TRUE(co_await ReadFull(**st, buf));
    // The peer goes on sending while our reading is held, so that datagrams it sent before
    // it could know of the close are waiting when the close is made, however late the peer's
    // process runs on a loaded machine.
    wire->hold_reads = true;
    const uint64_t held_at = wire->reads;
    co_await SleepFor(300ms);
    const size_t before = wire->writes.size();
    wire->drop_writes = 1;
    (void)(*c)->CloseWithError(7, "closing period");
    wire->hold_reads = false;
    co_await (*c)->Done();
    EXPECT_GT(wire->reads, held_at + 1) << "datagrams came in the closing period";
    const auto stats = (*c)->GetStats();
    EXPECT_GT(wire->writes.size(), before + 1) << "the close went again";
    if (wire->writes.size() <= before + 1) co_return;
    EXPECT_EQ(stats.closes_sent, wire->writes.size() - before);
    // A handful for all that still came, each the same packet.
    EXPECT_LE(stats.closes_sent, 12u);
    for (size_t i = before + 1; i < wire->writes.size(); i++) EXPECT_EQ(wire->writes[i], wire->writes[before]);
    const auto* a = As<ApplicationError>((*c)->CloseReason());
    EXPECT_TRUE(a && a->code == 7 && !a->remote) << (*c)->CloseReason().Message();
  }));
  // The peer's source learnt it from the copy.
  std::string log;
  for (int i = 0; i < 100; i++) {
    log = ReadFile(peer.dir.path() + "/peer.log");
    if (log.find("source:") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(log.find("source: Application error 0x7: closing period"), std::string::npos) << log;
}

// The frames of one type in the client's Initial and Handshake packets of a datagram: the
// Initials open with the keys of the first Initial's connection ID, the Handshake packets with
// the client's handshake secret (from its key log; empty: none open).
size_t LongHeaderFrames(std::vector<uint8_t> d, std::span<const uint8_t> odcid, std::span<const uint8_t> hs_secret,
                        uint64_t type) {
  size_t count = 0;
  std::span<uint8_t> rest(d);
  while (!rest.empty()) {
    auto h = ParseHeader(rest, 8);
    if (!h || (h->type != PacketType::kInitial && h->type != PacketType::kHandshake)) break;
    std::span<uint8_t> pkt = rest.first(h->length);
    rest = rest.subspan(h->length);
    // The suite is not logged: each one of the secret's hash is tried, on a copy.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> tries;
    if (h->type == PacketType::kInitial) {
      tries.emplace_back(tls::utls::TLS_AES_128_GCM_SHA256, DeriveInitialSecrets(odcid).client);
    } else if (hs_secret.size() == 48) {
      tries.emplace_back(tls::utls::TLS_AES_256_GCM_SHA384, std::vector<uint8_t>(hs_secret.begin(), hs_secret.end()));
    } else if (!hs_secret.empty()) {
      for (uint16_t suite : {tls::utls::TLS_AES_128_GCM_SHA256, tls::utls::TLS_CHACHA20_POLY1305_SHA256}) {
        tries.emplace_back(suite, std::vector<uint8_t>(hs_secret.begin(), hs_secret.end()));
      }
    }
    std::vector<uint8_t> plain;
    for (const auto& [suite, secret] : tries) {
      DirectionKeys keys;
      if (!keys.Set(suite, secret, false)) continue;
      std::vector<uint8_t> copy(pkt.begin(), pkt.end());
      const size_t pn_len = RemoveHeaderProtection(keys.hp, copy, h->pn_offset);
      if (pn_len == 0) continue;
      uint64_t pn = 0;
      for (size_t i = 0; i < pn_len; i++) pn = pn << 8 | copy[h->pn_offset + i];
      const size_t hdr = h->pn_offset + pn_len;
      const ptrdiff_t n = keys.aead.Open(pn, std::span<const uint8_t>(copy.data(), hdr), copy.data() + hdr, copy.size() - hdr);
      if (n < 0) continue;
      plain.assign(copy.begin() + ptrdiff_t(hdr), copy.begin() + ptrdiff_t(hdr) + n);
      break;
    }
    if (plain.empty()) continue;
    WireReader r(plain);
    while (!r.Empty()) {
      auto f = ParseFrame(r);
      if (!f) break;
      if (f->type == type) count++;
    }
  }
  return count;
}

// The secret of a key log line with this label, as bytes (none: empty).
std::vector<uint8_t> LoggedSecret(const std::vector<std::string>& lines, std::string_view label) {
  for (const auto& l : lines) {
    if (l.rfind(std::string(label) + " ", 0) != 0) continue;
    const std::string hex = l.substr(l.rfind(' ') + 1);
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
  return {};
}

// A dial that fails on our side (the server's certificate is not trusted) tells the server,
// also through a PacketConn that is not a UDP socket: its last datagram is the close, in a
// Handshake packet (the client has the keys from the ServerHello on, and the server has them
// too; the Initial keys went with our first Handshake packet), and in no datagram before.
TEST(QuicGo, FailedDialSendsItsClose) {
  GoPeer peer;
  ZUP_NEED_PEER(peer.Start(), peer.why);
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto udp = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(udp);
    if (!udp) co_return;
    auto wire = std::make_shared<ScriptedPacketConn>(*udp);
    auto tls = TLS();
    tls->insecure_skip_verify = false;
    auto key_log = std::make_shared<std::vector<std::string>>();
    tls->key_log_writer = [key_log](std::string_view line) { key_log->emplace_back(line); };
    NetAddr remote("udp", AddrPort(IP::V4(127, 0, 0, 1), peer.port));
    auto c = co_await Dial(WithTimeout(Context(), 20s).first, wire, remote, tls, {}, std::nullopt, true);
    EXPECT_FALSE(c);
    if (c) co_return;
    const auto* t = As<TransportError>(c.error());
    EXPECT_TRUE(t && !t->remote && t->code > code::kCryptoError) << c.error().Message();
    EXPECT_FALSE(wire->writes.empty());
    if (wire->writes.empty()) co_return;
    // Our Initials open with the keys of the first Initial's connection ID.
    auto first = ParseHeader(wire->writes.front(), 8);
    EXPECT_TRUE(first);
    if (!first) co_return;
    const std::vector<uint8_t> odcid(first->dcid.Span().begin(), first->dcid.Span().end());
    const auto hs = LoggedSecret(*key_log, "CLIENT_HANDSHAKE_TRAFFIC_SECRET");
    EXPECT_FALSE(hs.empty()) << "the client logs its handshake secret";
    size_t closes = 0;
    for (const auto& d : wire->writes) closes += LongHeaderFrames(d, odcid, hs, frame::kConnectionClose);
    EXPECT_EQ(closes, 1u);
    EXPECT_EQ(LongHeaderFrames(wire->writes.back(), odcid, hs, frame::kConnectionClose), 1u) << "the close is the last";
    EXPECT_EQ(LongHeaderFrames(wire->writes.back(), odcid, {}, frame::kConnectionClose), 0u)
        << "the close is in a Handshake packet";
    EXPECT_GT(wire->reads_before_write.back(), 0u) << "sent after the server's flight came";
  }));
}

// Unreliable datagrams against the peer's echo: through a path that drops 1 % each way every
// echoed one is one we sent once (none is sent again), and most come back; the too-large
// detail names the largest payload that fits; a burst beyond the receive queue leaves 128.
TEST(QuicGo, Datagrams) {
  GoPeer peer;
  ZUP_NEED_PEER(peer.Start({"-datagrams"}), peer.why);
  Config cfg;
  cfg.max_datagram_frame_size = 65535;
  ASSERT_TRUE(RunFor(300s, [&]() -> awaitable<void> {
    auto c = co_await DialPeer(peer.port, cfg, [](PacketConnPtr pc) { return lossytest::Wrap(pc, 1, 0); });
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) co_return;
    CloseOnUnwind guard{*c};
    // Batches below both ends' queue of 128; a batch ends when its echoes stop coming (a
    // straggler counts in the next).
    constexpr int kTotal = 10000, kBatch = 120;
    std::vector<bool> seen(kTotal);
    int back = 0, duplicates = 0;
    for (int base = 0; base < kTotal; base += kBatch) {
      for (int i = base; i < std::min(base + kBatch, kTotal); i++) {
        uint8_t d[16] = {'e', uint8_t(i >> 8), uint8_t(i)};
        EXPECT_TRUE((*c)->SendDatagram(d));
      }
      for (int got = 0; got < kBatch;) {
        auto r = co_await (*c)->ReceiveDatagram(WithTimeout(Context(), 150ms).first);
        if (!r) break;
        got++;
        EXPECT_EQ(r->size(), 16u);
        if (r->size() != 16 || (*r)[0] != 'e') continue;
        const int i = (*r)[1] << 8 | (*r)[2];
        if (i >= kTotal) continue;
        if (seen[i]) duplicates++;
        seen[i] = true;
        back++;
      }
    }
    const auto stats = (*c)->GetStats();
    EXPECT_EQ(stats.datagrams_sent, uint64_t(kTotal)) << "no datagram is sent twice";
    EXPECT_EQ(duplicates, 0);
    EXPECT_GE(back, kTotal * 9 / 10);
    EXPECT_LT(back, kTotal) << "the path drops some";

    // Too large: the detail's size fits, one more does not.
    std::vector<uint8_t> big(5000, 'x');
    auto e = (*c)->SendDatagram(big);
    const auto* tl = e ? nullptr : As<DatagramTooLargeError>(e.error());
    EXPECT_TRUE(tl) << (e ? "sent" : e.error().Message());
    if (tl) {
      EXPECT_GT(tl->max_payload, 1100u);
      EXPECT_LT(tl->max_payload, 1252u);
      EXPECT_TRUE((*c)->SendDatagram(std::span<const uint8_t>(big.data(), tl->max_payload)));
      auto over = (*c)->SendDatagram(std::span<const uint8_t>(big.data(), tl->max_payload + 1));
      EXPECT_TRUE(!over && As<DatagramTooLargeError>(over.error()));
    }
    (void)(*c)->CloseWithError(0, "");
    co_await (*c)->Done();
  }));
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto c = co_await DialPeer(peer.port, cfg);
    EXPECT_TRUE(c);
    if (!c) co_return;
    CloseOnUnwind guard{*c};
    // A burst of 1000 while nobody reads: the queue keeps 128, the rest is dropped.
    const uint8_t ask[] = {'B', 1000 >> 8, 1000 & 0xff};
    EXPECT_TRUE((*c)->SendDatagram(ask));
    for (int i = 0; i < 100 && (*c)->GetStats().datagrams_received < 1000; i++) co_await SleepFor(50ms);
    int got = 0;
    for (;;) {
      auto r = co_await (*c)->ReceiveDatagram(WithTimeout(Context(), 200ms).first);
      if (!r) break;
      got++;
    }
    const auto stats = (*c)->GetStats();
    EXPECT_EQ(got, 128);
    EXPECT_EQ(stats.datagrams_queue_full, stats.datagrams_received - 128);
    (void)(*c)->CloseWithError(0, "");
    co_await (*c)->Done();
  }));
  // Off on either side: refused.
  GoPeer plain;
  ZUP_NEED_PEER(plain.Start(), plain.why);
  struct Case {
    const char* what;
    uint16_t port;
    uint64_t ours;
  };
  for (const Case& tc : {Case{"off here", peer.port, 0}, Case{"off at the peer", plain.port, 65535}}) {
    ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      Config off;
      off.max_datagram_frame_size = tc.ours;
      auto c = co_await DialPeer(tc.port, off);
      EXPECT_TRUE(c) << tc.what;
      if (!c) co_return;
      const uint8_t d[] = {'e'};
      auto r = (*c)->SendDatagram(d);
      EXPECT_TRUE(!r && r.error() == ErrDatagramsDisabled) << tc.what;
      (void)(*c)->CloseWithError(0, "");
      co_await (*c)->Done();
    })) << tc.what;
  }
}

TEST(QuicGo, StatelessResetFromARestartedPeer) {
  GoPeer peer;
  const std::vector<std::string> args = {"-reset-key", std::string(64, 'a')};
  ZUP_NEED_PEER(peer.Start(args), peer.why);
  ConnectionPtr conn;
  StreamPtr st;
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto c = co_await DialPeer(peer.port, {});
    EXPECT_TRUE(c);
    if (!c) co_return;
    conn = *c;
    auto s = co_await conn->OpenStreamSync(Context());
    EXPECT_TRUE(s);
    if (!s) co_return;
    st = *s;
    const uint8_t hello[] = {'e', 'x'};
    EXPECT_TRUE(co_await st->Write(hello));
    uint8_t back;
    EXPECT_TRUE(co_await ReadFull(*st, std::span<uint8_t>(&back, 1)));
  }));
  ASSERT_TRUE(conn && st);
  peer.Stop();
  ASSERT_TRUE(peer.Start(args)) << peer.why;
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    // Large enough a packet that the restarted peer answers it with a reset (which must be
    // shorter than what it answers).
    std::vector<uint8_t> more(1000, 'y');
    (void)co_await st->Write(more);
    co_await conn->Done();
    EXPECT_NE(As<StatelessResetError>(conn->CloseReason()), nullptr) << conn->CloseReason().Message();
  }));
}

TEST(QuicGo, IdleTimeoutAgainstKeepAlive) {
  GoPeer peer;
  ZUP_NEED_PEER(peer.Start(), peer.why);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    Config idle;
    idle.max_idle_timeout = 1s;
    auto c = co_await DialPeer(peer.port, idle);
    EXPECT_TRUE(c);
    if (!c) co_return;
    co_await (*c)->Done();
    EXPECT_NE(As<IdleTimeoutError>((*c)->CloseReason()), nullptr) << (*c)->CloseReason().Message();

    // Keep-alive at a fifth of a longer idle time-out, so a loaded machine keeps it alive too.
    Config alive;
    alive.max_idle_timeout = 2s;
    alive.keep_alive_period = 400ms;
    auto k = co_await DialPeer(peer.port, alive);
    EXPECT_TRUE(k);
    if (!k) co_return;
    co_await SleepFor(5s);
    EXPECT_FALSE((*k)->CloseReason()) << (*k)->CloseReason().Message();
    (void)(*k)->CloseWithError(0, "");
    co_await (*k)->Done();

    // A keep-alive period as long as the idle time-out: the PINGs come at half of it.
    Config same;
    same.max_idle_timeout = 3s;
    same.keep_alive_period = 3s;
    auto s = co_await DialPeer(peer.port, same);
    EXPECT_TRUE(s);
    if (!s) co_return;
    co_await SleepFor(5s);
    EXPECT_FALSE((*s)->CloseReason()) << (*s)->CloseReason().Message();
    (void)(*s)->CloseWithError(0, "");
    co_await (*s)->Done();
  }));
}

TEST(QuicGo, PeerClosesIdleWithCodeZero) {
  GoPeer peer;
  ZUP_NEED_PEER(peer.Start({"-close-idle", "300ms"}), peer.why);
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto c = co_await DialPeer(peer.port, {});
    EXPECT_TRUE(c);
    if (!c) co_return;
    co_await (*c)->Done();
    const auto* a = As<ApplicationError>((*c)->CloseReason());
    EXPECT_TRUE(a && a->code == 0 && a->remote) << (*c)->CloseReason().Message();
  }));
}

TEST(QuicGo, StreamLimitWait) {
  GoPeer peer;
  ZUP_NEED_PEER(peer.Start({"-max-streams", "2"}), peer.why);
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto c = co_await DialPeer(peer.port, {});
    EXPECT_TRUE(c);
    if (!c) co_return;
    std::vector<StreamPtr> held;
    for (int i = 0; i < 2; i++) {
      auto s = co_await (*c)->OpenStreamSync(Context());
      EXPECT_TRUE(s);
      if (!s) co_return;
      const uint8_t h = 'h';
      EXPECT_TRUE(co_await (*s)->Write(std::span<const uint8_t>(&h, 1)));
      held.push_back(*s);
    }
    EXPECT_EQ((*c)->OpenStream().error(), ErrStreamLimit);
    // The third waits: a context that ends first ends the wait.
    auto early = co_await (*c)->OpenStreamSync(WithTimeout(Context(), 300ms).first);
    EXPECT_FALSE(early);
    // Once a held stream is finished both ways, the peer allows one more.
    CloseOnUnwind guard{*c};
    auto opened = std::make_shared<bool>(false);
    auto third = [](ConnectionPtr conn, std::shared_ptr<bool> opened) -> awaitable<void> {
      auto s = co_await conn->OpenStreamSync(WithTimeout(Context(), 10s).first);
      EXPECT_TRUE(s) << (s ? "" : s.error().Message());
      *opened = s.has_value();
    };
    Spawn(third(*c, opened));
    co_await SleepFor(200ms);
    EXPECT_FALSE(*opened);
    (void)held[0]->CloseWrite();
    uint8_t b;
    auto eof = co_await held[0]->Read(std::span<uint8_t>(&b, 1));
    EXPECT_TRUE(!eof && Is(eof.error(), ErrEOF));
    for (int i = 0; i < 100 && !*opened; i++) co_await SleepFor(100ms);
    EXPECT_TRUE(*opened);
    (void)(*c)->CloseWithError(0, "");
    co_await (*c)->Done();
  }));
}

}  // namespace quicgo_interop
}  // namespace engine::component::quic
