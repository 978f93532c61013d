// The program's window (client/qml/Main.qml) under the Application as the global state's
// dialog host: a message opens in the window's dialog host and answers with the button
// pressed, the update prompt shows its rich body, and the update progress dialog made from
// Zup.Updater's file follows its model and closes itself when the download is ready.
// Screenshots go to <build>/screenshots/zup_window_dialogs/.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cmath>
#include <cstdio>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QJSEngine>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "client/common/common_print.h"
#include "client/common/detached.h"
#include "client/desktop/deep_links.h"
#include "client/manager/application.h"
#include "client/providers/settings_notifiers.h"
#include "client/manager/shell_controller.h"
#include "client/prefs/preferences.h"
#include "client/state/global_state.h"
#include "client/updater/update_flow.h"
#include "client/updater/update_progress_model.h"
#include "client/updater/updater.h"
#include "client/updater/wiring/app_update_wiring.h"

// The GL driver's libraries stay loaded until the process ends, so the leak checker can
// name the allocations they keep (client/qml/testing/lsan.supp) instead of reporting them
// from an unknown module.
extern "C" int dlclose(void*) { return 0; }

namespace zup::manager {
namespace window_dialogs_test {

bool TurnUntil(const std::function<bool()>& done, int ms = 20000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

QString ScreenPath(const QString& name) {
  QDir dir(qEnvironmentVariable("ZUP_BINARY_DIR", QDir::currentPath()) + "/screenshots/zup_window_dialogs");
  dir.mkpath(".");
  return dir.filePath(name + ".png");
}

template <class T>
struct Outcome {
  bool done = false;
  T value{};
};

template <class T>
QCoro::Task<void> Into(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
  out->value = co_await std::move(task);
  out->done = true;
}

class WindowDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string p = dir.path().toStdString() + "/shared_preferences.json";
    prefs = std::make_unique<prefs::Preferences>(prefs::Preferences::Options{
        .path = [p]() -> QCoro::Task<std::string> { co_return p; }, .log = [](const std::string&) {}});
    global = std::make_unique<state::GlobalState>(state::GlobalStateOptions{.preferences = prefs.get()});
    global->setConfig(models::Config());
    global->setAppState(models::AppState());
    // Signed in, so the root's sign-in reminder stays out of the way.
    global->login("token");
    container = std::make_unique<providers::Container>(*global);
    ApplicationOptions o;
    o.container = container.get();
    downloads = dir.filePath("Downloads");
    QDir().mkpath(downloads);
    o.pickerFolder = [this]() -> QCoro::Task<std::string> { co_return downloads.toStdString(); };
    // The exit steps as the program wires them: the deep-link manager over a stream, the
    // process's update checks, and the core and the controller recorded.
    o.services.destroyLinks = [this] {
      exitSteps.push_back("links destroyed");
      links.destroy();
    };
    o.services.stopUpdateChecks = [this] {
      exitSteps.push_back("update checks stopped");
      appupdate::stopAppUpdateChecks();
    };
    o.services.destroyCore = [this]() -> QCoro::Task<void> {
      exitSteps.push_back("core destroyed");
      co_return;
    };
    o.services.makeController = [this]() -> std::shared_ptr<RootController> {
      ShellControllerHooks hooks;
      hooks.savePreferences = [this]() -> QCoro::Task<void> {
        exitSteps.push_back("savePreferences");
        co_return;
      };
      hooks.handleExit = [this]() -> QCoro::Task<void> {
        exitSteps.push_back("handleExit");
        co_return;
      };
      hooks.init = [this]() -> QCoro::Task<bool> {
        startOrder.push_back("root start-up");
        co_return true;
      };
      return std::make_shared<ShellController>(*container, std::move(hooks));
    };
    application = std::make_unique<Application>(std::move(o));
    // Work the program leaves until after the first frame, as main.cpp hands it over.
    for (const char* step : {"account", "desktop"}) {
      application->afterFirstFrame(step, [this, step] {
        startOrder.push_back(std::string(step) + " after " + std::to_string(frames.load()) + " frame(s)");
      });
    }
    engine = std::make_unique<QQmlApplicationEngine>();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    const QString main = qEnvironmentVariable("ZUP_SOURCE_DIR") + "/client/qml/Main.qml";
    window = application->load(*engine, QUrl::fromLocalFile(main));
    ASSERT_NE(window, nullptr) << "Main.qml did not load from " << main.toStdString();
    // Counted where the render loop presents the frame.
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] { ++frames; }, Qt::DirectConnection);
    ASSERT_TRUE(TurnUntil([this] { return window->isExposed(); }));
    global->setDialogs(std::shared_ptr<state::DialogHost>(std::shared_ptr<void>(), application.get()));
  }
  void TearDown() override {
    if (global) global->setDialogs(nullptr);
    engine.reset();
    application.reset();
  }

  QObject* appRoot() const {
    for (QObject* o : window->findChildren<QObject*>()) {
      if (QByteArray(o->metaObject()->className()).startsWith("AppRoot_QML")) return o;
    }
    return nullptr;
  }
  // The dialog on top of the window's dialog host, none when no dialog is open.
  QObject* topDialog() const {
    QObject* root = appRoot();
    if (root == nullptr) return nullptr;
    QObject* host = nullptr;
    for (QObject* o : root->findChildren<QObject*>()) {
      if (QByteArray(o->metaObject()->className()).startsWith("DialogHost_QML")) host = o;
    }
    if (host == nullptr) return nullptr;
    QVariant top;
    QMetaObject::invokeMethod(host, "topDialog", Q_RETURN_ARG(QVariant, top));
    return top.value<QObject*>();
  }
  // Waits until the top dialog's popup has ended its opening transition (on a loaded machine
  // that can take longer than any fixed pause), lets the blur behind it draw, then grabs the window.
  QImage Shot(const QString& name) {
    if (QObject* dialog = topDialog()) {
      QObject* popup = dialog;
      while (popup != nullptr && !popup->property("opened").isValid()) popup = popup->parent();
      EXPECT_NE(popup, nullptr) << "the dialog is not inside a popup";
      if (popup != nullptr) {
        EXPECT_TRUE(TurnUntil([&] { return popup->property("opened").toBool(); }))
            << "the dialog did not finish opening";
      }
    }
    QDeadlineTimer settle(1200);
    TurnUntil([&] { return settle.hasExpired(); }, 2000);
    window->update();
    QImage image = window->grabWindow();
    image.save(ScreenPath(name));
    return image;
  }
  void Close(QObject* dialog, bool value) {
    QMetaObject::invokeMethod(dialog, "close", Q_ARG(QVariant, value));
  }

  // The dialog the application's file picker opened, none while there is none.
  QObject* filePicker() const {
    for (QObject* o : window->findChildren<QObject*>()) {
      if (QByteArray(o->metaObject()->className()).startsWith("FilePickerDialog_QML")) return o;
    }
    return nullptr;
  }

  QTemporaryDir dir;
  QString downloads;
  desktop::LinkStream linkStream;
  desktop::LinkManager links{&linkStream};
  std::vector<std::string> exitSteps;
  std::vector<std::string> startOrder;
  std::atomic<int> frames{0};
  std::unique_ptr<prefs::Preferences> prefs;
  std::unique_ptr<state::GlobalState> global;
  std::unique_ptr<providers::Container> container;
  std::unique_ptr<Application> application;
  std::unique_ptr<QQmlApplicationEngine> engine;
  QQuickWindow* window = nullptr;
};

