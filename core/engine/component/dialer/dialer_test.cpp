#include "core/engine/component/dialer/dialer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/dialer/socket.h"
#include "core/engine/component/iface/iface.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace engine::component::dialer {
namespace {

using namespace std::chrono_literals;

// A connection that only records whether it was closed.
class FakeConn final : public Conn {
 public:
  explicit FakeConn(std::string tag) : tag(std::move(tag)) {}
  std::string tag;
  bool closed = false;
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Result<void> Close() override {
    closed = true;
    return Ok();
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
};

// How a fake family answers: after a delay, with a connection or an error; `hang` waits
// for the test's context instead.
struct Plan {
  Duration after = 0ms;
  bool ok = true;
  bool hang = false;
};

struct Fakes {
  Plan v4, v6;
  Context hang_ctx;
  std::vector<std::shared_ptr<FakeConn>> made;
  int calls = 0;
  WaitGroup done;

  internal::DialFn Fn() {
    return [this](Context, std::vector<IP> ips, std::string, std::string, option) -> awaitable<Result<ConnPtr>> {
      calls++;
      done.Add();
      bool is4 = ips.front().Unmap().Is4();
      Plan p = is4 ? v4 : v6;
      std::string tag = is4 ? "v4" : "v6";
      Result<ConnPtr> out = Error();
      if (p.hang) {
        co_await hang_ctx.Wait();
        out = Errorf("%s: dial canceled", tag);
      } else {
        co_await SleepFor(p.after);
        if (p.ok) {
          auto c = std::make_shared<FakeConn>(tag);
          made.push_back(c);
          out = ConnPtr(c);
        } else {
          out = Errorf("%s: connection refused", tag);
        }
      }
      done.Done();
      co_return out;
    };
  }
};

template <class... O>
std::vector<Option> Opts(O... o) {
  std::vector<Option> v;
  (v.push_back(std::move(o)), ...);
  return v;
}

const std::vector<IP> kBoth = {IP::MustParse("10.0.0.1"), IP::MustParse("2001:db8::1")};

TEST(Dialer, Options) {
  option o = applyOptions({WithInterface("eth0"), WithPreferIPv4(), WithPreferIPv6(), WithOnlySingleStack(true),
                           WithTFO(true), WithMPTCP(true), WithRoutingMark(7), WithAddrReuse(true),
                           WithFallbackBind(true)});
  EXPECT_EQ(o.interfaceName, "eth0");
  EXPECT_EQ(o.prefer, 6);
  EXPECT_EQ(o.network, 4);
  EXPECT_TRUE(o.tfo && o.mpTcp && o.addrReuse && o.fallbackBind);
  EXPECT_EQ(o.routingMark, 7);
  option w = applyOptions({WithInterface("a"), WithOption(option{}), WithOptions({WithOnlySingleStack(false)})});
  EXPECT_EQ(w.interfaceName, "");
  EXPECT_EQ(w.network, 6);
  EXPECT_EQ(NewDialer({WithInterface("x")})->Opt.interfaceName, "x");
}

TEST(Dialer, DualStackRace) {
  struct Case {
    std::string what;
    int prefer;
    Plan v4, v6;
    std::string want;  // tag of the returned connection, or the error text
    Duration at_least;
  };
  const Case cases[] = {
      {"prefer 4: v4 at 200 ms beats v6 at 50 ms", 4, {200ms}, {50ms}, "v4", 190ms},
      {"prefer 4: v4 hangs, v6 wins at the tick", 4, {0ms, true, true}, {50ms}, "v6", 290ms},
      {"prefer 4: v4 fails at 100 ms, v6 at once", 4, {100ms, false}, {50ms}, "v6", 90ms},
      {"no preference: first success", 0, {200ms}, {50ms}, "v6", 40ms},
      {"prefer 6: v6 fails, v4 at once", 6, {20ms}, {60ms, false}, "v4", 50ms},
      {"both fail, preferred first", 6, {10ms, false}, {40ms, false},
       "connect failed: v6: connection refused\nconnect failed: v4: connection refused", 30ms},
      {"both fail, no preference: the later failure first", 0, {10ms, false}, {40ms, false},
       "connect failed: v6: connection refused\nconnect failed: v4: connection refused", 30ms},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      Fakes f;
      f.v4 = c.v4;
      f.v6 = c.v6;
      auto [hctx, hcancel] = WithCancel({});
      f.hang_ctx = hctx;
      option opt;
      opt.prefer = c.prefer;
      auto start = SteadyClock::now();
      auto r = co_await internal::dualStackDialContext({}, f.Fn(), "tcp", kBoth, "80", opt);
      auto took = SteadyClock::now() - start;
      hcancel();
      co_await f.done.Wait();
      if (r) {
        auto* fc = dynamic_cast<FakeConn*>(r->get());
        EXPECT_EQ(fc->tag, c.want) << c.what;
        EXPECT_FALSE(fc->closed) << c.what;
      } else {
        EXPECT_EQ(r.error().Message(), c.want) << c.what;
      }
      // Every connection that lost the race is closed.
      for (const auto& m : f.made)
        if (!r || m.get() != r->get()) {
          EXPECT_TRUE(m->closed) << c.what << " " << m->tag;
        }
      // Only the lower bound is exact: timers never fire early, but a loaded machine can run
      // them late, and the winner already shows which path the race took.
      EXPECT_GE(took, c.at_least) << c.what;
    })) << c.what;
  }
}

