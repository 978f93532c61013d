// The UDP associations on one QUIC connection against a peer that speaks the records by hand:
// the control record and datagram bytes of the first and later packets, ids in order of first
// use across associations and their release, early payloads kept until their declaration
// (32 per id, 256 ids), a unidirectional stream waiting for its id (256 at most) and failing
// when the connection ends, the size limits, deadlines and a closed association.

#include <gtest/gtest.h>

#include "core/engine/transport/shadowquic/hex_test.h"

#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "core/engine/transport/shadowquic/conn.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::shadowquic {
namespace {

using namespace std::chrono_literals;
namespace utls = component::tls::utls;

// The ASSERT macros use a plain return, which a coroutine may not contain, so this one uses
// co_return. It fits coroutines that return void. msg is evaluated just on failure, which is why
// callers can write p.error() in it.
#define CO_REQUIRE(cond, msg)                                                     \
  do {                                                                            \
    if (!(cond)) {                                                                \
      ADD_FAILURE() << std::string_view(#cond) << std::string_view(": ") << msg; \
      co_return;                                                                  \
    }                                                                             \
  } while (0)

// Made on first use and never freed, so the tests share one certificate and no destructor runs at
// exit.
const zup::interop::dialer::TestCert& PairLeaf() {
  static const auto* c = new zup::interop::dialer::TestCert(
      zup::interop::dialer::MakeCert({.common_name = "pair.test", .dns = {"pair.test"}}, nullptr));
  return *c;
}

using testing::Hex;

// Our side and the peer's side of one QUIC connection with datagrams.
struct Pair {
  // The socket and listener are held here so that they outlive OpenPair for as long as the test
  // keeps the pair.
  UDPConnPtr sock;
  quic::ListenerPtr listener;
  quic::ConnectionPtr ours, peer;
  connStatePtr state;
};

// Sets up a loopback connection in order: server socket, listener, dial, accept, then the
// association state over our end. The first failure is returned as the result.
awaitable<Result<Pair>> OpenPair() {
  Pair p;
  // Port 0 lets the system choose a free port; the dial below reads it back from LocalAddr, so
  // parallel runs do not collide.
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!u) co_return u.error();
  p.sock = *u;
  quic::ListenerConfig lc;
  // The client configuration sets the same size, since datagrams travel in both directions.
  lc.conn.max_datagram_frame_size = 1400;
  lc.conn.handshake_idle_timeout = 30s;
  lc.conn.max_incoming_uni_streams = 1000;
  auto l = quic::ListenEarly(p.sock, utls::testing::ServerConfigFor(PairLeaf(), {"h3"}), lc);
  if (!l) co_return l.error();
  p.listener = *l;
  auto cu = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  if (!cu) co_return cu.error();
  auto tls = std::make_shared<utls::Config>();
  tls->server_name = "pair.test";
  // The test certificate has no trusted root, so the client skips verification.
  tls->insecure_skip_verify = true;
  tls->next_protos = {"h3"};
  quic::Config cfg;
  cfg.max_datagram_frame_size = 1400;
  cfg.handshake_idle_timeout = 30s;
  cfg.max_incoming_uni_streams = 1000;
  auto c = co_await quic::Dial(Context(), *cu, NetAddr("udp", p.sock->LocalAddr().AddrPortValue()), tls, cfg,
                               std::nullopt, true);
  if (!c) co_return c.error();
  p.ours = *c;
  auto s = co_await p.listener->Accept(Context());
  if (!s) co_return s.error();
  p.peer = *s;
  p.state = connState::newConnState(p.ours);
  co_return p;
}

awaitable<std::vector<uint8_t>> ReadSome(Conn& c, size_t n) {
  std::vector<uint8_t> b(n);
  (void)c.SetReadDeadline(SteadyClock::now() + 20s);
  // A failed or short read gives an empty vector, so a comparison with the expected bytes fails
  // instead of the test hanging.
  if (!co_await ReadFull(c, b)) b.clear();
  co_return b;
}

awaitable<std::vector<uint8_t>> NextDatagram(quic::Connection& c) {
  // The timeout bounds the wait; a failure comes back as an empty vector, which matches none of
  // the expected datagrams.
  auto d = co_await c.ReceiveDatagram(WithTimeout(Context(), 20s).first);
  co_return d ? *d : std::vector<uint8_t>{};
}

const NetAddr kA1("udp", AddrPort(IP::V4(127, 0, 0, 1), 53));
const NetAddr kA2("udp", AddrPort(IP::V4(192, 0, 2, 1), 443));

// Polls every 5 ms because the state changes in the connection's own tasks, with nothing here to
// wait on. The condition is tested before the deadline, so it runs at least once.
awaitable<bool> Within20s(std::function<bool()> cond) {
  const auto end = SteadyClock::now() + 20s;
  while (!cond()) {
    if (SteadyClock::now() > end) co_return false;
    co_await SleepFor(5ms);
  }
  co_return true;
}

// Follows the sending side: an address new to an association takes the next id and is declared on
// that association's control stream, while the payload travels as a datagram behind the id.
TEST(ShadowQuicAssociation, SendingIdsAndRecords) {
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto p = co_await OpenPair();
    CO_REQUIRE(p, p.error().Message());
    auto ctl1 = co_await p->ours->OpenStreamSync(Context());
    auto ctl2 = co_await p->ours->OpenStreamSync(Context());
    CO_REQUIRE(ctl1 && ctl2, "streams");
    auto a1 = association::newAssociation(p->state, *ctl1, false);
    auto a2 = association::newAssociation(p->state, *ctl2, false);
    struct Step {
      const char* what;
      associationPtr a;
      NetAddr to;
      const char* payload;
      const char* control;  // the new control record, "" for none
      const char* datagram;
    };
    const Step steps[] = {
        {"first packet to A1: a record, then id 0", a1, kA1, "78", "01 7F000001 0035 0000", "0000 78"},
        {"again to A1: the payload only", a1, kA1, "79", "", "0000 79"},
        {"a second address: id 1", a1, kA2, "7a", "01 C0000201 01BB 0001", "0001 7a"},
        {"another association to A1: its own id 2", a2, kA1, "7b", "01 7F000001 0035 0002", "0002 7b"},
    };
    quic::StreamPtr peerCtl1, peerCtl2;
    for (const auto& s : steps) {
      auto w = co_await s.a->WriteTo(Hex(s.payload), s.to);
      CO_REQUIRE(w, s.what << ": " << w.error().Message());
      const auto want = Hex(s.control);
      if (!want.empty()) {
        quic::StreamPtr& peerCtl = s.a == a1 ? peerCtl1 : peerCtl2;
        // A QUIC stream becomes visible to the peer once something is sent on it, so it is
        // accepted at the association's first record. a1 writes first, so the accept order matches
        // the associations.
        if (!peerCtl) {
          auto acc = co_await p->peer->AcceptStream(WithTimeout(Context(), 20s).first);
          CO_REQUIRE(acc, s.what << ": " << acc.error().Message());
          peerCtl = *acc;
        }
        // Exactly the record's length is read. A stray record from the step before, which expects
        // none, would turn up here and break the comparison.
        EXPECT_EQ(co_await ReadSome(*peerCtl, want.size()), want) << s.what;
      }
      EXPECT_EQ(co_await NextDatagram(*p->peer), Hex(s.datagram)) << s.what;
    }
    // Closing releases a1's ids 0 and 1; the counter has passed them, so a new one gets 3.
    (void)a1->Close();
    auto ctl3 = co_await p->ours->OpenStreamSync(Context());
    CO_REQUIRE(ctl3, "stream");
    auto a3 = association::newAssociation(p->state, *ctl3, false);
    CO_REQUIRE(co_await a3->WriteTo(Hex("7c"), kA1), "write");
    EXPECT_EQ(co_await NextDatagram(*p->peer), Hex("0003 7c"));
    // The call itself takes id 4. With no id to give, 0xFFFF makes the comparison fail.
    EXPECT_EQ(p->state->allocSendID().value_or(0xFFFF), 4) << "the search goes on from the counter";
    auto late = co_await a1->WriteTo(Hex("7d"), kA1);
    CO_REQUIRE(!late, "a closed association");
    EXPECT_TRUE(Is(late.error(), ErrNetClosing));
    (void)a2->Close();
    (void)a3->Close();
    (void)p->ours->CloseWithError(0, "");
  }));
}

