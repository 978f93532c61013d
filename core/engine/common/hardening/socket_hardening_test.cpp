#include <gtest/gtest.h>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::hardening_socket {

using namespace std::chrono_literals;

// Destroying a listener while an accept waits: the accept ends with the closed error and
// touches nothing the listener owned (AddressSanitizer checks).
TEST(TCPListenerHardening, DestroyedWithAnAcceptPending) {
  bool ok = RunFor(5s, []() -> awaitable<void> {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(ln);
    if (!ln) co_return;
    struct Outcome {
      bool done = false;
      Error err;
      WaitQueue q;
    };
    auto out = std::make_shared<Outcome>();
    Spawn([](TCPListener* l, std::shared_ptr<Outcome> out) -> awaitable<void> {
      auto c = co_await l->Accept();
      if (!c) out->err = c.error();
      out->done = true;
      out->q.NotifyAll();
    }(ln->get(), out));
    co_await Yield();  // the accept is pending now
    ln->reset();
    while (!out->done) co_await out->q.Wait();
    EXPECT_TRUE(Is(out->err, ErrNetClosing)) << out->err.Message();
  });
  EXPECT_TRUE(ok);
}

// A read that timed out leaves the socket usable: the next read with a later deadline gets
// the bytes sent after the time-out.
TEST(TCPConnHardening, ReadAfterADeadlineGoesOn) {
  bool ok = RunFor(10s, []() -> awaitable<void> {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(ln);
    if (!ln) co_return;
    auto d = co_await DialTCP(Context(), (*ln)->Addr().AddrPortValue());
    auto a = co_await (*ln)->Accept();
    EXPECT_TRUE(d && a);
    if (!d || !a) co_return;
    uint8_t b[8];
    for (int round = 0; round < 3; round++) {
      (void)(*a)->SetReadDeadline(SteadyClock::now() + 10ms);
      auto r = co_await (*a)->Read(b);
      EXPECT_TRUE(!r && IsTimeout(r.error()));
      (void)(*a)->SetReadDeadline(SteadyClock::now() + 5s);
      const uint8_t msg[] = {'o', 'k', uint8_t('0' + round)};
      EXPECT_TRUE(co_await (*d)->Write(msg));
      auto n = co_await (*a)->Read(b);
      EXPECT_TRUE(n && *n == 3 && b[2] == msg[2]) << round;
    }
    (void)(*d)->Close();
    (void)(*a)->Close();
  });
  EXPECT_TRUE(ok);
}

}  // namespace engine::hardening_socket