TEST(Dialer, ParallelAndSerial) {
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    // Four addresses failing at different times: the joined error lists them as they came.
    // The failures lie 150 ms apart, so a loaded machine that runs timers late keeps them in
    // order.
    const std::vector<IP> four = {IP::MustParse("10.0.0.1"), IP::MustParse("10.0.0.2"), IP::MustParse("10.0.0.3"),
                            IP::MustParse("10.0.0.4")};
    const std::vector<Duration> delay = {600ms, 150ms, 450ms, 300ms};
    int started = 0;
    option none_opt;
    internal::DialFn fail = [&](Context, std::vector<IP> ips, std::string, std::string,
                                option) -> awaitable<Result<ConnPtr>> {
      started++;
      int i = ips.front().As4()[3] - 1;
      co_await SleepFor(delay[i]);
      co_return Errorf("dial %s: refused", ips.front().String());
    };
    auto r = co_await internal::parallelDialContext({}, "tcp4", four, "80", none_opt, fail);
    EXPECT_EQ(started, 4);
    EXPECT_EQ(r.error().Message(),
              "dial 10.0.0.2: refused\ndial 10.0.0.4: refused\ndial 10.0.0.3: refused\ndial 10.0.0.1: refused");
    started = 0;
    auto s = co_await internal::serialDialContext({}, "tcp4", four, "80", none_opt, fail);
    EXPECT_EQ(s.error().Message(),
              "dial 10.0.0.1: refused\ndial 10.0.0.2: refused\ndial 10.0.0.3: refused\ndial 10.0.0.4: refused");
    auto none = co_await internal::parallelDialContext({}, "tcp4", {}, "80", none_opt, fail);
    EXPECT_EQ(none.error().Message(), "no ip address");

    // The first connection wins; later ones are closed by their tasks.
    std::vector<std::shared_ptr<FakeConn>> made;
    WaitGroup wg;
    internal::DialFn ok = [&](Context, std::vector<IP> ips, std::string, std::string,
                              option) -> awaitable<Result<ConnPtr>> {
      wg.Add();
      int i = ips.front().As4()[3] - 1;
      co_await SleepFor(delay[i]);
      auto c = std::make_shared<FakeConn>(ips.front().String());
      made.push_back(c);
      wg.Done();
      co_return ConnPtr(c);
    };
    auto w = co_await internal::parallelDialContext({}, "tcp4", four, "80", none_opt, ok);
    co_await wg.Wait();
    EXPECT_EQ(dynamic_cast<FakeConn*>(w->get())->tag, "10.0.0.2");
    int closed = 0;
    for (const auto& m : made) closed += m->closed;
    EXPECT_EQ(closed, 3);
  }));
}

int GetOpt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, opt, &v, &len);
  return v;
}

int FdOf(const ConnPtr& c) {
  auto* t = dynamic_cast<TCPConn*>(c.get());
  return t ? t->NativeHandle() : -1;
}