// Follows the receiving side: payloads that come before their id's record are held within two
// bounds, then delivered once the record arrives.
TEST(ShadowQuicAssociation, EarlyPayloadsAndBounds) {
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto p = co_await OpenPair();
    CO_REQUIRE(p, p.error().Message());
    auto ctl = co_await p->ours->OpenStreamSync(Context());
    CO_REQUIRE(ctl, "stream");
    auto a = association::newAssociation(p->state, *ctl, false);
    // The peer's control stream is ours: make it appear at the peer with our first record.
    CO_REQUIRE(co_await a->WriteTo(Hex("00"), kA2), "write");
    auto peerCtl = co_await p->peer->AcceptStream(WithTimeout(Context(), 20s).first);
    CO_REQUIRE(peerCtl, peerCtl.error().Message());
    // Reading the first record off leaves the control stream ready for the peer to answer on. This
    // id 0 is one we send with; the ids below are the peer's own.
    EXPECT_EQ(co_await ReadSome(**peerCtl, 9), Hex("01 C0000201 01BB 0000"));

    // 33 payloads for id 5 before its record: 32 are kept.
    for (int i = 0; i < 33; i++) {
      CO_REQUIRE(p->peer->SendDatagram(std::vector<uint8_t>{0, 5, uint8_t(i)}), "send");
    }
    // Waiting for the full count before the record is sent makes sure these payloads took the
    // early path.
    CO_REQUIRE(co_await Within20s([&] { return p->state->pendingOf(5) == 32; }), "kept " << p->state->pendingOf(5));
    CO_REQUIRE(co_await (*peerCtl)->Write(Hex("01 7F000001 0035 0005")), "record");
    for (int i = 0; i < 32; i++) {
      (void)a->SetReadDeadline(SteadyClock::now() + 20s);
      std::vector<uint8_t> b(16);
      auto r = co_await a->ReadFrom(b);
      CO_REQUIRE(r, i << ": " << r.error().Message());
      EXPECT_EQ(r->n, 1u);
      EXPECT_EQ(b[0], uint8_t(i)) << "in arrival order";
      EXPECT_EQ(r->addr, kA1);
    }
    // A datagram for the declared id is delivered at once; a short one is ignored.
    CO_REQUIRE(p->peer->SendDatagram(std::vector<uint8_t>{0}), "send");
    // The datagram before it has one byte, less than the two of an id. The next read must return
    // 0xAA, so neither the short one nor the 33rd early payload may be queued ahead of it.
    CO_REQUIRE(p->peer->SendDatagram(std::vector<uint8_t>{0, 5, 0xAA}), "send");
    std::vector<uint8_t> b(16);
    (void)a->SetReadDeadline(SteadyClock::now() + 20s);
    auto r = co_await a->ReadFrom(b);
    CO_REQUIRE(r, r.error().Message());
    EXPECT_EQ(b[0], 0xAA);

    // At most 256 undeclared ids are kept.
    // (In batches: the QUIC layer keeps 128 datagrams waiting each way.)
    for (int id = 100; id < 100 + 300; id++) {
      // The id goes high byte first: 399 is 0x018F, sent as 1 and 143.
      CO_REQUIRE(p->peer->SendDatagram(std::vector<uint8_t>{uint8_t(id >> 8), uint8_t(id), 1}), "send");
      // True at 149, 199 and so on to 399, which makes batches of 50, well below the 128 waiting
      // datagrams.
      if (id % 50 == 49) {
        // After id 149 the target is 50, after 349 it is 250; after 399 it would be 300 and is
        // capped at 256.
        const size_t want = std::min<size_t>(256, size_t(id - 99));
        CO_REQUIRE(co_await Within20s([&] { return p->state->undeclaredIDs() >= want; }),
                   "undeclared " << p->state->undeclaredIDs() << " of " << want);
      }
    }
    CO_REQUIRE(co_await Within20s([&] { return p->state->undeclaredIDs() == 256; }),
               "undeclared " << p->state->undeclaredIDs());
    // Gives a late datagram time to push the count past the bound before it is checked again.
    co_await SleepFor(50ms);
    EXPECT_EQ(p->state->undeclaredIDs(), 256u);
    // The last id sent came when the table was full, so nothing was kept for it.
    EXPECT_EQ(p->state->pendingOf(399), 0u);

    // Deadlines and the closed state.
    (void)a->SetReadDeadline(SteadyClock::now() - 1s);
    auto timed = co_await a->ReadFrom(b);
    CO_REQUIRE(!timed, "a passed deadline");
    EXPECT_TRUE(IsTimeout(timed.error())) << timed.error().Message();
    (void)a->SetReadDeadline(SteadyTime{});
    (void)a->Close();
    // The deadline was cleared before the close, so the error has to come from the closed
    // association and not from a timeout.
    auto closed = co_await a->ReadFrom(b);
    CO_REQUIRE(!closed, "closed");
    EXPECT_TRUE(Is(closed.error(), ErrNetClosing));
    (void)p->ours->CloseWithError(0, "");
  }));
}

