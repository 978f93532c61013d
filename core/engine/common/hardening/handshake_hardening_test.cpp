#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::hardening_handshake {

using namespace std::chrono_literals;
namespace s5 = transport::socks5;

// An outbound SOCKS5 handshake tied to its dial context by SetupContextForConn, as the
// outbound adapters do, is cancelled from another thread while it waits for the server's
// answer: the connection is closed on the loop (ThreadSanitizer and the on-loop check
// watch), and the handshake reports the context's error.
TEST(ContextForConnHardening, CancelFromAnotherThreadDuringAnOutboundHandshake) {
  for (int round = 0; round < 20; round++) {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(ln);
    std::shared_ptr<TCPListener> l = std::move(*ln);
    std::atomic<bool> greeted{false};
    auto [ctx, cancel] = WithCancel(Context());
    std::thread canceller([&greeted, cancel = cancel] {
      while (!greeted.load()) std::this_thread::yield();
      cancel();
    });
    bool ok = RunFor(10s, [&]() -> awaitable<void> {
      struct Server {
        bool ended = false;
        WaitQueue q;
      };
      auto server = std::make_shared<Server>();
      // Takes the greeting and never answers it.
      Spawn([](std::shared_ptr<TCPListener> l, std::atomic<bool>* greeted,
               std::shared_ptr<Server> server) -> awaitable<void> {
        auto c = co_await l->Accept();
        if (c) {
          uint8_t b[64];
          if (co_await (*c)->Read(b)) greeted->store(true);
          while (co_await (*c)->Read(b)) {
          }
          (void)(*c)->Close();
        }
        server->ended = true;
        server->q.NotifyAll();
      }(l, &greeted, server));
      auto dialed = co_await DialTCP(Context(), l->Addr().AddrPortValue());
      EXPECT_TRUE(dialed);
      if (!dialed) {
        greeted.store(true);
        co_return;
      }
      ConnPtr conn = *dialed;
      static const uint8_t kDest[] = {s5::kAtypIPv4, 192, 0, 2, 1, 0, 80};
      auto done = common::net::SetupContextForConn(ctx, conn);
      auto r = co_await s5::ClientHandshake(*conn, kDest, s5::kCmdConnect, std::nullopt);
      Error err = r ? Error() : r.error();
      co_await done(&err);
      EXPECT_TRUE(Is(err, ErrCanceled)) << (err ? err.Message() : "handshake finished");
      while (!server->ended) co_await server->q.Wait();
    });
    greeted.store(true);
    canceller.join();
    EXPECT_TRUE(ok) << round;
  }
}

}  // namespace engine::hardening_handshake