// Accepts one connection and echoes what it reads once.
awaitable<void> EchoOnce(TCPListener* l) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  uint8_t buf[64];
  auto n = co_await (*c)->Read(buf);
  if (n) (void)co_await (*c)->Write(std::span<const uint8_t>(buf, *n));
  (void)(*c)->Close();
}

// A new socket's options go in one batch (through the thread's io_uring where the kernel
// takes socket commands) or one by one, with the same outcome: an optional option's failure
// changes nothing, a required one's ends the batch before the required options after it.
TEST(Dialer, SocketOptionsBatch) {
  constexpr int kNoSuchOption = 9999;
  for (bool ring : {true, false}) {
    internal::SetOptionRingDisabled(!ring);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const internal::BatchedOption all[] = {{IPPROTO_TCP, TCP_NODELAY, 1, true},
                                           {SOL_SOCKET, SO_KEEPALIVE, 1, false},
                                           {IPPROTO_TCP, TCP_KEEPIDLE, 33, false},
                                           {IPPROTO_TCP, TCP_KEEPCNT, 4, false}};
    auto r = internal::SetSocketOptions(fd, all);
    EXPECT_TRUE(r.has_value()) << ring << ": " << (r ? "" : r.error().Message());
    EXPECT_EQ(GetOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1) << ring;
    EXPECT_EQ(GetOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << ring;
    EXPECT_EQ(GetOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 33) << ring;
    EXPECT_EQ(GetOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), 4) << ring;
    close(fd);

    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int idle_before = GetOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    const internal::BatchedOption failing[] = {{IPPROTO_TCP, kNoSuchOption, 1, true},
                                               {SOL_SOCKET, SO_KEEPALIVE, 1, false},
                                               {IPPROTO_TCP, kNoSuchOption, 1, false},
                                               {IPPROTO_TCP, TCP_KEEPIDLE, idle_before + 1, false}};
    r = internal::SetSocketOptions(fd, failing);
    EXPECT_FALSE(r.has_value()) << ring;
    if (!r) {
      EXPECT_TRUE(IsCode(r.error(), std::errc::no_protocol_option)) << ring << ": " << r.error().Message();
      EXPECT_EQ(r.error().Message().rfind("setsockopt: ", 0), 0u) << ring << ": " << r.error().Message();
    }
    EXPECT_EQ(GetOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << ring;
    EXPECT_EQ(GetOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), idle_before) << ring;
    close(fd);
  }
  internal::SetOptionRingDisabled(false);
}

