/*
 * Tests what happens to the session when the panel rejects a token. SessionRecorder fills an
 * AuthResponseHandler's hooks with ones that write their names into `steps`; calls go to a
 * FakePanel through HttpService, mostly wrapped in `callAuthAware`, and the tests compare `steps`
 * with the expected order of stop, tokens, signout and notice. The handler's time limit runs on
 * the fixture's fake clock, so it passes only when a test advances it. The last test stands apart
 * and checks how `classifyFetchException` sorts errors into the variants of FetchResult.
 */
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/common/async.h"
#include "client/pannel/auth_response_handler.h"
#include "client/pannel/call_auth_aware.h"
#include "client/pannel/fetch_result.h"
#include "client/pannel/http_service.h"
#include "client/pannel/panel_test_support.h"

namespace zup::pannel {
namespace {

using namespace std::chrono_literals;
using testsupport::ErrorKind;
using testsupport::Started;
using zup::testing::FakePanel;
using zup::testing::PanelAnswer;

// A handler whose hooks write what ran, in order; the stop hook waits for `stopGate`
// when one is set.
struct SessionRecorder {
  AuthResponseHandler handler;
  std::vector<std::string> steps;
  std::shared_ptr<common::Completer<bool>> stopGate;

  explicit SessionRecorder(common::Clock* clock) {
    handler.clock = clock;
    // This hook and the ones below capture `this`, so a recorder must stay at its address and
    // outlive any sequence it started.
    handler.stopProxyHook = [this]() -> QCoro::Task<void> {
      steps.push_back("stop");
      // The step is written before the wait, so a closed gate shows as a lone "stop" in `steps`.
      if (stopGate) co_await stopGate->future();
    };
    handler.clearTokensHook = [this]() -> QCoro::Task<void> {
      steps.push_back("tokens");
      co_return;
    };
    handler.signOutHook = [this] { steps.push_back("signout"); };
    handler.noticeHook = [this] { steps.push_back("notice"); };
  }
};

class SessionExpiry : public testsupport::PanelTest {};

// Three overlapping calls are rejected together: for 401 and 403 the handler must run one
// sequence, not three, and for 500 and 404 none, while each caller still gets its own
// ApiException.
TEST_F(SessionExpiry, SimultaneousRejectionsRunOneSequenceAndEachCallerGetsItsError) {
  struct Case {
    int status;
    bool sequence;
  };
  for (const Case c : {Case{401, true}, Case{403, true}, Case{500, false}, Case{404, false}}) {
    auto panel = NewPanel();
    auto context = SettledOn(*panel);
    HttpService service(context);
    SessionRecorder rec(&clock_);
    rec.stopGate = std::make_shared<common::Completer<bool>>();
    for (int i = 0; i < 3; ++i) {
      PanelAnswer a = PanelAnswer::json(c.status, R"({"message":"expired"})");
      // Held answers let all three requests reach the panel before the first rejection goes out,
      // which is what makes them simultaneous.
      a.hold = true;
      panel->script("GET", "/api/v1/user/info", a);
    }
    std::vector<std::unique_ptr<Started<Json>>> calls;
    for (int i = 0; i < 3; ++i) {
      auto request = [&service] { return service.getRequest("/api/v1/user/info", {{"Authorization", "tok"}}); };
      calls.push_back(std::make_unique<Started<Json>>(callAuthAware(request, &rec.handler)));
    }
    ASSERT_TRUE(panel->waitFor([&] { return panel->heldCount() == 3; })) << c.status;
    panel->release();
    for (auto& call : calls) ASSERT_TRUE(call->finish()) << c.status;
    for (auto& call : calls) {
      auto out = call->outcome();
      ASSERT_EQ(ErrorKind(out.error), "ApiException") << c.status;
      try {
        std::rethrow_exception(out.error);
      } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), c.status);
      }
    }
    // Each caller has its error while the proxy is still being stopped.
    const std::vector<std::string> whileStopping = c.sequence ? std::vector<std::string>{"stop"} : std::vector<std::string>{};
    EXPECT_EQ(rec.steps, whileStopping) << c.status;
    EXPECT_EQ(rec.handler.busy(), c.sequence);
    // The event loop is not turned before the next check, so the remaining hooks have to run
    // inside complete(); `true` is only a value to complete with.
    rec.stopGate->complete(true);
    const std::vector<std::string> all = c.sequence ? std::vector<std::string>{"stop", "tokens", "signout", "notice"}
                                                    : std::vector<std::string>{};
    EXPECT_EQ(rec.steps, all) << c.status;
    EXPECT_FALSE(rec.handler.busy());
  }
}

