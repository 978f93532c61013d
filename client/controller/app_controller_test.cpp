#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/common_print.h"
#include "client/controller/app_controller.h"
#include "client/providers/app_notifiers.h"
#include "client/state/global_state.h"
#include "client/testing/fake_clock.h"
#include "client/testing/run_task.h"

namespace zup::controller {
namespace app_controller_test {

using common::Milliseconds;
using testing::RunTask;

class RecordingDialogs : public state::DialogHost {
 public:
  bool hasContext() const override { return true; }
  QCoro::Task<std::optional<bool>> showMessage(state::MessageRequest request) override {
    messages.push_back(request.title.value_or("") + "|" + request.text);
    co_return true;
  }
  void showNotice(std::string text, std::optional<models::MessageActionState>) override { notices.push_back(text); }
  std::vector<std::string> messages;
  std::vector<std::string> notices;
};

// A controller over a fresh global state and container, with recording fakes for the core,
// the helper service and the debounced follow-ups.
class Controller : public ::testing::Test {
 public:
  Controller()
      : dialogs(std::make_shared<RecordingDialogs>()),
        global(state::GlobalStateOptions{.clock = &clock, .dialogs = dialogs}),
        container(global, &clock) {
    global.setConfig(models::Config());
    global.setAppState(models::AppState());
    previousSink = common::commonPrint().attach([this](enums::LogLevel, const std::string& line) { logs.push_back(line); });
    controller = std::make_unique<AppController>(AppControllerOptions{
        .global = &global,
        .container = &container,
        .clock = &clock,
        .authorizeCore = [this]() -> QCoro::Task<enums::AuthorizeCode> {
          ++authorisations;
          co_return authorizeAnswer;
        },
        .restartCore = [this]() -> QCoro::Task<void> {
          ++restarts;
          co_return;
        },
        .changeProxy = [this](models::ChangeProxyParams p) -> QCoro::Task<std::string> {
          sent.push_back(p.groupName() + "=" + p.proxyName());
          co_return changeAnswer;
        },
        .closeConnections = [this] { ++closes; },
        .updateGroupsDebounce = [this] { ++groupRefreshes; },
        .addCheckIpNumDebounce = [this] { ++ipChecks; },
        .text = [](const std::string& key) { return key == "tip" ? "Tip" : key; },
        .panelOrigin = [] { return std::string(); },
    });
  }
  ~Controller() override {
    controller.reset();
    common::commonPrint().attach(previousSink);
  }

