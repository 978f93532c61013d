/*
 * Drives the service through registration, retries, heartbeats, sign-out and disposal on a fake
 * clock. Most cases use ScriptedOperationsApi and MemoryOperationsStore, set up in the
 * OperationsServiceTest fixture, so a test scripts the outcome, advances clock_ and counts the
 * recorded calls. Make builds a service from the fixture's current api_ and store_, so a test that
 * wants other ones must assign them first. The last two cases go over HTTP to a fake panel and
 * write the real identity file in a temporary folder, and there they wait for later requests
 * instead of expecting them at once.
 */
#include "client/analytics/operations_service.h"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/common/async.h"
#include "client/pannel/panel_errors.h"
#include "client/pannel/panel_test_support.h"

namespace zup::analytics {
namespace {

using namespace std::chrono_literals;

// An API whose calls wait for the test: each call takes the next scripted outcome, or
// waits on a gate the test opens (`release`) or fails (`fail`).
class ScriptedOperationsApi : public OperationsApi {
 public:
  // One recorded call; gate is null unless the heartbeat was held, and then the test can finish it
  // through here.
  struct Call {
    std::string kind;  // "register" or "heartbeat"
    std::string credential;
    Json body;
    std::shared_ptr<common::Completer<bool>> gate;
  };

  std::vector<Call> calls;
  std::deque<std::exception_ptr> registerErrors;  // consumed first
  std::string nextCredential = "cred-1";
  bool holdHeartbeats = false;
  std::deque<std::exception_ptr> heartbeatErrors;
  int cancels = 0;
  bool closed = false;

  QCoro::Task<std::string> registerInstallation(Json body) override {
    // Recorded before a scripted error is thrown, so count includes the failed attempts.
    calls.push_back({"register", "", body, nullptr});
    if (!registerErrors.empty()) {
      auto e = registerErrors.front();
      registerErrors.pop_front();
      std::rethrow_exception(e);
    }
    co_return nextCredential;
  }
  QCoro::Task<void> heartbeat(std::string credential, Json body) override {
    auto gate = std::make_shared<common::Completer<bool>>();
    // The record keeps a held gate alive, while current_ is only weak and so expires with a
    // heartbeat that was not held.
    calls.push_back({"heartbeat", credential, body, holdHeartbeats ? gate : nullptr});
    current_ = gate;
    if (!heartbeatErrors.empty()) {
      auto e = heartbeatErrors.front();
      heartbeatErrors.pop_front();
      std::rethrow_exception(e);
    }
    if (holdHeartbeats) co_await gate->future();
  }
  void cancelHeartbeat() override {
    ++cancels;
    // Failing the gate resumes a held heartbeat with an error; with nothing in flight only the
    // counter moves. The isCompleted test matters because calls still holds a gate that was
    // already opened, which must not be completed twice.
    if (auto gate = current_.lock(); gate && !gate->isCompleted()) {
      gate->completeError(std::make_exception_ptr(pannel::PanelCancelledError("cancelled")));
    }
  }
  void close() override { closed = true; }

  // Sequence numbers in the order they were sent, including those whose call failed or was
  // cancelled.
  std::vector<std::int64_t> sequencesSent() const {
    std::vector<std::int64_t> out;
    for (const auto& c : calls) {
      if (c.kind == "heartbeat") out.push_back(c.body["sequence"].get<std::int64_t>());
    }
    return out;
  }
  int count(const std::string& kind) const {
    int n = 0;
    for (const auto& c : calls) n += c.kind == kind ? 1 : 0;
    return n;
  }