TEST_F(SessionExpiry, NeverEndingStopIsLeftAfterThreeSeconds) {
  SessionRecorder rec(&clock_);
  rec.stopGate = std::make_shared<common::Completer<bool>>();
  Started<void> sequence(rec.handler.onAuthInvalidated());
  EXPECT_EQ(rec.steps, std::vector<std::string>{"stop"});
  // 2999 ms must leave the sequence waiting and 1 ms more, 3000 in all, must move it on; the gate
  // is never completed, so only the clock can do it.
  clock_.advance(2999ms);
  EXPECT_EQ(rec.steps, std::vector<std::string>{"stop"});
  clock_.advance(1ms);
  ASSERT_TRUE(sequence.finish());
  EXPECT_EQ(rec.steps, (std::vector<std::string>{"stop", "tokens", "signout", "notice"}));
  EXPECT_FALSE(rec.handler.busy());
  // A later rejection runs the whole sequence again.
  rec.stopGate.reset();
  Started<void> again(rec.handler.onAuthInvalidated());
  ASSERT_TRUE(again.finish());
  // Four steps from the first run and four from the second.
  EXPECT_EQ(rec.steps.size(), 8u);
}

TEST_F(SessionExpiry, FailingHooksDoNotStopTheSequence) {
  struct Case {
    const char* name;
    bool throwBeforeTask;
  };
  for (const Case c : {Case{"the stop coroutine throws", false}, Case{"the stop call throws", true}}) {
    SessionRecorder rec(&clock_);
    if (c.throwBeforeTask) {
      // With no co_return this lambda is a plain function, so it throws before any task exists.
      rec.handler.stopProxyHook = []() -> QCoro::Task<void> { throw std::runtime_error("no controller"); };
    } else {
      rec.handler.stopProxyHook = [&rec]() -> QCoro::Task<void> {
        rec.steps.push_back("stop");
        throw std::runtime_error("core gone");
        // Never reached, but its presence makes the lambda a coroutine, whose exception is stored
        // in the task instead of leaving the call.
        co_return;
      };
    }
    rec.handler.clearTokensHook = [&rec]() -> QCoro::Task<void> {
      rec.steps.push_back("tokens");
      throw std::runtime_error("store closed");
      co_return;
    };
    rec.handler.signOutHook = [&rec] {
      rec.steps.push_back("signout");
      throw std::runtime_error("signout failed");
    };
    Started<void> sequence(rec.handler.onAuthInvalidated());
    ASSERT_TRUE(sequence.finish()) << c.name;
    EXPECT_EQ(ErrorKind(sequence.outcome().error), "none") << c.name;
    // Only the last step is compared because the lists differ: in the second case the stop hook
    // throws without writing "stop".
    EXPECT_EQ(rec.steps.back(), "notice") << c.name;
    EXPECT_NE(std::find(rec.steps.begin(), rec.steps.end(), "tokens"), rec.steps.end()) << c.name;
    EXPECT_FALSE(rec.handler.busy()) << c.name;
  }
}

TEST_F(SessionExpiry, UnsetHooksAreSkipped) {
  AuthResponseHandler bare;
  bare.clock = &clock_;
  zup::testing::RunTask(bare.onAuthInvalidated());
  EXPECT_FALSE(bare.busy());
}

TEST_F(SessionExpiry, UnwrappedRejectionRunsNothing) {
  auto panel = NewPanel();
  panel->revokeToken("tok", 401);
  auto context = SettledOn(*panel);
  HttpService service(context);
  SessionRecorder rec(&clock_);
  Started<Json> call(service.getRequest("/api/v1/user/info", {{"Authorization", "tok"}}));
  ASSERT_TRUE(call.finish());
  EXPECT_EQ(ErrorKind(call.outcome().error), "ApiException");
  // Gives anything started behind the call a chance to run, so that an empty `steps` is not just a
  // check made too early.
  testsupport::Drain();
  EXPECT_TRUE(rec.steps.empty());
}

TEST_F(SessionExpiry, WrappedSuccessAndOtherErrorsPassUnchanged) {
  SessionRecorder rec(&clock_);
  // The inner lambda is a temporary that is gone once its task is returned; that works because it
  // captures nothing the coroutine could still need.
  auto ok = [] { return []() -> QCoro::Task<int> { co_return 7; }(); };
  EXPECT_EQ(zup::testing::RunTask(callAuthAware(ok, &rec.handler)), 7);
  auto fails = [] { return []() -> QCoro::Task<void> { throw PanelTimeoutError("slow"); co_return; }(); };
  EXPECT_THROW(zup::testing::RunTask(callAuthAware(fails, &rec.handler)), PanelTimeoutError);
  EXPECT_TRUE(rec.steps.empty());
}

