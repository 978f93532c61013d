// Version 2, version negotiation, address-validation tokens and path MTU discovery against
// the real peers: ngtcp2's GnuTLS server (gtlsserver) and the quic-go harness. Neither speaks
// the final version 2, so a list that starts with it (or with a reserved version) negotiates
// down to version 1.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/interop/h3_test.h"
#include "core/engine/component/quic/interop/lossy_test.h"
#include "core/engine/component/quic/interop/udp_peer_test.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::component::quic {
namespace {

using namespace std::chrono_literals;
using udppeer::GoPeer;
using udppeer::Ngtcp2Server;

// Versions of the form 0x?a?a?a?a are reserved for exercising version negotiation, so a server
// should answer this one with its own list.
constexpr uint32_t kReservedVersion = 0x1a2a3a4a;

// Offers one protocol, which has to be the one the target peer speaks: "h3" or "zup-test". The
// server name set here is also the key under which TokenSkipsRetry looks up its tokens.
std::shared_ptr<tls::utls::Config> TLSFor(const char* alpn) {
  auto c = std::make_shared<tls::utls::Config>();
  c->server_name = "localhost";
  c->insecure_skip_verify = true;  // the test's own throw-away certificate
  c->next_protos = {alpn};
  return c;
}

using Wrap = std::function<PacketConnPtr(PacketConnPtr)>;

// Opens a UDP socket on a free loopback port, lets wrap put a layer around it before the first
// packet goes out, and dials the peer on the given port. A null tls gets the configuration made
// from alpn; when tls is given, alpn is not used.
awaitable<Result<ConnectionPtr>> DialLoopback(uint16_t port, const char* alpn, Config cfg, Wrap wrap = nullptr,
                                              std::shared_ptr<tls::utls::Config> tls = nullptr) {
  auto udp = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!udp) co_return udp.error();
  PacketConnPtr pc = *udp;
  if (wrap) pc = wrap(pc);
  NetAddr remote("udp", AddrPort(IP::V4(127, 0, 0, 1), port));
  if (!tls) tls = TLSFor(alpn);
  // Shorter than the 30 s and 60 s the tests give RunFor, so that a handshake that hangs can end
  // as a dial error with a message rather than use up the whole test's time.
  auto ctx = WithTimeout(Context(), 20s).first;
  co_return co_await Dial(ctx, pc, remote, tls, cfg, std::nullopt, true);
}

// One exchange that proves the connection carries data: an HTTP/3 GET of the server's file
// "small" (ngtcp2; the first one opens the HTTP/3 session), or an echo on one stream (quic-go).
struct Exchanger {
  explicit Exchanger(bool over_h3) : h3(over_h3) {}
  bool h3;
  // Together with session this is the state of one connection, so each connection needs an
  // Exchanger of its own.
  bool opened = false;
  h3test::Session session;
  awaitable<Result<void>> operator()(Connection& c);
};

// Any error on the way is returned rather than asserted, so the caller decides whether to stop its
// loop.
awaitable<Result<void>> Exchanger::operator()(Connection& c) {
  if (h3) {
    if (!opened) {
      auto s = co_await h3test::OpenSession(c, &session);
      if (!s) co_return s.error();
      opened = true;
    }
    auto got = co_await h3test::Get(c, "localhost", "/small", false);
    if (!got) co_return got.error();
    // 1000 is the size Peers::Start and TokenSkipsRetry give the file "small"; change them
    // together.
    if (got->status != 200 || got->size != 1000) co_return NewError("wrong response");
    co_return Ok();
  }
  auto st = co_await c.OpenStreamSync(Context());
  if (!st) co_return st.error();
  // Six bytes go out and five are expected back: the leading 'e' is not part of the echoed text.
  std::vector<uint8_t> msg = {'e', 'h', 'e', 'l', 'l', 'o'};
  auto w = co_await (*st)->Write(msg);
  if (!w) co_return w.error();
  (void)(*st)->CloseWrite();
  // ReadFull needs exactly this many bytes, so a stream that ends early should show as an error
  // and not as a shorter text.
  std::vector<uint8_t> back(5);
  auto r = co_await ReadFull(**st, back);
  if (!r) co_return r.error();
  if (std::string(back.begin(), back.end()) != "hello") co_return NewError("echo differs");
  co_return Ok();
}