 private:
  std::weak_ptr<common::Completer<bool>> current_;
};

// Holds the identity in memory as the service gave it, unsealed; a refused write counts in writes
// but leaves stored as it was.
class MemoryOperationsStore : public OperationsStore {
 public:
  std::optional<OperationsIdentity> stored;
  bool failWrites = false;
  int writes = 0;
  QCoro::Task<std::optional<OperationsIdentity>> read() override { co_return stored; }
  QCoro::Task<void> write(OperationsIdentity identity) override {
    ++writes;
    if (failWrites) throw std::runtime_error("disk full");
    stored = std::move(identity);
    co_return;
  }
};

class OperationsServiceTest : public ::testing::Test {
 protected:
  // The default random of 0 gives the shortest interval, so the tests can rely on a heartbeat
  // every 57 s.
  std::shared_ptr<OperationsService> Make(double random = 0.0) {
    OperationsServiceOptions o;
    o.api = api_;
    o.store = store_;
    o.build = "20261122";
    o.version = "1.0.0";
    o.clock = &clock_;
    o.random = [random] { return random; };
    return OperationsService::create(std::move(o));
  }
  // A failed start completes with false and does not throw, so tests with scripted errors use this
  // too.
  void Start(OperationsService& s) { EXPECT_NO_THROW(zup::testing::RunTask(s.start())); }

