/*
 * Drives the callback layers over an in-memory pipe and a packet connection that counts its
 * closes. The first test runs a failing, an empty and an ordinary first write, and expects one
 * report and a writer that becomes replaceable in each case. The second closes twice and expects
 * the function to run once while both closes reach the inner connection.
 */
#include "core/engine/common/callback/callback.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/deadline/pipe.h"

namespace engine::common::callback {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(FirstWriteCallBack, FiresOnceWithTheFirstResult) {
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    struct Case {
      const char* name;
      bool fail;
      std::string first;
    };
    const Case cases[] = {{"failed first write", true, "abc"}, {"zero bytes", false, ""}, {"ok", false, "abc"}};
    for (const auto& c : cases) {
      auto [a, b] = net::deadline::Pipe();
      // With the peer closed beforehand, the first write has to fail.
      if (c.fail) b->Close();
      std::vector<Error> calls;
      auto w = NewFirstWriteCallBackConn(a, [&](Error e) { calls.push_back(e); });
      EXPECT_FALSE(w->WriterReplaceable()) << c.name;
      EXPECT_TRUE(w->ReaderReplaceable());
      if (!c.fail) {
        // The peer offers two reads because each case makes two writes, its own and the later "x".
        // The connection goes in as a parameter, since a capture would live in the temporary
        // lambda and not in the coroutine.
        Spawn([](buf::ExtendedConnPtr b) -> awaitable<void> {
          uint8_t p[8];
          (void)co_await b->Read(p);
          (void)co_await b->Read(p);
        }(b));
      }
      auto r = co_await w->Write(Bytes(c.first));
      EXPECT_EQ(bool(r), !c.fail) << c.name;
      EXPECT_EQ(calls.size(), 1u) << c.name;
      if (c.fail && !r && calls.size() == 1) {
        EXPECT_EQ(calls[0], r.error()) << "the same error reaches the callback and the writer";
      }
      if (!c.fail && calls.size() == 1) {
        EXPECT_FALSE(calls[0]) << c.name;
      }
      // This holds after the failed write too: the attempt ends the layer's job, not its success.
      EXPECT_TRUE(w->WriterReplaceable()) << c.name;
      (void)co_await w->Write(Bytes("x"));
      EXPECT_EQ(calls.size(), 1u) << "a second write does not call back, " << c.name;
    }
  }));
}

TEST(CloseCallback, RunsOnceClosesEveryTime) {
  class CountingPacket final : public PacketConn {
   public:
    awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t>) override { co_return ErrEOF; }
    awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr) override { co_return b.size(); }
    Result<void> Close() override {
      closes++;
      return Ok();
    }
    NetAddr LocalAddr() const override { return {}; }
    Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
    Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
    int closes = 0;
  };
  auto inner = std::make_shared<CountingPacket>();
  int runs = 0;
  auto pc = NewCloseCallbackPacketConn(inner, [&] {
    // The count is still 0 only if the function precedes the inner close.
    EXPECT_EQ(inner->closes, 0) << "the function runs before the inner close";
    runs++;
  });
  EXPECT_TRUE(pc->Close());
  EXPECT_TRUE(pc->Close());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(inner->closes, 2);
  EXPECT_TRUE(pc->ReaderReplaceable() && pc->WriterReplaceable());

  auto [a, b] = net::deadline::Pipe();
  int stream_runs = 0;
  auto c = NewCloseCallbackConn(a, [&] { stream_runs++; });
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(stream_runs, 1);
  // The pipe end is already an ExtendedConn, so ToExtended adds no adapter between it and the
  // layer.
  EXPECT_EQ(c->Upstream(), a);
}

}  // namespace
}  // namespace engine::common::callback
