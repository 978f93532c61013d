#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/engine/adapter/outbound/http.h"
#include "core/engine/adapter/outbound/socks5.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::adapter::outbound::hardening_handshake {

using namespace std::chrono_literals;

// A proxy that takes the client's first bytes and never answers; it notes when they came
// and how its side of the connection ended.
struct SilentProxy {
  std::atomic<bool> got_request{false};
  bool ended = false;
  WaitQueue ended_q;
};

awaitable<void> ServeSilently(std::shared_ptr<TCPListener> l, std::shared_ptr<SilentProxy> p) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  uint8_t b[512];
  auto first = co_await (*c)->Read(b);
  if (first) p->got_request.store(true);
  while (co_await (*c)->Read(b)) {
  }
  p->ended = true;
  p->ended_q.NotifyAll();
  (void)(*c)->Close();
}

using DialFn = std::function<awaitable<Result<constant::ConnPtr>>(Context, MetadataPtr)>;

template <class Option, class Make>
DialFn DialerOf(Option o, uint16_t port, Make make) {
  o.Name = "p";
  o.Server = "127.0.0.1";
  o.Port = port;
  auto a = make(std::move(o));
  if (!a) return nullptr;
  auto adapter = *a;
  return [adapter](Context ctx, MetadataPtr m) { return adapter->DialContext(std::move(ctx), std::move(m)); };
}

// The dial's context is cancelled from another thread while the handshake waits for the
// proxy's answer: the dial reports the cancellation, and the connection is closed on the
// loop (ThreadSanitizer checks that no thread but the loop's touches it).
TEST(OutboundHandshakeHardening, CancelFromAnotherThreadDuringTheHandshake) {
  struct Case {
    const char* name;
    std::function<DialFn(uint16_t port)> make;
  };
  const Case cases[] = {
      {"http", [](uint16_t port) { return DialerOf(HttpOption{}, port, NewHttp); }},
      {"socks5", [](uint16_t port) { return DialerOf(Socks5Option{}, port, NewSocks5); }},
  };
  for (const auto& c : cases) {
    auto lr = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
    ASSERT_TRUE(lr) << c.name;
    std::shared_ptr<TCPListener> l = std::move(*lr);
    DialFn dial = c.make(l->Addr().Port());
    ASSERT_TRUE(dial) << c.name;
    auto proxy = std::make_shared<SilentProxy>();
    auto [ctx, cancel] = WithCancel(Context());
    std::thread canceller([proxy, cancel = cancel] {
      while (!proxy->got_request.load()) std::this_thread::yield();
      cancel();
    });
    bool ok = RunFor(10s, [&]() -> awaitable<void> {
      Spawn(ServeSilently(l, proxy));
      auto m = std::make_shared<Metadata>();
      m->Host = "example.com";
      m->DstPort = 443;
      auto r = co_await dial(ctx, m);
      EXPECT_TRUE(!r && Is(r.error(), ErrCanceled)) << c.name << ": " << (r ? "connected" : r.error().Message());
      if (r) (void)(*r)->Close();
      while (!proxy->ended) co_await proxy->ended_q.Wait();
    });
    if (!proxy->got_request.load()) {
      proxy->got_request.store(true);  // let the thread end
      ADD_FAILURE() << c.name << ": the proxy never got the handshake";
    }
    canceller.join();
    EXPECT_TRUE(ok) << c.name;
  }
}

}  // namespace engine::adapter::outbound::hardening_handshake