  zup::testing::FakeClock clock_;
  std::shared_ptr<ScriptedOperationsApi> api_ = std::make_shared<ScriptedOperationsApi>();
  std::shared_ptr<MemoryOperationsStore> store_ = std::make_shared<MemoryOperationsStore>();
};

TEST_F(OperationsServiceTest, FirstHeartbeatAfterRegistrationCarriesSequenceOne) {
  auto service = Make();
  // Signed in before the start, so registration ends with a heartbeat and two calls are recorded.
  service->setLoggedIn(true);
  Start(*service);
  ASSERT_EQ(api_->calls.size(), 2u);
  const Json& reg = api_->calls[0].body;
  EXPECT_EQ(api_->calls[0].kind, "register");
  EXPECT_EQ(reg["platform"], "linux");
  EXPECT_EQ(reg["version"], "1.0.0");
  EXPECT_EQ(reg["build"], "20261122");
  EXPECT_EQ(reg["installation_id"], store_->stored->installationId);
  EXPECT_TRUE(reg.contains("first_started_at"));
  const auto& beat = api_->calls[1];
  EXPECT_EQ(beat.credential, "cred-1");
  // Comparing the whole text also catches a field too many, which checks on single keys would
  // miss.
  EXPECT_EQ(beat.body.dump(), Json({{"installation_id", store_->stored->installationId},
                                    {"platform", "linux"},
                                    {"version", "1.0.0"},
                                    {"build", "20261122"},
                                    {"sequence", 1},
                                    {"geo", nullptr},
                                    {"ipv6", {{"status", "unknown"}, {"reason", "direct_path_unverified"}, {"observed_at", nullptr}}}})
                                  .dump());
  EXPECT_EQ(store_->stored->sequence, 1);
  EXPECT_EQ(store_->stored->credential, "cred-1");
  EXPECT_TRUE(service->registered());
  // Same future, no second start.
  Start(*service);
  EXPECT_EQ(api_->count("register"), 1);
}

TEST_F(OperationsServiceTest, HeartbeatIntervalBetween57And60Seconds) {
  // 0.95 + 0.05 * 0.5 is 0.975, and 60000 ms times that is 58500; the 7.0 shows that a value above
  // 1 is clamped to it.
  for (const auto& [r, interval] : {std::pair{0.0, 57000}, std::pair{1.0, 60000}, std::pair{0.5, 58500}, std::pair{7.0, 60000}}) {
    api_ = std::make_shared<ScriptedOperationsApi>();
    store_ = std::make_shared<MemoryOperationsStore>();
    auto service = Make(r);
    service->setLoggedIn(true);
    Start(*service);
    ASSERT_EQ(api_->count("heartbeat"), 1) << r;
    clock_.advance(std::chrono::milliseconds(interval - 1));
    EXPECT_EQ(api_->count("heartbeat"), 1) << r;
    clock_.advance(1ms);
    EXPECT_EQ(api_->count("heartbeat"), 2) << r;
    EXPECT_EQ(api_->sequencesSent(), (std::vector<std::int64_t>{1, 2})) << r;
    // The rounds share clock_, so this timer is dropped before the next round advances it.
    service->dispose();
  }
}

TEST_F(OperationsServiceTest, RegistrationRetriesBackOffSixTimes) {
  // Ten errors outnumber the seven attempts the service makes, so no attempt succeeds.
  for (int i = 0; i < 10; ++i) api_->registerErrors.push_back(std::make_exception_ptr(OperationsHttpError(500)));
  auto service = Make();
  Start(*service);
  EXPECT_EQ(api_->count("register"), 1);
  std::vector<int> waits;
  // The waits follow 5 << retryCount_ for counts 0 to 5, and each is checked from both sides of
  // its last millisecond.
  for (int expected : {5, 10, 20, 40, 80, 160}) {
    const int before = api_->count("register");
    clock_.advance(std::chrono::seconds(expected) - 1ms);
    EXPECT_EQ(api_->count("register"), before) << expected;
    clock_.advance(1ms);
    EXPECT_EQ(api_->count("register"), before + 1) << expected;
  }
  // The first attempt and six retries make seven requests; an hour later there is still no eighth.
  EXPECT_EQ(service->retryCount(), 6);
  EXPECT_FALSE(service->retryPending());
  clock_.advance(3600s);
  EXPECT_EQ(api_->count("register"), 7);
  // The identity stays: a failed registration is retried with the same id.
  EXPECT_EQ(api_->calls.front().body["installation_id"], api_->calls.back().body["installation_id"]);
}

TEST_F(OperationsServiceTest, AttemptedRegistrationWithoutCredentialStartsOver) {
  OperationsIdentity old = OperationsIdentity::create(clock_.now());
  old.registrationAttempted = true;
  store_->stored = old;
  auto service = Make();
  Start(*service);
  ASSERT_EQ(api_->count("register"), 1);
  EXPECT_NE(api_->calls[0].body["installation_id"], old.installationId);
  EXPECT_NE(store_->stored->installationId, old.installationId);

  // With a credential the identity is kept and nothing is registered.
  api_ = std::make_shared<ScriptedOperationsApi>();
  // A stored credential skips the request, and the saved 9 makes the next heartbeat 10.
  OperationsIdentity known = OperationsIdentity::create(clock_.now()).copyWith({.credential = std::optional<std::string>("c"), .sequence = 9});
  store_->stored = known;
  auto again = Make();
  again->setLoggedIn(true);
  Start(*again);
  EXPECT_EQ(api_->count("register"), 0);
  EXPECT_EQ(api_->sequencesSent(), std::vector<std::int64_t>{10});
}

TEST_F(OperationsServiceTest, RejectedCredentialGivesANewIdentity) {
  auto service = Make();
  service->setLoggedIn(true);
  Start(*service);
  const std::string firstId = store_->stored->installationId;
  // Queued after Start, so the first heartbeat succeeds and the second is the one rejected.
  api_->heartbeatErrors.push_back(std::make_exception_ptr(OperationsCredentialRejected(409)));
  api_->nextCredential = "cred-2";
  service->networkChanged();  // sends one now, which the panel rejects
  EXPECT_FALSE(service->registered());
  EXPECT_NE(store_->stored->installationId, firstId);
  EXPECT_FALSE(store_->stored->credential);
  EXPECT_EQ(store_->stored->sequence, 0);
  EXPECT_TRUE(service->retryPending());
  // The successful registration had reset the retry count, so the wait is back at 5 s.
  clock_.advance(5s);
  ASSERT_EQ(api_->count("register"), 2);
  EXPECT_EQ(api_->calls.back().kind, "heartbeat");
  EXPECT_EQ(api_->calls.back().credential, "cred-2");
  EXPECT_EQ(api_->calls.back().body["sequence"], 1);
  EXPECT_EQ(api_->calls.back().body["installation_id"], store_->stored->installationId);
}

TEST_F(OperationsServiceTest, SignOutCancelsTheHeartbeatInFlight) {
  auto service = Make();
  // Registered while signed out, so no heartbeat has gone out before the hold is set.
  Start(*service);
  api_->holdHeartbeats = true;
  service->setLoggedIn(true);
  ASSERT_EQ(api_->sequencesSent(), std::vector<std::int64_t>{1});
  service->setLoggedIn(false);
  EXPECT_EQ(api_->cancels, 1);
  EXPECT_FALSE(service->heartbeatScheduled());
  // Enough for ten intervals of 57 s, had the timer outlived the sign-out.
  clock_.advance(600s);
  EXPECT_EQ(api_->count("heartbeat"), 1);
  api_->holdHeartbeats = false;
  service->setLoggedIn(true);
  EXPECT_EQ(api_->sequencesSent(), (std::vector<std::int64_t>{1, 2})) << "the cancelled number is not sent again";
}

TEST_F(OperationsServiceTest, HeartbeatsAreSequentialAndStaleOnesDoNotSend) {
  auto service = Make();
  Start(*service);
  api_->holdHeartbeats = true;
  service->setLoggedIn(true);
  ASSERT_EQ(api_->count("heartbeat"), 1);
  // The timer fires while the first is in flight: it waits as pending.
  clock_.advance(57s);
  EXPECT_EQ(api_->count("heartbeat"), 1);
  // Released before the gate opens, so the pending heartbeat that follows at once is not held as
  // well.
  api_->holdHeartbeats = false;
  // Index 1 is the held heartbeat, as index 0 is the registration; opening it lets the pending one
  // send number 2.
  api_->calls[1].gate->complete(true);
  EXPECT_EQ(api_->sequencesSent(), (std::vector<std::int64_t>{1, 2}));

  // A write that fails keeps the old number for the next heartbeat and sends nothing.
  store_->failWrites = true;
  service->networkChanged();
  EXPECT_EQ(api_->count("heartbeat"), 2);
  store_->failWrites = false;
  service->networkChanged();
  EXPECT_EQ(api_->sequencesSent(), (std::vector<std::int64_t>{1, 2, 3}));

  // Other failures are ignored and do not take the number back.
  api_->heartbeatErrors.push_back(std::make_exception_ptr(pannel::PanelTimeoutError("slow")));
  // The first call spends number 4 on the timeout and the second sends 5.
  service->networkChanged();
  service->networkChanged();
  EXPECT_EQ(api_->sequencesSent(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(service->registered());
}

TEST_F(OperationsServiceTest, DisposeStopsEverything) {
  auto service = Make();
  service->setLoggedIn(true);
  Start(*service);
  service->dispose();
  EXPECT_TRUE(api_->closed);
  EXPECT_FALSE(service->heartbeatScheduled());
  // After disposal these calls must return at once, so the count stays at the one heartbeat sent
  // by the start.
  service->setLoggedIn(false);
  service->setLoggedIn(true);
  service->networkChanged();
  service->resume();
  clock_.advance(3600s);
  EXPECT_EQ(api_->count("heartbeat"), 1);
}

TEST_F(OperationsServiceTest, StoreFailureAtStartRetriesWithANewStart) {
  class RefusingStore : public MemoryOperationsStore {
   public:
    int reads = 0;
    QCoro::Task<std::optional<OperationsIdentity>> read() override {
      // Only the first read fails, which leaves the service without an identity and makes the
      // retry go through start again.
      if (reads++ == 0) throw std::runtime_error("permission denied");
      co_return stored;
    }
  };
  auto refusing = std::make_shared<RefusingStore>();
  store_ = refusing;
  auto service = Make();
  Start(*service);
  EXPECT_EQ(api_->count("register"), 0);
  EXPECT_TRUE(service->retryPending());
  clock_.advance(5s);
  EXPECT_EQ(refusing->reads, 2);
  EXPECT_EQ(api_->count("register"), 1);
  EXPECT_TRUE(service->registered());
}

// End to end over the fake panel and the identity file.
class OperationsOverPanel : public pannel::testsupport::PanelTest {};

TEST_F(OperationsOverPanel, RegistersAndBeatsWithASealedCredential) {
  auto panel = NewPanel();
  auto context = SettledOn(*panel);
  QTemporaryDir home;
  auto store = zup::testing::RunTask(FileOperationsStore::create(home.path().toStdString()));
  OperationsServiceOptions o;
  o.api = std::make_shared<HttpOperationsApi>(HttpOperationsApi::panelOrigin(context), &*overrides_, &clock_);
  o.store = store;
  o.build = "7";
  o.version = "2.0.0";
  o.clock = &clock_;
  auto service = OperationsService::create(std::move(o));
  service->setLoggedIn(true);
  zup::testing::RunTask(service->start());
  ASSERT_EQ(panel->countTo(kRegisterPath), 1);
  ASSERT_EQ(panel->countTo(kHeartbeatPath), 1);
  auto beat = panel->requestsTo(kHeartbeatPath)[0];
  EXPECT_EQ(beat.header("X-Installation-Credential"), panel->issuedCredentials().at(0));
  EXPECT_EQ(Json::parse(beat.body)["sequence"], 1);
  // Read raw, past the store: the clear credential must not appear in the file, while read() gives
  // it back.
  const std::string file = storage::readWholeFile(store->path());
  EXPECT_EQ(file.find(panel->issuedCredentials().at(0)), std::string::npos);
  EXPECT_EQ(zup::testing::RunTask(store->read())->credential, panel->issuedCredentials().at(0));

  // The panel forgets the credential: a new identity registers.
  panel->rejectCredential(panel->issuedCredentials().at(0), 401);
  // The heartbeat sent now meets the 401, so the service takes a new identity and sets a retry.
  service->networkChanged();
  // The answer arrives over the network, so the test waits for the retry before moving the clock;
  // advancing earlier would find no retry timer to fire.
  ASSERT_TRUE(panel->waitFor([&] { return service->retryPending(); }));
  clock_.advance(5s);
  // Three in all: the accepted one, the rejected one and the first of the new identity.
  ASSERT_TRUE(panel->waitForRequests(kHeartbeatPath, 3));
  EXPECT_EQ(panel->countTo(kRegisterPath), 2);
  auto last = panel->requestsTo(kHeartbeatPath).back();
  EXPECT_EQ(last.header("X-Installation-Credential"), panel->issuedCredentials().at(1));
  EXPECT_EQ(Json::parse(last.body)["sequence"], 1);
  service->dispose();
}

TEST_F(OperationsOverPanel, StartupHelperWiresStoreApiAndService) {
  auto panel = NewPanel();
  auto context = SettledOn(*panel);
  QTemporaryDir home;
  // startOperations awaits the start, so the registration is finished when the service comes back.
  auto service = zup::testing::RunTask(startOperations({.homeDir = home.path().toStdString(),
                                                        .version = "3.1.0",
                                                        .build = "42",
                                                        .overrides = &*overrides_,
                                                        .panel = context,
                                                        .loggedIn = false,
                                                        .clock = &clock_}));
  EXPECT_TRUE(service->registered());
  EXPECT_EQ(panel->countTo(kHeartbeatPath), 0) << "no heartbeat while signed out";
  auto reg = Json::parse(panel->requestsTo(kRegisterPath).at(0).body);
  EXPECT_EQ(reg["version"], "3.1.0");
  EXPECT_EQ(reg["build"], "42");
  EXPECT_TRUE(QFile::exists(home.path() + "/operations_analytics/installation.json"));
  service->setLoggedIn(true);
  // The sign-in does not await its heartbeat, so the test waits for the request to arrive.
  ASSERT_TRUE(panel->waitForRequests(kHeartbeatPath, 1));
  service->dispose();
}

}  // namespace
}  // namespace zup::analytics
