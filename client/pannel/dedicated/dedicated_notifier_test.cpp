// The dedicated notifier against the fake panel on the fake clock: loads that keep their
// last data, overtaken loads, polling with its back-off and foreground test, and the
// order-recovery tests.
#include <gtest/gtest.h>

#include "client/pannel/dedicated/dedicated_test_support.h"

namespace zup::pannel::dedicated {
namespace {

using pannel::testsupport::Drain;
using pannel::testsupport::Started;
using std::chrono::seconds;
using testsupport::Jo;
using testsupport::kToken;
using zup::testing::FakeDedicated;
using zup::testing::PanelAnswer;
using zup::testing::RunTask;

// Scripted failures and the count of list loads both use this path.
constexpr const char* kFetch = "/api/v1/user/dedicated/fetch";

// Each test starts with one active machine, id 7, in the panel's book and a notifier that has
// loaded nothing yet, so its state is still loading without data.
class DedicatedNotifierTest : public testsupport::DedicatedTest {
 protected:
  void SetUp() override {
    DedicatedTest::SetUp();
    fake_->addMachine(kToken, Machine(7, "active"));
    notifier_ = MakeNotifier();
  }
  // Counts requests, not stored lists: a failed load adds one, while a call that joined a load in
  // flight adds none.
  int Fetches() const { return panel_->countTo(kFetch); }
  // Gives 0 both for an empty list and for no data at all; a test that must tell them apart looks
  // at `data()` itself.
  std::size_t Listed() const {
    const DedicatedMachines* list = notifier_->state().machines.data();
    return list != nullptr ? list->size() : 0;
  }
  // The next tick comes exactly `wait` after the last scheduling; it loads when `loads`.
  void ExpectTickAfter(seconds wait, bool loads = true) {
    // Taken before the clock moves, so the checks below concern this tick alone. With a wait of 15
    // s the clock goes 14 s, where nothing may have been asked, and then the last second.
    const int before = Fetches();
    clock_.advance(wait - seconds(1));
    Drain();
    EXPECT_EQ(Fetches(), before) << "early tick";
    clock_.advance(seconds(1));
    if (loads) {
      // The request goes through the fake panel, so the test waits for its arrival; moving the
      // clock alone does not prove it was sent.
      ASSERT_TRUE(panel_->waitForRequests(kFetch, before + 1));
    } else {
      // With no request to wait for, the pending work is run to its end before the count is
      // compared; otherwise a late request would go unnoticed.
      Drain();
      EXPECT_EQ(Fetches(), before);
    }
    // Callers read `currentInterval()` or move the clock straight after this, so the next timer
    // must be armed first. A clock moved earlier would shift the start of the next wait.
    ASSERT_TRUE(panel_->waitFor([&] { return notifier_->hasPollTimer(); }));
  }

