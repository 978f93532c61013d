// The realm registry on a fake clock: admission in its order and limits, expiry with the name
// held until the reaper, a heartbeat landing between the reaper's scan and its removal, the
// bounded pending attempts and event queue, and what a deregistration does to waiters.

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "core/engine/listener/hysteria2/realm/registry.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/log/log.h"

namespace engine::listener::hysteria2_realm {
namespace {

struct FakeClock {
  SteadyTime t = SteadyTime() + std::chrono::hours(1000);
  // The returned function holds a pointer to this clock, so the clock must outlive the registry
  // that calls it. The tests declare the clock first, which means it is destroyed last. A change
  // to t shows at the registry's next reading.
  NowFunc Func() {
    return [this] { return t; };
  }
};

std::vector<std::string> One() { return {"192.0.2.1:443"}; }

TEST(RealmRegistry, AdmissionOrderAndLimits) {
  struct Case {
    const char* name;
    int maxRealms, maxPerIP;
    // Registrations made first: realm, client IP.
    std::vector<std::pair<std::string, std::string>> before;
    std::string realm, ip;
    Admission want;
  };
  const Case cases[] = {
      {"free name", 0, 0, {}, "a", "10.0.0.1", Admission::kAdmitted},
      {"taken", 0, 0, {{"a", "10.0.0.2"}}, "a", "10.0.0.1", Admission::kTaken},
      {"taken before the global limit", 1, 0, {{"a", "10.0.0.2"}}, "a", "10.0.0.1", Admission::kTaken},
      {"global limit", 2, 0, {{"a", "10.0.0.2"}, {"b", "10.0.0.3"}}, "c", "10.0.0.1", Admission::kGlobalLimit},
      {"global before per-ip", 1, 1, {{"a", "10.0.0.1"}}, "c", "10.0.0.1", Admission::kGlobalLimit},
      {"per-ip limit", 0, 2, {{"a", "10.0.0.1"}, {"b", "10.0.0.1"}}, "c", "10.0.0.1", Admission::kIPLimit},
      {"per-ip counts only its ip", 0, 1, {{"a", "10.0.0.2"}}, "c", "10.0.0.1", Admission::kAdmitted},
      {"zero and negative limits are none", -1, 0, {{"a", "10.0.0.1"}, {"b", "10.0.0.1"}}, "c", "10.0.0.1",
       Admission::kAdmitted},
  };
  for (const auto& c : cases) {
    Registry r("tok", c.maxRealms, c.maxPerIP, "", nullptr);
    // Each earlier registration must be admitted, or the case would be tried against a different
    // fill level than its row describes.
    for (const auto& [realm, ip] : c.before) ASSERT_EQ(r.Register(realm, ip, One()).first, Admission::kAdmitted);
    auto [got, s] = r.Register(c.realm, c.ip, One());
    EXPECT_EQ(got, c.want) << c.name;
    // A session pointer comes back exactly when the registration is admitted; a refusal gives
    // null.
    EXPECT_EQ(s != nullptr, c.want == Admission::kAdmitted) << c.name;
  }
}

TEST(RealmRegistry, SessionTokensAndDeregistration) {
  Registry r("tok", 0, 4, "", nullptr);
  auto [a1, s1] = r.Register("home", "10.0.0.1", One());
  ASSERT_EQ(a1, Admission::kAdmitted);
  EXPECT_TRUE(RE2::FullMatch(s1->id, "[0-9a-f]{32}")) << s1->id;
  EXPECT_EQ(r.GetSessionByToken(s1->id), s1);
  EXPECT_EQ(r.GetSessionByToken(""), nullptr);
  EXPECT_EQ(r.Register("home", "10.0.0.9", One()).first, Admission::kTaken);
  r.RemoveSession(s1);
  // The test's own pointer keeps the ended session readable after the registry has let go of it.
  EXPECT_TRUE(s1->closed && s1->done.Done());
  EXPECT_EQ(r.GetSessionByToken(s1->id), nullptr);
  EXPECT_EQ(r.IPCount("10.0.0.1"), 0) << "the count entry goes at zero";
  auto [a2, s2] = r.Register("home", "10.0.0.9", One());
  ASSERT_EQ(a2, Admission::kAdmitted) << "a freed name is taken again";
  EXPECT_NE(s2->id, s1->id);
  // Ending the old session again leaves the new one's name and count alone.
  r.RemoveSession(s1);
  // The time passed in lies 100000 hours ahead, so age cannot be what stops the removal; false has
  // to come from the session having ended already.
  EXPECT_FALSE(r.RemoveExpiredSession(s1, SteadyClock::now() + std::chrono::hours(100000)));
  EXPECT_EQ(r.RealmCount(), 1u);
  EXPECT_EQ(r.IPCount("10.0.0.9"), 1);
}

TEST(RealmRegistry, ExpiryHoldsTheNameUntilTheReaper) {
  FakeClock clock;
  Registry r("tok", 0, 4, "", nullptr, clock.Func());
  // Subscribing before the session expires is what lets the loop at the end find the reaper's line
  // in the queue.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  auto [a, s] = r.Register("home", "10.0.0.1", One());
  ASSERT_EQ(a, Admission::kAdmitted);
  // The clock now stands exactly on the expiry instant, where the session still counts as alive.
  // The extra millisecond further down tips it over, so the comparison must be strict.
  clock.t += kSessionTTL;
  EXPECT_EQ(r.GetSessionByToken(s->id), s) << "alive at its expiry instant";
  EXPECT_TRUE(r.Lookup("home"));
  EXPECT_TRUE(r.ReapOnce().empty());
  clock.t += std::chrono::milliseconds(1);
  EXPECT_EQ(r.GetSessionByToken(s->id), nullptr);
  EXPECT_FALSE(r.Lookup("home")) << "an expired realm is not found";
  EXPECT_EQ(r.Register("home", "10.0.0.2", One()).first, Admission::kTaken) << "the name is kept until the reaper";
  // The expired session still uses up its client's per-IP allowance, just as it still holds the
  // name; ReapOnce releases both.
  EXPECT_EQ(r.IPCount("10.0.0.1"), 1);
  auto gone = r.ReapOnce();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(s->done.Done());
  EXPECT_EQ(r.IPCount("10.0.0.1"), 0);
  EXPECT_EQ(r.Register("home", "10.0.0.2", One()).first, Admission::kAdmitted);
  bool logged = false;
  while (auto e = (*sub)->TryReceive()) {
    EXPECT_EQ(e->Payload.find(s->id), std::string::npos) << "no session token in the log: " << e->Payload;
    // The whole line is compared, so a change to the log wording, the realm field or the tag
    // format fails the test.
    if (e->Payload == "[RealmServer] session expired realm=home session=" + TokenTag(s->id)) logged = true;
  }
  log::UnSubscribe(*sub);
  EXPECT_TRUE(logged);
}

TEST(RealmRegistry, HeartbeatBetweenScanAndRemovalKeepsTheSession) {
  FakeClock clock;
  Registry r("tok", 0, 4, "", nullptr, clock.Func());
  auto [a, s] = r.Register("home", "10.0.0.1", One());
  // Half a second past the expiry, so a removal that relied on the scan time and the old expiry
  // would go ahead.
  clock.t += kSessionTTL + std::chrono::milliseconds(500);
  const SteadyTime scan = clock.t;  // the reaper saw it expired here
  ASSERT_TRUE(r.Refresh(s, std::nullopt)) << "the heartbeat's refresh lands first";
  // Removal has to look at the session's present expiry, which the refresh has moved beyond the
  // scan time.
  EXPECT_FALSE(r.RemoveExpiredSession(s, scan));
  EXPECT_EQ(r.GetSessionByToken(s->id), s);
  EXPECT_EQ(s->addresses, One()) << "a heartbeat without a list keeps the addresses";
  ASSERT_TRUE(r.Refresh(s, std::vector<std::string>{"198.51.100.2:1", "198.51.100.3:2"}));
  EXPECT_EQ(s->addresses.size(), 2u);
  r.RemoveSession(s);
  EXPECT_FALSE(r.Refresh(s, std::nullopt)) << "a closed session refreshes no more";
}

TEST(RealmRegistry, PendingAttemptsAndEvents) {
  Registry r("tok", 0, 4, "", nullptr);
  auto [a, s] = r.Register("home", "10.0.0.1", One());
  std::vector<std::shared_ptr<PendingQueue>> queues;
  // Fills the pending table to its limit, with nonce0 to nonce15 left waiting.
  for (int i = 0; i < int(kMaxPending); i++) {
    auto q = r.RegisterPending(s, "nonce" + std::to_string(i));
    ASSERT_TRUE(q) << i;
    queues.push_back(q);
  }
  EXPECT_FALSE(r.RegisterPending(s, "one more")) << "the 17th attempt";
  r.CancelPending(s, "nonce15");
  EXPECT_FALSE(queues[15]->Closed()) << "a cancelled attempt's queue is not closed";
  // The cancel above has just made room, so this refusal can only be due to the duplicate nonce
  // and not to the limit.
  EXPECT_FALSE(r.RegisterPending(s, "nonce3")) << "a repeated nonce while it waits";
  // The new queue replaces the cancelled one in the vector, because the loop after RemoveSession
  // expects each queue it visits to be closed.
  queues[15] = r.RegisterPending(s, "nonce15");
  EXPECT_TRUE(queues[15]) << "room again after a cancel";
  EXPECT_TRUE(r.DeliverPending(s, "nonce0", {"203.0.113.1:9"}));
  auto got = queues[0]->TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->addresses, std::vector<std::string>{"203.0.113.1:9"});
  EXPECT_FALSE(r.DeliverPending(s, "nonce0", {"203.0.113.1:9"})) << "a nonce is answered once";

