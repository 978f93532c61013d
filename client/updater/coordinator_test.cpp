// The update decision over a scripted check call and a real preferences file, on the
// fake clock: the decision table, the entity-tag cache, the preferences file, the shared
// fetch, skip and defer, the periodic chain and the process-wide coordinator.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/storage/atomic_file.h"
#include "client/testing/fake_clock.h"
#include "client/testing/run_task.h"
#include "client/updater/appupdate_test_support.h"
#include "client/updater/update_coordinator.h"
#include "client/updater/updater.h"

namespace zup::appupdate {
namespace {

using testsupport::AnswerFor;
using testsupport::ScriptedCheck;
using zup::testing::RunTask;

// Drives UpdateCoordinator with a ScriptedCheck in place of the network call, a preferences file
// in a temporary folder and a fake clock. A test queues answers, runs check() and then looks at
// the decision, the recorded queries and the JSON on disk. Make() builds a new store and
// coordinator over the same path, so preferences pass from one coordinator to the next through the
// file; a test that needs a known start removes or writes the file before Make(). Answers are
// taken from the queue in order, one per fetch, and a fetch that finds it empty fails.
class CoordinatorTest : public ::testing::Test {
 protected:
  // The same place AppUpdates derives from its home folder, which the last test compares.
  std::string prefsPath() const { return dir_.path().toStdString() + "/updates/updater_prefs.json"; }

  // Build 57 is the running one, so AnswerFor(58) offers an update and AnswerFor(57) does not.
  std::shared_ptr<UpdateCoordinator> Make(std::int64_t build = 57) {
    store_ = std::make_shared<UpdaterPrefsStore>(prefsPath());
    UpdateCoordinatorOptions o;
    o.check = check_.function();
    o.prefs = store_;
    o.currentBuild = build;
    o.platform = "linux";
    o.arch = "x64";
    o.clock = &clock_;
    return std::make_shared<UpdateCoordinator>(std::move(o));
  }

  Json StoredPrefs() { return Json::parse(storage::readWholeFile(prefsPath())); }

  // The folder is created first because ofstream does not make it. The temporary stream closes at
  // the end of the statement, so the text is on disk before a store reads it.
  void WritePrefs(const std::string& text) {
    std::filesystem::create_directories(dir_.path().toStdString() + "/updates");
    std::ofstream(prefsPath()) << text;
  }