  // A member of the derived fixture, so it is destroyed before the inherited panel and clock it
  // works with.
  std::unique_ptr<DedicatedNotifier> notifier_;
};

// The steps build on each other: the list, catalog and orders stored by one step are the last good
// data that the next failure must leave alone.
TEST_F(DedicatedNotifierTest, LoadsKeepTheirLastData) {
  EXPECT_TRUE(notifier_->state().machines.isLoading());
  EXPECT_TRUE(RunTask(notifier_->refreshMachines()));
  // The generation counts stored lists. It becomes 1 here and must still be 1 after the failed
  // reload and the local changes below.
  EXPECT_EQ(notifier_->state().machinesGen, 1);
  EXPECT_EQ(Listed(), 1u);
  ASSERT_NE(notifier_->state().machine(7), nullptr);

  // A failed reload keeps the list as data, without an error and without a new generation.
  panel_->script("GET", kFetch, PanelAnswer::json(500, R"({"message":"down"})"));
  // The false result is the only sign of the failure; the phase returns to data instead of staying
  // at loading.
  EXPECT_FALSE(RunTask(notifier_->refreshMachines()));
  EXPECT_EQ(notifier_->state().machines.phase, DedicatedValue<DedicatedMachines>::Phase::data);
  EXPECT_EQ(notifier_->state().machinesGen, 1);

  // A failed first catalog load stores the error; a failed reload after data does not.
  panel_->script("GET", "/api/v1/user/dedicated/offers", PanelAnswer::json(503, "{}"));
  // No earlier catalog exists to fall back on, so here the error itself becomes the state.
  EXPECT_FALSE(RunTask(notifier_->refreshCatalog()));
  EXPECT_TRUE(notifier_->state().catalog.hasError());
  fake_->addOffer(TokyoOffer());
  EXPECT_TRUE(RunTask(notifier_->refreshCatalog()));
  // A scripted answer serves one request: the 503 above was used up by the first load, so the
  // second failure needs its own.
  panel_->script("GET", "/api/v1/user/dedicated/offers", PanelAnswer::json(503, "{}"));
  EXPECT_FALSE(RunTask(notifier_->refreshCatalog()));
  // Both checks are needed, since an error state may also carry the last data.
  ASSERT_NE(notifier_->state().catalog.data(), nullptr);
  EXPECT_FALSE(notifier_->state().catalog.hasError());

  // The pending orders: dedicated and unpaid only, in the panel's order; a failure keeps them.
  shop_->addOrder(kToken, {{"type", 11}, {"status", 0}});
  shop_->addOrder(kToken, {{"type", 11}, {"status", 3}});
  shop_->addOrder(kToken, {{"type", 1}, {"status", 0}});
  // The type arrives as a string and must still count as 11. Of the four orders the first and this
  // one remain; the second has status 3 and the third has type 1.
  shop_->addOrder(kToken, {{"type", "11"}, {"status", 0}});
  RunTask(notifier_->refreshPendingOrders());
  ASSERT_EQ(notifier_->state().pendingOrders->size(), 2u);
  EXPECT_EQ(notifier_->state().pendingOrders->at(0).tradeNo, "T1");
  panel_->script("GET", "/api/v1/user/order/fetch", PanelAnswer::json(500, "{}"));
  // This task reports no failure to its caller, so only the unchanged size of 2 shows that the
  // failed answer was ignored.
  RunTask(notifier_->refreshPendingOrders());
  EXPECT_EQ(notifier_->state().pendingOrders->size(), 2u);

  // replaceMachine and updateMachine change the list but not its generation.
  notifier_->updateMachine(7, [](const DedicatedMachine& m) { return m.copyWith(true); });
  EXPECT_TRUE(notifier_->state().machine(7)->autoRenewal);
  DedicatedMachine other;
  other.id = 99;
  // No machine 99 is listed, and a replacement must not insert one: the size stays 1.
  notifier_->replaceMachine(other);
  EXPECT_EQ(Listed(), 1u);
  EXPECT_EQ(notifier_->state().machinesGen, 1);

  // Without a token nothing is asked.
  token_.reset();
  const int before = Fetches();
  // A missing token gives false, unlike an overtaken load, which gives true.
  EXPECT_FALSE(RunTask(notifier_->refreshMachines()));
  EXPECT_FALSE(RunTask(notifier_->refreshCatalog()));
  EXPECT_EQ(Fetches(), before);
}

TEST_F(DedicatedNotifierTest, NonForcedLoadsJoinTheOneInFlight) {
  // Holding the first answer keeps that load in flight, so the second call has something to join.
  fake_->fault("/fetch", FakeDedicated::Fault::hold);
  Started<bool> first(notifier_->refreshMachines());
  Started<bool> second(notifier_->refreshMachines());
  ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 1; }));
  panel_->release();
  ASSERT_TRUE(first.finish());
  ASSERT_TRUE(second.finish());
  EXPECT_TRUE(*first.outcome().value);
  EXPECT_TRUE(*second.outcome().value);
  // Two calls, one request and one new generation, yet both callers get the result. A second
  // request would not be held and would raise the count to 2.
  EXPECT_EQ(Fetches(), 1);
  EXPECT_EQ(notifier_->state().machinesGen, 1);
}

