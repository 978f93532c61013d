// The dedicated service against the fake panel: requests, headers and bodies as the panel
// receives them, the content language, the reply shape checks and the session's end.
#include <gtest/gtest.h>

#include "client/pannel/dedicated/dedicated_test_support.h"

namespace zup::pannel::dedicated {
namespace {

using testsupport::Jo;
using testsupport::kToken;
using zup::testing::PanelAnswer;
using zup::testing::RunTask;

// Written out here and not taken from the service, so a changed prefix there fails these tests.
constexpr const char* kApi = "/api/v1/user/dedicated";

class DedicatedServiceTest : public testsupport::DedicatedTest {
 protected:
  std::string Path(const char* p) const { return std::string(kApi) + p; }
  // Runs the call to its end and returns the error's text. A call that succeeds gives "no error",
  // which matches none of the expected messages, so a missing failure shows up in the comparison.
  template <class T>
  std::string FailureOf(QCoro::Task<T> task) {
    try {
      RunTask(std::move(task));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
};

// Sends each setting through both functions, from text to locale and from locale to tag. "zh_SG"
// gives "zh-CN" because its region is not one of the three traditional ones, and "ru_UA" gives
// "ru-RU" because the region does not count outside Chinese.
TEST(DedicatedContentLanguage, ByLocale) {
  const std::pair<const char*, const char*> cases[] = {
      {"zh_Hant_TW", "zh-TW"}, {"zh_Hant", "zh-TW"}, {"zh_TW", "zh-TW"}, {"zh_HK", "zh-TW"}, {"zh_MO", "zh-TW"},
      {"zh_CN", "zh-CN"},      {"zh", "zh-CN"},      {"zh_SG", "zh-CN"}, {"ja", "en-US"},    {"ja_JP", "en-US"},
      {"ru", "ru-RU"},         {"ru_UA", "ru-RU"},   {"en_GB", "en-US"}, {"iw", "en-US"},    {"in_ID", "en-US"}};
  for (const auto& [setting, want] : cases) {
    EXPECT_EQ(contentLanguageFor(dedicatedLocaleFor(std::string(setting))), want) << setting;
  }
  // Deprecated codes take their current forms.
  EXPECT_EQ(QLocale::languageToCode(dedicatedLocaleFor(std::string("iw")).language()), "he");
  EXPECT_EQ(QLocale::languageToCode(dedicatedLocaleFor(std::string("in")).language()), "id");
  // No setting, or one of another form: the system's.
  QLocale::setDefault(QLocale(QStringLiteral("ru_RU")));
  // `QLocale::system()` ignores the default set above, so falling back to the default locale would
  // show here unless the system itself is Russian. Comparing with the system's own tag keeps the
  // test independent of the host.
  EXPECT_EQ(contentLanguageFor(dedicatedLocaleFor(std::nullopt)), contentLanguageFor(QLocale::system()));
  EXPECT_EQ(contentLanguageFor(dedicatedLocaleFor(std::string("a_b_c_d"))), contentLanguageFor(QLocale::system()));
  // The default locale belongs to the whole process; without this line later tests would run under
  // ru_RU.
  QLocale::setDefault(QLocale::c());
}

// Makes all nine calls in one session. Their order matters: the fake numbers its trades T1 and T2
// as they are made, and the recorded targets are compared as a sequence.
TEST_F(DedicatedServiceTest, RequestsHeadersAndBodies) {
  fake_->addOffer(TokyoOffer());
  const std::int64_t id = fake_->addMachine(kToken, Machine(7, "active", {{"renew_prices", {{"monthly", 3000}}}}));
  // Set before the first call because the service reads the locale on each request, and the loop
  // below expects "zh-TW" on all of them.
  locale_ = QLocale(QStringLiteral("zh_TW"));
  EXPECT_EQ(RunTask(service_->offers(kToken)).offers.size(), 1u);
  EXPECT_EQ(RunTask(service_->machines(kToken)).size(), 1u);
  EXPECT_EQ(RunTask(service_->order(kToken, 3, DedicatedPeriod::yearly, "ap-northeast-1")), "T1");
  EXPECT_EQ(RunTask(service_->renew(kToken, id, DedicatedPeriod::monthly)), "T2");
  EXPECT_TRUE(RunTask(service_->setAutoRenewal(kToken, true, id)));
  RunTask(service_->changeIp(kToken, id));
  EXPECT_EQ(RunTask(service_->refundQuote(kToken, id)).refundAmount, 1000);
  EXPECT_EQ(RunTask(service_->refund(kToken, id)), 1000);
  fake_->book().terms["zh-TW"] = {{"version", 2}, {"content", "# 條款"}};
  const DedicatedTerms terms = RunTask(service_->terms(kToken));
  EXPECT_EQ(terms.version, 2);
  EXPECT_EQ(terms.content, "# 條款");

  // The wire: paths, queries, the five headers in alphabetical order (the service's
  // headers are a sorted map), bodies in the panel's member order.
  std::vector<std::string> targets;
  for (const auto& r : panel_->requests()) {
    // `rfind` from position 0 is a prefix test; requests outside the dedicated API are not part of
    // the comparison.
    if (r.path.rfind(kApi, 0) != 0) continue;
    // The target includes the query, so the quote's machine id and the terms' language are checked
    // along with the path.
    targets.push_back(r.method + " " + r.target.substr(std::string(kApi).size()));
    EXPECT_EQ(r.header("Authorization"), kToken);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("app"), "client");
    EXPECT_EQ(r.header("User-Agent"), testsupport::kUserAgent);
    EXPECT_EQ(r.header("Content-Language"), "zh-TW");
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"GET /offers", "GET /fetch", "POST /order", "POST /renew",
                                               "POST /auto-renewal", "POST /change-ip", "GET /refund-quote?machine_id=7",
                                               "POST /refund", "GET /terms?language=zh-TW"}));
  // `at(0)` throws when the path was never requested, which fails the test instead of reading past
  // the end. Bodies are compared as text, so the order of members counts.
  auto bodyOf = [&](const std::string& path) { return panel_->requestsTo(Path(path.c_str())).at(0).body; };
  EXPECT_EQ(bodyOf("/order"), R"({"offer_id":3,"period":"yearly","region":"ap-northeast-1","agree_terms":true})");
  EXPECT_EQ(bodyOf("/renew"), R"({"machine_id":7,"period":"monthly","agree_terms":true})");
  EXPECT_EQ(bodyOf("/auto-renewal"), R"({"machine_id":7,"enable":true})");
  EXPECT_EQ(bodyOf("/change-ip"), R"({"machine_id":7})");
  EXPECT_EQ(bodyOf("/refund"), R"({"machine_id":7})");
  // The orders the panel made: type 11, pending, the period's price, the offer's name.
  const auto* made = shop_->order("T1");
  // ASSERT and not EXPECT, as the next lines dereference the pointer.
  ASSERT_NE(made, nullptr);
  EXPECT_EQ((*made)["type"], 11);
  EXPECT_EQ((*made)["total_amount"], 30000);
  EXPECT_EQ((*made)["plan"]["name"], "[AWS] Tokyo Pro #2");
  EXPECT_EQ(signOuts_, 0);
}

// Scripts malformed replies with status 200, so the failure comes from the shape checks and not
// from the HTTP status. The second half covers irregular replies that are still accepted.
TEST_F(DedicatedServiceTest, ReplyShapes) {
  // The call is stored as a function so that no request starts before its reply has been scripted.
  // `message` is the whole error text.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    std::function<QCoro::Task<void>()> call;
    std::string message;
  };
  // Wraps calls with different result types into one `Task<void>` so that they fit one table. The
  // inner coroutine reads its captures from the closure, which the table keeps alive while the
  // case runs.
  auto call = [this](auto make) {
    return [this, make]() -> QCoro::Task<void> { co_await make(*service_); };
  };
  const Case cases[] = {
      {"GET", "/fetch", R"({"data": {"id": 1}})", call([](DedicatedService& s) { return s.machines(kToken); }),
       "Unexpected dedicated machine list response"},
      {"GET", "/fetch", R"({"status": "success"})", call([](DedicatedService& s) { return s.machines(kToken); }),
       "Unexpected dedicated machine list response"},
      {"GET", "/offers", R"({"data": []})", call([](DedicatedService& s) { return s.offers(kToken); }),
       "Unexpected dedicated offers response"},
      {"POST", "/order", R"({"data": ""})",
       call([](DedicatedService& s) { return s.order(kToken, 1, DedicatedPeriod::monthly, "r"); }),
       "Panel did not return trade_no"},
      {"POST", "/order", R"({"data": 12})",
       call([](DedicatedService& s) { return s.order(kToken, 1, DedicatedPeriod::monthly, "r"); }),
       "Panel did not return trade_no"},
      {"POST", "/order", R"({"data": {"trade_no": "T9"}})",
       call([](DedicatedService& s) { return s.order(kToken, 1, DedicatedPeriod::monthly, "r"); }),
       "Panel did not return trade_no"},
      {"POST", "/change-ip", R"({"data": null})", call([](DedicatedService& s) { return s.changeIp(kToken, 1); }),
       "Unexpected dedicated change-ip response"},
      {"POST", "/auto-renewal", R"({"data": {}})",
       call([](DedicatedService& s) { return s.setAutoRenewal(kToken, true, 1); }), "Panel did not return auto_renewal"},
      {"POST", "/auto-renewal", R"({"data": {"auto_renewal": "true"}})",
       call([](DedicatedService& s) { return s.setAutoRenewal(kToken, true, 1); }), "Panel did not return auto_renewal"},
      {"GET", "/refund-quote", R"({"data": "x"})", call([](DedicatedService& s) { return s.refundQuote(kToken, 1); }),
       "Unexpected dedicated refund quote response"},
      {"POST", "/refund", R"({"data": {"refunded": true}})", call([](DedicatedService& s) { return s.refund(kToken, 1); }),
       "Panel did not return refunded amount"},
      {"POST", "/refund", R"({"data": {"refunded": "19.5"}})",
       call([](DedicatedService& s) { return s.refund(kToken, 1); }), "Panel did not return refunded amount"},
      {"GET", "/terms", R"({"data": []})", call([](DedicatedService& s) { return s.terms(kToken); }),
       "Unexpected dedicated terms response"},
  };
  for (const auto& c : cases) {
    // Several cases share a path, so the body is needed to tell which one failed.
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    panel_->script(c.method, Path(c.path), PanelAnswer::json(200, c.body));
    EXPECT_EQ(FailureOf(c.call()), c.message);
  }