// What the program hands over for after the first frame waits for that frame, runs in the
// order given, and the root's start-up (the controller's init) comes after it.
TEST_F(WindowDialogs, DeferredStepsRunAfterTheFirstFrameBeforeTheRootStartUp) {
  ASSERT_TRUE(TurnUntil([this] { return startOrder.size() >= 3; })) << startOrder.size();
  ASSERT_EQ(startOrder.size(), 3U);
  EXPECT_EQ(startOrder[2], "root start-up");
  for (const auto& [at, step] : {std::pair{0, "account"}, std::pair{1, "desktop"}}) {
    const std::string& line = startOrder[at];
    EXPECT_EQ(line.rfind(std::string(step) + " after ", 0), 0U) << line;
    EXPECT_EQ(line.find(" after 0 frame(s)"), std::string::npos) << "ran before the first frame: " << line;
  }
}

// The global state's message opens in the window with its texts; each button answers.
TEST_F(WindowDialogs, MessageAnswersWithTheButtonPressed) {
  struct Case {
    const char* name;
    bool press;
  };
  for (const Case c : {Case{"message-confirm", true}, Case{"message-cancel", false}}) {
    SCOPED_TRACE(c.name);
    state::MessageRequest request;
    request.title = "登录提醒";
    request.text = "需要重新登录\nThe subscription could not be fetched.";
    request.confirmText = "重新登录";
    request.cancelText = "稍后再说";
    auto answer = std::make_shared<Outcome<std::optional<bool>>>();
    Into(global->showMessage(request), answer);
    ASSERT_TRUE(TurnUntil([&] { return topDialog() != nullptr; })) << "no dialog opened";
    QObject* dialog = topDialog();
    EXPECT_EQ(dialog->property("title").toString().toStdString(), "登录提醒");
    EXPECT_EQ(dialog->property("confirmText").toString().toStdString(), "重新登录");
    const QImage image = Shot(c.name);
    // The barrier darkens the page around the dialog.
    const QColor corner = image.pixelColor(4, image.height() - 4);
    EXPECT_LT(corner.lightness(), 200) << corner.name().toStdString();
    Close(dialog, c.press);
    ASSERT_TRUE(TurnUntil([&] { return answer->done; }));
    EXPECT_EQ(answer->value, std::optional<bool>(c.press));
    ASSERT_TRUE(TurnUntil([&] { return topDialog() == nullptr; }));
  }
}