// Covers the same associations with payloads on unidirectional streams, where a two-byte length
// replaces the datagram's own boundary.
TEST(ShadowQuicAssociation, StreamMode) {
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto p = co_await OpenPair();
    CO_REQUIRE(p, p.error().Message());
    auto ctl = co_await p->ours->OpenStreamSync(Context());
    CO_REQUIRE(ctl, "stream");
    auto a = association::newAssociation(p->state, *ctl, true);

    // Our sending side: one unidirectional stream per address, the id once, then records.
    const std::vector<uint8_t> big(65535, 0x42);
    CO_REQUIRE(co_await a->WriteTo(Hex("0102"), kA1), "write");
    auto sized = co_await a->WriteTo(big, kA1);
    CO_REQUIRE(sized, "65535 bytes go in stream mode: " << sized.error().Message());
    auto tooBig = co_await a->WriteTo(std::vector<uint8_t>(65536, 1), kA1);
    CO_REQUIRE(!tooBig, "65536 bytes");
    EXPECT_EQ(tooBig.error().Message(), "shadowquic: packet too large");
    auto peerCtl = co_await p->peer->AcceptStream(WithTimeout(Context(), 20s).first);
    CO_REQUIRE(peerCtl, peerCtl.error().Message());
    EXPECT_EQ(co_await ReadSome(**peerCtl, 9), Hex("01 7F000001 0035 0000"));
    auto uni = co_await p->peer->AcceptUniStream(WithTimeout(Context(), 20s).first);
    CO_REQUIRE(uni, uni.error().Message());
    // Id 0, length 2, then the payload: 0000 0002 0102.
    EXPECT_EQ(co_await ReadSome(**uni, 6), Hex("0000 0002 0102"));
    auto head = co_await ReadSome(**uni, 2);
    // The second packet starts with its length, FFFF, because the id was sent once at the head of
    // the stream. Nothing of the refused packet appears.
    EXPECT_EQ(head, Hex("FFFF"));
    EXPECT_EQ((co_await ReadSome(**uni, 65535)).size(), 65535u);

    // The peer's stream for id 9 waits for its record, then delivers.
    auto pu = co_await p->peer->OpenUniStreamSync(Context());
    CO_REQUIRE(pu, pu.error().Message());
    CO_REQUIRE(co_await (*pu)->Write(Hex("0009 0003 616263")), "write");
    // Seeing the stream wait first proves that it arrived before its record, the order under test.
    CO_REQUIRE(co_await Within20s([&] { return p->state->waitingStreams() == 1; }), "the stream waits");
    // The name form: type 03, length 08, the eight bytes of dns.test, port 0035 (53) and id 9,
    // which releases the waiting stream.
    CO_REQUIRE(co_await (*peerCtl)->Write(Hex("03 08 646e732e74657374 0035 0009")), "record");
    std::vector<uint8_t> b(16);
    (void)a->SetReadDeadline(SteadyClock::now() + 20s);
    auto r = co_await a->ReadFrom(b);
    CO_REQUIRE(r, r.error().Message());
    EXPECT_EQ(std::string(b.begin(), b.begin() + r->n), "abc");
    EXPECT_EQ(r->addr, NetAddr::Host("udp", "dns.test", 53));
    EXPECT_EQ(p->state->waitingStreams(), 0u);

    // One for an id never declared fails when the connection ends.
    auto never = co_await p->peer->OpenUniStreamSync(Context());
    CO_REQUIRE(never, never.error().Message());
    // Id 0x0010 is 16, with one payload byte; no record for it follows, so the stream can do
    // nothing but wait.
    CO_REQUIRE(co_await (*never)->Write(Hex("0010 0001 00")), "write");
    CO_REQUIRE(co_await Within20s([&] { return p->state->waitingStreams() == 1; }), "the stream waits");
    (void)p->state->closeWithError(0, "done");
    // The count must fall to zero without a record: closing the connection has to end the wait, or
    // the waiting task would outlive it.
    CO_REQUIRE(co_await Within20s([&] { return p->state->waitingStreams() == 0; }), "the wait ended");
    EXPECT_TRUE(a->closed()) << "the association closes with its connection";
  }));
}

}  // namespace
}  // namespace engine::transport::shadowquic