  QTemporaryDir dir_;
  zup::testing::FakeClock clock_;
  ScriptedCheck check_;
  std::shared_ptr<UpdaterPrefsStore> store_;
};

TEST_F(CoordinatorTest, DecisionTable) {
  struct Case {
    const char* name;
    std::string extra;  // fields of the offered release (build 58 unless given)
    std::int64_t build;
    // A manual check passes over the rollout and a skipped build: the same offers that are held or
    // skipped automatically come out as available.
    bool manual;
    // Zero means no skip. A skip holds only the very build it names: 58 holds the offered 58, 57
    // does not.
    std::int64_t skipped;
    // Zero means none. This one is set on the coordinator object itself and does not go through
    // the preferences file.
    std::int64_t runDeferred;
    UpdateDecisionKind kind;
    // True when the release says so with a JSON true (the text "true" does not count) or when its
    // minimum is above the running build: 58 > 57 is mandatory, 57 > 57 is not. A mandatory
    // release overrides rollout, skip and deferral.
    bool mandatory;
  };
  const Case cases[] = {
      {"rollout 0 auto", R"("rollout":0)", 58, false, 0, 0, UpdateDecisionKind::heldByRollout, false},
      {"rollout 0 manual", R"("rollout":0)", 58, true, 0, 0, UpdateDecisionKind::available, false},
      {"rollout 100", R"("rollout":100)", 58, false, 0, 0, UpdateDecisionKind::available, false},
      {"skipped", "", 58, false, 58, 0, UpdateDecisionKind::skippedByUser, false},
      {"skipped other build", "", 58, false, 57, 0, UpdateDecisionKind::available, false},
      {"skipped manual", "", 58, true, 58, 0, UpdateDecisionKind::available, false},
      {"run deferred", "", 58, false, 0, 58, UpdateDecisionKind::deferredByUser, false},
      {"mandatory ignores all", R"("mandatory":true,"rollout":0)", 58, false, 58, 58, UpdateDecisionKind::available, true},
      {"below minimum", R"("min_supported_build":58,"rollout":0)", 58, false, 58, 0, UpdateDecisionKind::available, true},
      {"at minimum", R"("min_supported_build":57)", 58, false, 0, 0, UpdateDecisionKind::available, false},
      {"mandatory text", R"("mandatory":"true","rollout":0)", 58, false, 0, 0, UpdateDecisionKind::heldByRollout, false},
      {"equal build", R"("build":"57")", 57, true, 0, 0, UpdateDecisionKind::upToDate, false},
      {"older build", "", 56, true, 0, 0, UpdateDecisionKind::upToDate, false},
      {"text build", "", 58, true, 0, 0, UpdateDecisionKind::available, false},
  };
  for (const auto& c : cases) {
    // Without this the skip of one row would reach the next: "below minimum" stores a skip of 58,
    // and "at minimum" would then come out as skipped instead of available.
    std::filesystem::remove(prefsPath());
    auto coordinator = Make();
    if (c.skipped) RunTask(coordinator->skipBuild(c.skipped));
    coordinator->runDeferredBuild = c.runDeferred;
    Json answer = AnswerFor(c.build, c.extra);
    // AnswerFor writes the build as a number, so the text is put in afterwards; "58" must be read
    // as 58.
    if (std::string(c.name) == "text build") answer["data"]["update"]["build"] = "58";
    check_.push(200, answer, "\"e1\"");
    const UpdateDecision d = RunTask(coordinator->check(c.manual));
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.mandatory, c.mandatory) << c.name;
    // The fallback link comes with every kind in the table, also when there is nothing to install.
    EXPECT_EQ(d.fallbackDownloadUrl, "https://zup.example/dl") << c.name;
    // A held, skipped or deferred decision still carries the release; only upToDate leaves it out.
    EXPECT_EQ(d.update.has_value(), c.kind != UpdateDecisionKind::upToDate) << c.name;
  }
}

TEST_F(CoordinatorTest, QueryCarriesTargetBuildChannelAndTag) {
  auto coordinator = Make();
  check_.push(200, AnswerFor(58), "\"v1\"");
  // The 304 has neither data nor tag, so the second decision can only come from what the first
  // check stored.
  check_.push(304);
  RunTask(coordinator->check(false));
  const UpdateDecision cached = RunTask(coordinator->check(true));
  ASSERT_EQ(check_.queries().size(), 2u);
  EXPECT_EQ(check_.queries()[0].platform, "linux");
  EXPECT_EQ(check_.queries()[0].arch, "x64");
  EXPECT_EQ(check_.queries()[0].build, 57);
  EXPECT_EQ(check_.queries()[0].channel, "stable");
  EXPECT_EQ(check_.queries()[0].etag, "");
  EXPECT_EQ(check_.queries()[1].etag, "\"v1\"");
  // A 304 with a stored answer decides as the stored release.
  EXPECT_EQ(cached.kind, UpdateDecisionKind::available);
  ASSERT_TRUE(cached.update);
  EXPECT_EQ(cached.update->build, 58);
}

TEST_F(CoordinatorTest, CacheOutcomes) {
  struct Case {
    const char* name;
    int status;
    std::optional<Json> body;
    std::string etag;
    UpdateDecisionKind kind;
    // Whether the answer replaces the stored tag and response; if not, both must stay as they
    // were.
    bool stores;
  };
  // UpdateApi lets a 204 through as a success, but here it is an error, as is a 304 with nothing
  // stored. A 200 whose body is missing or not an object means no update, and it is stored all the
  // same.
  const Case cases[] = {
      {"304 without cache", 304, std::nullopt, "", UpdateDecisionKind::error, false},
      {"204", 204, std::nullopt, "\"x\"", UpdateDecisionKind::error, false},
      {"200 without etag", 200, AnswerFor(58), "", UpdateDecisionKind::available, true},
      {"200 not an object", 200, Json::parse("[1]"), "\"arr\"", UpdateDecisionKind::upToDate, true},
      {"200 no body", 200, std::nullopt, "\"nb\"", UpdateDecisionKind::upToDate, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(prefsPath());
    // A tag with no response beside it: a 304 has nothing to fall back on, and an overwritten tag
    // is easy to tell from "old".
    WritePrefs(R"({"schema":1,"device_id":"dev","etag":"\"old\"","cached_response":null})");
    auto coordinator = Make();
    check_.push(c.status, c.body, c.etag);
    const UpdateDecision d = RunTask(coordinator->check(false));
    EXPECT_EQ(d.kind, c.kind) << c.name;
    const Json stored = StoredPrefs();
    // The device id has to survive each outcome, stored or not.
    EXPECT_EQ(stored["device_id"], "dev") << c.name;
    if (c.stores) {
      // For the 200 without a tag this expects an empty string: keeping "old" would pair the new
      // response with a tag that belongs to another.
      EXPECT_EQ(stored["etag"], c.etag) << c.name;
      ASSERT_TRUE(stored["cached_response"].is_object()) << c.name;
      EXPECT_EQ(stored["cached_response"]["data"]["update"].is_null(), c.kind == UpdateDecisionKind::upToDate) << c.name;
    } else {
      EXPECT_EQ(stored["etag"], "\"old\"") << c.name;
      EXPECT_TRUE(stored["cached_response"].is_null()) << c.name;
    }
  }
  // After a 200 without a tag the next call carries no If-None-Match.
  std::filesystem::remove(prefsPath());
  auto coordinator = Make();
  check_.push(200, AnswerFor(58), "");
  // Only there to let the second call finish; the test looks at its query, not at its decision.
  check_.push(304);
  RunTask(coordinator->check(false));
  RunTask(coordinator->check(false));
  EXPECT_EQ(check_.queries().back().etag, "");
}

TEST_F(CoordinatorTest, FailedCallIsTheErrorDecisionAndLeavesThePrefs) {
  // Every field has a value of its own, so a rewrite that dropped or reset one would show in the
  // comparison below.
  WritePrefs(R"({"schema":1,"device_id":"dev","etag":"\"e\"","cached_response":{"data":{}},"skipped_build":3})");
  const std::string before = storage::readWholeFile(prefsPath());
  auto coordinator = Make();
  check_.pushFailure();
  const UpdateDecision d = RunTask(coordinator->check(true));
  EXPECT_EQ(d.kind, UpdateDecisionKind::error);
  EXPECT_FALSE(d.update);
  EXPECT_EQ(d.fallbackDownloadUrl, "");
  // Compared as raw text: a failed call must not even reformat the file.
  EXPECT_EQ(storage::readWholeFile(prefsPath()), before);
}