// The update flow's prompt through its host: the rich body with the version in the window.
TEST_F(WindowDialogs, UpdatePromptShowsTheRelease) {
  appupdate::GlobalStateUpdateHost host(*global, appupdate::AppUpdateShell{});
  appupdate::AppUpdateInfo release;
  release.version = "2.58";
  release.build = 58;
  release.releaseNotes = "Faster <b>start</b> & fixes";
  appupdate::UpdateMessage m;
  m.title = "Discover the new version";
  m.body = appupdate::updatePromptBody(release, true, "#b3261e", "This update is required.");
  m.confirmText = "Update now";
  m.cancelText = "Later";
  auto answer = std::make_shared<Outcome<std::optional<bool>>>();
  Into(host.showMessage(m), answer);
  ASSERT_TRUE(TurnUntil([&] { return topDialog() != nullptr; }));
  QObject* dialog = topDialog();
  EXPECT_EQ(dialog->property("title").toString().toStdString(), "Discover the new version");
  EXPECT_TRUE(dialog->property("message").toString().contains("2.58"));
  Shot("update-prompt");
  Close(dialog, true);
  ASSERT_TRUE(TurnUntil([&] { return answer->done; }));
  EXPECT_EQ(answer->value, std::optional<bool>(true));
}

// The progress dialog from Zup.Updater's file over the flow's model: it shows the received
// share, its button cancels without closing it, and the ready download closes it.
TEST_F(WindowDialogs, UpdateProgressDialogFollowsTheDownload) {
  int cancels = 0;
  auto model = std::make_shared<appupdate::UpdateProgressModel>(
      "2.58 (58)", [&] { ++cancels; }, [](const std::string& key) { return appupdate::UpdateFlowHost::updateTextOrKey(key); });
  QJSEngine::setObjectOwnership(model.get(), QJSEngine::CppOwnership);
  model->setState(appupdate::UpdateFlowState::downloading(3 * 1024 * 1024, 8 * 1024 * 1024));
  auto closed = std::make_shared<Outcome<QVariant>>();
  QVariantMap properties{{"model", QVariant::fromValue<QObject*>(model.get())}};
  Into(application->showDialog(QUrl("qrc:/qt/qml/Zup/Updater/UpdateProgressDialog.qml"), properties, false), closed);
  ASSERT_TRUE(TurnUntil([&] { return topDialog() != nullptr; })) << "the progress dialog did not open";
  QObject* dialog = topDialog();
  EXPECT_EQ(dialog->property("model").value<QObject*>(), model.get());
  Shot("update-progress");
  // A tap on the barrier does not dismiss it, and cancel leaves it open.
  QObject* cancel = nullptr;
  for (QObject* o : dialog->findChildren<QObject*>("cancel")) cancel = o;
  ASSERT_NE(cancel, nullptr);
  QMetaObject::invokeMethod(cancel, "clicked");
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(topDialog(), dialog);
  model->setState(appupdate::UpdateFlowState::ready("/tmp/zup.zip"));
  ASSERT_TRUE(TurnUntil([&] { return closed->done; }));
  EXPECT_EQ(closed->value, QVariant(true));
  ASSERT_TRUE(TurnUntil([&] { return topDialog() == nullptr; }));
  EXPECT_FALSE(closed->value.isNull());
}

