// The update check call against the fake panel over HTTPS under a test CA: the query and
// headers, the accepted statuses, the entity tag, and the time limits on the fake clock.
#include <memory>
#include <string>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/http/http_overrides.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_panel.h"
#include "client/updater/appupdate_test_support.h"
#include "client/updater/update_api.h"

namespace zup::appupdate {
namespace {

using zup::testing::FakePanel;
using zup::testing::PanelAnswer;

// Runs a real UpdateApi against a FakePanel on its own HTTPS origin and checks both the requests
// the panel saw and what fetch() returns or throws. The test CA is shared by the suite, while the
// overrides, panel and api are made anew for each test. A test scripts its answers before it calls
// fetch(); RunTask drives a call to its end, and Started keeps one open while the fake clock
// moves. The api holds pointers to overrides_ and clock_, so both are declared before it and
// outlive it.
class UpdateApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = testsupport::ProgramTestCa();
  }
  void SetUp() override {
    overrides_.emplace(http::HttpOverrides::create({ca_->caPath()}));
    panel_ = std::make_unique<FakePanel>(ca_);
    ASSERT_TRUE(panel_->listen());
    UpdateApiOptions o;
    // Copied out of the panel and captured by value, so the origin task does not read panel_ when
    // it runs.
    const std::string origin = panel_->origin();
    o.origin = [origin]() -> QCoro::Task<std::string> { co_return origin; };
    o.overrides = &*overrides_;
    o.clock = &clock_;
    o.userAgent = [] { return std::string("Zup/v2.57+57 Platform/windows"); };
    api_ = std::make_unique<UpdateApi>(std::move(o));
  }

  // An empty tag stands for "nothing stored yet"; a tag is passed with its quotes, as the header
  // carries it.
  UpdateQuery Query(std::string etag = "") { return UpdateQuery{"linux", "x64", 57, "stable", std::move(etag)}; }

  static inline std::shared_ptr<zup::testing::TestCa> ca_;
  std::optional<http::HttpOverrides> overrides_;
  zup::testing::FakeClock clock_;
  std::unique_ptr<FakePanel> panel_;
  std::unique_ptr<UpdateApi> api_;
};

TEST_F(UpdateApiTest, QueryInOrderAndTagOnlyWhenStored) {
  PanelAnswer ok = PanelAnswer::json(200, R"({"data":{"update":null}})");
  ok.headers.emplace_back("ETag", "\"abc\"");
  panel_->script("GET", kUpdateCheckPath, ok);
  panel_->script("GET", kUpdateCheckPath, PanelAnswer{304});
  const UpdateFetchResult first = zup::testing::RunTask(api_->fetch(Query()));
  const UpdateFetchResult second = zup::testing::RunTask(api_->fetch(Query("\"abc\"")));
  EXPECT_EQ(first.statusCode, 200);
  EXPECT_EQ(first.etag, "\"abc\"");
  ASSERT_TRUE(first.data);
  EXPECT_TRUE((*first.data)["data"]["update"].is_null());
  EXPECT_EQ(second.statusCode, 304);
  // A 304 brings no data, so the caller has to decide from the answer it stored with the tag.
  EXPECT_FALSE(second.data);

  const auto requests = panel_->requestsTo(kUpdateCheckPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "platform=linux&arch=x64&build=57&channel=stable");
  EXPECT_EQ(requests[0].header("User-Agent"), "Zup/v2.57+57 Platform/windows");
  // With an empty tag the header is left out altogether, not sent empty.
  EXPECT_FALSE(requests[0].header("If-None-Match"));
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_EQ(requests[1].header("If-None-Match"), "\"abc\"");
}

TEST_F(UpdateApiTest, StatusesOutsideTheAcceptedOnesFail) {
  struct Case {
    int status;
    bool ok;
  };
  const Case cases[] = {{200, true}, {204, true}, {299, true}, {304, true}, {301, false}, {404, false}, {500, false}};
  for (const auto& c : cases) {
    // 204 and 304 have no body in HTTP. The other statuses get a valid "{}", so a failing row
    // fails for its status and not for its body.
    PanelAnswer a = PanelAnswer::json(c.status, c.status == 204 || c.status == 304 ? "" : "{}");
    // A 301 counts as a failure even when it names a place to go.
    if (c.status == 301) a.headers.emplace_back("Location", "https://elsewhere.invalid/");
    panel_->script("GET", kUpdateCheckPath, a);
    bool threw = false;
    int status = 0;
    try {
      status = zup::testing::RunTask(api_->fetch(Query())).statusCode;
    } catch (const UpdateCheckError&) {
      threw = true;
    }
    EXPECT_EQ(!threw, c.ok) << c.status;
    if (c.ok) {
      EXPECT_EQ(status, c.status);
    }
  }
}

TEST_F(UpdateApiTest, ReceiveTimeoutOnTheClock) {
  PanelAnswer held = PanelAnswer::json(200, "{}");
  held.hold = true;
  panel_->script("GET", kUpdateCheckPath, held);
  testsupport::Started<UpdateFetchResult> call(api_->fetch(Query()));
  // The request must have reached the panel before the clock moves, so that the time advanced
  // counts against a call under way.
  ASSERT_TRUE(panel_->waitForRequests(kUpdateCheckPath, 1));
  // The limit is 10000 ms: after 9999 the call is still open, and the one further millisecond ends
  // it.
  clock_.advance(common::Milliseconds(9999));
  EXPECT_FALSE(call.ready());
  clock_.advance(common::Milliseconds(1));
  ASSERT_TRUE(call.finish());
  EXPECT_THROW(call.value(), UpdateCheckError);
}

TEST_F(UpdateApiTest, NoConnectionFails) {
  // Read before the panel goes away; afterwards nothing listens there, and the failed connection
  // must surface as UpdateCheckError too.
  const std::string origin = panel_->origin();
  panel_.reset();
  UpdateApiOptions o;
  o.origin = [origin]() -> QCoro::Task<std::string> { co_return origin; };
  o.overrides = &*overrides_;
  o.clock = &clock_;
  UpdateApi api(std::move(o));
  EXPECT_THROW(zup::testing::RunTask(api.fetch(Query())), UpdateCheckError);
}

}  // namespace
}  // namespace zup::appupdate
