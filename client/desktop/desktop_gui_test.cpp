// The desktop on a virtual display with a private session bus: the tray read and clicked
// over StatusNotifierItem by a test watcher, hot keys pressed with xdotool, and two `zup`
// processes in one home (the second hands its link to the first, whose dialog opens).
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "client/desktop/hotkeys.h"
#include "client/desktop/tray.h"
#include "client/desktop/window.h"
#include "client/l10n/l10n.h"
#include "tests/interop/dialer/peer_rule.h"

namespace {

using namespace zup::desktop;

// Where the screenshots of these tests go: <build>/screenshots/desktop.
QString screenshotDir() {
  const QString dir = QDir(QString::fromLocal8Bit(qgetenv("ZUP_BINARY_DIR"))).filePath("screenshots/desktop");
  QDir().mkpath(dir);
  return dir;
}

// Turns the event loop until the condition holds or the time is up.
template <class F>
bool waitUntil(F condition, int timeoutMs = 20000) {
  // The condition is tested before the clock, so one that holds already returns without turning
  // the loop, and the last turn is followed by one more test before giving up.
  QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Runs the test watcher as a child process: commands go to its input one per line, and answers are
// told apart by the word they start with. Each answer has to be read before the next command is
// sent.
class SniWatcher {
 public:
  bool start() {
    process_.start(QString::fromLocal8Bit(qgetenv("ZUP_SNI_WATCHER")), {});
    return process_.waitForStarted(10000) && line("ready").has_value();
  }
  ~SniWatcher() {
    // Closing its input lets the watcher end by itself; after five seconds it is killed, and the
    // second wait collects the process so that QProcess is not destroyed while it runs.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished();
  }
  // The next line that starts with the prefix, reading while the loop turns (the watcher
  // calls into this process while it answers).
  std::optional<QString> line(const QString& prefix) {
    std::optional<QString> found;
    waitUntil([&] {
      // Complete lines are consumed in order, and one with another prefix is dropped, so it cannot
      // be asked for afterwards.
      while (process_.canReadLine()) {
        const QString l = QString::fromUtf8(process_.readLine()).trimmed();
        if (l.startsWith(prefix)) {
          // An answer without further text gives an empty string, which differs from none: clicked
          // alone is a success.
          found = l.mid(prefix.size()).trimmed();
          return true;
        }
        // An error line ends the wait early with a failure and no value, instead of running into
        // the timeout.
        if (l.startsWith("error")) {
          ADD_FAILURE() << l.toStdString();
          return true;
        }
      }
      // Waits in short slices, so the loop gets its turn in between and the watcher's calls into
      // the tray are answered; one long wait would block both sides.
      process_.waitForReadyRead(10);
      return false;
    });
    return found;
  }
  std::optional<QString> ask(const QString& command, const QString& prefix) {
    process_.write((command + "\n").toUtf8());
    return line(prefix);
  }

 private:
  QProcess process_;
};

TEST(TrayOverStatusNotifier, MenuReadAndClicked) {
  SniWatcher watcher;
  ASSERT_TRUE(watcher.start()) << "the test watcher did not start";
  std::vector<std::string> copied;
  int shown = 0;
  int actions = 0;
  TrayHandlers handlers;
  handlers.show = [&] { ++shown; };
  handlers.copyText = [&](const std::string& text) { copied.push_back(text); };
  handlers.renderActive = [&] { ++actions; };
  Tray tray(handlers, {});
  tray.update(zup::models::TrayState({.port = 7890}));
  ASSERT_TRUE(watcher.line("item").has_value()) << "the tray never registered with the watcher";
  EXPECT_EQ(watcher.ask("menu", "menu"),
            "Show|Start[ ]|-|Smart[x]|Global[ ]|-|Auto launch[ ]|Copying environment variables|-|Exit");
  EXPECT_EQ(watcher.ask("tooltip", "tooltip"), "Zup");

  tray.update(zup::models::TrayState({.mode = zup::enums::Mode::global, .port = 7891, .tunEnable = true, .isStart = true}));
  std::optional<QString> menu;
  // The host reads the menu again after the layout-updated signal; the new one is there.
  waitUntil([&] {
    // Each turn asks for the whole menu again until TUN appears. The result of the wait is not
    // checked, since the comparison below then shows the menu that was last read.
    menu = watcher.ask("menu", "menu");
    return menu && menu->contains("TUN");
  });
  EXPECT_EQ(menu, "Show|Stop[ ]|-|Smart[ ]|Global[x]|-|TUN[x]|System proxy[ ]|-|Auto launch[ ]|Copying environment "
                  "variables|-|Exit");
  EXPECT_EQ(watcher.ask("click Copying environment variables", "clicked"), "");
  EXPECT_TRUE(waitUntil([&] { return !copied.empty(); }));
  EXPECT_EQ(copied, std::vector<std::string>{"export all_proxy=http://127.0.0.1:7891"});
  EXPECT_EQ(watcher.ask("click Show", "clicked"), "");
  EXPECT_TRUE(waitUntil([&] { return shown == 1; }));
  EXPECT_EQ(actions, 2);

  // The menu is built again in a newly loaded language, without a state change.
  auto label = [&](std::size_t i) { return tray.menu().items.at(i).label; };
  // The item is looked up once by its label in the starting language and then followed by index,
  // since the label changes. If it is absent, the index ends at the list's size and the assertion
  // stops the test before at would throw.
  std::size_t proxyItem = 0;
  while (proxyItem < tray.menu().items.size() && label(proxyItem) != "System proxy") ++proxyItem;
  ASSERT_LT(proxyItem, tray.menu().items.size());
  zup::l10n::AppLocalizations::load(*zup::l10n::Locale::fromName("ru"));
  EXPECT_EQ(label(proxyItem), "Системный прокси");
  zup::l10n::AppLocalizations::load(*zup::l10n::Locale::fromName("ja"));
  EXPECT_EQ(label(proxyItem), "システムプロキシ");
  // The loaded language outlasts this test, so it is reset for the ones that follow.
  zup::l10n::detail::resetForTesting();

  // The images are saved for a person to look at; the test itself checks that each can be saved,
  // which a null pixmap would fail.
  for (TrayIcon icon : {TrayIcon::status_1, TrayIcon::status_2, TrayIcon::status_3}) {
    const QString file = QDir(screenshotDir()).filePath(QString("tray-status_%1.png").arg(int(icon)));
    EXPECT_TRUE(trayIconImage(icon).pixmap(64, 64).save(file));
  }
}

bool xdotool(const QStringList& args) {
  QProcess p;
  p.start("xdotool", args);
  return p.waitForFinished(20000) && p.exitCode() == 0;
}

TEST(HotKeys, PressedUnderX11) {
  ZUP_NEED_PROGRAMS("xdotool");
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  std::vector<zup::enums::HotAction> ran;
  HotKeyManager manager(makeHotKeyBackend(), [&](zup::enums::HotAction a) { ran.push_back(a); });
  using zup::enums::KeyboardModifier;
  using zup::models::HotKeyAction;
  const std::vector<HotKeyAction> list = {
      HotKeyAction({.action = zup::enums::HotAction::view, .key = 0x0e, .modifiers = {KeyboardModifier::control, KeyboardModifier::alt}}),
      HotKeyAction({.action = zup::enums::HotAction::mode, .key = 0x3e, .modifiers = {KeyboardModifier::shift}}),
      // Not registered: no modifier, no key.
      HotKeyAction({.action = zup::enums::HotAction::tun, .key = 0x17}),
      HotKeyAction({.action = zup::enums::HotAction::start, .modifiers = {KeyboardModifier::control}}),
  };
  manager.update(list);

  ASSERT_TRUE(xdotool({"key", "ctrl+alt+k"}));
  ASSERT_TRUE(waitUntil([&] { return ran.size() == 1; })) << "the hot key did not arrive";
  EXPECT_EQ(ran.back(), zup::enums::HotAction::view);
  ASSERT_TRUE(xdotool({"key", "shift+F5"}));
  ASSERT_TRUE(waitUntil([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran.back(), zup::enums::HotAction::mode);
  // With NumLock on the same keys still arrive.
  ASSERT_TRUE(xdotool({"key", "Num_Lock"}));
  // X counts NumLock as a modifier, so a grab for Ctrl and Alt alone does not match while it is
  // on. The outcome is kept until NumLock is off again, so a lost key is reported with the
  // keyboard back as it was.
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+k"}));
  const bool withNumLock = waitUntil([&] { return ran.size() == 3; });
  ASSERT_TRUE(xdotool({"key", "Num_Lock"}));
  EXPECT_TRUE(withNumLock) << "the hot key was lost with NumLock on";
  // A plain t must do nothing. The Ctrl+Alt+K after it marks the end of the wait: had t run an
  // action, it would stand before the fourth entry and spoil the comparison below.
  ASSERT_TRUE(xdotool({"key", "t"}));
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+k"}));
  ASSERT_TRUE(waitUntil([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran, (std::vector<zup::enums::HotAction>{zup::enums::HotAction::view, zup::enums::HotAction::mode,
                                                     zup::enums::HotAction::view, zup::enums::HotAction::view}));

  // The same list again registers nothing anew; a changed one replaces every grab.
  manager.update(list);
  manager.update({list[1]});
  // The dropped key is pressed first, so a grab left over would add view ahead of mode and the
  // checks below would fail.
  ASSERT_TRUE(xdotool({"key", "ctrl+alt+k"}));
  ASSERT_TRUE(xdotool({"key", "shift+F5"}));
  ASSERT_TRUE(waitUntil([&] { return ran.size() == 5; }));
  EXPECT_EQ(ran.back(), zup::enums::HotAction::mode);
  manager.update({});
}

TEST(HotKeys, FailuresEndTheRoundAfterTheOthers) {
  // Another X client holds Ctrl+Alt+J first.
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  // xcb_connect returns a connection object even on failure, so the error has to be asked for.
  ASSERT_EQ(xcb_connection_has_error(other), 0);
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(other);
  // The returned array belongs to the caller, hence the free below; null means that the layout has
  // no key for this symbol.
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, 'j');
  ASSERT_NE(codes, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  // The checked request waits for the server's answer, so the key is taken before the manager
  // tries it; null means no error.
  ASSERT_EQ(xcb_request_check(other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, codes[0],
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
            nullptr);
  std::free(codes);
  xcb_key_symbols_free(symbols);

  std::vector<zup::enums::HotAction> ran;
  HotKeyManager manager(makeHotKeyBackend(), [&](zup::enums::HotAction a) { ran.push_back(a); });
  using zup::enums::KeyboardModifier;
  using zup::models::HotKeyAction;
  struct Case {
    const char* what;
    HotKeyAction failing;
  };
  // The first two share a key and differ in the modifiers, so fn fails by itself and not because
  // the key is taken.
  const Case cases[] = {
      {"taken by another client",
       HotKeyAction({.action = zup::enums::HotAction::tun, .key = 0x0d, .modifiers = {KeyboardModifier::control, KeyboardModifier::alt}})},
      {"fn", HotKeyAction({.action = zup::enums::HotAction::tun, .key = 0x0d, .modifiers = {KeyboardModifier::fn}})},
      {"no key symbol", HotKeyAction({.action = zup::enums::HotAction::tun, .key = 0x03, .modifiers = {KeyboardModifier::alt}})},
  };
  for (const Case& c : cases) {
    ran.clear();
    const HotKeyAction works({.action = zup::enums::HotAction::proxy, .key = 0x0f, .modifiers = {KeyboardModifier::control, KeyboardModifier::alt}});
    // The failing entry comes first: the error is raised, yet the entry after it must be
    // registered, which the key press then shows.
    EXPECT_THROW(manager.update({c.failing, works}), HotKeyError) << c.what;
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+l"}));
    EXPECT_TRUE(waitUntil([&] { return ran.size() == 1; })) << c.what;
    manager.update({});
  }
  // The server gives up a client's grabs when it disconnects, so the other client stays connected
  // until the last case is through.
  xcb_disconnect(other);
}

TEST(DesktopWindow, RulesAndEvents) {
  zup::models::WindowProps props;
  int closeRequests = 0;
  WindowHooks hooks;
  hooks.props = [&] { return props; };
  hooks.storeProps = [&](zup::models::WindowProps p) { props = std::move(p); };
  hooks.handleBackOrExit = [&]() -> QCoro::Task<void> {
    ++closeRequests;
    co_return;
  };
  // Declared before the rules so that it is destroyed after them.
  QWindow window;
  DesktopWindow rules(hooks);
  rules.prepare(&window);
  EXPECT_TRUE(window.flags() & Qt::FramelessWindowHint);
  EXPECT_FALSE(window.flags() & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(window.minimumSize(), QSize(380, 400));
  EXPECT_EQ(window.size(), QSize(680, 580));
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Centred in the usable screen area: 1920 by 1080 starting at 0,0 gives (1920 - 680) / 2 = 620
  // and (1080 - 580) / 2 = 250.
  EXPECT_EQ(window.position(), QPoint(screen.left() + (screen.width() - 680) / 2, screen.top() + (screen.height() - 580) / 2));
  EXPECT_FALSE(window.isVisible());

  rules.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 20000));
  EXPECT_TRUE(rules.isVisible());
  window.resize(700, 600);
  EXPECT_TRUE(waitUntil([&] { return props.width() == 700 && props.height() == 600; }));
  window.setPosition(40, 50);
  EXPECT_TRUE(waitUntil([&] { return props.left() == 40.0 && props.top() == 50.0; }));
  EXPECT_EQ(props.width(), 700) << "a move keeps the stored size";

  // The close button and Ctrl+W ask the controller; the window stays.
  window.close();
  EXPECT_TRUE(waitUntil([&] { return closeRequests == 1; }));
  EXPECT_TRUE(window.isVisible());
  QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
  EXPECT_TRUE(waitUntil([&] { return closeRequests == 2; }));
  // Neither Ctrl+Shift+W nor a plain W counts as a close request; the loop is turned once so that
  // a stray one would be counted before the check.
  QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(&window, Qt::Key_W);
  QCoreApplication::processEvents();
  EXPECT_EQ(closeRequests, 2);

  // (Minimising needs a window manager, which the virtual display lacks.)
  rules.hide();
  EXPECT_FALSE(rules.isVisible());
}

// Two clients in one home, with their own XDG folders, on this display and bus.
class TwoClients : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = QString::fromLocal8Bit(qgetenv("ZUP_EXECUTABLE"));
    ASSERT_FALSE(exe_.isEmpty());
    ASSERT_TRUE(dir_.isValid());
    env_ = QProcessEnvironment::systemEnvironment();
    // Both clients get the same private folders, so they find each other's socket and leave an
    // installed client's files alone.
    env_.insert("XDG_DATA_HOME", dir_.filePath("data"));
    env_.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
    env_.insert("XDG_CACHE_HOME", dir_.filePath("cache"));
    env_.insert("XDG_RUNTIME_DIR", dir_.filePath("run"));
    QDir().mkpath(dir_.filePath("run"));
    // The XDG rules want the runtime folder accessible to its owner alone.
    QFile::setPermissions(dir_.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env_.insert("QT_QUICK_BACKEND", "software");
    env_.insert("ZUP_UI_PROBE", dir_.filePath("probe.json"));
  }
  void TearDown() override {
    // A test that stops early leaves the first client running; it is ended here, before the
    // temporary folder it works in is removed.
    if (first_.state() != QProcess::NotRunning) {
      first_.kill();
      first_.waitForFinished();
    }
  }
  // Returns the exit code, or -1 after a timeout or a crash; on a timeout output keeps its old
  // value.
  int runSecond(const QStringList& args, QString* output) {
    QProcess second;
    // The probe's file is the first client's.
    QProcessEnvironment env = env_;
    env.remove("ZUP_UI_PROBE");
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(exe_, args);
    if (!second.waitForFinished(60000)) {
      second.kill();
      second.waitForFinished();
      return -1;
    }
    *output = QString::fromUtf8(second.readAll());
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
  }

  QString exe_;
  QTemporaryDir dir_;
  QProcessEnvironment env_;
  QProcess first_;
};

TEST_F(TwoClients, SecondHandsItsLinkToTheFirst) {
  first_.setProcessEnvironment(env_);
  first_.setProcessChannelMode(QProcess::MergedChannels);
  first_.start(exe_, {});
  ASSERT_TRUE(first_.waitForStarted(20000));
  const QString socket = dir_.filePath("data/zup/Vantix.sock");
  QByteArray firstOutput;
  ASSERT_TRUE(waitUntil(
      [&] {
        // The socket shows that a second client can reach this one, the log line that its link
        // listener is in place. Output is gathered across turns, since a line may arrive in
        // pieces.
        firstOutput += first_.readAll();
        return QFile::exists(socket) && firstOutput.contains("initAppLinksListen");
      },
      60000))
      << "the first client did not come up: " << firstOutput.toStdString();
  EXPECT_TRUE(QFile::exists(dir_.filePath("data/applications/zup.desktop")));

  QString out;
  EXPECT_EQ(runSecond({}, &out), 0) << out.toStdString();
  EXPECT_FALSE(out.contains("[APP]")) << "a second client without links says nothing: " << out.toStdString();

  const QString link = "zup://install-config?url=https%3A%2F%2Fexample.com%2Fapi%2Fv1%2Fclient%2Fsubscribe%3Ftoken%3Dsecret";
  EXPECT_EQ(runSecond({link}, &out), 0) << out.toStdString();
  ASSERT_TRUE(waitUntil(
      [&] {
        firstOutput += first_.readAll();
        return firstOutput.contains("onAppLink: ");
      },
      30000));
  // The line end right after the host shows that nothing of the query was logged.
  EXPECT_TRUE(firstOutput.contains("[APP] onAppLink: zup://install-config\n")) << firstOutput.toStdString();
  EXPECT_FALSE(firstOutput.contains("secret")) << "the link's token reached the log";

  // The first client's window asks about the profile in its own dialog (the program's UI
  // probe lists the shown texts), naming the address without its token.
  QByteArray shown;
  ASSERT_TRUE(waitUntil(
      [&] {
        QFile probe(dir_.filePath("probe.json"));
        // A probe file that is missing or half written lacks the two texts, so the next turn reads
        // it again.
        shown = probe.open(QIODevice::ReadOnly) ? probe.readAll() : QByteArray();
        return shown.contains("Do you want to pass") && shown.contains("AddProfile");
      },
      30000))
      << "no question in the window: " << shown.toStdString();
  EXPECT_TRUE(shown.contains("https://example.com/api/v1/client/subscribe")) << shown.toStdString();
  EXPECT_FALSE(shown.contains("secret")) << "the link's token is shown";
  QScreen* screen = QGuiApplication::primaryScreen();
  EXPECT_TRUE(screen->grabWindow(0).save(QDir(screenshotDir()).filePath("second-instance-link-dialog.png")));

  // A termination signal runs the orderly exit.
  ::kill(static_cast<pid_t>(first_.processId()), SIGTERM);
  ASSERT_TRUE(first_.waitForFinished(30000));
  // A process that a signal kills counts as crashed, so a normal exit shows that the client
  // handled the signal.
  EXPECT_EQ(first_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first_.exitCode(), 0) << QString::fromUtf8(firstOutput + first_.readAll()).toStdString();
}

}  // namespace