TEST_F(DedicatedNotifierTest, OnlyTheForcedLoadIsStored) {
  // The older load answers first, then the forced one, and the other way round.
  for (bool olderFirst : {true, false}) {
    SCOPED_TRACE(olderFirst ? "older answers first" : "forced answers first");
    // Clears the list of the previous round but not the generation, so the round compares with
    // `gen` + 1 and not with a fixed number.
    notifier_->reset();
    const std::int64_t gen = notifier_->state().machinesGen;
    // The first round leaves machine 8 in the book; it is put back to one machine so that a size
    // of 2 again shows the forced load.
    fake_->book().machines[kToken] = {Machine(7, "active")};
    fake_->fault("/fetch", FakeDedicated::Fault::hold);
    // Each fault holds one request. With two faults both loads wait and the test picks the order;
    // with one, only the older load waits and the forced one is answered at once.
    if (olderFirst) fake_->fault("/fetch", FakeDedicated::Fault::hold);
    Started<bool> older(notifier_->refreshMachines());
    ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 1; }));
    fake_->addMachine(kToken, Machine(8, "pending"));
    // Forcing starts a second request instead of joining the held one, and from then on the older
    // load is overtaken.
    Started<bool> forced(notifier_->refreshMachines(true));
    if (olderFirst) {
      ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 2; }));
      panel_->release(1);
      ASSERT_TRUE(older.finish());
      // The older answer has arrived but was dropped: nothing is stored and the state waits for
      // the forced load.
      EXPECT_TRUE(notifier_->state().machines.isLoading());
      panel_->release();
      ASSERT_TRUE(forced.finish());
    } else {
      ASSERT_TRUE(forced.finish());
      EXPECT_EQ(Listed(), 2u);
      panel_->release();
      ASSERT_TRUE(older.finish());
    }
    // Being overtaken is no failure, so the older caller also gets true although its list was not
    // used.
    EXPECT_TRUE(*older.outcome().value);
    EXPECT_TRUE(*forced.outcome().value);
    EXPECT_EQ(Listed(), 2u);
    // One stored list per round, whichever answer came last: a dropped answer must not raise the
    // generation.
    EXPECT_EQ(notifier_->state().machinesGen, gen + 1);
  }
}

// A list asked for before a machine changed here (the answer to our own request) keeps the
// change; a list asked for after it is the panel's word again.
TEST_F(DedicatedNotifierTest, AnOlderListDoesNotUndoALocalChange) {
  ASSERT_TRUE(RunTask(notifier_->refreshMachines()));
  ASSERT_FALSE(notifier_->state().machine(7)->autoRenewal);
  fake_->fault("/fetch", FakeDedicated::Fault::hold);
  Started<bool> older(notifier_->refreshMachines());
  ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 1; }));
  // The change is noted with the newest load started so far, which is the held one. The list of
  // that load must keep the change; a load started later may replace it.
  notifier_->updateMachine(7, [](const DedicatedMachine& m) { return m.copyWith(true); });
  panel_->release();
  ASSERT_TRUE(older.finish());
  // This load was not overtaken, so its list counts as loaded, with the local change kept for
  // machine 7.
  EXPECT_TRUE(*older.outcome().value);
  EXPECT_TRUE(notifier_->state().machine(7)->autoRenewal) << "the older list undid the change";

  // The panel never took it (the fake's book still says off): the next list says so.
  ASSERT_TRUE(RunTask(notifier_->refreshMachines()));
  EXPECT_FALSE(notifier_->state().machine(7)->autoRenewal);
}