TEST_F(SessionExpiry, RevokedTokenEndsTheSessionLiveOneAnswers) {
  auto panel = NewPanel();
  panel->addAccount("tok", "a@example.com");
  panel->setHandler("GET", "/api/v1/user/plan", [&panel](const zup::testing::PanelRequest& r) {
    if (auto refused = panel->rejectUnlessSignedIn(r)) return *refused;
    return PanelAnswer::json(200, R"({"status":"success","data":[]})");
  });
  auto context = SettledOn(*panel);
  HttpService service(context);
  SessionRecorder rec(&clock_);
  struct Case {
    const char* path;
    int revokeWith;  // 0: live
    std::string want;
  };
  // The order matters: the cases share one panel, so the live ones come before the token is
  // revoked.
  for (const Case& c : {Case{"/api/v1/user/info", 0, "none"}, Case{"/api/v1/user/plan", 0, "none"},
                        Case{"/api/v1/user/plan", 403, "ApiException"}, Case{"/api/v1/user/info", 401, "ApiException"}}) {
    if (c.revokeWith != 0) panel->revokeToken("tok", c.revokeWith);
    auto request = [&service, &c] { return service.getRequest(c.path, {{"Authorization", "tok"}}); };
    Started<Json> call(callAuthAware(request, &rec.handler));
    ASSERT_TRUE(call.finish()) << c.path;
    auto out = call.outcome();
    EXPECT_EQ(ErrorKind(out.error), c.want) << c.path << " " << c.revokeWith;
    if (c.want == "none") EXPECT_EQ(out.value->value("status", ""), "success");
  }
  // Two rejected cases with four steps each give eight; the two live ones add nothing.
  EXPECT_EQ(rec.steps, (std::vector<std::string>{"stop", "tokens", "signout", "notice", "stop", "tokens", "signout", "notice"}));
}

TEST(FetchClassification, ByTypeFirstMatchDecides) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    int kind;  // variant index: 0 ok, 1 transient, 2 auth invalid, 3 malformed
    int status;
  };
  std::exception_ptr parseError;
  // nlohmann's exceptions have no public constructor, so this one and the type error below come
  // from real failures: cut-off text, and a key asked of an array.
  try {
    (void)nlohmann::json::parse("{");
  } catch (...) {
    parseError = std::current_exception();
  }
  std::exception_ptr typeError;
  try {
    (void)nlohmann::json::parse("[1]").at("key");
  } catch (...) {
    typeError = std::current_exception();
  }
  // Text that cannot be read is malformed (3), but readable JSON of the wrong shape counts as
  // transient (1), as does whatever matches no other rule, even a thrown int.
  const std::vector<Case> cases = {
      {"401", std::make_exception_ptr(ApiException(401, "x")), 2, 401},
      {"403", std::make_exception_ptr(ApiException(403, std::nullopt)), 2, 403},
      {"404", std::make_exception_ptr(ApiException(404, std::nullopt)), 1, 0},
      {"500", std::make_exception_ptr(ApiException(500, "x")), 1, 0},
      {"network", std::make_exception_ptr(PanelNetworkError("refused")), 1, 0},
      {"time-out", std::make_exception_ptr(PanelTimeoutError("slow")), 1, 0},
      {"undecodable text", std::make_exception_ptr(PanelFormatError("bad utf-8")), 3, 0},
      {"JSON syntax", parseError, 3, 0},
      {"type error of the answer", std::make_exception_ptr(PanelTypeError("array")), 1, 0},
      {"JSON field of the wrong type", typeError, 1, 0},
      {"anything else", std::make_exception_ptr(std::logic_error("x")), 1, 0},
      {"not an exception", std::make_exception_ptr(3), 1, 0},
  };
  for (const Case& c : cases) {
    FetchResult<std::optional<int>> r = classifyFetchException<std::optional<int>>(c.error);
    EXPECT_EQ(static_cast<int>(r.index()), c.kind) << c.name;
    // The status is compared only when the result is auth invalid; the 0 of the other cases is a
    // filler.
    if (auto* auth = std::get_if<FetchResultAuthInvalid>(&r)) EXPECT_EQ(auth->statusCode, c.status) << c.name;
  }
}

}  // namespace
}  // namespace zup::pannel