TEST(Dialer, RealSockets) {
  const bool ipv6_was_off = resolver::DisableIPv6();
  resolver::SetDisableIPv6(false);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    struct Case {
      std::string host;
      std::vector<Option> opts;
      std::string err;
    };
    auto l4 = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto l6 = ListenTCP(AddrPort(IP::IPv6Loopback(), 0));
    EXPECT_TRUE(l6.has_value());
    if (!l6 || !l4) co_return;
    std::string p4 = std::to_string((*l4)->Addr().Port()), p6 = std::to_string((*l6)->Addr().Port());
    const std::vector<Case> cases = {
        {"127.0.0.1:" + p4, {}, ""},
        {"[::1]:" + p6, {WithPreferIPv4()}, ""},
        {"127.0.0.1:" + p4, {WithMPTCP(true)}, ""},
        {"127.0.0.1:" + p4, {WithOnlySingleStack(false)}, "dns resolve failed: ip version error"},
        {"127.0.0.1:" + p4, {WithInterface("no-such-if0")}, "interface not found"},
        {"127.0.0.1:" + p4, {WithInterface("lo")}, ""},
        {"127.0.0.1", {}, "address 127.0.0.1: missing port in address"},
    };
    for (const auto& c : cases) {
      bool v6 = c.host.front() == '[';
      if (c.err.empty()) Spawn(EchoOnce(v6 ? l6->get() : l4->get()));
      auto r = co_await DialContext({}, "tcp", c.host, c.opts);
      if (!c.err.empty()) {
        EXPECT_FALSE(r.has_value()) << c.host;
        if (!r) {
          EXPECT_EQ(r.error().Message(), c.err) << c.host;
        }
        continue;
      }
      EXPECT_TRUE(r.has_value()) << c.host << (r ? "" : r.error().Message());
      if (!r) continue;
      int fd = FdOf(*r);
      // Keep-alive as set by the dialer, read back from the socket.
      EXPECT_EQ(GetOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
      EXPECT_EQ(GetOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
      EXPECT_EQ(GetOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
      EXPECT_EQ(GetOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
      EXPECT_EQ(GetOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
      // The connection takes the descriptor as non-blocking without asking the system: a
      // blocking one would stall the loop on its first read.
      EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.host;
      bool mptcp = c.opts.size() == 1 && applyOptions(c.opts).mpTcp;
      int proto = GetOpt(fd, SOL_SOCKET, SO_PROTOCOL);
      if (mptcp) {
        EXPECT_TRUE(proto == IPPROTO_MPTCP || proto == IPPROTO_TCP) << proto;
      } else {
        EXPECT_EQ(proto, IPPROTO_TCP);
      }
      EXPECT_EQ((*r)->RemoteAddr().IPValue().Is6(), v6);
      const std::array<uint8_t, 2> hello = {'h', 'i'};
      (void)co_await (*r)->Write(hello);
      std::array<uint8_t, 8> back{};
      auto n = co_await (*r)->Read(back);
      EXPECT_EQ(n.value_or(0), 2u) << c.host;
      (void)(*r)->Close();
    }

    // A refused connect reads as the system tells it.
    auto free_port = (*l4)->Addr().Port();
    (void)(*l4)->Close();
    auto refused = co_await DialContext({}, "tcp4", "127.0.0.1:" + std::to_string(free_port));
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().Message(), "dial tcp4 127.0.0.1:" + std::to_string(free_port) + ": connect: connection refused");
    }
    auto bad = co_await DialContext({}, "ip", "127.0.0.1:1");
    EXPECT_EQ(bad.error().Message(), "invalided network stack");
  }));
  resolver::SetDisableIPv6(ipv6_was_off);
}

// A connect the peer has not answered waits for the handshake and ends with the caller's
// context: a listener whose accept queue is full drops the SYN of the next connection.
TEST(Dialer, UnansweredConnectEndsWithTheContext) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // The first connection fills the queue (nobody accepts) and is answered by the kernel.
    auto first = co_await DialContext({}, "tcp", addr);
    EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().Message());
    auto [ctx, cancel] = WithTimeout(Context(), 300ms);
    auto second = co_await DialContext(ctx, "tcp", addr);
    cancel();
    EXPECT_FALSE(second.has_value());
    if (!second) {
      EXPECT_TRUE(Is(second.error(), ErrContextDeadline)) << second.error().Message();
    }
    if (first) (void)(*first)->Close();
  }));
  close(lfd);
}