// The root's file picker: the window's file dialog for one file, opened in the downloads
// folder; the chosen file comes back read, a cancel gives none, and the dialog goes after
// its answer.
TEST_F(WindowDialogs, FilePickerOpensInTheDownloadsFolder) {
  const QString file = QDir(downloads).filePath("provider.yaml");
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("payload:\n  - DOMAIN,example.com\n");
  }
  struct Case {
    const char* name;
    bool accept;
  };
  for (const Case c : {Case{"chosen", true}, Case{"cancelled", false}}) {
    SCOPED_TRACE(c.name);
    auto picked = std::make_shared<Outcome<std::optional<PickedFile>>>();
    Into(application->pickerFile(), picked);
    QObject* dialog = nullptr;
    ASSERT_TRUE(TurnUntil([&] {
      dialog = filePicker();
      return dialog != nullptr && dialog->property("visible").toBool();
    })) << "the file dialog did not open";
    EXPECT_EQ(QFileInfo(dialog->property("currentFolder").toUrl().toLocalFile()).canonicalFilePath(),
              QFileInfo(downloads).canonicalFilePath());
    EXPECT_EQ(dialog->property("fileMode").toInt(), 0) << "one file to open";
    if (c.accept) {
      Shot("file-picker");
      // As a click on the file's row does: the dialog's own view selects it.
      QObject* view = nullptr;
      for (QObject* o : window->findChildren<QObject*>()) {
        if (o->inherits("QQuickFileDialogImpl")) view = o;
      }
      ASSERT_NE(view, nullptr) << "no file list in the dialog";
      view->setProperty("selectedFile", QUrl::fromLocalFile(file));
      QMetaObject::invokeMethod(dialog, "accept");
    } else {
      QMetaObject::invokeMethod(dialog, "reject");
    }
    ASSERT_TRUE(TurnUntil([&] { return picked->done; })) << "the picker gave no answer";
    ASSERT_EQ(picked->value.has_value(), c.accept);
    if (c.accept) {
      EXPECT_EQ(picked->value->name, "provider.yaml");
      EXPECT_EQ(picked->value->bytes, "payload:\n  - DOMAIN,example.com\n");
      EXPECT_EQ(picked->value->size, static_cast<std::int64_t>(picked->value->bytes.size()));
    }
    // Its deletion is deferred to the event loop, whose deferred deletions the nested turns
    // of this test do not run by themselves.
    EXPECT_TRUE(TurnUntil([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return filePicker() == nullptr;
    })) << "the dialog stayed after its answer";
  }
}