// Both peers, started for one test.
struct Peers {
  Ngtcp2Server ngtcp2;
  GoPeer go;
  struct Target {
    const char* name;
    uint16_t port;
    const char* alpn;
    bool h3;
  };
  std::vector<Target> targets;
  // The file is registered before the server starts. The second peer is not started when the first
  // fails, and targets is filled in only once both are up, as it copies their ports; after a false
  // return it is not set.
  bool Start(std::vector<std::string> ngtcp2_args = {}, std::vector<std::string> go_args = {}) {
    ngtcp2.AddFile("small", 1000);
    if (!ngtcp2.Start(ngtcp2_args) || !go.Start(go_args)) return false;
    targets = {{"ngtcp2", ngtcp2.port, "h3", true}, {"quic-go", go.port, "zup-test", false}};
    return true;
  }
  // Start stops at the first failure, so ngtcp2's reason, if there is one, is the one that counts.
  std::string Why() const { return ngtcp2.why.empty() ? go.why : ngtcp2.why; }
};

// Runs each version list against both peers and expects version 1 in the end, with an exchange to
// show that the connection works after the switch. A list of version 2 alone must fail to connect.
TEST(QuicExtPeers, VersionNegotiationToVersion1) {
  ZUP_NEED_PROGRAMS("gtlsserver");
  Peers peers;
  ZUP_NEED_PEER(peers.Start(), peers.Why());
  struct Case {
    const char* name;
    std::vector<uint32_t> versions;
    // Whether a Version Negotiation packet is expected to have moved us: false when version 1 is
    // tried first, true when the first attempt uses a version the peer does not speak.
    bool negotiated;
  };
  const Case cases[] = {
      {"version 1 alone", {kVersion1}, false},
      {"version 2 first", {kVersion2, kVersion1}, true},
      {"a reserved version first", {kReservedVersion, kVersion2, kVersion1}, true},
  };
  for (const auto& t : peers.targets) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ": " + c.name);
      ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
        Config cfg;
        cfg.versions = c.versions;
        auto conn = co_await DialLoopback(t.port, t.alpn, cfg);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
        // EXPECT does not leave the coroutine, so the failed result has to be caught here before
        // it is dereferenced.
        if (!conn) co_return;
        auto stats = (*conn)->GetStats();
        EXPECT_EQ(stats.version, kVersion1);
        EXPECT_EQ(stats.version_negotiated, c.negotiated);
        Exchanger exchange(t.h3);
        auto e = co_await exchange(**conn);
        EXPECT_TRUE(e) << (e ? "" : e.error().Message());
        (void)(*conn)->CloseWithError(0, "");
        // Waits for the connection to finish, so that one case is over before the next one dials
        // the same server.
        co_await (*conn)->Done();
      }));
    }
    // Version 2 alone: nothing in common.
    ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      Config cfg;
      cfg.versions = {kVersion2};
      auto conn = co_await DialLoopback(t.port, t.alpn, cfg);
      EXPECT_FALSE(conn) << t.name;
      if (!conn) {
        // The text is checked too, since a time-out would also make the dial fail.
        EXPECT_NE(conn.error().Message().find("supports no version we offer"), std::string::npos)
            << conn.error().Message();
      }
    }));
  }
}

