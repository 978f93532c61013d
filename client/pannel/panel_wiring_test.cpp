/*
 * Checks that panel settings carry a chosen origin into the global state, that hooks set through
 * PanelSessionExpiry reach the handler in the right order, and that the built-in addresses are
 * https. The first two tests build their own context and handler instead of using the process's.
 */
#include "client/pannel/panel_wiring.h"

#include <gtest/gtest.h>

#include "client/pannel/panel_test_support.h"

namespace zup::pannel {
namespace {

class PanelWiring : public testsupport::PanelTest {};

TEST_F(PanelWiring, ChosenOriginBecomesTheGlobalStatesPanelOrigin) {
  auto panel = NewPanel();
  panel->setOriginList({panel->origin()});
  state::GlobalState global(state::GlobalStateOptions{.defaultPanelBaseUrl = "https://default.invalid"});
  PanelSettings s = panelSettingsFor(global, *overrides_);
  EXPECT_EQ(s.defaultOrigin, builtInDefaultOrigin());
  EXPECT_EQ(s.originListUrl, builtInOriginListUrl());
  // Set before the context is built from `s`, so that the list comes from the fake panel and not
  // from the built-in address.
  s.originListUrl = panel->origin() + zup::testing::FakePanel::kListPath;
  s.clock = &clock_;
  s.addAuthHost = [this](const std::string& o) { authHosts_.push_back(o); };
  auto context = std::make_shared<PanelContext>(s);
  // Building the context records nothing; the origin arrives only with initialize().
  EXPECT_EQ(global.panelBaseUrl, "https://default.invalid");
  zup::testing::RunTask(context->initialize());
  EXPECT_EQ(global.panelBaseUrl, panel->origin());
  EXPECT_EQ(authHosts_, std::vector<std::string>{panel->origin()});
}

TEST(PanelWiringSeam, GlobalStateHooksDriveTheHandler) {
  AuthResponseHandler handler;
  std::vector<std::string> steps;
  PanelSessionExpiry seam(&handler);
  state::SessionExpiryHooks hooks;
  hooks.stopProxy = [&]() -> QCoro::Task<void> {
    steps.push_back("stop");
    co_return;
  };
  hooks.removeTokens = [&]() -> QCoro::Task<void> {
    steps.push_back("tokens");
    co_return;
  };
  hooks.logout = [&] { steps.push_back("logout"); };
  hooks.notify = [&] { steps.push_back("notice"); };
  seam.setHooks(hooks);
  zup::testing::FakeClock clock;
  handler.clock = &clock;
  zup::testing::RunTask(handler.onAuthInvalidated());
  EXPECT_EQ(steps, (std::vector<std::string>{"stop", "tokens", "logout", "notice"}));
}

TEST(PanelBuildSettings, OriginsAreHttps) {
  for (const std::string& url : {builtInDefaultOrigin(), builtInFallbackOrigin()}) {
    EXPECT_TRUE(isUsablePanelOrigin(url)) << url;
    // isUsablePanelOrigin also accepts http on a loopback host, so https is checked separately.
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  }
  // A list address may have a path, which isUsablePanelOrigin refuses, so only its scheme is
  // checked.
  EXPECT_EQ(builtInOriginListUrl().rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace zup::pannel