// A caller that writes at once gets a connection whose handshake ends with its first bytes:
// the server's kernel queues the connection for accepting only when the request has come
// with the last handshake packet, so the server is woken once. Without the mark the
// connection is ready to accept as soon as the dial returns.
TEST(Dialer, HandshakeEndsWithTheFirstBytesOfACallerThatWritesAtOnce) {
  struct Case {
    const char* what;
    std::optional<bool> mark;  // the context's value, none: not set
    bool queued_before_write;
  };
  const Case cases[] = {
      {"not marked", std::nullopt, true},
      {"marked false", false, true},
      {"marked", true, false},
  };
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 16), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto listenerReady = [&](int timeout_ms) {
    pollfd p{lfd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
  };
  for (bool ring : {true, false}) {
    internal::SetOptionRingDisabled(!ring);
    for (const auto& c : cases) {
      const std::string what = std::string(c.what) + (ring ? " (one batch)" : " (one call each)");
      EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
        Context ctx;
        if (c.mark) ctx = WithValue(ctx, kSendsAtOnceKey, *c.mark);
        // The held packet leaves by itself after the delayed-acknowledgement time (200 ms):
        // an attempt that took longer to look is not counted and is made again.
        bool looked = false;
        for (int attempt = 0; attempt < 20 && !looked; attempt++) {
          const auto dialled = SteadyClock::now();
          auto conn = co_await DialContext(ctx, "tcp", addr);
          EXPECT_TRUE(conn.has_value()) << what << ": " << (conn ? "" : conn.error().Message());
          if (!conn) co_return;
          EXPECT_EQ(GetOpt(FdOf(*conn), IPPROTO_TCP, TCP_DEFER_ACCEPT) != 0, !c.queued_before_write) << what;
          // Before the first write: a connection that is queued already shows within the
          // generous wait; a held one must not show at all.
          const bool queued = listenerReady(c.queued_before_write ? 5000 : 0);
          looked = SteadyClock::now() - dialled < 100ms || c.queued_before_write;
          if (looked) EXPECT_EQ(queued, c.queued_before_write) << what;
          const std::array<uint8_t, 4> request = {'H', 'E', 'A', 'D'};
          auto w = co_await (*conn)->Write(request);
          EXPECT_TRUE(w.has_value()) << what;
          // The request arrives with the connection: accepted, its bytes are there to read.
          EXPECT_TRUE(listenerReady(5000)) << what;
          int afd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
          EXPECT_GE(afd, 0) << what;
          if (afd >= 0) {
            pollfd p{afd, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 5000), 1) << what;
            std::array<char, 8> got{};
            EXPECT_EQ(recv(afd, got.data(), got.size(), MSG_DONTWAIT), 4) << what;
            EXPECT_EQ(std::string(got.data(), 4), "HEAD") << what;
            close(afd);
          }
          (void)(*conn)->Close();
        }
        EXPECT_TRUE(looked) << what << ": no attempt looked at the queue in time";
      })) << what;
    }
  }
  internal::SetOptionRingDisabled(false);
  close(lfd);
}

// A connection its caller closes by the context's end gets no keep-alive options when the
// deadline comes before the first probe could; otherwise (no mark, no deadline, a deadline
// after the first probe) the options are set as on every socket. Dials the dialer makes for
// others never see the mark.
TEST(Dialer, KeepAliveLeftOffOnlyWhereNoProbeCouldLeave) {
  struct Case {
    const char* what;
    std::optional<bool> mark;
    std::optional<Duration> deadline;  // from now
    Duration idle;                     // the keep-alive's idle time (0: its default, 15 s)
    bool keep_alive;                   // SO_KEEPALIVE on the dialled socket
  };
  const Case cases[] = {
      {"not marked", std::nullopt, 5s, {}, true},
      {"marked false", false, 5s, {}, true},
      {"marked, no deadline", true, std::nullopt, {}, true},
      {"marked, deadline before the first probe", true, 5s, {}, false},
      {"marked, deadline after the first probe", true, 60s, {}, true},
      {"marked, shorter idle than the deadline", true, 5s, 2s, true},
      {"marked, longer idle than the deadline", true, 5s, 30s, false},
  };
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(l.has_value());
  const std::string addr = "127.0.0.1:" + std::to_string((*l)->Addr().Port());
  const Duration idle_was = keepalive::KeepAliveIdle();
  for (const auto& c : cases) {
    keepalive::SetKeepAliveIdle(c.idle);
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      Context ctx;
      std::function<void()> cancel = [] {};
      if (c.deadline) std::tie(ctx, cancel) = WithTimeout(ctx, *c.deadline);
      if (c.mark) ctx = WithValue(ctx, kEndsWithContextKey, *c.mark);
      auto conn = co_await DialContext(ctx, "tcp", addr);
      EXPECT_TRUE(conn.has_value()) << c.what;
      if (conn) {
        EXPECT_EQ(GetOpt(FdOf(*conn), SOL_SOCKET, SO_KEEPALIVE) != 0, c.keep_alive) << c.what;
        // No delay is set either way.
        EXPECT_EQ(GetOpt(FdOf(*conn), IPPROTO_TCP, TCP_NODELAY), 1) << c.what;
        if (c.keep_alive) {
          EXPECT_EQ(GetOpt(FdOf(*conn), IPPROTO_TCP, TCP_KEEPIDLE),
                    c.idle > Duration::zero() ? std::chrono::duration_cast<std::chrono::seconds>(c.idle).count() : 15)
              << c.what;
        }
        (void)(*conn)->Close();
      }
      cancel();
    })) << c.what;
  }
  keepalive::SetKeepAliveIdle(idle_was);

  // Through a dialer proxy the mark is gone: that connection is someone else's.
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    std::optional<bool> seen;
    auto through = std::make_shared<NetDialerFunc>([&](Context ctx, std::string, std::string) -> awaitable<Result<ConnPtr>> {
      const bool* v = ctx.Value(kEndsWithContextKey);
      seen = v ? *v : false;
      co_return ConnPtr(std::make_shared<FakeConn>("through"));
    });
    auto [ctx, cancel] = WithTimeout(Context(), 5s);
    ctx = WithValue(ctx, kEndsWithContextKey, true);
    auto r = co_await DialContext(ctx, "tcp", addr, Opts(WithNetDialer(through)));
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(seen, std::optional<bool>(false));
    cancel();
  }));
}