// NewReno with a record of the sizes it was given and the losses it was told of.
class SizeRecorder final : public CongestionControlEx {
 public:
  explicit SizeRecorder(ByteCount p) : inner_(p) {}
  bool CanSend(ByteCount b) override { return inner_.CanSend(b); }
  ByteCount GetCongestionWindow() override { return inner_.GetCongestionWindow(); }
  bool HasPacingBudget(MonoTime now) override { return inner_.HasPacingBudget(now); }
  bool InRecovery() override { return inner_.InRecovery(); }
  bool InSlowStart() override { return inner_.InSlowStart(); }
  void MaybeExitSlowStart() override { inner_.MaybeExitSlowStart(); }
  // Losses are counted here and in OnCongestionEventEx, so the zero that the MTU test expects
  // holds whichever of the two the connection calls.
  void OnCongestionEvent(uint64_t pn, ByteCount lost, ByteCount prior) override {
    losses++;
    inner_.OnCongestionEvent(pn, lost, prior);
  }
  void OnPacketAcked(uint64_t pn, ByteCount acked, ByteCount prior, MonoTime t) override {
    inner_.OnPacketAcked(pn, acked, prior, t);
  }
  void OnPacketSent(MonoTime t, ByteCount in_flight, uint64_t pn, ByteCount bytes, bool retransmittable) override {
    inner_.OnPacketSent(t, in_flight, pn, bytes, retransmittable);
  }
  void OnRetransmissionTimeout(bool r) override { inner_.OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(ByteCount size) override {
    // The sizes are kept in call order; the MTU test relies on that when it compares neighbours.
    sizes.push_back(size);
    inner_.SetMaxDatagramSize(size);
  }
  void SetRTTStatsProvider(const RTTStatsProvider* p) override { inner_.SetRTTStatsProvider(p); }
  MonoTime TimeUntilSend(ByteCount b) override { return inner_.TimeUntilSend(b); }
  void OnCongestionEventEx(ByteCount, MonoTime, std::span<const AckedPacketInfo>, std::span<const LostPacketInfo> lost) override {
    losses += lost.size();
  }
  std::vector<ByteCount> sizes;
  uint64_t losses = 0;

 private:
  NewRenoSender inner_;
};

// Drops every datagram we write above a size (a path with a smaller MTU).
class SizeLimitedConn final : public lossytest::ForwardingPacketConn {
 public:
  SizeLimitedConn(PacketConnPtr inner, size_t limit) : ForwardingPacketConn(std::move(inner)), limit_(limit) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override { return inner_->ReadFrom(b); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    // A datagram of exactly the limit still passes: with 1300, one of 1300 bytes goes out and one
    // of 1301 does not. The full size is reported as written, so the sender sees no error and can
    // learn of the drop only from the missing acknowledgement, as on a real path.
    if (b.size() > limit_) {
      dropped++;
      co_return b.size();
    }
    co_return co_await inner_->WriteTo(b, std::move(addr));
  }
  uint64_t dropped = 0;

 private:
  size_t limit_;
};

// The limit is captured by value, so the returned function can outlive this call.
Wrap LimitTo(size_t limit) {
  return [limit](PacketConnPtr pc) -> PacketConnPtr { return std::make_shared<SizeLimitedConn>(pc, limit); };
}

// Lets the search for the largest packet size run over real traffic and checks where it ends, that
// the congestion controller hears of each step, and that lost probes are not reported to it as
// losses.
TEST(QuicExtPeers, PathMTUDiscovery) {
  ZUP_NEED_PROGRAMS("gtlsserver");
  Peers peers;
  ZUP_NEED_PEER(peers.Start(), peers.Why());
  struct Case {
    const char* name;
    bool off;
    size_t path_limit;  // 0: the loopback path as it is
    // The packet size expected once the search is over. With a path limit it is the limit itself,
    // so the search must land on 1300 exactly and not on some smaller size that also passes.
    size_t want;
  };
  const Case cases[] = {
      {"open path", false, 0, 1452},
      {"datagrams above 1300 bytes dropped", false, 1300, 1300},
      {"discovery off", true, 0, 1252},
  };
  for (const auto& t : peers.targets) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ": " + c.name);
      ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
        Config cfg;
        cfg.disable_path_mtu_discovery = c.off;
        Wrap wrap;
        // With no limit wrap stays empty and DialLoopback uses the bare socket.
        if (c.path_limit) wrap = LimitTo(c.path_limit);
        auto conn = co_await DialLoopback(t.port, t.alpn, cfg, wrap);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
        if (!conn) co_return;
        auto rec = std::make_unique<SizeRecorder>(ByteCount(cfg.initial_packet_size));
        // The connection takes ownership of the recorder below; this pointer is for reading the
        // record while conn is still held.
        auto* r = rec.get();
        // Taken before the recorder goes in, because the size may already have grown during the
        // handshake without the recorder seeing it.
        const size_t before = (*conn)->GetStats().packet_size;
        (*conn)->ReplaceCongestionController(std::move(rec));
        // Traffic until the search ends (each exchange lets acknowledgements and losses come).
        Exchanger exchange(t.h3);
        // Bounded at 300 exchanges, so a search that never ends shows as a failed mtu_search_done
        // check and not as a hang. With discovery off the loop does not run at all.
        for (int i = 0; i < 300 && !c.off && !(*conn)->GetStats().mtu_search_done; i++) {
          auto e = co_await exchange(**conn);
          EXPECT_TRUE(e) << (e ? "" : e.error().Message());
          if (!e) break;
        }
        // One more exchange at the final size; with discovery off it is the only traffic after the
        // handshake.
        auto e = co_await exchange(**conn);
        EXPECT_TRUE(e) << (e ? "" : e.error().Message());
        auto stats = (*conn)->GetStats();
        EXPECT_EQ(stats.packet_size, c.want);
        // In the limited case at least three probes are lost, yet the count must stay 0: a probe's
        // loss tells of the path's size, not of congestion.
        EXPECT_EQ(r->losses, 0u) << "a lost probe is no congestion loss";
        if (c.off) {
          EXPECT_EQ(stats.mtu_probes_sent, 0u);
          EXPECT_TRUE(r->sizes.empty());
        } else {
          EXPECT_TRUE(stats.mtu_search_done);
          // One call per step, each larger than the one before; a size reached before the
          // sender was installed comes first.
          EXPECT_FALSE(r->sizes.empty());
          // back() on an empty vector is undefined, and the EXPECT above does not stop the test.
          if (!r->sizes.empty()) {
            EXPECT_EQ(r->sizes.back(), ByteCount(c.want));
          }
          for (size_t i = 1; i < r->sizes.size(); i++) EXPECT_GT(r->sizes[i], r->sizes[i - 1]);
          // An upper bound, not an equality: raises made before the recorder was installed are in
          // mtu_raises, but it saw at most the size they led to. With 4 raises in all it may hold
          // up to 4 sizes, or 5 if the size had already grown.
          EXPECT_LE(r->sizes.size(), stats.mtu_raises + (before > cfg.initial_packet_size ? 1 : 0));
          if (c.path_limit) {
            EXPECT_GE(stats.mtu_probes_lost, 3u) << "the larger probes were lost";
          }
        }
        (void)(*conn)->CloseWithError(0, "");
        co_await (*conn)->Done();
      }));
    }
  }
}

