/*
 * Exercises the SNTP code at two levels. The first two tests call the packet and time functions
 * directly with fixed numbers. The service tests run Query, Service and ReCreateNTPService against
 * a UDP server on loopback whose clock is shifted by a chosen skew, and read the result back
 * through the process-wide offset and the log events. Because that offset is shared, the fixture
 * sets it to zero before and after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/engine/common/observable/observable.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/ntp/ntp/service.h"

namespace engine::ntp::ntp {
namespace {

using namespace std::chrono_literals;

SystemTime At(int64_t unix_sec, int64_t ns = 0) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(unix_sec) +
                                                                     std::chrono::nanoseconds(ns)));
}

TEST(SNTP, TimestampsAndRecords) {
  // The third case is the last nanosecond before the 32-bit seconds field wraps: 2^32 - 2208988800
  // = 2085978496. The fourth lies ten seconds past the wrap. One nanosecond of tolerance is enough
  // because an NTP fraction step is 2^-32 s, about 0.23 ns.
  const SystemTime cases[] = {At(0), At(1700000000, 500000000), At(2085978495, 999999999), At(2085978496 + 10)};
  for (auto t : cases) {
    auto back = FromNTPTime(ToNTPTime(t));
    EXPECT_LE(std::chrono::abs(back - t), 1ns) << t.time_since_epoch().count();
  }
  EXPECT_EQ(ToNTPTime(At(0)) >> 32, 2208988800u);
  // The era from 2036 on: the seconds field starts again from 0.
  EXPECT_EQ(FromNTPTime(uint64_t(5) << 32), At(2085978496 + 5));

  // First byte 0xe3 is 11 100 011 in bits: leap indicator 3, version 4, mode 3 (client). The given
  // stamp goes big-endian into bytes 40 to 47, so its top byte 1 comes first and 8 last.
  auto req = MakeRequest(0x0102030405060708ULL);
  EXPECT_EQ(req[0], 0xe3);
  EXPECT_EQ(req[40], 1);
  EXPECT_EQ(req[47], 8);

  // The third field, the day of the week, stays 0 although that day was a Wednesday. Milliseconds
  // are cut, not rounded: 987654321 ns gives 987.
  EXPECT_EQ(ToSystemTimeRecord(At(1714571110, 987654321)), (SystemTimeRecord{2024, 5, 0, 1, 13, 45, 10, 987}));
  // The offset is the mean of both one-way differences: (103 - 100) s and (103.000001 -
  // 100.000002) s give (3 + 2.999999) / 2 = 2.9999995 s.
  EXPECT_EQ(ClockOffset(At(100), At(103), At(103, 1000), At(100, 2000)), 2999999500ns);
}

TEST(SNTP, ReplyValidation) {
  const uint64_t ours = ToNTPTime(At(1700000000));
  // Builds a 48-byte reply with big-endian stamps: origin at 24, receive at 32, transmit at 40.
  // Receive and transmit share one value, so xmt = 0 clears both.
  auto reply = [&](uint8_t first, uint8_t stratum, uint64_t origin, uint64_t xmt) {
    std::vector<uint8_t> b(48);
    b[0] = first;
    b[1] = stratum;
    for (int i = 0; i < 8; i++) {
      b[24 + i] = static_cast<uint8_t>(origin >> (56 - 8 * i));
      b[32 + i] = static_cast<uint8_t>(xmt >> (56 - 8 * i));
      b[40 + i] = static_cast<uint8_t>(xmt >> (56 - 8 * i));
    }
    return b;
  };
  const uint64_t x = ToNTPTime(At(1700000001));
  struct Case {
    std::vector<uint8_t> b;
    std::string_view err;  // empty: accepted
  };
  // Each rejected case differs from the first one in a single respect, so its error text names the
  // check that fired. An origin one unit off, 2^-32 s, is already refused, since the origin must
  // repeat the request's stamp exactly.
  const Case cases[] = {
      {reply(0x24, 2, ours, x), ""},                                    // LI 0, v4, server
      {reply(0x1c, 15, ours, x), ""},                                   // v3 server
      {reply(0x23, 2, ours, x), "invalid mode in response: 3"},         // a client packet
      {reply(0x25, 2, ours, x), "invalid mode in response: 5"},         // broadcast
      {reply(0x24, 0, ours, x), "kiss of death received"},
      {reply(0x24, 16, ours, x), "invalid stratum in response: 16"},
      {reply(0xe4, 2, ours, x), "invalid leap second"},
      {reply(0x24, 2, ours + 1, x), "invalid origin time in response"},
      {reply(0x24, 2, ours, 0), "invalid transmit time in response"},
      {std::vector<uint8_t>(47), "invalid response length 47"},
  };
  for (const auto& c : cases) {
    auto r = ParseReply(c.b, ours);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->transmit, FromNTPTime(x));
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// A loopback NTP server whose clock runs `skew` ahead; it first sends a forged reply with a
// wrong origin, which the client must ignore.
struct FakeServer {
  UDPConnPtr sock;
  std::chrono::nanoseconds skew;
  std::atomic<int> served{0};
  bool answer = true;
  NetAddr Addr() const { return NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), sock->LocalAddr().Port())); }

  // Runs until ReadFrom fails, which closing the socket brings about. It holds a plain pointer, so
  // the FakeServer must outlive the coroutine.
  static awaitable<void> Serve(FakeServer* s) {
    std::array<uint8_t, 128> buf;
    for (;;) {
      auto d = co_await s->sock->ReadFrom(buf);
      if (!d) co_return;
      // Counted before the answer check, so that a silent server still shows how many queries
      // reached it.
      s->served++;
      if (!s->answer) continue;
      auto now = std::chrono::system_clock::now() + std::chrono::duration_cast<SystemTime::duration>(s->skew);
      std::array<uint8_t, 48> r{};
      r[0] = 0x24;
      r[1] = 3;
      uint64_t t = ToNTPTime(now);
      for (int i = 0; i < 8; i++) {
        // Inverting every bit makes each origin byte differ from the request's; the loop further
        // down restores the real one for the second datagram.
        r[24 + i] = static_cast<uint8_t>(~buf[40 + i]);  // forged first
        r[32 + i] = r[40 + i] = static_cast<uint8_t>(t >> (56 - 8 * i));
      }
      (void)co_await s->sock->WriteTo(r, d->addr);
      for (int i = 0; i < 8; i++) r[24 + i] = buf[40 + i];
      (void)co_await s->sock->WriteTo(r, d->addr);
    }
  }
};

class FakeClock : public ClockWriter {
 public:
  Result<void> SetSystemTime(SystemTime t) override {
    // Recorded before the refusal, so writes counts attempts and not successes.
    writes.push_back(t);
    if (refuse) return NewError("a required privilege is not held by the client.");
    return Ok();
  }
  std::vector<SystemTime> writes;
  bool refuse = false;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Silences the normal output; the subscription still receives the events that the tests count.
    log::SetLevel(log::LogLevel::kSilent);
    logs_ = *log::Subscribe();
    // Port 0 lets the system choose a free port, which Addr() reads back from the socket.
    server_.sock = *ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    SetOffset(0s);
  }
  void TearDown() override {
    (void)server_.sock->Close();
    log::UnSubscribe(logs_);
    log::SetLevel(log::LogLevel::kInfo);
    SetOffset(0s);
  }
  // Drains the subscription, so a later call returns just the events logged since this one.
  std::vector<log::Event> Logs() {
    std::vector<log::Event> out;
    while (auto e = logs_->TryReceive()) out.push_back(*e);
    return out;
  }
  int Count(const std::vector<log::Event>& logs, std::string_view prefix) {
    int n = 0;
    for (const auto& e : logs) n += e.Payload.starts_with(prefix);
    return n;
  }
  FakeServer server_;
  log::Subscription logs_;
};

TEST_F(ServiceTest, QueryMeasuresTheSkew) {
  server_.skew = 3s;
  bool ok = RunFor(10s, [&]() -> awaitable<void> {
    Spawn(FakeServer::Serve(&server_));
    auto r = co_await Query(Context(), DirectDialer(), server_.Addr());
    // EXPECT with an explicit if, because ASSERT macros contain a plain return, which a coroutine
    // may not have.
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_LT(std::chrono::abs(r->offset - 3s), 300ms) << r->offset.count();
      EXPECT_LT(std::chrono::abs(r->time - (std::chrono::system_clock::now() + 3s)), 1s);
    }
  });
  EXPECT_TRUE(ok);
}

TEST_F(ServiceTest, UpdatePublishesAndWritesOnce) {
  server_.skew = -2s;
  auto clock = std::make_shared<FakeClock>();
  clock->refuse = true;
  auto svc = std::make_shared<Service>(server_.Addr(), DirectDialer(), 30min, true, clock);
  bool ok = RunFor(10s, [&]() -> awaitable<void> {
    Spawn(FakeServer::Serve(&server_));
    EXPECT_TRUE(co_await svc->update());
    EXPECT_TRUE(co_await svc->update());
  });
  ASSERT_TRUE(ok);
  EXPECT_LT(std::chrono::abs(GetOffset() + 2s), 300ms);
  // The refused write is reported once and never tried again.
  EXPECT_EQ(clock->writes.size(), 1u);
  EXPECT_FALSE(svc->SyncSystemTime());
  auto logs = Logs();
  EXPECT_EQ(Count(logs, "Write time to system: a required privilege"), 1);
  // The measured lead falls just below or just above 2 s, so both spellings are counted; together
  // they must give one line per update.
  EXPECT_EQ(Count(logs, "System clock is ahead of NTP time by 1.9") + Count(logs, "System clock is ahead of NTP time by 2"), 2);

  auto good = std::make_shared<FakeClock>();
  auto svc2 = std::make_shared<Service>(server_.Addr(), DirectDialer(), 30min, true, good);
  // No server is spawned here: the coroutine from the first run is still waiting on the socket and
  // answers in this run too.
  ok = RunFor(10s, [&]() -> awaitable<void> { EXPECT_TRUE(co_await svc2->update()); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(good->writes.size(), 1u);
  EXPECT_EQ(Count(Logs(), "Sync system time success: "), 1);
}

TEST_F(ServiceTest, SilentServerThreeQueriesThenWarning) {
  server_.answer = false;
  SetOffset(7s);
  // The last argument shortens the wait for each reply to 100 ms. One update sends three queries
  // before it gives up with a timeout.
  auto svc = std::make_shared<Service>(server_.Addr(), DirectDialer(), 30min, false, nullptr, 100ms);
  bool ok = RunFor(10s, [&]() -> awaitable<void> {
    Spawn(FakeServer::Serve(&server_));
    auto r = co_await svc->update();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();
    }
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(server_.served.load(), 3);
  EXPECT_EQ(GetOffset(), 7s);  // kept
}

TEST_F(ServiceTest, StartStopAndReCreate) {
  server_.skew = 5s;
  auto svc = std::make_shared<Service>(server_.Addr(), DirectDialer(), 30min, false, nullptr);
  bool ok = RunFor(10s, [&]() -> awaitable<void> {
    Spawn(FakeServer::Serve(&server_));
    svc->Start();
    // The first query runs at once.
    while (GetOffset() == 0s) co_await Yield();
    EXPECT_LT(std::chrono::abs(GetOffset() - 5s), 300ms);
    svc->Stop();
    while (GetOffset() != 0s) co_await Yield();  // the ending loop clears the offset
  });
  ASSERT_TRUE(ok);
  auto logs = Logs();
  EXPECT_EQ(Count(logs, "NTP service start, sync system time is false"), 1);
  EXPECT_EQ(Count(logs, "NTP service stop"), 1);

  SetClockWriter(std::make_shared<FakeClock>());
  ok = RunFor(10s, [&]() -> awaitable<void> {
    ReCreateNTPService(server_.Addr().String(), 30, DirectDialer(), false);
    while (GetOffset() == 0s) co_await Yield();
    // None of these three calls starts a service, so the start line stays at one. The stop line
    // still appears three times, though one service was running.
    ReCreateNTPService("", 0, nullptr, false);
    ReCreateNTPService("", 0, nullptr, false);
    ReCreateNTPService(server_.Addr().String(), 0, nullptr, false);
    while (GetOffset() != 0s) co_await Yield();
  });
  ASSERT_TRUE(ok);
  logs = Logs();
  EXPECT_EQ(Count(logs, "NTP service start"), 1);
  EXPECT_EQ(Count(logs, "NTP service stop"), 3);
}

}  // namespace
}  // namespace engine::ntp::ntp