// The no-delay option is left off only for a caller whose every write waits for an answer;
// a dial made for someone else (through a dialer proxy) never carries that mark on.
TEST(Dialer, NoDelayLeftOffOnlyForWritesAfterAnswers) {
  struct Case {
    const char* what;
    std::optional<bool> paced;  // kWritesAfterAnswersKey
    bool at_once;               // kSendsAtOnceKey as well
    int no_delay;               // TCP_NODELAY on the dialled socket
  };
  const Case cases[] = {
      {"not marked", std::nullopt, false, 1},
      {"marked false", false, true, 1},
      {"marked", true, false, 0},
      {"marked, writing at once", true, true, 0},
  };
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(l.has_value());
  const std::string addr = "127.0.0.1:" + std::to_string((*l)->Addr().Port());
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto [ctx, cancel] = WithTimeout(Context(), 5s);
      ctx = WithValue(ctx, kEndsWithContextKey, true);
      if (c.paced) ctx = WithValue(ctx, kWritesAfterAnswersKey, *c.paced);
      if (c.at_once) ctx = WithValue(ctx, kSendsAtOnceKey, true);
      auto conn = co_await DialContext(ctx, "tcp", addr);
      EXPECT_TRUE(conn.has_value()) << c.what;
      if (conn) {
        EXPECT_EQ(GetOpt(FdOf(*conn), IPPROTO_TCP, TCP_NODELAY), c.no_delay) << c.what;
        // The other options do not depend on the mark.
        EXPECT_EQ(GetOpt(FdOf(*conn), IPPROTO_TCP, TCP_DEFER_ACCEPT) != 0, c.at_once) << c.what;
        EXPECT_EQ(GetOpt(FdOf(*conn), SOL_SOCKET, SO_KEEPALIVE), 0) << c.what;
        (void)(*conn)->Close();
      }
      cancel();
    })) << c.what;
  }

  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    std::optional<bool> seen;
    auto through = std::make_shared<NetDialerFunc>([&](Context ctx, std::string, std::string) -> awaitable<Result<ConnPtr>> {
      const bool* v = ctx.Value(kWritesAfterAnswersKey);
      seen = v ? *v : false;
      co_return ConnPtr(std::make_shared<FakeConn>("through"));
    });
    auto [ctx, cancel] = WithTimeout(Context(), 5s);
    ctx = WithValue(ctx, kWritesAfterAnswersKey, true);
    auto r = co_await DialContext(ctx, "tcp", addr, Opts(WithNetDialer(through)));
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(seen, std::optional<bool>(false));
    cancel();
  }));
}