// Checks that a token from one connection spares the next one the Retry round trip. The server
// runs with -V, which makes it validate client addresses.
TEST(QuicExtPeers, TokenSkipsRetry) {
  ZUP_NEED_PROGRAMS("gtlsserver");
  Ngtcp2Server srv;
  srv.AddFile("small", 1000);
  ZUP_NEED_PEER(srv.Start({"-V"}), srv.why);
  // Shared by the cases below and kept across connections, so their order matters: the third fills
  // it and the fourth spends from it.
  auto store = NewLRUTokenStore(1, 10);
  // Without a store nothing is kept: every connection is retried. With one, the first is
  // retried and gets a NEW_TOKEN; the second's Initial carries it and is not retried.
  struct Case {
    const char* name;
    bool with_store;
    bool want_retry, want_token_used;
  };
  const Case cases[] = {
      {"no store", false, true, false},
      {"no store again", false, true, false},
      {"first with the store", true, true, false},
      {"second with the store", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      Config cfg;
      if (c.with_store) cfg.token_store = store;
      auto conn = co_await DialLoopback(srv.port, "h3", cfg);
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
      if (!conn) co_return;
      // Exchanges until the server's NEW_TOKEN came (it follows the handshake).
      Exchanger exchange(true);
      // The token arrives some time after the handshake, so traffic is kept going until it is
      // counted, for at most 50 exchanges.
      for (int i = 0; i < 50; i++) {
        auto e = co_await exchange(**conn);
        EXPECT_TRUE(e) << (e ? "" : e.error().Message());
        if (!e || (*conn)->GetStats().tokens_received > 0) break;
      }
      auto stats = (*conn)->GetStats();
      EXPECT_EQ(stats.retried, c.want_retry);
      EXPECT_EQ(stats.used_token, c.want_token_used);
      // Holds for the cases without a store as well: a token that arrives is counted even if there
      // is nowhere to keep it.
      EXPECT_GT(stats.tokens_received, 0u);
      (void)(*conn)->CloseWithError(0, "");
      co_await (*conn)->Done();
    }));
  }
  // The third connection's token brings the count to 1, the fourth takes it out when dialling (0)
  // and then stores the one it receives (1).
  EXPECT_EQ(store->Count("localhost"), 1u) << "the second connection's own token is kept, the first one's was spent";
}

}  // namespace
}  // namespace engine::component::quic
