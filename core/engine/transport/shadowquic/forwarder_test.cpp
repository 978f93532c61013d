// The stranger path's bounds: each stranger's datagrams reach the upstream from a flow of its
// own and the answers leave our socket to it; beyond the flow limit the oldest flow ends, and
// a flow quiet for its idle time ends.

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/shadowquic/jls.h"

namespace engine::transport::shadowquic {
namespace {

using namespace std::chrono_literals;

// The ASSERT_ macros of gtest leave with a plain return, which a coroutine may not contain, so
// this one records the failure and leaves with co_return. msg is pasted after a stream operator:
// it may be a chain of its own, and it is evaluated only on failure, so r.error() is not touched
// when r holds a value.
#define CO_REQUIRE(cond, msg)                                                     \
  do {                                                                            \
    if (!(cond)) {                                                                \
      ADD_FAILURE() << std::string_view(#cond) << std::string_view(": ") << msg; \
      co_return;                                                                  \
    }                                                                             \
  } while (0)

TEST(ShadowQuicStrangers, FlowsAndTheirBounds) {
  ASSERT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    // The upstream answers "up:" and what came.
    auto up = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto ours = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    CO_REQUIRE(up && ours, "sockets");
    // The socket is a parameter and not a capture: parameters are kept in the coroutine's frame,
    // while captures would die with this temporary lambda at the end of the statement.
    Spawn([](UDPConnPtr u) -> awaitable<void> {
      std::vector<uint8_t> b(2048);
      for (;;) {
        auto r = co_await u->ReadFrom(b);
        if (!r) co_return;
        std::vector<uint8_t> out = {'u', 'p', ':'};
        out.insert(out.end(), b.begin(), b.begin() + r->n);
        (void)co_await u->WriteTo(out, r->addr);
      }
    }(*up));
    const NetAddr upAddr("udp", (*up)->LocalAddr().AddrPortValue());
    JLSServerOption o;
    o.UpstreamAddr = upAddr.String();
    // One flow fewer than there are strangers, so the third has to push one out.
    o.MaxFlows = 2;
    o.FlowIdle = 300ms;
    std::vector<std::string> dialled;
    // Forward calls this before it returns, so dialled may be captured by reference as long as
    // this coroutine's frame lives.
    o.Dial = [&dialled, upAddr](Context, std::string network, std::string address)
        -> Result<std::pair<PacketConnPtr, NetAddr>> {
      dialled.push_back(network + " " + address);
      auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      if (!u) return u.error();
      return std::pair<PacketConnPtr, NetAddr>{*u, upAddr};
    };
    // It must be owned by a shared_ptr: the flows' coroutines reach the forwarder through
    // weak_from_this to end a flow.
    auto fwd = std::make_shared<jlsForwarder>(o, *ours);

    // Three strangers, each its own client socket.
    std::vector<UDPConnPtr> clients;
    for (int i = 0; i < 3; i++) {
      auto c = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      CO_REQUIRE(c, "client");
      clients.push_back(*c);
    }
    // Each stranger waits for its answer before the next one sends, which fixes the order of the
    // flows: at i = 2 two are held, and the flow of client 0 is the oldest.
    for (int i = 0; i < 3; i++) {
      const std::vector<uint8_t> d = {uint8_t('a' + i)};
      fwd->Forward(d, NetAddr("udp", clients[size_t(i)]->LocalAddr().AddrPortValue()));
      std::vector<uint8_t> b(64);
      (void)clients[size_t(i)]->SetReadDeadline(SteadyClock::now() + 20s);
      auto r = co_await clients[size_t(i)]->ReadFrom(b);
      CO_REQUIRE(r, i << ": " << r.error().Message());
      EXPECT_EQ(std::string(b.begin(), b.begin() + r->n), std::string("up:") + char('a' + i));
      EXPECT_EQ(r->addr.AddrPortValue(), (*ours)->LocalAddr().AddrPortValue()) << "the answer leaves our socket";
      EXPECT_LE(fwd->flows(), 2u) << i;
    }
    // This counts flows created, not flows held: the evicted one stays in it, so 3 were started
    // while 2 remain.
    EXPECT_EQ(fwd->flowsStarted(), 3u);
    EXPECT_EQ(fwd->flows(), 2u) << "the oldest flow ended for the third";
    EXPECT_EQ(dialled, std::vector<std::string>(3, "udp " + upAddr.String()));

    // A stranger's second datagram goes on the same flow.
    const std::vector<uint8_t> again = {'z'};
    // Client 2 has the newest flow, which the limit did not touch. The count staying at 3 shows
    // that its source address was found again and nothing was dialled.
    fwd->Forward(again, NetAddr("udp", clients[2]->LocalAddr().AddrPortValue()));
    std::vector<uint8_t> b(64);
    (void)clients[2]->SetReadDeadline(SteadyClock::now() + 20s);
    auto r = co_await clients[2]->ReadFrom(b);
    CO_REQUIRE(r, r.error().Message());
    EXPECT_EQ(fwd->flowsStarted(), 3u);

    // Quiet flows end.
    const auto end = SteadyClock::now() + 20s;
    while (fwd->flows() != 0 && SteadyClock::now() < end) co_await SleepFor(20ms);
    EXPECT_EQ(fwd->flows(), 0u);
    fwd->closeAll();
    (void)(*up)->Close();
    (void)(*ours)->Close();
    for (auto& c : clients) (void)c->Close();
  }));
}

}  // namespace
}  // namespace engine::transport::shadowquic