// Script errors of the screens reach the client log as warnings, with their file and line.
TEST_F(WindowDialogs, ToolkitErrorsAreLoggedAsWarnings) {
  std::vector<std::pair<enums::LogLevel, std::string>> lines;
  common::CommonPrint::Sink previous =
      common::commonPrint().attach([&](enums::LogLevel level, const std::string& line) { lines.emplace_back(level, line); });
  QQmlEngine scripts;
  Application::logToolkitErrors(scripts);
  QQmlError error;
  error.setDescription(QStringLiteral("ReferenceError: missing is not defined"));
  error.setUrl(QUrl(QStringLiteral("qrc:/zup/qml/Main.qml")));
  error.setLine(42);
  emit scripts.warnings({error});
  common::commonPrint().attach(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, enums::LogLevel::warning);
  EXPECT_NE(lines[0].second.find("exception: ReferenceError: missing is not defined stack: qrc:/zup/qml/Main.qml:42"),
            std::string::npos)
      << lines[0].second;
}

// The controller's way back to the home page: every page pushed over it goes, the home page
// stays; with only the home page nothing moves.
TEST_F(WindowDialogs, PopToFirstRouteLeavesTheHomePage) {
  QObject* root = appRoot();
  ASSERT_NE(root, nullptr);
  auto* nav = root->property("navigator").value<QObject*>();
  ASSERT_NE(nav, nullptr);
  ASSERT_TRUE(TurnUntil([&] { return nav->property("depth").toInt() == 1; }));
  QObject* home = nav->property("currentItem").value<QObject*>();
  QQmlComponent page(engine.get());
  page.setData("import QtQuick\nItem { objectName: \"pushed\" }", QUrl());
  ASSERT_TRUE(page.isReady()) << page.errorString().toStdString();
  for (int i = 0; i < 2; ++i) {
    QVariant ignored;
    QMetaObject::invokeMethod(root, "push", Q_RETURN_ARG(QVariant, ignored),
                              Q_ARG(QVariant, QVariant::fromValue<QObject*>(&page)), Q_ARG(QVariant, QVariantMap()));
  }
  ASSERT_TRUE(TurnUntil([&] { return nav->property("depth").toInt() == 3 && !nav->property("busy").toBool(); }));
  application->popToFirstRoute();
  ASSERT_TRUE(TurnUntil([&] { return nav->property("depth").toInt() == 1 && !nav->property("busy").toBool(); }));
  EXPECT_EQ(nav->property("currentItem").value<QObject*>(), home);
  application->popToFirstRoute();
  EXPECT_EQ(nav->property("depth").toInt(), 1);
  EXPECT_EQ(nav->property("currentItem").value<QObject*>(), home);
}

// The normal end through the real root: the links stop first (a later link waits unread),
// then the update checks, then the core, and the controller saves and exits last. It stops
// the process's update checks for good, so it runs last.
TEST_F(WindowDialogs, ZExitStepsRunInOrder) {
  std::vector<std::string> installs;
  links.initAppLinksListen([&](std::string url) { installs.push_back(std::move(url)); });
  linkStream.push(QStringLiteral("zup://install-config?url=https%3A%2F%2Fa.example%2Fsub"));
  ASSERT_EQ(installs, std::vector<std::string>{"https://a.example/sub"});
  ASSERT_FALSE(appupdate::AppUpdates::process().isStopped());
  auto ended = std::make_shared<Outcome<bool>>();
  Into([](Application* a) -> QCoro::Task<bool> {
    co_await a->dispose();
    co_return true;
  }(application.get()), ended);
  ASSERT_TRUE(TurnUntil([&] { return ended->done; }));
  EXPECT_EQ(exitSteps, (std::vector<std::string>{"links destroyed", "update checks stopped", "core destroyed",
                                                 "savePreferences", "handleExit"}));
  EXPECT_TRUE(appupdate::AppUpdates::process().isStopped());
  linkStream.push(QStringLiteral("zup://install-config?url=https%3A%2F%2Fb.example%2Fsub"));
  EXPECT_EQ(installs.size(), 1u) << "a link reached the handler after the exit";
  // A second end does nothing.
  exitSteps.clear();
  ended->done = false;
  Into([](Application* a) -> QCoro::Task<bool> {
    co_await a->dispose();
    co_return true;
  }(application.get()), ended);
  ASSERT_TRUE(TurnUntil([&] { return ended->done; }));
  EXPECT_TRUE(exitSteps.empty());
}