TEST(Dialer, FastOpenNetDialerUdpAndMark) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    std::string addr = "127.0.0.1:" + std::to_string((*l)->Addr().Port());
    if (!FastOpenUnsupported()) {
      // The connection object comes back before any connect; the first write opens it.
      auto t = co_await DialContext({}, "tcp", addr, Opts(WithTFO(true)));
      EXPECT_TRUE(t.has_value());
      EXPECT_FALSE((*t)->RemoteAddr().IsIP());
      EXPECT_TRUE((*t)->Upstream() == nullptr);
      Spawn(EchoOnce(l->get()));
      const std::array<uint8_t, 3> early = {'t', 'f', 'o'};
      EXPECT_EQ((co_await (*t)->Write(early)).value_or(0), 3u);
      std::array<uint8_t, 8> back{};
      EXPECT_EQ((co_await (*t)->Read(back)).value_or(0), 3u);
      EXPECT_TRUE((*t)->RemoteAddr().IsIP());
      EXPECT_TRUE((*t)->ReaderReplaceable());
      (void)(*t)->Close();

      // A server that speaks first: the layer asks for its handshake, and an empty first
      // write (what the tunnel sends when the client stays silent) opens the connection.
      auto quiet = co_await DialContext({}, "tcp", addr, Opts(WithTFO(true)));
      EXPECT_TRUE(quiet.has_value());
      if (quiet) {
        EXPECT_TRUE(common::net::NeedHandshake(*quiet));
        Spawn([](TCPListener* l) -> awaitable<void> {
          auto c = co_await l->Accept();
          if (!c) co_return;
          const std::array<uint8_t, 6> banner = {'S', 'S', 'H', '-', '2', '\n'};
          (void)co_await (*c)->Write(banner);
          uint8_t rest[8];
          (void)co_await (*c)->Read(rest);  // the client's half-close
          (void)(*c)->Close();
        }(l->get()));
        EXPECT_EQ((co_await (*quiet)->Write({})).value_or(99), 0u);
        EXPECT_FALSE(common::net::NeedHandshake(*quiet));
        std::array<uint8_t, 6> got{};
        EXPECT_TRUE(co_await ReadFull(**quiet, got));
        EXPECT_EQ(std::string(got.begin(), got.end()), "SSH-2\n");
        EXPECT_TRUE((*quiet)->CloseWrite());
        (void)(*quiet)->Close();
      }
    }

    // Another NetDialer gets the address text and nothing else.
    std::string seen_network, seen_address;
    auto custom = std::make_shared<NetDialerFunc>(
        [&](Context, std::string n, std::string a) -> awaitable<Result<ConnPtr>> {
          seen_network = n;
          seen_address = a;
          co_return ConnPtr(std::make_shared<FakeConn>("custom"));
        });
    // An IPv6 literal is dialled only while IPv6 is allowed, which the process default is not.
    const bool ipv6_was_off = resolver::DisableIPv6();
    resolver::SetDisableIPv6(false);
    resolver::SetIP4PEnable(true);
    // 2001:0:...: port in bytes 10-11, IPv4 in bytes 12-15.
    auto r = co_await DialContext({}, "tcp", "[2001:0:0:0:0:1f90:7f00:1]:443", Opts(WithNetDialer(custom)));
    resolver::SetIP4PEnable(false);
    resolver::SetDisableIPv6(ipv6_was_off);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(seen_network, "tcp");
    EXPECT_EQ(seen_address, "127.0.0.1:8080");

    // "udp" gives a connected datagram socket as a stream.
    auto srv = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto u = co_await DialContext({}, "udp", "127.0.0.1:" + std::to_string((*srv)->LocalAddr().Port()));
    EXPECT_TRUE(u.has_value());
    const std::array<uint8_t, 1> ping = {'p'};
    (void)co_await (*u)->Write(ping);
    std::array<uint8_t, 4> got{};
    auto d = co_await (*srv)->ReadFrom(got);
    EXPECT_EQ(d.value_or(Datagram{}).n, 1u);
    (void)co_await (*srv)->WriteTo(ping, d->addr);
    EXPECT_EQ((co_await (*u)->Read(got)).value_or(0), 1u);

    // A routing mark cannot be applied here: one warning, however many dials.
    Spawn(EchoOnce(l->get()));
    Spawn(EchoOnce(l->get()));
    auto m1 = co_await DialContext({}, "tcp", addr, Opts(WithRoutingMark(0x10)));
    SetGlobalRoutingMark(0x20);
    auto m2 = co_await DialContext({}, "tcp", addr);
    SetGlobalRoutingMark(0);
    EXPECT_TRUE(m1.has_value() && m2.has_value());
    EXPECT_EQ(internal::MarkWarnings(), 1);

    // Listening with address reuse.
    auto pc = co_await ListenPacket({}, "udp", "127.0.0.1:0", AddrPort(), Opts(WithAddrReuse(true)));
    EXPECT_TRUE(pc.has_value());
    auto* raw = dynamic_cast<UDPConn*>(pc->get());
    EXPECT_EQ(GetOpt(raw->NativeHandle(), SOL_SOCKET, SO_REUSEADDR), 1);
    auto tl = co_await Listen({}, "tcp", "127.0.0.1:0");
    EXPECT_TRUE(tl.has_value());
    auto gone = co_await Listen({}, "tcp", "0.0.0.0:0", Opts(WithInterface("no-such-if0")));
    EXPECT_FALSE(gone.has_value());
  }));
}

