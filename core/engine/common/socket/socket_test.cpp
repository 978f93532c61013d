#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

struct Pair {
  TCPConnPtr client, server;
  std::unique_ptr<TCPListener> listener;
};

awaitable<Pair> Connect(IP ip = IP::V4(127, 0, 0, 1)) {
  Pair p;
  auto l = ListenTCP(AddrPort(ip, 0));
  EXPECT_TRUE(l) << (l ? "" : l.error().Message());
  if (!l) co_return p;
  p.listener = std::move(*l);
  auto addr = p.listener->Addr().AddrPortValue();
  auto c = co_await DialTCP(Context(), addr);
  EXPECT_TRUE(c);
  auto s = co_await p.listener->Accept();
  EXPECT_TRUE(s);
  if (c && s) {
    p.client = *c;
    p.server = *s;
  }
  co_return p;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(TCP, EchoAndAddresses) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    for (IP ip : {IP::V4(127, 0, 0, 1), IP::IPv6Loopback()}) {
      auto p = co_await Connect(ip);
      if (!p.client) co_return;
      EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
      EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());
      EXPECT_EQ(p.client->RemoteAddr().Network(), "tcp");
      auto w = co_await p.client->Write(Bytes("hello"));
      EXPECT_TRUE(w && *w == 5);
      uint8_t buf[5];
      auto r = co_await ReadFull(*p.server, buf);
      EXPECT_TRUE(r);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
      // Half-close: the server sees EOF, and can still answer.
      EXPECT_TRUE(p.client->CloseWrite());
      auto eof = co_await p.server->Read(buf);
      EXPECT_TRUE(!eof && Is(eof.error(), ErrEOF));
      EXPECT_TRUE(co_await p.server->Write(Bytes("bye")));
      auto back = co_await p.client->Read(buf);
      EXPECT_TRUE(back && *back == 3);
    }
  }));
}

TEST(TCP, ReadDeadlineInterruptsWithoutLosingData) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto p = co_await Connect();
    if (!p.client) co_return;
    // A deadline in the future interrupts the pending read with a time-out...
    auto deadline = SteadyClock::now() + 50ms;
    EXPECT_TRUE(p.client->SetReadDeadline(deadline));
    uint8_t buf[16];
    auto r = co_await p.client->Read(buf);
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
    EXPECT_TRUE(IsTimeout(r.error()));
    EXPECT_GE(SteadyClock::now(), deadline);
    // ...the socket stays usable: with the deadline cleared the data arrives in full.
    EXPECT_TRUE(p.client->SetReadDeadline(kNoDeadline));
    EXPECT_TRUE(co_await p.server->Write(Bytes("late data")));
    auto ok = co_await p.client->Read(buf);
    EXPECT_TRUE(ok && *ok == 9);

    // A deadline set in the past while a read is pending interrupts it at once.
    bool interrupted = false;
    WaitQueue done;
    Spawn([](TCPConnPtr c, bool& interrupted, WaitQueue& done) -> awaitable<void> {
      uint8_t b[4];
      auto r = co_await c->Read(b);
      interrupted = !r && IsTimeout(r.error());
      done.NotifyAll();
    }(p.client, interrupted, done));
    co_await Yield();
    EXPECT_TRUE(p.client->SetReadDeadline(SteadyClock::now() - 1s));
    co_await done.Wait();
    EXPECT_TRUE(interrupted);

    // Moving the deadline later while a read waits lets it go on to the data.
    EXPECT_TRUE(p.client->SetReadDeadline(SteadyClock::now() + 30ms));
    bool got = false;
    Spawn([](TCPConnPtr c, bool& got, WaitQueue& done) -> awaitable<void> {
      uint8_t b[4];
      auto r = co_await c->Read(b);
      got = r && *r == 4;
      done.NotifyAll();
    }(p.client, got, done));
    co_await Yield();
    EXPECT_TRUE(p.client->SetReadDeadline(SteadyClock::now() + 5s));
    co_await SleepFor(60ms);  // past the first deadline
    EXPECT_TRUE(co_await p.server->Write(Bytes("data")));
    co_await done.Wait();
    EXPECT_TRUE(got);
  }));
}