  // Nothing reads the session's events here, so each one stays queued until the limit is reached.
  for (size_t i = 0; i < kEventQueueSize; i++) EXPECT_TRUE(r.SendEvent(s, "heartbeat_ack", "{}")) << i;
  EXPECT_FALSE(r.SendEvent(s, "heartbeat_ack", "{}")) << "the 17th unread event";

  r.RemoveSession(s);
  // Starts at 1 because nonce0 was already answered and is no longer among the waiting attempts.
  for (size_t i = 1; i < queues.size(); i++) EXPECT_TRUE(queues[i]->Closed()) << "waiter " << i << " sees the end";
  EXPECT_FALSE(r.RegisterPending(s, "late"));
  EXPECT_FALSE(r.SendEvent(s, "punch", "{}"));
  // nonce1 was still waiting when the session ended, so the refusal shows that the removal dropped
  // it.
  EXPECT_FALSE(r.DeliverPending(s, "nonce1", One()));
}

// The tag is the first eight hex digits, that is four bytes, of the token's SHA-256. The expiry
// log line carries it in place of the token.
TEST(RealmRegistry, TokenTagIsAShortDigest) {
  // SHA-256 of "abc" begins ba7816bf.
  EXPECT_EQ(TokenTag("abc"), "ba7816bf");
  EXPECT_EQ(TokenTag(""), "e3b0c442");
}

}  // namespace
}  // namespace engine::listener::hysteria2_realm