// Interface binding needs an interface with a global address: a namespace of our own with a
// veth pair. Runs in a child process; skipped where namespaces are refused.
TEST(Dialer, InterfaceBindingInNamespace) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(30);  // a child that hangs ends, and the parent reads an empty report
    close(pipefd[0]);
    auto say = [&](const std::string& s) { (void)!write(pipefd[1], s.data(), s.size()); };
    if (unshare(CLONE_NEWNET) != 0) {
      say("SKIP unshare refused");
      _exit(0);
    }
    if (std::system("ip link set lo up && ip link add zd0 type veth peer name zd1 && ip link set zd1 up && "
                    "ip addr add 198.51.100.1/24 dev zd0 && ip -6 addr add 2001:db8::1/64 dev zd0 nodad && ip link set zd0 up") != 0) {
      say("SKIP ip refused");
      _exit(0);
    }
    iface::FlushCache();
    int index = static_cast<int>(if_nametoindex("zd0"));
    std::string report;
    RunFor(5s, [&]() -> awaitable<void> {
      struct Case {
        std::string network, address;
        AddrPort remote;
        int want;
      };
      const std::vector<Case> cases = {
          {"udp", "", AddrPort(IP::MustParse("198.51.100.9"), 53), index},
          {"udp4", "", AddrPort(IP::MustParse("198.51.100.9"), 53), index},
          {"udp", "127.0.0.1:0", AddrPort(IP::MustParse("127.0.0.1"), 53), 0},
          {"udp", "", AddrPort(IP::MustParse("2001:db8::9"), 53), index},
      };
      for (const auto& c : cases) {
        auto pc = co_await ListenPacket({}, c.network, c.address, c.remote, Opts(WithInterface("zd0")));
        if (!pc) {
          report += "listen " + c.network + " failed: " + pc.error().Message() + "\n";
          continue;
        }
        int got = GetOpt(dynamic_cast<UDPConn*>(pc->get())->NativeHandle(), SOL_SOCKET, SO_BINDTOIFINDEX);
        if (got != c.want) report += Sprintf("listen %s for %s bound to %d, want %d\n", c.network, c.remote.String(), got, c.want);
      }
      // A dial bound to the interface; the fallback form picks the interface's address.
      auto u = co_await DialContext({}, "udp", "198.51.100.9:53", Opts(WithInterface("zd0")));
      if (!u) report += "dial udp failed: " + u.error().Message() + "\n";
      auto fb = co_await DialContext({}, "udp", "198.51.100.9:53", Opts(WithInterface("zd0"), WithFallbackBind(true)));
      if (!fb || (*fb)->LocalAddr().IPValue().String() != "198.51.100.1")
        report += "fallback bind: " + (fb ? (*fb)->LocalAddr().String() : fb.error().Message()) + "\n";
      auto local = LookupLocalAddrFromIfaceName("zd0", "tcp6", std::nullopt, 7);
      if (!local || local->String() != "[2001:db8::1]:7") report += "local tcp6: " + (local ? local->String() : local.error().Message()) + "\n";
      auto icmp = ICMPControl(IP::MustParse("198.51.100.9"));
      (void)icmp;
    });
    say(report.empty() ? "OK" : report);
    _exit(0);
  }
  close(pipefd[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out.rfind("SKIP", 0) == 0) GTEST_SKIP() << out;
  EXPECT_EQ(out, "OK");
}

}  // namespace
}  // namespace engine::component::dialer
