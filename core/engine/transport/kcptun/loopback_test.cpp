#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <random>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/kcptun/kcptun.h"

namespace engine::transport::kcptun {
namespace {

using namespace std::chrono_literals;

awaitable<void> Echo(ConnPtr c) {
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    auto w = co_await c->Write(std::span(buf).first(*n));
    if (!w) break;
  }
  (void)c->Close();
}

// Our server on a loopback UDP socket, echoing every stream.
struct LoopServer {
  std::shared_ptr<Server> server;
  UDPConnPtr conn;
  NetAddr addr;
  explicit LoopServer(Config c) {
    server = Server::NewServer(c);
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(u);
    conn = *u;
    addr = NetAddr("udp", conn->LocalAddr().AddrPortValue());
    Spawn([](std::shared_ptr<Server> s, UDPConnPtr c) -> awaitable<void> {
      auto r = co_await s->Serve(c, Echo);
      (void)r;
    }(server, conn));
  }
  ~LoopServer() { (void)conn->Close(); }
};

DialFunc DialTo(NetAddr to, int* calls = nullptr, int fail_on = 0) {
  return [to, calls, fail_on](Context) -> awaitable<Result<std::pair<PacketConnPtr, NetAddr>>> {
    if (calls) {
      ++*calls;
      if (*calls == fail_on) co_return NewError("dial refused for the test");
    }
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!u) co_return u.error();
    co_return std::pair<PacketConnPtr, NetAddr>(*u, to);
  };
}

// Writes `size` patterned bytes and reads them back.
awaitable<bool> RoundTrip(ConnPtr c, size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = uint8_t(i * 7 + seed + i / 1000);
  (void)c->SetDeadline(SteadyClock::now() + 60s);
  Spawn([](ConnPtr c, std::vector<uint8_t> out) -> awaitable<void> {
    for (size_t off = 0; off < out.size(); off += 10000) {
      auto w = co_await c->Write(std::span(out).subspan(off, std::min<size_t>(10000, out.size() - off)));
      if (!w) co_return;
    }
  }(c, out));
  std::vector<uint8_t> in(size);
  auto r = co_await ReadFull(*c, in);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  co_return r && in == out;
}

TEST(KcptunLoopback, EchoAcrossSettings) {
  struct Case {
    std::string crypt, mode;
    bool nocomp;
    int smuxver;
  };
  const Case cases[] = {
      {"aes", "fast", false, 1},     {"aes-128", "fast2", true, 2}, {"salsa20", "fast3", false, 2},
      {"null", "normal", true, 1},   {"none", "fast", false, 1},    {"xor", "fast", true, 2},
      {"tea", "manual", false, 1},   {"3des", "fast", true, 1},     {"twofish", "fast", false, 2},
      {"aes-128-gcm", "fast", false, 2},
  };
  for (const auto& c : cases) {
    const bool ok = RunFor(120s, [&]() -> awaitable<void> {
      Config cfg;
      cfg.Crypt = c.crypt;
      cfg.Mode = c.mode;
      cfg.NoComp = c.nocomp;
      cfg.SmuxVer = c.smuxver;
      cfg.Key = "loopback key";
      LoopServer srv(cfg);
      auto client = Client::NewClient(cfg);
      for (int i = 0; i < 3; ++i) {
        auto st = co_await client->OpenStream(Context(), DialTo(srv.addr));
        EXPECT_TRUE(st) << c.crypt << ": " << (st ? "" : st.error().Message());
        if (!st) co_return;
        EXPECT_TRUE(co_await RoundTrip(*st, 200000 + size_t(i), uint8_t(i))) << c.crypt << " " << c.mode;
        (void)(*st)->Close();
      }
      auto s0 = client->SlotForTest(0);
      EXPECT_TRUE(s0);
      if (s0) s0->Close();
      (void)client->Close();
    });
    EXPECT_TRUE(ok) << c.crypt;
  }
}