TEST_F(DedicatedNotifierTest, SignOutDuringALoad) {
  ASSERT_TRUE(RunTask(notifier_->refreshMachines()));
  const std::int64_t gen = notifier_->state().machinesGen;
  fake_->fault("/fetch", FakeDedicated::Fault::hold);
  Started<bool> load(notifier_->refreshMachines(true));
  ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 1; }));
  // The reset comes while the answer is still held, so the answer belongs to a session that has
  // ended.
  notifier_->reset();
  panel_->release();
  ASSERT_TRUE(load.finish());
  EXPECT_TRUE(*load.outcome().value);  // overtaken, not failed
  // If the late answer were stored, the signed-out user's machines would reappear after the reset.
  EXPECT_TRUE(notifier_->state().machines.isLoading());
  EXPECT_EQ(notifier_->state().machines.data(), nullptr);
  EXPECT_EQ(notifier_->state().machinesGen, gen);
  // The counter goes on from where it was.
  ASSERT_TRUE(RunTask(notifier_->refreshMachines()));
  EXPECT_EQ(notifier_->state().machinesGen, gen + 1);
}

// Wishes are kept one by one and not merged by interval: two ask for 15 s, and both must be
// withdrawn before the 60 s wish takes effect.
TEST_F(DedicatedNotifierTest, PollsAtTheShortestRequest) {
  auto tab = notifier_->requestPolling(seconds(15));
  auto page = notifier_->requestPolling(seconds(15));
  auto watcher = notifier_->requestPolling(seconds(60));
  EXPECT_EQ(notifier_->currentInterval(), seconds(15));
  // Asking for polling loads nothing at once; the first load comes a full 15 s later.
  ExpectTickAfter(seconds(15));
  ExpectTickAfter(seconds(15));
  ExpectTickAfter(seconds(15));
  clock_.advance(seconds(5));
  tab();
  // If the second call withdrew another wish, the page's 15 s would be lost and the next check
  // would see 60 s.
  tab();  // a second call does nothing
  EXPECT_EQ(notifier_->currentInterval(), seconds(15));
  page();
  EXPECT_EQ(notifier_->currentInterval(), seconds(60));
  // The new interval counts from the withdrawal. The last tick was at 45 s and the clock stands at
  // 50 s, so the next comes at 110 s, not at 105 s.
  ExpectTickAfter(seconds(60));
  ExpectTickAfter(seconds(60));
  watcher();
  EXPECT_FALSE(notifier_->hasPollTimer());
  EXPECT_EQ(notifier_->currentInterval(), std::nullopt);
}

// After a failure the wait doubles up to a minute: 15, 30, 60, then 60 again. One success brings
// it back to 15.
TEST_F(DedicatedNotifierTest, BacksOffAfterFailures) {
  auto release = notifier_->requestPolling(seconds(15));
  // Three failures are queued for three ticks; the fourth load gets the fake's normal answer.
  for (int i = 0; i < 3; ++i) panel_->script("GET", kFetch, PanelAnswer::json(500, "{}"));
  ExpectTickAfter(seconds(15));
  EXPECT_EQ(notifier_->currentInterval(), seconds(30));
  ExpectTickAfter(seconds(30));
  EXPECT_EQ(notifier_->currentInterval(), seconds(60));
  ExpectTickAfter(seconds(60));
  EXPECT_EQ(notifier_->currentInterval(), seconds(60));
  ExpectTickAfter(seconds(60));  // succeeds
  EXPECT_EQ(notifier_->currentInterval(), seconds(15));
  ExpectTickAfter(seconds(15));

  // A new request during a back-off starts again at the base, from now.
  panel_->script("GET", kFetch, PanelAnswer::json(500, "{}"));
  ExpectTickAfter(seconds(15));
  EXPECT_EQ(notifier_->currentInterval(), seconds(30));
  clock_.advance(seconds(10));
  // The shortest wish is still 15 s, so asking for 20 s changes no base but ends the back-off. The
  // tick comes 10 + 15 = 25 s after the failed one instead of 30 s.
  auto another = notifier_->requestPolling(seconds(20));
  EXPECT_EQ(notifier_->currentInterval(), seconds(15));
  ExpectTickAfter(seconds(15));

  // A base above a minute backs off to the base itself.
  release();
  another();
  auto slow = notifier_->requestPolling(seconds(90));
  panel_->script("GET", kFetch, PanelAnswer::json(500, "{}"));
  ExpectTickAfter(seconds(90));
  // The one-minute limit must not make a failing poll faster than its base: 90 s stays 90 s,
  // neither 60 nor the doubled 180.
  EXPECT_EQ(notifier_->currentInterval(), seconds(90));
  slow();
}