  // A client log line holding the text (the log adds its own prefix).
  bool logged(const std::string& text) const {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  testing::FakeClock clock;
  std::shared_ptr<RecordingDialogs> dialogs;
  state::GlobalState global;
  providers::Container container;
  common::CommonPrint::Sink previousSink;
  std::unique_ptr<AppController> controller;
  std::vector<std::string> logs;
  enums::AuthorizeCode authorizeAnswer = enums::AuthorizeCode::none;
  int authorisations = 0;
  int restarts = 0;
  std::vector<std::string> sent;
  std::string changeAnswer;
  int closes = 0;
  int groupRefreshes = 0;
  int ipChecks = 0;
};

TEST_F(Controller, SafeRun) {
  struct Case {
    const char* what;
    bool fails;
    SafeRunOptions options;
    std::optional<std::string> log;
    std::vector<std::string> notices;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"success", false, {}, std::nullopt, {}, {}},
      {"silent failure without title", true, {}, "null===> boom", {"boom"}, {}},
      {"dialog with title", true, {.silence = false, .title = "add profile"}, "add profile===> boom", {}, {"Tip|boom"}},
      {"loading forces a notice", true, {.needLoading = true, .silence = false, .title = "t"}, "t===> boom", {"boom"}, {}},
  };
  for (const auto& c : cases) {
    logs.clear();
    dialogs->notices.clear();
    dialogs->messages.clear();
    bool loadingDuring = false;
    std::function<QCoro::Task<int>()> op = [&, fails = c.fails]() -> QCoro::Task<int> {
      loadingDuring = global.appState().loading();
      if (fails) throw std::runtime_error("boom");
      co_return 7;
    };
    std::optional<int> result = RunTask(controller->safeRun<int>(op, c.options));
    EXPECT_EQ(result, c.fails ? std::nullopt : std::optional<int>(7)) << c.what;
    EXPECT_EQ(loadingDuring, c.options.needLoading) << c.what;
    if (c.log) {
      EXPECT_TRUE(logged(*c.log)) << c.what;
    }
    EXPECT_EQ(dialogs->notices, c.notices) << c.what;
    EXPECT_EQ(dialogs->messages, c.messages) << c.what;
    // The indicator ends (at least one second after it started).
    clock.advance(Milliseconds(1000));
    EXPECT_FALSE(global.appState().loading()) << c.what;
  }
  std::function<QCoro::Task<void>()> fails = []() -> QCoro::Task<void> {
    throw std::runtime_error("void boom");
    co_return;
  };
  EXPECT_FALSE(RunTask(controller->safeRunVoid(fails)));
  EXPECT_EQ(dialogs->notices.back(), "void boom");
}

TEST_F(Controller, RequestAdmin) {
  struct Case {
    const char* what;
    bool realTun;
    bool wanted;
    enums::AuthorizeCode answer;
    int authorisations;
    int restarts;
    bool success;
    bool stored;
  };
  const Case cases[] = {
      {"off wanted: never asks", false, false, enums::AuthorizeCode::success, 0, 0, true, false},
      {"already on: no question", true, true, enums::AuthorizeCode::error, 0, 0, true, true},
      {"on wanted, turning off", true, false, enums::AuthorizeCode::error, 0, 0, true, false},
      {"service runs", false, true, enums::AuthorizeCode::none, 1, 0, true, true},
      {"refused: TUN stays off", false, true, enums::AuthorizeCode::error, 1, 0, true, false},
      {"fresh registration restarts", false, true, enums::AuthorizeCode::success, 1, 1, false, false},
  };
  for (const auto& c : cases) {
    global.setAppState(global.appState().copyWith({.realTunEnable = c.realTun}));
    authorizeAnswer = c.answer;
    authorisations = restarts = 0;
    models::Result<bool> r = RunTask(controller->requestAdmin(c.wanted));
    EXPECT_EQ(authorisations, c.authorisations) << c.what;
    EXPECT_EQ(restarts, c.restarts) << c.what;
    EXPECT_EQ(r.isSuccess(), c.success) << c.what;
    EXPECT_EQ(r.message(), "") << c.what;
    if (c.success) {
      EXPECT_EQ(r.data(), std::optional<bool>(c.stored)) << c.what;
    }
    EXPECT_EQ(global.appState().realTunEnable(), c.success ? c.stored : c.realTun) << c.what;
  }
}

TEST(ProfilesToReplace, Scopes) {
  auto profile = [](std::string id, std::string url) {
    return models::Profile({.id = std::move(id), .url = models::UrlText(std::move(url))});
  };
  const models::Profile added = profile("new", "https://panel.example/api/v1/client/subscribe?token=n");
  const std::vector<models::Profile> profiles = {
      profile("a", "https://panel.example/api/v1/client/subscribe?token=a"),
      profile("b", "https://other.example/api/v1/client/subscribe?token=b"),
      profile("c", "https://panel.example/files/sub.yaml"),
      profile("local", ""),
      profile("new", "https://panel.example/api/v1/client/subscribe?token=old"),
      profile("d", "https://panel.example/x/api/v1/client/subscribe"),
  };
  auto ids = [](const std::vector<models::Profile>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.id());
    return out;
  };
  struct Case {
    const char* what;
    enums::ReplaceScope scope;
    std::string panelBaseUrl;
    std::string origin;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"none", enums::ReplaceScope::none, "https://panel.example", "", {}},
      {"all but itself", enums::ReplaceScope::all, "", "", {"a", "b", "c", "local", "d"}},
      {"subscriptions of the panel host", enums::ReplaceScope::subscriptionOnly, "https://panel.example/", "", {"a", "d"}},
      {"a bare host", enums::ReplaceScope::subscriptionOnly, "panel.example", "", {"a", "d"}},
      {"the origin when the base names no host", enums::ReplaceScope::subscriptionOnly, "", "https://panel.example", {"a", "d"}},
      {"another host", enums::ReplaceScope::subscriptionOnly, "https://other.example", "", {"b"}},
      {"no panel host at all", enums::ReplaceScope::subscriptionOnly, "", "", {}},
  };
  for (const auto& c : cases) {
    auto origin = [o = c.origin] { return o; };
    EXPECT_EQ(ids(AppController::profilesToReplace(added, profiles, c.scope, c.panelBaseUrl, origin)), c.want) << c.what;
  }
}

// Each group's last choice within 600 ms is sent; another group's choice does not drop it.
TEST_F(Controller, ChangeProxyDebounce) {
  controller->changeProxyDebounce("A", "a1");
  clock.advance(Milliseconds(300));
  controller->changeProxyDebounce("A", "a2");
  controller->changeProxyDebounce("B", "b1");
  clock.advance(Milliseconds(599));
  EXPECT_TRUE(sent.empty());
  clock.advance(Milliseconds(1));
  EXPECT_EQ(sent, (std::vector<std::string>{"A=a2", "B=b1"}));
  EXPECT_EQ(groupRefreshes, 2);
  EXPECT_EQ(ipChecks, 2);
  EXPECT_EQ(closes, 2);  // the closeConnections setting is on by default
  EXPECT_TRUE(dialogs->notices.empty());

  // A refused change is logged and shown.
  changeAnswer = "proxy not found";
  global.setConfig(global.config().copyWith(
      {.appSetting = global.config().appSetting().copyWith({.closeConnections = false})}));
  controller->changeProxyDebounce("A", "gone");
  clock.advance(Milliseconds(600));
  EXPECT_EQ(sent.back(), "A=gone");
  EXPECT_EQ(dialogs->notices, (std::vector<std::string>{"proxy not found"}));
  EXPECT_TRUE(logged("changeProxy A -> gone refused: proxy not found"));
  EXPECT_EQ(closes, 2);
}

}  // namespace app_controller_test
}  // namespace zup::controller