TEST_F(CoordinatorTest, DamagedPrefsFileIsReplaced) {
  // In turn: no JSON, JSON that is not an object, an empty file, and an object whose fields are
  // empty or of the wrong type. Each is treated as if there were no usable preferences.
  const char* files[] = {"not json", "[1,2]", "", R"({"device_id":"","etag":7,"skipped_build":"58"})"};
  for (const char* text : files) {
    WritePrefs(text);
    auto coordinator = Make();
    check_.push(200, AnswerFor(58));
    const UpdateDecision d = RunTask(coordinator->check(false));
    EXPECT_EQ(d.kind, UpdateDecisionKind::available) << text;  // the text skip is not a skip
    const Json stored = StoredPrefs();
    EXPECT_EQ(stored["schema"], 1) << text;
    // A new id is made and written; the empty one in the last file does not count as an id.
    EXPECT_EQ(stored["device_id"].get<std::string>().size(), 36u) << text;
    EXPECT_EQ(stored["skipped_build"], 0) << text;
  }
}

TEST_F(CoordinatorTest, ConcurrentChecksShareOneFetch) {
  auto coordinator = Make();
  // Set before the checks start, because Started runs its coroutine at once. The gate keeps the
  // first fetch open while the second check arrives.
  check_.hold();
  // One answer for two checks: a second fetch would find the queue empty and end in an error
  // decision.
  check_.push(200, AnswerFor(58));
  testsupport::Started<UpdateDecision> a(coordinator->check(false));
  testsupport::Started<UpdateDecision> b(coordinator->check(true));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return check_.queries().size() == 1; }));
  EXPECT_FALSE(a.ready());
  check_.release();
  ASSERT_TRUE(a.finish());
  ASSERT_TRUE(b.finish());
  EXPECT_EQ(a.value().kind, UpdateDecisionKind::available);
  EXPECT_EQ(b.value().kind, UpdateDecisionKind::available);
  EXPECT_EQ(check_.queries().size(), 1u);
  // The next check fetches again.
  check_.push(200, AnswerFor(59));
  // The shared fetch is dropped once it has ended, so this check gets 59 and not the earlier 58.
  EXPECT_EQ(RunTask(coordinator->check(false)).update->build, 59);
  EXPECT_EQ(check_.queries().size(), 2u);
}

