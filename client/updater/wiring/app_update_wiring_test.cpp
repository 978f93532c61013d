// The flow's host over the global state: messages go through the window's dialog host with
// every field, URLs open only through the global state (http and https alone), the
// automatic-check setting and the proxy state come from the global state.
#include <memory>
#include <string>
#include <vector>

#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include "client/prefs/preferences.h"
#include "client/testing/fake_clock.h"
#include "client/testing/run_task.h"
#include "client/updater/wiring/app_update_wiring.h"

namespace zup::appupdate {
namespace {

using zup::testing::RunTask;

// Records each message request and answers at once with `answer`, which is false unless a test
// changes it.
class WiringDialogs : public state::DialogHost {
 public:
  bool hasContext() const override { return true; }
  QCoro::Task<std::optional<bool>> showMessage(state::MessageRequest request) override {
    requests.push_back(request);
    co_return answer;
  }
  void showNotice(std::string, std::optional<models::MessageActionState>) override {}
  std::vector<state::MessageRequest> requests;
  std::optional<bool> answer = false;
};

// Records URLs instead of opening them, so `opened` holds just what the global state let through.
class WiringOpener : public state::UrlOpener {
 public:
  void open(const QUrl& url) override { opened.push_back(url.toString().toStdString()); }
  std::vector<std::string> opened;
};

// Runs a real GlobalState over recording dialogs, a recording opener, a fake clock and a
// preferences file in a temporary directory. The tests thus follow a call from the host through
// the state to the recorders.
class GlobalStateHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string p = dir_.path().toStdString() + "/shared_preferences.json";
    prefs_ = std::make_unique<prefs::Preferences>(prefs::Preferences::Options{
        .path = [p]() -> QCoro::Task<std::string> { co_return p; }, .clock = &clock_, .log = [](const std::string&) {}});
    state::GlobalStateOptions o;
    o.preferences = prefs_.get();
    o.clock = &clock_;
    o.dialogs = dialogs_;
    o.urlOpener = opener_;
    global_ = std::make_unique<state::GlobalState>(std::move(o));
    // With a config present, autoCheckUpdateSetting() reads the real setting instead of its answer
    // for a missing config.
    global_->setConfig(models::Config());
    global_->setAppState(models::AppState());
  }

  // The order matters on teardown: members are destroyed in reverse, so the global state goes
  // before the preferences and the clock it points to, and the directory is removed last.
  QTemporaryDir dir_;
  zup::testing::FakeClock clock_;
  std::unique_ptr<prefs::Preferences> prefs_;
  std::shared_ptr<WiringDialogs> dialogs_ = std::make_shared<WiringDialogs>();
  std::shared_ptr<WiringOpener> opener_ = std::make_shared<WiringOpener>();
  std::unique_ptr<state::GlobalState> global_;
};

// The message body must arrive as the request's `text`, the one field whose name differs. The
// expected false is the recorder's `answer`, which shows that the reply is passed back as well.
TEST_F(GlobalStateHostTest, MessagesCarryEveryField) {
  GlobalStateUpdateHost host(*global_, AppUpdateShell{});
  UpdateMessage m{"Discover the new version", "<p>body</p>", "Update now", std::string("Later"), false, false};
  EXPECT_EQ(RunTask(host.showMessage(m)), false);
  ASSERT_EQ(dialogs_->requests.size(), 1u);
  const auto& r = dialogs_->requests[0];
  EXPECT_EQ(r.title, "Discover the new version");
  EXPECT_EQ(r.text, "<p>body</p>");
  EXPECT_EQ(r.confirmText, "Update now");
  EXPECT_EQ(r.cancelText, "Later");
  EXPECT_FALSE(r.cancelable);
  EXPECT_FALSE(r.dismissible);
}

// Of the six inputs only the https and http ones may reach the opener, in call order; the script,
// file, smb and empty ones must leave no entry.
TEST_F(GlobalStateHostTest, OnlyWebUrlsAreOpened) {
  GlobalStateUpdateHost host(*global_, AppUpdateShell{});
  for (const char* url : {"https://zup.example/dl", "http://zup.example/a.zip", "javascript:alert(1)",
                          "file:///etc/passwd", "smb://share/x.exe", ""}) {
    RunTask(host.openUrl(url));
  }
  EXPECT_EQ(opener_->opened, (std::vector<std::string>{"https://zup.example/dl", "http://zup.example/a.zip"}));
}

TEST_F(GlobalStateHostTest, SettingsProxyAndShell) {
  int setups = 0;
  AppUpdateShell shell;
  shell.isInitialised = [] { return true; };
  shell.isCoreConnected = [] { return true; };
  // Captures `setups` by reference, so the counter must outlive the host that holds a copy of this
  // shell.
  shell.setupOrvexConfig = [&]() -> QCoro::Task<void> {
    ++setups;
    co_return;
  };
  GlobalStateUpdateHost host(*global_, shell);
  EXPECT_TRUE(host.autoCheckUpdateSetting());
  // The host reads the config on each call, so the existing host sees the replaced one without
  // being rebuilt.
  global_->setConfig(global_->config().copyWith(
      {.appSetting = global_->config().appSetting().copyWith({.autoCheckUpdate = false})}));
  EXPECT_FALSE(host.autoCheckUpdateSetting());
  EXPECT_FALSE(host.isProxyRunning());
  EXPECT_TRUE(host.isInitialised());
  // The shell has no isMounted callback, which counts as mounted.
  EXPECT_TRUE(host.isMounted());
  EXPECT_TRUE(host.isCoreConnected());
  RunTask(host.setupOrvexConfig());
  EXPECT_EQ(setups, 1);
  // With an empty shell the missing callback reads as not connected.
  EXPECT_FALSE(GlobalStateUpdateHost(*global_, AppUpdateShell{}).isCoreConnected());

  // Without a presenter the flow waits for the end of the download only.
  auto model = std::make_shared<UpdateProgressModel>("2.58 (58)", nullptr, nullptr);
  // showProgress is unset, so the host watches the model itself: downloading(1, 2) is not a
  // finished state and leaves the future open, while ready("/x") completes it.
  common::Future<bool> closed = host.showProgressDialog(model);
  model->setState(UpdateFlowState::downloading(1, 2));
  EXPECT_FALSE(closed.isCompleted());
  // The handler runs directly inside the signal on this thread, so the future can be checked on
  // the next line without an event loop.
  model->setState(UpdateFlowState::ready("/x"));
  EXPECT_TRUE(closed.isCompleted());
}

}  // namespace
}  // namespace zup::appupdate