// Streams go round the slots; a failed dial keeps the counter on its slot; a dead session is
// replaced on its slot at the next stream.
TEST(KcptunLoopback, SlotsAndRenewal) {
  RunFor(120s, []() -> awaitable<void> {
    Config cfg;
    cfg.Conn = 3;
    LoopServer srv(cfg);
    auto client = Client::NewClient(cfg);
    int calls = 0;
    auto dial = DialTo(srv.addr, &calls, 2);
    std::vector<ConnPtr> streams;
    auto open = [&]() -> awaitable<Result<ConnPtr>> {
      auto st = co_await client->OpenStream(Context(), dial);
      if (st) streams.push_back(*st);
      co_return st;
    };
    EXPECT_TRUE(co_await open());
    EXPECT_EQ(client->SlotsForTest(), 3u);
    EXPECT_TRUE(client->SlotForTest(0));
    EXPECT_FALSE(client->SlotForTest(1));
    // The second dial fails: slot 1 stays empty and is tried again.
    auto failed = co_await open();
    EXPECT_FALSE(failed);
    if (!failed) {
      EXPECT_EQ(failed.error().Message(), "dial refused for the test");
    }
    EXPECT_FALSE(client->SlotForTest(1));
    EXPECT_TRUE(co_await open());
    EXPECT_TRUE(client->SlotForTest(1));
    EXPECT_FALSE(client->SlotForTest(2));
    EXPECT_TRUE(co_await open());
    EXPECT_TRUE(client->SlotForTest(2));
    // Round again: slot 0 takes its second stream, slot 1 too.
    auto s0 = client->SlotForTest(0), s1 = client->SlotForTest(1), s2 = client->SlotForTest(2);
    EXPECT_TRUE(co_await open());
    EXPECT_EQ(client->SlotForTest(0), s0);
    EXPECT_EQ(s0->NumStreams(), 2u);
    EXPECT_EQ(s1->NumStreams(), 1u);
    EXPECT_EQ(calls, 4);
    for (auto& st : streams) EXPECT_TRUE(co_await RoundTrip(st, 50000, 9));
    // Slot 1's session dies: its next stream gets a new one; slot 2's stays.
    s1->Close();
    EXPECT_TRUE(co_await open());
    EXPECT_NE(client->SlotForTest(1), s1);
    EXPECT_TRUE(co_await open());
    EXPECT_EQ(client->SlotForTest(2), s2);
    EXPECT_EQ(calls, 5);
    EXPECT_TRUE(co_await RoundTrip(streams.back(), 50000, 3));
    for (int i = 0; i < 3; ++i) {
      if (auto s = client->SlotForTest(size_t(i))) s->Close();
    }
    (void)client->Close();
  });
}

// With autoexpire, a session past its time is replaced for new streams and still serves its
// open ones until the scavenger closes it ttl after its expiry (a scaled second of 20 ms).
TEST(KcptunLoopback, AutoExpireAndScavenger) {
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  const auto level = log::Level();
  log::SetLevel(log::LogLevel::kDebug);
  RunFor(120s, []() -> awaitable<void> {
    Config cfg;
    cfg.AutoExpire = 2;     // 40 ms
    cfg.ScavengeTTL = 250;  // 5 s, long enough for the old stream's traffic on a loaded machine;
                            // ticks every 100 ms
    LoopServer srv(cfg);
    auto client = Client::NewClient(cfg);
    client->SetSecondForTest(20ms);
    auto a = co_await client->OpenStream(Context(), DialTo(srv.addr));
    EXPECT_TRUE(a);
    if (!a) co_return;
    auto first = client->SlotForTest(0);
    co_await SleepFor(60ms);
    auto b = co_await client->OpenStream(Context(), DialTo(srv.addr));
    EXPECT_TRUE(b);
    auto second = client->SlotForTest(0);
    EXPECT_NE(first, second);
    // The expired session still carries its stream (for the 5 s of its ttl).
    EXPECT_FALSE(first->IsClosed());
    EXPECT_TRUE(co_await RoundTrip(*a, 20000, 1));
    EXPECT_TRUE(co_await RoundTrip(*b, 20000, 2));
    // Then the scavenger closes both, each ttl after its expiry, open streams or not.
    for (int i = 0; i < 600 && !(first->IsClosed() && second->IsClosed()); ++i) co_await SleepFor(50ms);
    EXPECT_TRUE(first->IsClosed());
    EXPECT_TRUE(second->IsClosed());
    (void)client->Close();
  });
  log::SetLevel(level);
  bool closed_line = false;
  while (auto e = (*sub)->TryReceive()) {
    if (e->Payload.rfind("scavenger: session closed due to ttl: 127.0.0.1:", 0) == 0) closed_line = true;
  }
  log::UnSubscribe(*sub);
  EXPECT_TRUE(closed_line);
}

