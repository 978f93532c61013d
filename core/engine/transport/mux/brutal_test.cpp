#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/mux/client.h"
#include "core/engine/transport/mux/testserver_test.h"

namespace engine::transport::mux {
namespace brutal_test {

using namespace std::chrono_literals;
using testserver::Harness;

// Each new carrier first runs the Brutal exchange: the server hears our receive rate, and
// the rate set on the carrier is ours unless the server's receive rate is lower.
TEST(MuxBrutal, ExchangeSetsTheLowerRate) {
  struct Case {
    uint64_t up, down, server_rx, want_send;
  };
  const Case cases[] = {
      {12500000, 6250000, 99000000, 12500000},  // the server's higher rate never raises ours
      {12500000, 6250000, 1000000, 1000000},
      {12500000, 6250000, 0, 12500000},
  };
  for (const char* protocol : {"smux", "yamux"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << protocol << " server " << c.server_rx);
      auto h = std::make_shared<Harness>();
      h->brutal_rx = c.server_rx;
      std::vector<uint64_t> set;
      ClientOptions o;
      o.protocol = protocol;
      o.dialer = h->Dialer();
      o.brutal = {true, c.up, c.down};
      o.set_brutal = [&set](ConnPtr, uint64_t rate) -> Result<void> {
        set.push_back(rate);
        return Ok();
      };
      auto client = NewClient(o);
      ASSERT_TRUE(client);
      EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
        auto s = co_await (*client)->DialContext(Context{}, NetAddr::Host("tcp", "echo.example", 7));
        EXPECT_TRUE(s);
        if (!s) co_return;
        const uint8_t hi[] = {'h', 'i'};
        EXPECT_TRUE(co_await (*s)->Write(hi));
        std::array<uint8_t, 2> back;
        EXPECT_TRUE(co_await ReadFull(**s, back));
        (void)(*s)->Close();
        (*client)->Reset();
        for (int i = 0; i < 20; ++i) co_await Yield();
      }));
      EXPECT_EQ(h->brutal_requests, std::vector<uint64_t>{c.down});
      EXPECT_EQ(set, std::vector<uint64_t>{c.want_send});
    }
  }
}

// A carrier whose rate cannot be set fails the stream with that error: no carrier runs
// without the requested mode.
TEST(MuxBrutal, SetterFailureFailsTheCarrier) {
  auto h = std::make_shared<Harness>();
  ClientOptions o;
  o.protocol = "smux";
  o.dialer = h->Dialer();
  o.brutal = {true, 1000, 1000};
  auto client = NewClient(o);  // the real setter: a pipe carrier has no TCP socket
  ASSERT_TRUE(client);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto s = co_await (*client)->DialContext(Context{}, NetAddr::Host("tcp", "echo.example", 7));
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_EQ(s.error().Message(), "brutal: the carrier has no TCP socket");
    }
    EXPECT_EQ((*client)->NumCarriers(), 0u);
    for (int i = 0; i < 20; ++i) co_await Yield();
  }));
}

// On a real TCP socket the mode is set, or, without the kernel module (Debian has none),
// refused with an error that names it.
TEST(MuxBrutal, KernelModuleMissingIsAClearError) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(l);
    if (!l) co_return;
    auto c = co_await DialTCP(Context{}, (*l)->Addr().AddrPortValue());
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto r = SetBrutalOptions(*c, 1000000);
    if (!r) {
      EXPECT_NE(r.error().Message().find("brutal: the tcp-brutal kernel module is not loaded"), std::string::npos)
          << r.error().Message();
    }
    (void)(*c)->Close();
    (void)(*l)->Close();
  }));
}

}  // namespace brutal_test
}  // namespace engine::transport::mux