  // What reads: mixed lists, refunded amounts and flags of several kinds.
  panel_->script("GET", Path("/fetch"), PanelAnswer::json(200, R"({"data": [{"id": 4}, 5, "x", {"id": 6}]})"));
  auto list = RunTask(service_->machines(kToken));
  // 5 and "x" are dropped, leaving ids 4 and 6; the ASSERT guards the index below.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, 6);
  // Each value is pasted into the JSON as it stands, so its quotes decide its kind. The number
  // 1999.9 loses its fraction, whereas the string "19.5" is refused above.
  const std::pair<const char*, std::int64_t> refunds[] = {{R"("1999")", 1999}, {"1999.9", 1999}, {R"(" 7 ")", 7}};
  for (const auto& [value, want] : refunds) {
    panel_->script("POST", Path("/refund"), PanelAnswer::json(200, std::string(R"({"data": {"refunded": )") + value + "}}"));
    EXPECT_EQ(RunTask(service_->refund(kToken, 1)), want) << value;
  }
  const std::pair<const char*, bool> flags[] = {{"0", false}, {"2", true}, {"false", false}, {"true", true}};
  for (const auto& [value, want] : flags) {
    panel_->script("POST", Path("/auto-renewal"),
                   PanelAnswer::json(200, std::string(R"({"data": {"auto_renewal": )") + value + "}}"));
    // Asks for the opposite of the scripted answer, so a call that merely echoed its argument
    // would fail.
    EXPECT_EQ(RunTask(service_->setAutoRenewal(kToken, !want, 1)), want) << value;
  }
  EXPECT_EQ(signOuts_, 0);
}