TEST_F(CoordinatorTest, DeferHoldsSixHoursAndOnlyThatBuild) {
  auto coordinator = Make();
  RunTask(coordinator->deferBuild(58));
  const Json stored = StoredPrefs();
  EXPECT_EQ(stored["failure_cooldown_build"], 58);
  // Six hours in milliseconds: 6 * 3600 * 1000 = 21,600,000, stored as a point in epoch time, so
  // the hold does not depend on this coordinator staying alive.
  EXPECT_EQ(stored["failure_cooldown_until_ms"], clock_.now().millisecondsSinceEpoch() + 21'600'000);
  struct Step {
    // Added to the clock before the step, so the steps build on each other and their order
    // matters.
    std::int64_t advanceMs;
    std::int64_t offered;
    bool manual;
    UpdateDecisionKind kind;
  };
  // The hold ends exactly at the stored time: at 21,599,999 ms build 58 is still deferred, and 1
  // ms later it is available. Before that, a manual check or another build gets through.
  const Step steps[] = {
      {0, 58, false, UpdateDecisionKind::deferredByUser},
      {0, 58, true, UpdateDecisionKind::available},
      {0, 59, false, UpdateDecisionKind::available},
      {21'599'999, 58, false, UpdateDecisionKind::deferredByUser},
      {1, 58, false, UpdateDecisionKind::available},
  };
  for (const auto& s : steps) {
    clock_.advance(common::Milliseconds(s.advanceMs));
    check_.push(200, AnswerFor(s.offered));
    EXPECT_EQ(RunTask(coordinator->check(s.manual)).kind, s.kind) << s.advanceMs << " " << s.offered;
  }
}

TEST_F(CoordinatorTest, PeriodicChecksRunSixHoursApartUntilStopped) {
  auto coordinator = Make();
  std::vector<UpdateDecisionKind> seen;
  bool allowed = true;
  // Arms the first timer without checking at once; the second function is asked at each tick
  // whether it may check.
  coordinator->startPeriodic([&](UpdateDecision d) { seen.push_back(d.kind); }, [&] { return allowed; });
  check_.push(200, AnswerFor(58));
  clock_.advance(common::Milliseconds(21'599'999));
  EXPECT_TRUE(check_.queries().empty());
  clock_.advance(common::Milliseconds(1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return seen.size() == 1; }));
  EXPECT_EQ(seen[0], UpdateDecisionKind::available);
  // The next timer is armed only after the tick's work, which needs the event loop. Moving the
  // clock before that would pass the time with no timer to fire.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return coordinator->isPeriodicArmed(); }));
  // A tick whose setting says no checks nothing, and the chain goes on.
  allowed = false;
  clock_.advance(kPeriodicInterval);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return coordinator->isPeriodicArmed(); }));
  EXPECT_EQ(check_.queries().size(), 1u);
  // A failing check is skipped.
  allowed = true;
  check_.pushFailure();
  clock_.advance(kPeriodicInterval);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return seen.size() == 2; }));
  // The failure does reach the callback, as an error decision, and the chain arms itself again
  // afterwards.
  EXPECT_EQ(seen[1], UpdateDecisionKind::error);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return coordinator->isPeriodicArmed(); }));
  coordinator->dispose();
  EXPECT_FALSE(coordinator->isPeriodicArmed());
  // Disposing cancels the waiting timer and does not merely ignore it when it fires.
  EXPECT_EQ(clock_.pendingTimers(), 0);
  // Disposal is final: a later start arms nothing.
  coordinator->startPeriodic([&](UpdateDecision d) { seen.push_back(d.kind); }, [] { return true; });
  EXPECT_FALSE(coordinator->isPeriodicArmed());
}

TEST_F(CoordinatorTest, ProcessCoordinatorOnceAndNoneAfterStop) {
  int homeCalls = 0;
  // Builds an environment with the two inputs that decide whether there is a coordinator at all;
  // homeCalls shows how often the home folder is asked for.
  auto env = [&](std::int64_t build, std::optional<UpdateTarget> target) {
    AppUpdatesEnvironment e;
    e.target = target;
    e.currentBuild = [build] { return build; };
    e.homeDir = [&]() -> QCoro::Task<std::string> {
      ++homeCalls;
      co_return dir_.path().toStdString();
    };
    e.check = check_.function();
    e.clock = &clock_;
    return e;
  };
  {
    AppUpdates updates(env(57, UpdateTarget{"linux", "x64"}));
    auto first = RunTask(updates.coordinator());
    auto second = RunTask(updates.coordinator());
    ASSERT_TRUE(first);
    // Both calls give the same object, and the home folder is asked for once, since two
    // coordinators would write to one preferences file.
    EXPECT_EQ(first, second);
    EXPECT_EQ(homeCalls, 1);
    EXPECT_EQ(first->prefs().path(), dir_.path().toStdString() + "/updates/updater_prefs.json");
    updates.stop();
    // Disposal may finish after stop() returns, hence the wait; `first` keeps the object alive so
    // that its state can still be read.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return first->isDisposed(); }));
    EXPECT_FALSE(RunTask(updates.coordinator()));
  }
  // A running build of 0 or a platform without a target gives a null coordinator, so callers have
  // to test the pointer.
  EXPECT_FALSE(RunTask(AppUpdates(env(0, UpdateTarget{"linux", "x64"})).coordinator()));
  EXPECT_FALSE(RunTask(AppUpdates(env(57, std::nullopt)).coordinator()));
}

}  // namespace
}  // namespace zup::appupdate
