// `Application`: the root of the user interface, owning the QML window. It makes the
// managers (notices, frame switch, theme, state reactions) and the window-less root, loads
// the main QML file with them, starts the root's start-up after the first presented frame,
// shows the reminders in the window, pauses frames while the window is hidden or minimised
// and resumes them on show, restore, focus and hover.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QColor>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QUrl>
#include <QVariantList>

#include "client/common/async.h"
#include "client/manager/application_root.h"
#include "client/manager/core_host.h"
#include "client/manager/managers.h"
#include "client/manager/render.h"
#include "client/manager/status_manager.h"
#include "client/manager/ui_support.h"
#include "client/startup/deferred_steps.h"
#include "client/state/seams.h"

class QQmlApplicationEngine;
class QQmlEngine;


namespace zup::manager {

struct ApplicationOptions {
  providers::Container* container = nullptr;  // required
  RootServices services;                      // the prompts and window width are the window's
  double systemTextScale = 1.0;
  bool isPre = false;
  // A detection check of the network-detection card, and one only when none runs and no
  // address is known (after the application resumes).
  std::function<void()> startDetection;
  std::function<void()> tryDetection;
  // The core operations the core event listener's host calls (the window gives the foreground).
  CoreHostHooks coreHooks;
  // The process's core events; none keeps the core event listener out.
  core::CoreEventManager* coreEvents = nullptr;
  // The desktop's light or dark, read when the window attaches and when the application
  // becomes active again; none leaves the brightness to others.
  std::shared_ptr<state::SystemAppearance> appearance;
  // The folder the file picker opens in; none is the downloads folder.
  Picker::StartFolder pickerFolder;
  // The update check of the About page (shown: the answer is always told, also a failure);
  // none: the window offers no check.
  std::function<QCoro::Task<void>(bool shown)> checkUpdate;
};

// Also the global state's dialog host: messages and dialogs open through the window's
// AppRoot, notices go to the status manager.
class Application : public QObject, public RootPrompts, public FrameTarget, public state::DialogHost {
  Q_OBJECT
  Q_PROPERTY(QObject* status READ statusObject CONSTANT)
  Q_PROPERTY(QObject* render READ renderObject CONSTANT)
  Q_PROPERTY(QObject* themeManager READ themeObject CONSTANT)
  Q_PROPERTY(QVariantList navigationItems READ navigationItems NOTIFY navigationChanged)
  Q_PROPERTY(QString pageLabel READ pageLabel NOTIFY navigationChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(bool isPre READ isPre CONSTANT)
  Q_PROPERTY(QColor seedColor READ seedColor NOTIFY themeChanged)
  Q_PROPERTY(bool darkTheme READ darkTheme NOTIFY themeChanged)
  Q_PROPERTY(QString schemeVariant READ schemeVariant NOTIFY themeChanged)
  // The window has presented its first frame: the home page is made after it.
  Q_PROPERTY(bool firstFrameShown READ firstFrameShown NOTIFY firstFrameShownChanged)

 public:
  explicit Application(ApplicationOptions options, QObject* parent = nullptr);
  ~Application() override;

  // The QML side reaches the application as this context property.
  static constexpr const char* kContextName = "app";
  // Loads the window from the QML file (its root an ApplicationWindow holding a RootShell
  // bound to the context property "app") and attaches to it; none when it could not be made.
  QQuickWindow* load(QQmlApplicationEngine& engine, const QUrl& mainQml);
  // Follows a window loaded with the context property set: the first frame starts the root,
  // visibility and focus drive the frame switch, the reminders open in it.
  void attach(QQuickWindow* window);
  // Work the first frame does not need (the tray, the account's screens): it runs after the
  // window's first frame, one step per turn of the event loop in the order added, and the
  // root's start-up after it. An exit before a step's turn cancels it.
  void afterFirstFrame(std::string name, std::function<void()> step);
  // The window stays hidden (a silent start into the tray): what waits for its first frame
  // runs now.
  void startWithoutFrame();
  QQuickWindow* window() const { return qobject_cast<QQuickWindow*>(window_.data()); }
  // Script errors of the engine's screens go to the client log at warning level, as
  // "exception: <description> stack: <file>:<line>".
  static void logToolkitErrors(QQmlEngine& engine);
  // Back to the page stack's first route (the home page) when a page is pushed over it.
  void popToFirstRoute();
  // The current scheme's primary colour (links in messages are drawn in it).
  QColor primaryColor() const { return primary_; }

  StatusManager& status() { return *status_; }
  Render& render() { return *render_; }
  ApplicationRoot& root() { return *root_; }
  // The normal end, once: queued start-up steps return at once from here on, the notices
  // and the lifecycle observer stop, then the root's disposal in order (the core stopped,
  // the controller's exit last).
  QCoro::Task<void> dispose();
  bool disposing() const { return disposed_; }
  // One file the user picks in the window's file dialog (in the downloads folder), read
  // into memory; none when cancelled or without a window. A file that cannot be read or
  // is over 32 MiB is an error.
  QCoro::Task<std::optional<PickedFile>> pickerFile();

  // RootPrompts and DialogHost
  bool hasContext() const override { return window_ != nullptr; }
  QCoro::Task<std::optional<bool>> showMessage(state::MessageRequest request) override;
  void showNotice(std::string text, std::optional<models::MessageActionState> action) override;
  // A dialog from a QML file (its root a CommonDialog) with the properties set, over the
  // window's root; completes with the value it closed with, an invalid value when it was
  // dismissed or could not be shown.
  QCoro::Task<QVariant> showDialog(QUrl file, QVariantMap properties, bool dismissible);
  QCoro::Task<bool> showPlanReminder(PlanReminder reminder, bool narrow) override;
  QCoro::Task<bool> showLoginReminder(bool narrow) override;
  // FrameTarget
  void stopFrames() override {}
  void startFrames() override;

  Q_INVOKABLE void selectPage(const QString& label);
  Q_INVOKABLE void updateStatus(bool running);
  Q_INVOKABLE void restartCore();
  Q_INVOKABLE void promptDone(int id, bool accepted);
  // The window's dialog promises end here (defined: the dialog closed with `value`).
  Q_INVOKABLE void dialogDone(int id, bool defined, const QVariant& value);
  // The file picker's answer; an empty address when it was cancelled.
  Q_INVOKABLE void fileChosen(int id, const QUrl& file);
  // The screens' controller (`Ui.appController` in the window): the back block while a
  // page holds it, and the update check, whose end is told by `updateCheckDone` with the
  // id returned here (0: no check in this window).
  Q_INVOKABLE void backBlock();
  Q_INVOKABLE void unBackBlock();
  Q_INVOKABLE int checkUpdate(bool shown);
  Q_INVOKABLE bool canCheckUpdate() const { return static_cast<bool>(options_.checkUpdate); }

 signals:
  void updateCheckDone(int id);
  void firstFrameShownChanged();
  void navigationChanged();
  void loadingChanged();
  void themeChanged();

 private:
  QObject* statusObject() const { return status_.get(); }
  QObject* renderObject() const { return render_.get(); }
  QObject* themeObject() const { return theme_.get(); }
  QVariantList navigationItems() const { return navigationItems_; }
  QString pageLabel() const { return pageLabel_; }
  bool loading() const { return loading_; }
  bool firstFrameShown() const { return firstFrameShown_; }
  bool isPre() const { return options_.isPre; }
  QColor seedColor() const { return seedColor_; }
  bool darkTheme() const { return darkTheme_; }
  QString schemeVariant() const { return schemeVariant_; }
  QCoro::Task<bool> prompt(const QString& kind, QVariantMap texts, bool narrow);
  void watchState();
  void rebuildTheme();
  void windowStateChanged();
  void readSystemBrightness();
  // The first frame was presented (or none will be): the home page and the deferred steps.
  void firstFrameReached();
  // The window's AppRoot item, none before the window or when it has none.
  QObject* appRootItem() const;
  // Waits for the promise a dialog function of the AppRoot gave.
  QCoro::Task<QVariant> awaitPromise(QObject* appRoot, QVariant promise);
  // Opens the window's file dialog in the folder; the chosen local path, none when cancelled.
  QCoro::Task<std::optional<std::string>> chooseFile(std::string folder);

  ApplicationOptions options_;
  std::unique_ptr<StatusManager> status_;
  std::unique_ptr<Render> render_;
  std::unique_ptr<ThemeManager> theme_;
  std::unique_ptr<ApplicationRoot> root_;
  std::unique_ptr<AppStateManager> appState_;
  std::unique_ptr<RootCoreHost> coreHost_;
  std::unique_ptr<CoreManager> coreManager_;
  // A QWindow pointer: the window's signals still come while its QQuickWindow part is gone.
  QPointer<QWindow> window_;
  QVariantList navigationItems_;
  QString pageLabel_ = QStringLiteral("dashboard");
  bool loading_ = false;
  bool firstFrameShown_ = false;
  startup::DeferredSteps afterFrame_;
  QColor seedColor_;
  bool darkTheme_ = false;
  QColor primary_;
  QString schemeVariant_ = QStringLiteral("content");
  std::vector<providers::Subscription> watches_;
  std::map<int, common::Completer<bool>> prompts_;
  std::map<int, common::Completer<QVariant>> dialogs_;
  std::map<int, common::Completer<std::optional<std::string>>> choosers_;
  Picker picker_;
  QMetaObject::Connection lifecycle_;
  QJSValue dialogBridge_;
  int nextPrompt_ = 0;
  int nextUpdateCheck_ = 0;
  bool disposed_ = false;
};

}  // namespace zup::manager
