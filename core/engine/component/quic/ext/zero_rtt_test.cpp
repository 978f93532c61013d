// 0-RTT against the quic-go harness (its -zero-rtt mode issues tickets that allow early data
// and takes it; a restarted harness has new ticket keys, so it refuses it), and the check of
// the limits remembered with a ticket.

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/interop/udp_peer_test.h"
#include "core/engine/component/quic/transport_params.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::component::quic {
namespace {

using namespace std::chrono_literals;
using udppeer::GoPeer;

awaitable<Result<ConnectionPtr>> DialEarly(uint16_t port, std::shared_ptr<tls::utls::ClientSessionCache> cache) {
  auto udp = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!udp) co_return udp.error();
  auto tls = std::make_shared<tls::utls::Config>();
  tls->server_name = "localhost";
  tls->insecure_skip_verify = true;  // the test's own throw-away certificate
  tls->next_protos = {"zup-test"};
  tls->client_session_cache = cache;
  Config cfg;
  cfg.early_data = true;
  cfg.max_datagram_frame_size = 1200;
  NetAddr remote("udp", AddrPort(IP::V4(127, 0, 0, 1), port));
  auto ctx = WithTimeout(Context(), 20s).first;
  co_return co_await Dial(ctx, *udp, remote, tls, cfg, std::nullopt, true);
}

// Job 'z' on a new stream: the harness answers whether the connection took early data, then
// echoes. Opened, written and finished at once; the answer read after.
struct EarlyJob {
  StreamPtr st;
  awaitable<Result<void>> Send(Connection& c) {
    auto s = c.OpenStream();
    if (!s) co_return s.error();
    st = *s;
    std::vector<uint8_t> msg = {'z', 'h', 'e', 'l', 'l', 'o'};
    auto w = co_await st->Write(msg);
    if (!w) co_return w.error();
    (void)st->CloseWrite();
    co_return Ok();
  }
  // '1' or '0', after checking the echo.
  awaitable<Result<char>> Answer() {
    std::vector<uint8_t> back(6);
    auto r = co_await ReadFull(*st, back);
    if (!r) co_return r.error();
    if (std::string(back.begin() + 1, back.end()) != "hello") co_return NewError("echo differs");
    co_return char(back[0]);
  }
};

// A first connection that gets the harness's ticket into the cache.
awaitable<void> FetchTicket(uint16_t port, std::shared_ptr<tls::utls::ClientSessionCache> cache) {
  auto c = co_await DialEarly(port, cache);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) co_return;
  EXPECT_FALSE((*c)->GetStats().early_data_offered) << "no ticket yet: a full handshake";
  // Exchanges until the ticket (sent after the handshake) is in.
  for (int i = 0; i < 50 && !cache->Get("localhost"); i++) {
    EarlyJob job;
    auto s = co_await job.Send(**c);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    if (!s) break;
    auto a = co_await job.Answer();
    EXPECT_TRUE(a && *a == '0');
  }
  EXPECT_NE(cache->Get("localhost"), nullptr) << "the harness sent a ticket";
  (void)(*c)->CloseWithError(0, "");
  co_await (*c)->Done();
}

