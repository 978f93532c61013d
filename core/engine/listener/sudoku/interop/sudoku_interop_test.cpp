#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/sudoku/sudoku.h"
#include "tests/interop/common/carrier_peers.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::listener::sudoku {
namespace {

using namespace std::chrono_literals;
namespace carriers = zup::interop::carriers;
namespace dialer = zup::interop::dialer;

constexpr const char* kPage = "the page behind the sudoku port";

// Runs fn on the blocking pool while the loop serves the server.
std::string Blocking(std::function<std::string()> fn) {
  std::string out;
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto f = fn;
    out = co_await RunBlocking(f);
  }));
  return out;
}

TEST(SudokuServerInterop, CurlGetsTheNginxFallbackPage) {
  ZUP_NEED_PROGRAMS("nginx", "curl");
  carriers::PeerPKI pki("Sudoku Server Interop Root");
  auto page = carriers::StartNginxPage(pki, kPage);
  ZUP_NEED_PEER(bool(page), page.why);
  auto t = std::make_shared<testing::FakeTunnel>();
  t->direct = true;
  struct Case {
    std::string what;
    bool disableMask;
    std::string path;
  };
  // With the legacy mask the request head is taken as a mask header and the silence after it
  // times out; without it the head itself fails the grid decoding. Either way nginx sees the
  // request exactly as curl sent it.
  const Case cases[] = {
      {"legacy mask", false, "/"},
      {"legacy mask, deep path", false, "/some/where.html?q=1"},
      {"no mask", true, "/"},
  };
  for (const auto& c : cases) {
    SudokuServer r;
    r.Enable = true;
    r.Listen = "127.0.0.1:0";
    r.Key = "interop key";
    r.HandshakeTimeoutSecond = 1;
    r.DisableHTTPMask = c.disableMask;
    r.Fallback = "127.0.0.1:" + std::to_string(page.port);
    auto s = New(inbound::ListenConfig(), t, {}, r);
    ASSERT_TRUE(s) << s.error().Message();
    const std::string port = std::to_string(AddrPort::Parse((*s)->AddrList().at(0))->Port());
    const std::string got = Blocking([&] {
      return dialer::CommandOutput("curl -s --max-time 20 http://127.0.0.1:" + port + c.path + " 2>&1");
    });
    EXPECT_EQ(got, kPage) << c.what << "\n" << page.LogTails();
    EXPECT_TRUE((*s)->Close());
  }
}

}  // namespace
}  // namespace engine::listener::sudoku