// WCAG's contrast ratio of two colours (1 to 21).
double ContrastRatio(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The sign-in reminder's filled button reads as one, in light and dark, and the keyboard's
// focus stays in the dialog and always shows: every Tab lands on one of its two actions,
// which then draws its ring.
TEST_F(WindowDialogs, SignInReminderButtonIsReadableAndShowsItsFocus) {
  struct Case {
    const char* name;
    enums::ThemeMode mode;
  };
  for (const Case c : {Case{"login-reminder-light", enums::ThemeMode::light}, Case{"login-reminder-dark", enums::ThemeMode::dark}}) {
    SCOPED_TRACE(c.name);
    // Through the theme setting, as the theme page does (the global state alone is read once).
    container->notifier(providers::themeSettingProvider)->updateState([&](const models::ThemeProps& t) {
      return t.copyWith({.themeMode = c.mode});
    });
    ASSERT_TRUE(TurnUntil([&] { return application->property("darkTheme").toBool() == (c.mode == enums::ThemeMode::dark); }))
        << "the theme did not follow the setting";
    // Keys go to the focused window; the dialog takes the focus as it opens.
    window->requestActivate();
    ASSERT_TRUE(TurnUntil([&] { return window->isActive(); })) << "the window did not become active";
    auto answer = std::make_shared<Outcome<bool>>();
    Into(application->showLoginReminder(false), answer);
    ASSERT_TRUE(TurnUntil([&] { return topDialog() != nullptr; })) << "no reminder opened";
    QObject* dialog = topDialog();
    auto* button = dialog->findChild<QQuickItem*>("signIn");
    ASSERT_NE(button, nullptr);
    const QImage image = Shot(c.name);
    const QPointF corner = button->mapToScene(QPointF(6, button->height() / 2));
    const QColor background = image.pixelColor(corner.toPoint() * image.devicePixelRatio());
    auto* label = qobject_cast<QQuickItem*>(button->property("contentItem").value<QObject*>());
    ASSERT_NE(label, nullptr);
    const QColor text = label->property("color").value<QColor>();
    EXPECT_GE(ContrastRatio(background, text), 4.5)
        << background.name().toStdString() << " under " << text.name().toStdString();
    for (int tab = 1; tab <= 4; ++tab) {
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
      QKeyEvent release(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier);
      QCoreApplication::sendEvent(window, &press);
      QCoreApplication::sendEvent(window, &release);
      QCoreApplication::processEvents();
      QQuickItem* focused = window->activeFocusItem();
      ASSERT_NE(focused, nullptr) << "tab " << tab;
      const QString name = focused->objectName();
      EXPECT_TRUE(name == "signIn" || name == "later") << "tab " << tab << " went to " << name.toStdString() << " ("
                                                       << focused->metaObject()->className() << ")";
      EXPECT_TRUE(focused->property("visualFocus").toBool()) << "tab " << tab << " on " << name.toStdString();
      if (tab == 2) Shot(QString(c.name) + "-tab2");
    }
    Close(dialog, false);
    ASSERT_TRUE(TurnUntil([&] { return answer->done; }));
    EXPECT_FALSE(answer->value);
    ASSERT_TRUE(TurnUntil([&] { return topDialog() == nullptr; }));
  }
}

}  // namespace window_dialogs_test
}  // namespace zup::manager

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle("Material");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