TEST(QuicExtZeroRTT, AcceptedRefusedAndNotAllowed) {
  struct Case {
    const char* name;
    bool zero_rtt;  // the harness's tickets allow early data
    bool restart;   // new ticket keys between the two connections: early data refused
  };
  const Case cases[] = {
      {"accepted", true, false},
      {"refused", true, true},
      {"a ticket that does not allow it", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GoPeer peer;
    std::vector<std::string> args = {"-datagrams"};
    if (c.zero_rtt) args.push_back("-zero-rtt");
    ZUP_NEED_PEER(peer.Start(args), peer.why);
    auto cache = std::make_shared<tls::utls::ClientSessionCache>();
    ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> { co_await FetchTicket(peer.port, cache); }));
    if (c.restart) {
      peer.Stop();
      ZUP_NEED_PEER(peer.Start(args), peer.why);
    }
    ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      auto conn = co_await DialEarly(peer.port, cache);
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
      if (!conn) co_return;
      auto stats = (*conn)->GetStats();
      EXPECT_EQ(stats.early_data_offered, c.zero_rtt);
      // A datagram too, in 0-RTT while the handshake is still on.
      const bool datagram_early = c.zero_rtt && !stats.handshake_complete;
      std::vector<uint8_t> dgram = {'e', 'a', 'r', 'l', 'y'};
      auto sd = (*conn)->SendDatagram(dgram);
      EXPECT_TRUE(sd) << (sd ? "" : sd.error().Message());
      // The request goes now: in 0-RTT when offered, else after the handshake.
      EarlyJob job;
      auto s = co_await job.Send(**conn);
      EXPECT_TRUE(s) << (s ? "" : s.error().Message());
      auto a = co_await job.Answer();
      if (c.zero_rtt && c.restart) {
        EXPECT_FALSE(a);
        if (!a) {
          EXPECT_TRUE(Is(a.error(), ErrEarlyDataRejected)) << a.error().Message();
        }
        // The connection goes on in 1-RTT: a new stream works.
        auto hs = co_await (*conn)->HandshakeComplete(Context());
        EXPECT_TRUE(hs) << (hs ? "" : hs.error().Message());
        EarlyJob again;
        auto s2 = co_await again.Send(**conn);
        EXPECT_TRUE(s2) << (s2 ? "" : s2.error().Message());
        auto a2 = co_await again.Answer();
        EXPECT_TRUE(a2) << (a2 ? "" : a2.error().Message());
        if (a2) {
          EXPECT_EQ(*a2, '0');
        }
        if (datagram_early) {
          EXPECT_GE((*conn)->GetStats().early_datagrams_lost, 1u) << "the 0-RTT datagram counts as lost";
        }
      } else {
        EXPECT_TRUE(a) << (a ? "" : a.error().Message());
        if (a) {
          EXPECT_EQ(*a, c.zero_rtt ? '1' : '0') << "the harness saw early data";
        }
        // The datagram came through (in 0-RTT when it was offered) and was echoed.
        auto back = co_await (*conn)->ReceiveDatagram(WithTimeout(Context(), 10s).first);
        EXPECT_TRUE(back) << (back ? "" : back.error().Message());
        if (back) {
          EXPECT_EQ(*back, dgram);
        }
        EXPECT_EQ((*conn)->GetStats().early_datagrams_lost, 0u);
      }
      stats = (*conn)->GetStats();
      EXPECT_EQ(stats.early_data_accepted, c.zero_rtt && !c.restart);
      EXPECT_EQ(stats.early_data_rejected, c.zero_rtt && c.restart);
      if (c.zero_rtt) {
        EXPECT_GT(stats.early_packets_sent, 0u);
      } else {
        EXPECT_EQ(stats.early_packets_sent, 0u);
      }
      EXPECT_EQ((*conn)->TLSState().did_resume, !c.restart) << "the ticket was used for resumption";
      (void)(*conn)->CloseWithError(0, "");
      co_await (*conn)->Done();
    }));
  }
}

TEST(QuicExtZeroRTT, LoweredRememberedLimitsRefused) {
  TransportParameters remembered;
  remembered.active_connection_id_limit = 4;
  remembered.initial_max_data = 1 << 20;
  remembered.initial_max_stream_data_bidi_local = 1 << 16;
  remembered.initial_max_stream_data_bidi_remote = 1 << 16;
  remembered.initial_max_stream_data_uni = 1 << 16;
  remembered.initial_max_streams_bidi = 100;
  remembered.initial_max_streams_uni = 100;
  remembered.max_datagram_frame_size = 1200;
  struct Case {
    const char* name;
    uint64_t TransportParameters::*field;
    uint64_t value;
    bool ok;
  };
  const Case cases[] = {
      {"all the same", &TransportParameters::initial_max_data, 1 << 20, true},
      {"max data raised", &TransportParameters::initial_max_data, 2 << 20, true},
      {"max data lowered", &TransportParameters::initial_max_data, (1 << 20) - 1, false},
      {"bidi streams lowered", &TransportParameters::initial_max_streams_bidi, 99, false},
      {"uni streams lowered", &TransportParameters::initial_max_streams_uni, 0, false},
      {"stream data (remote) lowered", &TransportParameters::initial_max_stream_data_bidi_remote, 1000, false},
      {"stream data (local) lowered", &TransportParameters::initial_max_stream_data_bidi_local, 1000, false},
      {"stream data (uni) lowered", &TransportParameters::initial_max_stream_data_uni, 1000, false},
      {"connection ID limit lowered", &TransportParameters::active_connection_id_limit, 2, false},
      {"datagram size lowered", &TransportParameters::max_datagram_frame_size, 0, false},
      {"idle time-out may change", &TransportParameters::max_idle_timeout_ms, 1, true},
  };
  for (const auto& c : cases) {
    TransportParameters now = remembered;
    now.*c.field = c.value;
    auto r = CheckRememberedParameters(remembered, now);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(As<TransportError>(r.error())->code, code::kProtocolViolation) << c.name;
    }
  }
}

}  // namespace
}  // namespace engine::component::quic