TEST_F(DedicatedNotifierTest, HiddenWindowLoadsNothing) {
  auto release = notifier_->requestPolling(seconds(15));
  foreground_ = false;
  // Queued before the hidden ticks on purpose: if one of them sent a request, it would use up this
  // failure.
  panel_->script("GET", kFetch, PanelAnswer::json(500, "{}"));
  // A hidden tick still arms the next timer, and it counts as neither success nor failure, so the
  // interval stays at 15 s.
  ExpectTickAfter(seconds(15), false);
  ExpectTickAfter(seconds(15), false);
  EXPECT_EQ(notifier_->currentInterval(), seconds(15));
  foreground_ = true;
  ExpectTickAfter(seconds(15));
  // The back-off to 30 s shows that the queued failure was still there for the first visible tick.
  EXPECT_EQ(notifier_->currentInterval(), seconds(30));

  // A sign-out forgets the requests; their release then finds nothing.
  notifier_->reset();
  EXPECT_FALSE(notifier_->hasPollTimer());
  release();
  // Well past the 30 s wait that was current before the reset, so a timer left over would have
  // fired.
  clock_.advance(seconds(120));
  Drain();
  EXPECT_FALSE(notifier_->hasPollTimer());
}

TEST(DedicatedOrderRecovery, UncertainErrors) {
  struct Case {
    std::exception_ptr error;
    bool uncertain;
    const char* name;
  };
  // The statuses sit around the rule's limits: 408 and 500 are uncertain, while 401, 404, 409 and
  // 429 are refusals. A reply without a trade number and a null error are not uncertain either.
  const Case cases[] = {
      {std::make_exception_ptr(ApiException(408, std::nullopt)), true, "408"},
      {std::make_exception_ptr(ApiException(500, std::nullopt)), true, "500"},
      {std::make_exception_ptr(ApiException(503, std::string("busy"))), true, "503"},
      {std::make_exception_ptr(ApiException(409, std::nullopt)), false, "409"},
      {std::make_exception_ptr(ApiException(429, std::nullopt)), false, "429"},
      {std::make_exception_ptr(ApiException(401, std::nullopt)), false, "401"},
      {std::make_exception_ptr(ApiException(404, std::nullopt)), false, "404"},
      {std::make_exception_ptr(PanelTimeoutError("t")), true, "time-out"},
      {std::make_exception_ptr(PanelNetworkError("n")), true, "connection"},
      {std::make_exception_ptr(PanelCancelledError("c")), true, "aborted"},
      {std::make_exception_ptr(PanelFormatError("f")), false, "format"},
      {std::make_exception_ptr(DedicatedStateError("Panel did not return trade_no")), false, "state"},
      {nullptr, false, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(isUncertainOrderError(c.error), c.uncertain) << c.name;
}

TEST(DedicatedOrderRecovery, JustCreatedOrders) {
  const std::int64_t since = 1700000000;
  // By default an order passes the type, status and plan tests, so each case can break one rule. A
  // null `trade` leaves the number unset while "" sets an empty one; a null `plan` leaves the
  // order without a plan.
  auto order = [](const char* trade, double total, std::int64_t created, const char* plan = "Tokyo") {
    Order o;
    if (trade != nullptr) o.tradeNo = trade;
    o.totalAmount = total;
    o.createdAt = created;
    o.type = 11;
    o.status = 0;
    if (plan != nullptr) o.plan = OrderPlan{std::nullopt, plan, std::nullopt, std::nullopt};
    return o;
  };
  Order paid = order("P", 2000, since);
  paid.status = 3;
  Order plan = order("Q", 2000, since);
  plan.type = 1;
  // Matches in every other respect, so only its presence here can exclude it from the result.
  const std::vector<Order> before = {order("OLD", 2000, since)};
  // A passes because 1999.5 rounds to 2000, and B because it lies exactly 2 s before `since`. C is
  // a second too early, D rounds to 1999 and G to 2001, E has another plan name and F none. The
  // rest fail by trade number, by `before`, by status or by type.
  const std::vector<Order> after = {
      order("A", 1999.5, since),  order("B", 2000, since - 2), order("C", 2000, since - 3),
      order("OLD", 2000, since),  order("", 2000, since),      order(nullptr, 2000, since),
      order("D", 1999.4, since),  order("E", 2000, since, "Osaka"), order("F", 2000, since, nullptr),
      paid,                       plan,                        order("G", 2000.5, since)};
  std::vector<std::string> found;
  // The trade number can be read without a test because orders lacking one are never returned.
  for (const Order& o : justCreatedDedicatedOrders(after, 2000, before, "Tokyo", since)) found.push_back(*o.tradeNo);
  EXPECT_EQ(found, (std::vector<std::string>{"A", "B"}));
  Order undated = order("H", 2000, since);
  // Without a creation time the order cannot be shown to be recent, so it is left out.
  undated.createdAt.reset();
  EXPECT_TRUE(justCreatedDedicatedOrders({undated}, 2000, {}, "Tokyo", since).empty());
}

// An order whose answer the panel holds past the time-out was made all the same: the error
// is uncertain and the orders fetched afterwards find it.
TEST_F(DedicatedNotifierTest, HeldOrderAnswerTimesOut) {
  fake_->addOffer(TokyoOffer());
  // The snapshot must precede the order request, or the new order would count as already known.
  const std::vector<Order> before = RunTask(OrderService(HttpService(context_), &handler_).fetchUserOrders(kToken));
  fake_->fault("/order", FakeDedicated::Fault::hold);
  // Order times are in seconds and the clock gives milliseconds. The fake's book gets the same
  // second, so that its orders fall inside the window that starts at `since` - 2.
  const std::int64_t since = clock_.now().millisecondsSinceEpoch() / 1000;
  fake_->book().now = since;
  // Started without waiting for the end, since the task can finish only after the test has moved
  // the clock.
  Started<std::string> made(service_->order(kToken, 3, DedicatedPeriod::monthly, "ap-northeast-1"));
  ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 1; }));
  clock_.advance(seconds(20));
  ASSERT_TRUE(made.finish());
  const std::exception_ptr error = made.outcome().error;
  EXPECT_EQ(pannel::testsupport::ErrorKind(error), "timeout");
  EXPECT_TRUE(isUncertainOrderError(error));
  const std::vector<Order> after = RunTask(OrderService(HttpService(context_), &handler_).fetchUserOrders(kToken));
  const auto found = justCreatedDedicatedOrders(after, 3000, before, "[AWS] Tokyo Pro #2", since);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].tradeNo, "T1");
  // The answer is let go only now, so the order was found without it.
  panel_->release();

  // An answer lost after the panel made the order: the order is there and is found again.
  const std::vector<Order> known = after;
  fake_->fault("/order", FakeDedicated::Fault::drop);
  EXPECT_ANY_THROW(RunTask(service_->order(kToken, 3, DedicatedPeriod::yearly, "ap-northeast-1")));
  const std::vector<Order> later = RunTask(OrderService(HttpService(context_), &handler_).fetchUserOrders(kToken));
  // T1 is in `known` and also has the monthly price, so the yearly price of 30000 leaves T2 alone.
  const auto lost = justCreatedDedicatedOrders(later, 30000, known, "[AWS] Tokyo Pro #2", since);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].tradeNo, "T2");
}

}  // namespace
}  // namespace zup::pannel::dedicated
