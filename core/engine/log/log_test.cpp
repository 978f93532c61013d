/*
 * Checks that messages reach subscribers whatever the threshold is, while the console gets only
 * those at or above it. The fixture replaces the console writer with a capture and opens one
 * subscription before each test; a test then logs and either drains that subscription or reads the
 * captured lines. Tests that wait for a message run a coroutine under RunFor with a time limit.
 * The last test drives the observable directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <thread>
#include <vector>

#include "core/engine/common/observable/observable.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/log/log.h"

namespace engine::log {
namespace {

using namespace std::chrono_literals;

// The writer locks mu, but the tests read lines without it, so they may do so only when no other
// thread is still logging.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  // arg must be the Captured given to SetConsoleWriter. The line is copied because a view does not
  // own its text.
  static void Write(void* arg, std::string_view line) {
    auto* c = static_cast<Captured*>(arg);
    std::lock_guard l(c->mu);
    c->lines.emplace_back(line);
  }
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests match console text exactly, which leaves no room for colour codes.
    setenv("CLICOLOR", "0", 1);
    SetConsoleWriter(&Captured::Write, &out_);
    SetLevel(LogLevel::kInfo);
    auto s = Subscribe();
    ASSERT_TRUE(s);
    sub_ = *s;
  }
  void TearDown() override {
    UnSubscribe(sub_);
    // The registered pointer aims at out_, which dies with the fixture, so it has to be withdrawn
    // here.
    SetConsoleWriter(nullptr, nullptr);
    SetLevel(LogLevel::kInfo);
  }
  // Takes what is queued now and never waits, so the messages must be logged before the call.
  std::vector<Event> Drain() {
    std::vector<Event> got;
    while (auto e = sub_->TryReceive()) got.push_back(*e);
    return got;
  }
  Captured out_;
  Subscription sub_;
};

TEST_F(LogTest, ThresholdDecidesTheConsoleOnly) {
  struct Case {
    LogLevel threshold;
    int printed;  // of debug, info, warning, error
  };
  // The four messages have levels 0 to 3, so threshold n prints 4 - n of them: info (1) gives 3,
  // silent (4) gives 0.
  const Case cases[] = {{LogLevel::kDebug, 4}, {LogLevel::kInfo, 3}, {LogLevel::kError, 1}, {LogLevel::kSilent, 0}};
  for (const auto& c : cases) {
    out_.lines.clear();
    SetLevel(c.threshold);
    Debugln("d %d", 1);
    Infoln("i %s", "x");
    Warnln("w");
    Errorln("e %v", Errorf("boom"));
    EXPECT_EQ(static_cast<int>(out_.lines.size()), c.printed) << LevelName(c.threshold);
    // All four arrive even under silent, because Logln skips a message only when there is no
    // subscriber either. Draining also empties the queue for the next round.
    auto got = Drain();
    ASSERT_EQ(got.size(), 4u) << LevelName(c.threshold);
    EXPECT_EQ(got[0].Level, LogLevel::kDebug);
    EXPECT_EQ(got[0].Payload, "d 1");
    EXPECT_EQ(got[1].Payload, "i x");
    EXPECT_EQ(got[3].Payload, "e boom");
    EXPECT_EQ(got[3].Type(), "error");
  }
}

TEST_F(LogTest, ConsoleLineHasFullTimestamp) {
  Infoln("hello %s", "world");
  Warnln("plain");
  ASSERT_EQ(out_.lines.size(), 2u);
  // A message with a blank in it is quoted, while "plain" below is not. The match covers the whole
  // string, so the newline must be part of the same captured line.
  std::regex want(R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}(Z|[+-]\d\d:\d\d)" level=info msg="hello world"\n)re");
  EXPECT_TRUE(std::regex_match(out_.lines[0], want)) << out_.lines[0];
  EXPECT_NE(out_.lines[1].find(" level=warning msg=plain\n"), std::string::npos) << out_.lines[1];
}

TEST_F(LogTest, LevelsTextAndJSON) {
  struct Case {
    std::string_view text;
    std::optional<LogLevel> want;
  };
  const Case cases[] = {{"WARNING", LogLevel::kWarning}, {"debug", LogLevel::kDebug}, {"Silent", LogLevel::kSilent},
                        {"warn", std::nullopt},          {"", std::nullopt}};
  for (const auto& c : cases) {
    auto r = UnmarshalText(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), "invalid log-level");
    }
  }
  // The enum has int as its fixed underlying type, so 7 is a legal value without a name.
  EXPECT_EQ(LevelName(static_cast<LogLevel>(7)), "unknown");
  Event e{LogLevel::kInfo, "a \"quoted\" line"};
  auto j = nlohmann::json::parse(e.MarshalJSON());
  EXPECT_EQ(j["LogLevel"], "info");
  EXPECT_EQ(j["Payload"], "a \"quoted\" line");
  // A search from position 0 is a prefix test. It pins LogLevel as the first key, which the parsed
  // object would not show.
  EXPECT_EQ(e.MarshalJSON().rfind("{\"LogLevel\":", 0), 0u);
}

TEST_F(LogTest, LibraryAdapters) {
  // Only 3 and 4 are neighbours with no text on either side, so the single blank falls there:
  // "conn3 4x5".
  libInfoToDebugLogger.Info("conn", 3, 4, "x", 5);
  libLogger.Info("a", "b");
  // The first 0 is the context and is dropped; the payload comes from 1 and 2.
  libLogger.WarnContext(0, 1, 2);
  auto got = Drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Level, LogLevel::kDebug);
  EXPECT_EQ(got[0].Payload, "conn3 4x5");
  EXPECT_EQ(got[1].Level, LogLevel::kInfo);
  EXPECT_EQ(got[1].Payload, "ab");
  EXPECT_EQ(got[2].Level, LogLevel::kWarning);
  EXPECT_EQ(got[2].Payload, "1 2");
}

TEST_F(LogTest, UnSubscribeIsIdempotent) {
  // Never subscribed, so removing it must leave it open.
  auto stranger = std::make_shared<common::observable::Subscriber<Event>>();
  UnSubscribe(stranger);
  EXPECT_FALSE(stranger->Closed());
  auto s = Subscribe();
  ASSERT_TRUE(s);
  Infoln("one");
  UnSubscribe(*s);
  UnSubscribe(*s);
  EXPECT_TRUE((*s)->Closed());
  Infoln("two");
  // What was queued before the end is still read, then the end.
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    auto e = co_await (*s)->Receive();
    EXPECT_TRUE(e && e->Payload == "one");
    EXPECT_FALSE(co_await (*s)->Receive());
  });
  EXPECT_TRUE(ok);
}

// A subscriber that never reads must not hold up 10,000 log calls from several threads,
// nor its own removal; a reader on the loop keeps receiving meanwhile.
TEST_F(LogTest, StalledSubscriberNeverStallsLogging) {
  // The fixture's subscription would be a third one that nobody reads. With it gone, only the two
  // below keep messages flowing while the console is silent.
  UnSubscribe(sub_);
  SetLevel(LogLevel::kSilent);
  auto stalled = *Subscribe();
  auto live = *Subscribe();
  constexpr int kThreads = 4, kPer = 2500;
  std::vector<std::vector<int>> seen(kThreads);
  size_t received = 0;
  std::atomic<int> finished{0};
  // The stream stays open, so the reader needs this context to learn that no more messages will
  // come.
  auto [all_written, cancel] = WithCancel(Context());
  bool ok = RunFor(30s, [&]() -> awaitable<void> {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPer; i++) Infoln("%d %d", t, i);
        // The increment yields the new value atomically, so exactly one thread sees 4 and cancels.
        if (++finished == kThreads) cancel();
      });
    }
    while (auto e = co_await live->Receive(all_written)) {
      int t = 0, i = 0;
      sscanf(e->Payload.c_str(), "%d %d", &t, &i);
      seen[t].push_back(i);
      received++;
    }
    for (auto& w : writers) w.join();
    // The cancel can end the loop above with messages still queued; they must be counted too.
    while (auto e = live->TryReceive()) {
      int t = 0, i = 0;
      sscanf(e->Payload.c_str(), "%d %d", &t, &i);
      seen[t].push_back(i);
      received++;
    }
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(stalled->Size(), 200u);
  // 4 × 2500 = 10,000 messages, of which the first 200 fill the queue and 9,800 are missed.
  EXPECT_EQ(stalled->Dropped(), static_cast<uint64_t>(kThreads * kPer - 200));
  // The live reader may miss some as well, so only the sum of read and missed is fixed.
  EXPECT_EQ(received + live->Dropped(), static_cast<size_t>(kThreads * kPer));
  // Gaps are allowed, but messages of one thread must keep their order.
  for (const auto& s : seen) EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  UnSubscribe(stalled);
  UnSubscribe(live);
  EXPECT_TRUE(stalled->Closed());
  EXPECT_TRUE(out_.lines.empty());
}

TEST(Observable, SubscribeAfterCloseAndWakeFromAnotherThread) {
  common::observable::Observable<int> o;
  EXPECT_FALSE(o.HasSubscribers());
  auto s = *o.Subscribe(2);
  o.Publish(1);
  o.Publish(2);
  o.Publish(3);  // the queue holds two: missed
  EXPECT_EQ(s->Dropped(), 1u);
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await s->Receive(), 1);
    EXPECT_EQ(co_await s->Receive(), 2);
    // Nothing queued: the reader waits until a publisher on another thread wakes it.
    std::thread t([&] {
      // Published before the close, so the reader gets 4 first and the end of the stream after it.
      o.Publish(4);
      o.Close();
    });
    EXPECT_EQ(co_await s->Receive(), 4);
    EXPECT_EQ(co_await s->Receive(), std::nullopt);
    t.join();
  });
  EXPECT_TRUE(ok);
  auto again = o.Subscribe();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "observable is closed");
}

}  // namespace
}  // namespace engine::log