TEST(TCP, CloseAndCancelEndPendingReads) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto p = co_await Connect();
    if (!p.client) co_return;
    WaitQueue done;
    Error closed_err;
    Spawn([](TCPConnPtr c, Error& e, WaitQueue& done) -> awaitable<void> {
      uint8_t b[4];
      auto r = co_await c->Read(b);
      if (!r) e = r.error();
      done.NotifyAll();
    }(p.client, closed_err, done));
    co_await Yield();
    EXPECT_TRUE(p.client->Close());
    co_await done.Wait();
    EXPECT_TRUE(Is(closed_err, ErrNetClosing)) << closed_err.Message();
    EXPECT_FALSE(p.client->Close());

    // A context that ends a connection's life closes it, which ends the pending read.
    // (A fresh pair: the first server end has seen EOF already.)
    auto q = co_await Connect();
    if (!q.client) co_return;
    auto [ctx, cancel] = WithCancel(Context());
    auto bound = ctx.AfterFunc([c = q.server] { c->Close(); });
    Error cancel_err;
    Spawn([](TCPConnPtr c, Error& e, WaitQueue& done) -> awaitable<void> {
      uint8_t b[4];
      auto r = co_await c->Read(b);
      if (!r) e = r.error();
      done.NotifyAll();
    }(q.server, cancel_err, done));
    co_await Yield();
    cancel();
    co_await done.Wait();
    EXPECT_TRUE(Is(cancel_err, ErrNetClosing)) << cancel_err.Message();

    // Closing a listener ends its pending accept with the closed-listener error.
    Error accept_err;
    Spawn([](TCPListener& l, Error& e, WaitQueue& done) -> awaitable<void> {
      auto r = co_await l.Accept();
      if (!r) e = r.error();
      done.NotifyAll();
    }(*p.listener, accept_err, done));
    co_await Yield();
    EXPECT_TRUE(p.listener->Close());
    co_await done.Wait();
    EXPECT_TRUE(Is(accept_err, ErrNetClosing));
    EXPECT_NE(accept_err.Message().find("use of closed network connection"), std::string::npos);
  }));
}

// WriteNow takes what the socket's buffer takes and nothing else: all of a small write, a
// part of a large one and then nothing once the buffer is full, nothing while a Write is
// waiting for room (its bytes must go first), after the write deadline or Close, and the
// socket's error once the peer has reset it. The peer reads every byte in order.
TEST(TCP, WriteNowTakesOnlyWhatTheSocketTakes) {
  // What a socket has been through before WriteNow, and whether WriteNow then fails.
  struct Case {
    const char* name;
    void (*prepare)(Pair&);
    bool error;
  };
  const Case cases[] = {
      {"past the write deadline", [](Pair& q) { (void)q.client->SetWriteDeadline(SteadyClock::now() - 1s); }, false},
      {"closed", [](Pair& q) { (void)q.client->Close(); }, false},
      {"reset by the peer",
       [](Pair& q) {
         linger l{1, 0};
         (void)::setsockopt(q.server->NativeHandle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
         (void)q.server->Close();
       },
       true},
  };
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto p = co_await Connect();
    if (!p.client) co_return;
    std::vector<uint8_t> big(8 << 20);
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 131 >> 3);
    auto small = p.client->WriteNow(Bytes("small"));
    EXPECT_TRUE(small && *small == 5);
    // More than loopback buffers hold: a part, then nothing.
    auto part = p.client->WriteNow(big);
    EXPECT_TRUE(part && *part > 0 && *part < big.size()) << (part ? *part : 0);
    auto none = p.client->WriteNow(std::span(big).subspan(part ? *part : 0));
    EXPECT_TRUE(none && *none == 0);
    // A Write of the rest waits for room; the peer then frees some, but the waiting Write is
    // owed it: WriteNow takes nothing meanwhile.
    const size_t first = part ? *part : 0;
    bool wrote = false;
    WaitQueue wq;
    // Named: the task refers to its captures through the lambda, which must outlive it.
    auto rest = [&]() -> awaitable<void> {
      auto w = co_await p.client->Write(std::span(big).subspan(first));
      EXPECT_TRUE(w);
      wrote = true;
      wq.NotifyAll();
    };
    Spawn(rest());
    co_await Yield();
    std::vector<uint8_t> got(5 + big.size() + 5);
    size_t have = 0;
    while (have < (1 << 20)) {
      ssize_t n = ::recv(p.server->NativeHandle(), got.data() + have, got.size() - have, MSG_DONTWAIT);
      if (n > 0) have += size_t(n);
      else break;
    }
    EXPECT_GT(have, 0u);
    if (!wrote) {
      auto owed = p.client->WriteNow(Bytes("after"));
      EXPECT_TRUE(owed && *owed == 0);
    }
    while (have < got.size() - 5) {
      auto n = co_await p.server->Read(std::span(got).subspan(have, got.size() - 5 - have));
      EXPECT_TRUE(n);
      if (!n) co_return;
      have += *n;
    }
    while (!wrote) (void)co_await wq.Wait();
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 5, Bytes("small").begin()));
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + 5)) << "the stream came out of order";
    // Nothing more: the write after the pending one took nothing.
    EXPECT_EQ(::recv(p.server->NativeHandle(), got.data(), got.size(), MSG_DONTWAIT), -1);

    for (const auto& c : cases) {
      auto q = co_await Connect();
      if (!q.client) co_return;
      c.prepare(q);
      // The reset makes the socket readable once it has arrived.
      if (c.error) (void)co_await q.client->WaitReadable();
      auto r = q.client->WriteNow(Bytes("x"));
      EXPECT_EQ(!r, c.error) << c.name;
      if (r) {
        EXPECT_EQ(*r, 0u) << c.name;
      }
      // Write reports the same state.
      auto w = co_await q.client->Write(Bytes("x"));
      EXPECT_FALSE(w) << c.name;
    }
  }));
}