// The mended faults: slot counts outside 1-65535, streams after Close, weak crypts warned of.
TEST(KcptunLoopback, Faults) {
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  RunFor(120s, []() -> awaitable<void> {
    struct Case {
      int64_t conn;
      size_t slots;
      bool warn;
    };
    for (Case c : {Case{0, 1, false}, Case{-5, 1, true}, Case{70000, 65535, true}, Case{65535, 65535, false}}) {
      Config cfg;
      cfg.Conn = c.conn;
      cfg.Key = "strong enough";
      LoopServer srv(cfg);
      auto client = Client::NewClient(cfg);
      auto st = co_await client->OpenStream(Context(), DialTo(srv.addr));
      EXPECT_TRUE(st) << c.conn;
      EXPECT_EQ(client->SlotsForTest(), c.slots) << c.conn;
      if (st) {
        EXPECT_TRUE(co_await RoundTrip(*st, 1000, 5));
      }
      client->SlotForTest(0)->Close();
      // After Close no stream is opened (with autoexpire the queue would never drain).
      (void)client->Close();
      auto after = co_await client->OpenStream(Context(), DialTo(srv.addr));
      EXPECT_FALSE(after);
      if (!after) {
      EXPECT_EQ(after.error().Message(), "kcptun: client closed");
    }
    }
    // smux version -1 reaches the multiplexer's check.
    Config bad;
    bad.SmuxVer = -1;
    LoopServer srv(Config{});
    auto client = Client::NewClient(bad);
    for (int i = 0; i < 2; ++i) {
      auto st = co_await client->OpenStream(Context(), DialTo(srv.addr));
      EXPECT_FALSE(st);
      if (!st) {
      EXPECT_EQ(st.error().Message(), "unsupported protocol version");
    }
    }
  });
  std::vector<std::string> warnings;
  while (auto e = (*sub)->TryReceive()) {
    if (e->Level == log::LogLevel::kWarning) warnings.push_back(e->Payload);
  }
  log::UnSubscribe(*sub);
  auto count = [&](std::string_view prefix) {
    return std::count_if(warnings.begin(), warnings.end(), [&](const std::string& w) { return w.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("kcptun: conn -5 is out of range 1-65535, using 1"), 1);
  EXPECT_EQ(count("kcptun: conn 70000 is out of range 1-65535, using 65535"), 1);
  // The default key: once for the bad client, once for its server.
  EXPECT_EQ(count("kcptun client: the built-in default key"), 1);
  EXPECT_EQ(count("kcptun server: the built-in default key"), 1);
}

// The client's socket gets the configured DSCP bits; a send-rate limit stretches a transfer to
// at least its size over the rate (a lower bound only: a slow machine only adds time).
TEST(KcptunLoopback, DscpAndRateLimit) {
  RunFor(120s, []() -> awaitable<void> {
    Config cfg;
    cfg.Key = "dscp";
    cfg.DSCP = 46;
    cfg.RateLimit = 200000;
    cfg.NoComp = true;
    Config server_cfg = cfg;
    server_cfg.RateLimit = 0;
    LoopServer srv(server_cfg);
    auto client = Client::NewClient(cfg);
    UDPConnPtr sock;
    DialFunc dial = [&sock, to = srv.addr](Context) -> awaitable<Result<std::pair<PacketConnPtr, NetAddr>>> {
      auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      if (!u) co_return u.error();
      sock = *u;
      co_return std::pair<PacketConnPtr, NetAddr>(*u, to);
    };
    auto st = co_await client->OpenStream(Context(), dial);
    EXPECT_TRUE(st);
    if (!st) co_return;
    int tos = 0;
    socklen_t len = sizeof tos;
    EXPECT_EQ(getsockopt(sock->NativeHandle(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
    EXPECT_EQ(tos, 46 << 2);
    const auto t0 = SteadyClock::now();
    EXPECT_TRUE(co_await RoundTrip(*st, 400000, 4));
    EXPECT_GE(SteadyClock::now() - t0, 1500ms);
    client->SlotForTest(0)->Close();
    (void)client->Close();
  });
}

TEST(KcptunLoopback, WeakCryptWarnedOncePerSide) {
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  for (std::string crypt : {"null", "none", "xor", "tea", "aes", "salsa20"}) {
    Config cfg;
    cfg.Crypt = crypt;
    cfg.Key = "k";
    auto c = Client::NewClient(cfg);
    auto s = Server::NewServer(cfg);
  }
  std::vector<std::string> warnings;
  while (auto e = (*sub)->TryReceive()) {
    if (e->Level == log::LogLevel::kWarning) warnings.push_back(e->Payload);
  }
  log::UnSubscribe(*sub);
  const std::vector<std::string> want = {
      "kcptun client: crypt \"null\" gives little or no protection", "kcptun server: crypt \"null\" gives little or no protection",
      "kcptun client: crypt \"none\" gives little or no protection", "kcptun server: crypt \"none\" gives little or no protection",
      "kcptun client: crypt \"xor\" gives little or no protection",  "kcptun server: crypt \"xor\" gives little or no protection",
      "kcptun client: crypt \"tea\" gives little or no protection",  "kcptun server: crypt \"tea\" gives little or no protection",
  };
  EXPECT_EQ(warnings, want);
}

}  // namespace
}  // namespace engine::transport::kcptun
