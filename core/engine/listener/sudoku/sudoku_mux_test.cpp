// The Sudoku outbound with multiplex "on" against our server: every TCP connection is a stream
// of one session over one handshaken carrier, and closing the server ends the streams.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/sudoku.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/sudoku/sudoku.h"

namespace engine::listener::sudoku {
namespace {

using namespace std::chrono_literals;
using testing::Echo;
using testing::EchoThrough;
using testing::FakeTunnel;
using testing::NextOf;

constexpr const char* kMuxKey = "multiplex listener test key";

// Directly and inside the HTTP tunnel, whose readiness the session waits for.
TEST(SudokuMuxServer, AdapterStreamsShareOneSessionUntilTheServerCloses) {
  Echo echo(IP::V4(127, 0, 0, 1));
  echo.Start();
  auto t = std::make_shared<FakeTunnel>();
  t->direct = true;
  for (std::string mode : {"legacy", "stream", "poll"}) {
    SudokuServer record;
    record.Enable = true;
    record.Listen = "127.0.0.1:0";
    record.Key = kMuxKey;
    record.TableType = "prefer_ascii";
    record.HTTPMaskMode = mode;
    auto server = New(inbound::ListenConfig(), t, {}, record);
    ASSERT_TRUE(server) << mode << ": " << server.error().Message();
    adapter::outbound::SudokuOption o;
    o.Name = "mux";
    o.Server = "127.0.0.1";
    o.Port = AddrPort::Parse((*server)->AddrList().at(0))->Port();
    o.Key = kMuxKey;
    o.TableType = "prefer_ascii";
    o.Multiplex = "on";
    o.HTTPMaskMode = mode;
    auto a = adapter::outbound::NewSudoku(o);
    ASSERT_TRUE(a) << mode << ": " << a.error().Message();
    EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
      std::vector<ConnPtr> conns;
      for (int i = 0; i < 3; ++i) {
        auto m = std::make_shared<constant::Metadata>();
        m->DstIP = IP::V4(127, 0, 0, 1);
        m->DstPort = echo.Port();
        auto c = co_await (*a)->DialContext({}, m);
        EXPECT_TRUE(c) << mode << ": " << (c ? "" : c.error().Message());
        if (!c) co_return;
        conns.push_back(*c);
      }
      for (int i = 0; i < 3; ++i) {
        std::string msg(30000 + i, char('a' + i));
        EXPECT_EQ(co_await EchoThrough(conns[i], msg), msg) << mode << " " << i;
        auto seen = co_await NextOf(t->tcp);
        EXPECT_TRUE(seen);
        if (seen) {
          EXPECT_EQ(seen->metadata->Type, constant::Type::SUDOKU);
          EXPECT_EQ(seen->metadata->DstPort, echo.Port());
        }
      }
      EXPECT_EQ((*server)->MultiplexSessions(), 1u) << mode;
      // Closing the server ends the session and with it every stream.
      EXPECT_TRUE((*server)->Close());
      EXPECT_EQ((*server)->MultiplexSessions(), 0u);
      for (auto& c : conns) {
        std::vector<uint8_t> buf(64);
        Result<size_t> r = size_t(0);
        while (r) r = co_await c->Read(buf);
        EXPECT_FALSE(r);
        (void)c->Close();
      }
      // No server to make a new session with.
      auto m = std::make_shared<constant::Metadata>();
      m->DstIP = IP::V4(127, 0, 0, 1);
      m->DstPort = echo.Port();
      auto late = co_await (*a)->DialContext({}, m);
      EXPECT_FALSE(late);
      EXPECT_TRUE((*a)->Close());
      auto closed = co_await (*a)->DialContext({}, m);
      EXPECT_FALSE(closed);
      if (!closed) {
        EXPECT_TRUE(Is(closed.error(), ErrNetClosing)) << closed.error().Message();
      }
    })) << mode;
  }
}

}  // namespace
}  // namespace engine::listener::sudoku