TEST(TCP, CancelEndsPendingDial) {
  // A listener with a full accept queue leaves further connection attempts pending.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_storage ss;
  unsigned len = AddrPort(IP::V4(127, 0, 0, 1), 0).ToSockaddr(&ss);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t sl = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  AddrPort target = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  bool pending_seen = false;
  EXPECT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    std::vector<TCPConnPtr> fillers;
    for (int i = 0; i < 16 && !pending_seen; i++) {
      auto [ctx, cancel] = WithTimeout(Context(), 200ms);
      auto c = co_await DialTCP(ctx, target);
      if (c) {
        fillers.push_back(*c);
        continue;
      }
      pending_seen = IsTimeout(c.error());
    }
    if (!pending_seen) co_return;
    auto [ctx, cancel] = WithCancel(Context());
    Spawn([](CancelFunc cancel) -> awaitable<void> {
      co_await SleepFor(20ms);
      cancel();
    }(cancel));
    auto start = SteadyClock::now();
    auto c = co_await DialTCP(ctx, target);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_TRUE(Is(c.error(), ErrCanceled)) << c.error().Message();
    }
    EXPECT_LT(SteadyClock::now() - start, 5s);
  }));
  ::close(fd);
  if (!pending_seen) GTEST_SKIP() << "this kernel completed every connection; no pending dial to cancel";
}

TEST(TCP, DialErrorsReadAsTheyDoInLogs) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto addr = (*l)->Addr().AddrPortValue();
    (*l)->Close();
    l->reset();
    auto c = co_await DialTCP(Context(), addr);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().Message(), "dial tcp " + addr.String() + ": connect: connection refused");
      EXPECT_TRUE(IsCode(c.error(), std::errc::connection_refused));
    }
  }));
}

TEST(UDP, DatagramsAndDeadlines) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto a = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto b = ListenUDP(AddrPort());  // dual-stack wildcard
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    auto b_port = (*b)->LocalAddr().Port();
    auto w = co_await (*a)->WriteTo(Bytes("ping"), NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), b_port)));
    EXPECT_TRUE(w && *w == 4);
    uint8_t buf[64];
    auto d = co_await (*b)->ReadFrom(buf);
    EXPECT_TRUE(d);
    if (!d) co_return;
    EXPECT_EQ(d->n, 4u);
    EXPECT_EQ(d->addr.IPValue().Unmap(), IP::V4(127, 0, 0, 1));
    EXPECT_EQ(d->addr.Port(), (*a)->LocalAddr().Port());
    // Reply to the mapped source address the dual-stack socket reported.
    EXPECT_TRUE(co_await (*b)->WriteTo(Bytes("pong"), d->addr));
    auto back = co_await (*a)->ReadFrom(buf);
    EXPECT_TRUE(back && back->n == 4);
    auto host = co_await (*a)->WriteTo(Bytes("x"), NetAddr::Host("udp", "example.com", 53));
    EXPECT_FALSE(host);
    EXPECT_TRUE((*a)->SetReadDeadline(SteadyClock::now() + 20ms));
    auto t = co_await (*a)->ReadFrom(buf);
    EXPECT_TRUE(!t && IsTimeout(t.error()));
  }));
}

}  // namespace
}  // namespace engine
