/*
 * These tests drive the proxy-browser button's model against a scripted browser, with no real
 * browser or dialog. The fixture records what the model sends out, messages and confirmation
 * titles, while the scripted browser logs every call it gets; the tests compare those records with
 * the expected ones. Discovery and launch are coroutines, so a test starts an action and then
 * pumps the event loop until the state it needs appears. The last two tests build their own model
 * on the heap, because they destroy it while a coroutine is still waiting.
 */
#include "client/views/config/proxy_browser_model.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "client/testing/run_task.h"
#include "client/theme/texts.h"

namespace zup::config {
namespace proxy_browser_model_test {

// The expected text is looked up with the same keys and browser name as the model's, so a reworded
// message does not break the tests. The default name is the one shown for the scripted kind
// "chrome".
QString named(const char* key, const char* name = "Google Chrome") {
  return theme::lookupText(QString::fromLatin1(key), {QString::fromLatin1(name)});
}

// A button over a scripted Chrome whose confirmation dialog answers `confirm`.
class ProxyBrowserButton : public ::testing::Test {
 public:
  ProxyBrowserButton() {
    browser.kind_ = QStringLiteral("chrome");
    model.setSource(&browser);
    // Each read gives the next number, so "launch chrome 2" in the call log proves that the port
    // was read again for the second launch and not kept from the first.
    model.setPort([this] { return ++portReads; });
    QObject::connect(&model, &ProxyBrowserModel::confirmRequested, &model, [this](const QString& title) {
      confirmTitles.append(title);
      // Answers inside the signal itself, so the model has to be ready for an answer before its
      // emission of confirmRequested returns.
      if (answer) model.answerConfirm(*answer);
    });
    QObject::connect(&model, &ProxyBrowserModel::message, &model, [this](const QString& text) { messages.append(text); });
  }
  void discover() {
    model.discover();
    ASSERT_TRUE(waitFor([this] { return browser.calls().contains(QStringLiteral("discover")) && model.available(); }));
  }
  // Tests the condition before pumping events, so one that already holds returns at once.
  // Otherwise it runs the event loop in slices of up to 20 ms and gives up after five seconds.
  template <class F>
  bool waitFor(F done) {
    QDeadlineTimer deadline(5000);
    while (!done()) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

  // Declared before the model and so destroyed after it: the source outlives the button that uses
  // it.
  ScriptedProxyBrowser browser;
  ProxyBrowserModel model;
  int portReads = 0;
  // What the dialog handler answers; without a value it answers nothing and the dialog stays open.
  std::optional<bool> answer = true;
  QStringList confirmTitles;
  QStringList messages;
};

// Each row scripts the launch results, the dialog answer and the quit result, then lists the exact
// calls and messages expected. In "quit then third launch" the first needsRestart opens the
// dialog, the second leads to the quit, and the third launch succeeds, with ports 1, 2 and 3.
TEST_F(ProxyBrowserButton, Sequences) {
  struct Case {
    const char* name;
    QStringList results;
    std::optional<bool> confirm;
    bool quit;
    QStringList calls;
    QStringList messages;
    bool stillAvailable;
  };
  const Case cases[] = {
      {"launched", {"launched"}, true, true, {"launch chrome 1"}, {}, true},
      {"restart declined stays silent", {"needsRestart"}, false, true, {"launch chrome 1"}, {}, true},
      {"restart confirmed", {"needsRestart", "launched"}, true, true, {"launch chrome 1", "launch chrome 2"}, {}, true},
      {"quit then third launch", {"needsRestart", "needsRestart", "launched"}, true, true,
       {"launch chrome 1", "launch chrome 2", "quit chrome", "launch chrome 3"}, {}, true},
      {"third launch still needs a restart", {"needsRestart", "needsRestart", "needsRestart"}, true, true,
       {"launch chrome 1", "launch chrome 2", "quit chrome", "launch chrome 3"}, {named("proxyBrowserQuitFailed")}, true},
      {"quit failure", {"needsRestart", "needsRestart"}, true, false, {"launch chrome 1", "launch chrome 2", "quit chrome"},
       {named("proxyBrowserQuitFailed")}, true},
      {"second launch proxy gone", {"needsRestart", "proxyUnavailable"}, true, true, {"launch chrome 1", "launch chrome 2"},
       {theme::lookupText(QStringLiteral("proxyBrowserProxyUnavailable"))}, true},
      {"proxy unavailable", {"proxyUnavailable"}, true, true, {"launch chrome 1"},
       {theme::lookupText(QStringLiteral("proxyBrowserProxyUnavailable"))}, true},
      {"authentication", {"proxyAuthenticationRequired"}, true, true, {"launch chrome 1"},
       {theme::lookupText(QStringLiteral("proxyBrowserAuthenticationRequired"))}, true},
      {"launch error", {"error"}, true, true, {"launch chrome 1"}, {named("proxyBrowserLaunchFailed")}, true},
      // The browser went away: told once, then discovered again, which hides the button.
      {"unavailable hides the button", {"unavailable"}, true, true, {"launch chrome 1", "discover"},
       {named("proxyBrowserUnavailable")}, false},
  };
  for (const auto& c : cases) {
    browser.kind_ = QStringLiteral("chrome");
    discover();
    browser.launchResults_ = c.results;
    browser.quitResult_ = c.quit;
    answer = c.confirm;
    // Restarts the port numbers, so the launches of every row count from 1.
    portReads = 0;
    messages.clear();
    confirmTitles.clear();
    // The call log grows over the whole table; only the calls after this point belong to the row.
    const int callsBefore = static_cast<int>(browser.calls().size());
    browser.kind_.clear();  // a rediscovery finds nothing
    testing::RunTask(model.sequence());
    // Only the row that loses its browser can wait here, for the rediscovery that clears it; for
    // the others the condition holds at once.
    ASSERT_TRUE(waitFor([&] { return c.stillAvailable || !model.available(); })) << c.name;
    EXPECT_EQ(browser.calls().mid(callsBefore), c.calls) << c.name;
    EXPECT_EQ(messages, c.messages) << c.name;
    EXPECT_FALSE(model.busy()) << c.name;
    EXPECT_FALSE(model.confirming()) << c.name;
    EXPECT_EQ(model.available(), c.stillAvailable) << c.name;
    // The whole list is compared, so a row with two or three needsRestart results must still ask
    // just once.
    const bool asked = c.results.front() == QLatin1String("needsRestart");
    EXPECT_EQ(confirmTitles, asked ? QStringList{named("proxyBrowserRestartTitle")} : QStringList{}) << c.name;
  }
}

TEST_F(ProxyBrowserButton, BusyWhileTheDialogIsOpenAndASecondTapDoesNothing) {
  discover();
  browser.launchResults_ = {"needsRestart", "launched"};
  answer.reset();  // the dialog stays open
  model.open();
  ASSERT_TRUE(waitFor([this] { return model.confirming(); }));
  EXPECT_TRUE(model.busy());
  model.open();
  // The filter leaves out the discover entry, so the count covers launches alone.
  EXPECT_EQ(browser.calls().filter(QStringLiteral("launch")).size(), 1);
  model.answerConfirm(true);
  ASSERT_TRUE(waitFor([this] { return !model.busy(); }));
  EXPECT_EQ(browser.calls().filter(QStringLiteral("launch")), (QStringList{"launch chrome 1", "launch chrome 2"}));
  EXPECT_TRUE(messages.isEmpty());
}

TEST_F(ProxyBrowserButton, TooltipFollowsTheConnectedFlag) {
  EXPECT_EQ(model.tooltip(), QString());
  discover();
  EXPECT_EQ(model.tooltip(), named("proxyBrowserDisconnectedTooltip"));
  model.setConnected(true);
  EXPECT_EQ(model.tooltip(), named("proxyBrowserTooltip"));
  browser.kind_ = QStringLiteral("edge");
  model.discover();
  // The earlier Chrome result already makes the button available, so the wait has to be on the
  // kind.
  ASSERT_TRUE(waitFor([this] { return model.kind() == QLatin1String("edge"); }));
  EXPECT_EQ(model.tooltip(), named("proxyBrowserTooltip", "Microsoft Edge"));
}

// Two discoveries are held, the first with chrome and the second with edge. They end oldest first,
// and the button must show edge.
TEST_F(ProxyBrowserButton, AnOlderDiscoveryIsDropped) {
  browser.holdDiscovery_ = true;
  model.discover();
  browser.kind_ = QStringLiteral("edge");
  model.discover();
  ASSERT_EQ(browser.calls().size(), 2);
  browser.finishDiscovery();
  ASSERT_TRUE(waitFor([this] { return model.available(); }));
  EXPECT_EQ(model.kind(), QStringLiteral("edge"));
}

TEST(ProxyBrowserButtonEnd, ADiscoveryAfterTheEndTouchesNothing) {
  ScriptedProxyBrowser browser;
  browser.kind_ = QStringLiteral("chrome");
  browser.holdDiscovery_ = true;
  auto model = std::make_unique<ProxyBrowserModel>();
  model->setSource(&browser);
  model->discover();
  ASSERT_EQ(browser.calls().size(), 1);
  model.reset();
  browser.finishDiscovery();  // resumes into a gone button; the sanitizer would catch a touch
  QCoreApplication::processEvents();
  SUCCEED();
}

// Nothing is connected to confirmRequested, so the sequence stays waiting for an answer when the
// model is destroyed. Its end must bring neither a message nor a second launch.
TEST(ProxyBrowserButtonEnd, TheEndWhileTheDialogIsOpen) {
  ScriptedProxyBrowser browser;
  browser.kind_ = QStringLiteral("chrome");
  browser.launchResults_ = {"needsRestart"};
  auto model = std::make_unique<ProxyBrowserModel>();
  model->setSource(&browser);
  QStringList messages;
  QObject::connect(model.get(), &ProxyBrowserModel::message, [&](const QString& t) { messages.append(t); });
  model->discover();
  // One deadline serves both waits below, five seconds in total.
  QDeadlineTimer deadline(5000);
  while (!model->available() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_TRUE(model->available());
  model->open();
  while (!model->confirming() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_TRUE(model->confirming());
  model.reset();
  QCoreApplication::processEvents();
  EXPECT_TRUE(messages.isEmpty());
  EXPECT_EQ(browser.calls().filter(QStringLiteral("launch")).size(), 1);
}

}  // namespace proxy_browser_model_test
}  // namespace zup::config