// Tells two failures apart: a 422 is a refusal of one request and leaves the session alone, while
// a 401 on a revoked token must sign out exactly once.
TEST_F(DedicatedServiceTest, SessionEndAndPanelErrors) {
  // A refusal reaches the caller with the panel's message and ends no session.
  panel_->script("GET", Path("/terms"), PanelAnswer::json(422, R"({"message": "language required"})"));
  try {
    RunTask(service_->terms(kToken));
    // Reached only when the call succeeds; without it the test would pass although nothing was
    // thrown.
    ADD_FAILURE() << "no error";
  } catch (...) {
    // "fallback" would come back if the panel's own message were lost on the way.
    EXPECT_EQ(errorToMessage(std::current_exception(), "fallback"), "language required");
  }
  // A revoked token: the expiry sequence runs once and the call still fails.
  panel_->revokeToken(kToken, 401);
  try {
    RunTask(service_->machines(kToken));
    ADD_FAILURE() << "no error";
  } catch (const ApiException& e) {
    // The sign-out does not replace the error: the caller still gets the original status.
    EXPECT_EQ(e.statusCode(), 401);
  }
  // The sign-out may come after the call has failed, hence the wait. Draining the pending work and
  // counting again then catches a second one.
  ASSERT_TRUE(panel_->waitFor([&] { return signOuts_ == 1; }));
  pannel::testsupport::Drain();
  EXPECT_EQ(signOuts_, 1);
}

}  // namespace
}  // namespace zup::pannel::dedicated
