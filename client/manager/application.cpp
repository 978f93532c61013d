/*
 * Joins the QML window to the providers container and the window-less root: container changes
 * become Qt properties with notify signals, and window events become frame, lifecycle and start-up
 * calls. The constructor builds the managers, attach follows a window, and the first frame (or
 * startWithoutFrame) releases the queued steps and then the root's start-up. Questions to the user
 * share one pattern: a completer is stored under a fresh id, QML is invoked, and the answer comes
 * back through an invokable with that id, which lets the waiting coroutine go on. The destructor
 * answers whatever is still open.
 */
#include "client/manager/application.h"

#include <vector>

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QJSEngine>
#include <QQmlComponent>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantMap>

#include "client/common/common_print.h"
#include "client/common/detached.h"
#include "client/l10n/l10n.h"
#include "client/providers/app_notifiers.h"
#include "client/providers/screen_values.h"
#include "client/providers/settings_notifiers.h"
#include "client/state/global_state.h"
#include "client/theme/theme.h"

namespace zup::manager {

namespace {

// The Measure's line of "X": the style's line height, or the font's own when taller.
double applicationLineHeight(const std::string& style, double scale) {
  const QString name = QString::fromStdString(style);
  return std::max(theme::styleLineHeight(name, scale), QFontMetricsF(theme::styleFont(name, scale)).height());
}

// Suspended, and any value the switch does not list, leaves through the end as "paused"; the
// caller passes the name on to both the state manager and the root.
const char* lifecycleName(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive:
      return "resumed";
    case Qt::ApplicationInactive:
      return "inactive";
    case Qt::ApplicationHidden:
      return "hidden";
    case Qt::ApplicationSuspended:
      break;
  }
  return "paused";
}

}  // namespace

// The initialisers read options_, not the parameter, which has been moved from by then. The
// theme's controller callback tests root_ because the theme manager exists before the root is made
// in the body.
Application::Application(ApplicationOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      status_(std::make_unique<StatusManager>()),
      render_(std::make_unique<Render>()),
      theme_(std::make_unique<ThemeManager>([this] { return root_ ? root_->controller() : nullptr; },
                                            options_.systemTextScale, applicationLineHeight)),
      picker_([this](std::string folder) { return chooseFile(std::move(folder)); }, options_.pickerFolder) {
  render_->setTarget(this);
  // A copy, not a move: updateStatus and restartCore still call the callbacks kept in
  // options_.services. The window's own entries are set only in this copy.
  RootServices services = options_.services;
  services.prompts = this;
  services.windowWidth = [this] { return window_ ? static_cast<double>(window_->width()) : 0.0; };
  root_ = std::make_unique<ApplicationRoot>(*options_.container, std::move(services));
  appState_ = std::make_unique<AppStateManager>(
      *options_.container, *render_, [this] { return root_ ? root_->controller() : nullptr; },
      [this](std::function<void()> step) {
        if (!window_) return step();
        QQuickWindow* quick = window();
        if (quick == nullptr) return step();
        // Single shot, or the step would run again after each later frame. The update() below asks
        // for a repaint, since an idle window may swap no frame and the step would then wait
        // without end.
        connect(quick, &QQuickWindow::frameSwapped, this, std::move(step), Qt::SingleShotConnection);
        quick->update();
      },
      options_.startDetection, options_.tryDetection);
  if (options_.coreEvents != nullptr) {
    CoreHostHooks hooks = options_.coreHooks;
    hooks.isForeground = [this] { return window_ && window_->isVisible() && window_->visibility() != QWindow::Minimized; };
    hooks.updateGroupsDebounce = [this] {
      // The controller may be absent when the hook fires, so it is looked up on each call and not
      // captured.
      if (RootController* c = root_->controller()) c->updateGroupsDebounce();
    };
    coreHost_ = std::make_unique<RootCoreHost>(*options_.container, *status_, std::move(hooks));
    const bool openLogs = options_.container->read(providers::appSettingProvider).openLogs();
    coreManager_ = std::make_unique<CoreManager>(coreHost_.get(), options_.coreEvents, openLogs);
  }
  watchState();
  // The connection is kept so that dispose can cut it before the root shuts down.
  lifecycle_ = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    appState_->lifecycle(lifecycleName(s));
    root_->lifecycle(lifecycleName(s));
    // The desktop's light or dark may have changed while the window was away.
    if (s == Qt::ApplicationActive) readSystemBrightness();
  });
}

Application::~Application() {
  // A reminder still open ends as dismissed, so its waiting step finishes.
  auto open = std::move(prompts_);
  // The loops run over local maps, so a waiter that resumes during complete() and reaches
  // promptDone, dialogDone or fileChosen cannot change the map being walked.
  for (auto& [id, done] : open) done.complete(false);
  auto dialogs = std::move(dialogs_);
  for (auto& [id, done] : dialogs) done.complete(QVariant());
  auto choosers = std::move(choosers_);
  for (auto& [id, done] : choosers) done.complete(std::nullopt);
  // The order follows who uses whom: the listeners write to this object and its theme, the core
  // manager holds a raw pointer to the core host, and the state manager's callback reads root_.
  // Each user goes before what it uses.
  watches_.clear();
  coreManager_.reset();
  coreHost_.reset();
  appState_.reset();
  root_.reset();
}

// The listeners capture this, so their subscriptions stay in watches_, which the destructor clears
// before it takes the managers apart.
void Application::watchState() {
  providers::Container& c = *options_.container;
  watches_.push_back(c.listen(
      providers::currentNavigationItemsStateProvider,
      [this](const auto&, const models::NavigationItemsState& items) {
        navigationItems_.clear();
        for (const auto& item : items.value()) {
          // fromUtf8 gets only a pointer here and reads up to a terminating zero, so the enum
          // names must be zero-terminated text.
          navigationItems_.push_back(QVariantMap{{"label", QString::fromUtf8(enums::Name(item.label()).data())},
                                                 {"icon", QString::fromStdString(item.icon())},
                                                 {"builder", QString::fromStdString(item.builder())}});
        }
        emit navigationChanged();
      },
      true));
  watches_.push_back(c.listen(
      providers::currentPageLabelProvider,
      [this](const auto&, enums::PageLabel label) {
        pageLabel_ = QString::fromUtf8(enums::Name(label).data());
        emit navigationChanged();
      },
      true));
  watches_.push_back(c.listen(
      providers::loadingProvider,
      [this](const auto&, bool on) {
        loading_ = on;
        emit loadingChanged();
      },
      true));
  watches_.push_back(c.listen(providers::themeSettingProvider, [this](const auto&, const auto&) { rebuildTheme(); }));
  watches_.push_back(c.listen(providers::systemBrightnessProvider, [this](const auto&, const auto&) { rebuildTheme(); }));
  // Sets the theme values once up front, so they are filled in before any window reads them and do
  // not wait for a setting to change.
  rebuildTheme();
}

// Recomputes everything derived from the theme settings and the system brightness. All fields and
// the theme manager are updated before the single themeChanged, so a QML binding that re-reads
// several properties sees one consistent theme.
void Application::rebuildTheme() {
  providers::Container& c = *options_.container;
  const models::ThemeProps themeProps = c.read(providers::themeSettingProvider);
  const enums::Brightness system = c.read(providers::systemBrightnessProvider);
  // An explicit mode beats the desktop: mode light on a dark desktop gives false, mode dark on a
  // light one gives true, and only mode system follows the desktop's value.
  darkTheme_ = themeProps.themeMode() == enums::ThemeMode::dark ||
               (themeProps.themeMode() == enums::ThemeMode::system && system == enums::Brightness::dark);
  const auto brightness = darkTheme_ ? enums::Brightness::dark : enums::Brightness::light;
  const auto scheme = c.read(providers::genColorSchemeProvider(providers::SchemeKey{brightness, std::nullopt, false}));
  seedColor_ = QColor::fromRgba(providers::colorSeed(std::nullopt, false, themeProps.primaryColor(), std::nullopt,
                                                     c.globalState().accentColor));
  schemeVariant_ = QString::fromUtf8(enums::Name(themeProps.schemeVariant()).data());
  const common::ColorScheme colors = common::toColorScheme(scheme);
  primary_ = QColor::fromRgba(colors.primary.argb());
  theme_->build(themeProps, colors);
  emit themeChanged();
}

QQuickWindow* Application::load(QQmlApplicationEngine& engine, const QUrl& mainQml) {
  // Must come before load(): the file's bindings look the name up while the window is being
  // created.
  engine.rootContext()->setContextProperty(QString::fromLatin1(kContextName), this);
  engine.load(mainQml);
  if (engine.rootObjects().isEmpty()) return nullptr;
  // A first root object that is not a QQuickWindow gives null as well, and then nothing is
  // attached.
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
  if (window != nullptr) attach(window);
  return window;
}

void Application::logToolkitErrors(QQmlEngine& engine) {
  // The handler captures nothing and has no receiver object, so it needs no Application and stays
  // connected until the engine is destroyed.
  QObject::connect(&engine, &QQmlEngine::warnings, [](const QList<QQmlError>& warnings) {
    for (const QQmlError& w : warnings) {
      common::commonPrint().log("exception: " + w.description().toStdString() + " stack: " +
                                    w.url().toString().toStdString() + ":" + std::to_string(w.line()),
                                enums::LogLevel::warning);
    }
  });
}

void Application::popToFirstRoute() {
  QObject* root = appRootItem();
  if (root != nullptr) QMetaObject::invokeMethod(root, "popToFirst");
}

void Application::attach(QQuickWindow* window) {
  window_ = window;
  // No layer effects where the window is drawn by the CPU.
  theme::Theme::watchRenderer(window);
  connect(
      window, &QQuickWindow::frameSwapped, this,
      [this] {
        // From the event loop, not inside the render loop's signal.
        QMetaObject::invokeMethod(this, [this] { firstFrameReached(); }, Qt::QueuedConnection);
      },
      Qt::SingleShotConnection);
  connect(window_, &QWindow::visibilityChanged, this, [this] { windowStateChanged(); });
  readSystemBrightness();
  // The signal comes on both gain and loss of focus; only the gain acts, so a window that is
  // visible but unfocused keeps its frames.
  connect(window_, &QWindow::activeChanged, this, [this] {
    if (window_ && window_->isActive()) render_->resume();
  });
}

void Application::afterFirstFrame(std::string name, std::function<void()> step) {
  afterFrame_.add(std::move(name), std::move(step));
}

// Queued, so the caller returns before any waiting step begins, just as with a real frame.
void Application::startWithoutFrame() {
  QMetaObject::invokeMethod(this, [this] { firstFrameReached(); }, Qt::QueuedConnection);
}

void Application::firstFrameReached() {
  // An exit that began meanwhile starts nothing new; a hidden start and the frame both come
  // here, the second changes nothing.
  if (disposed_ || firstFrameShown_) return;
  // Set before the signal, so a handler that reads the property sees true and a nested call
  // returns at the guard above.
  firstFrameShown_ = true;
  emit firstFrameShownChanged();
  // Added last, which puts the root's start-up behind all steps queued earlier through
  // afterFirstFrame.
  afterFrame_.add("root start-up", [this] { common::runDetached(root_->firstFrame(), "application start-up"); });
  afterFrame_.start([](const std::string& name) { common::commonPrint().log("after the first frame: " + name); });
}

void Application::readSystemBrightness() {
  if (!options_.appearance) return;
  // The coroutine takes its data as parameters because those are copied into its frame; captures
  // would live in the lambda object, which is gone once this function returns. The shared pointer
  // keeps the appearance source alive during the wait.
  auto read = [](QPointer<Application> self, std::shared_ptr<state::SystemAppearance> appearance) -> QCoro::Task<void> {
    std::optional<enums::Brightness> brightness = co_await appearance->brightness();
    // The QPointer is still set while ~Application runs, and appState_ is already reset for part
    // of that time, so both are tested.
    if (self && brightness && self->appState_) self->appState_->brightness(*brightness);
  };
  common::runDetached(read(QPointer<Application>(this), options_.appearance), "system brightness");
}

void Application::windowStateChanged() {
  if (!window_) return;
  const QWindow::Visibility v = window_->visibility();
  // Hidden or minimised: no frames after the pause; shown or restored: frames at once.
  if (v == QWindow::Hidden || v == QWindow::Minimized) {
    render_->pause();
  } else {
    render_->resume();
  }
}

void Application::startFrames() {
  // Asks for one repaint, which gets an idle scene drawing again; later frames come from the
  // scene's own changes.
  if (QQuickWindow* quick = window()) quick->update();
}

// A plain flag, not a count: after two backBlock calls a single unBackBlock already lifts the
// block.
void Application::backBlock() { options_.container->notifier(providers::backBlockProvider)->setValue(true); }

void Application::unBackBlock() { options_.container->notifier(providers::backBlockProvider)->setValue(false); }

// Ids are incremented before use, so the first check gets 1 and 0 stays free to mean that no check
// was started.
int Application::checkUpdate(bool shown) {
  if (!options_.checkUpdate) return 0;
  const int id = ++nextUpdateCheck_;
  // The raw pointer serves only to start the check. After the wait the object may be gone, so from
  // there on the code goes through the QPointer.
  auto run = [](Application* self, QPointer<Application> alive, int id, bool shown) -> QCoro::Task<void> {
    // A check that throws a std::exception is logged and still reaches the signal below, so the
    // page listening for this id is not left waiting.
    try {
      co_await self->options_.checkUpdate(shown);
    } catch (const std::exception& e) {
      common::commonPrint().log(std::string("update check failed: ") + e.what(), enums::LogLevel::warning);
    }
    // Told from the event loop: a check that ends at once must not end before the caller
    // has started listening.
    if (alive) {
      QMetaObject::invokeMethod(
          alive.data(), [alive, id] { if (alive) emit alive->updateCheckDone(id); }, Qt::QueuedConnection);
    }
  };
  common::runDetached(run(this, QPointer<Application>(this), id, shown), "update check");
  return id;
}

void Application::selectPage(const QString& label) {
  RootController* controller = root_->controller();
  if (controller == nullptr) return;
  // The label comes from QML as text; one that does not parse as a page throws, and is logged here
  // so that the exception does not travel into the QML engine.
  try {
    controller->toPage(enums::ParseStored<enums::PageLabel>(label.toStdString()));
  } catch (const std::exception& e) {
    common::commonPrint().log(std::string("unknown page: ") + e.what(), enums::LogLevel::warning);
  }
}

void Application::updateStatus(bool running) {
  // The callback is optional, and calling an empty std::function would throw; restartCore tests
  // its own for the same reason.
  if (options_.services.updateStatus) options_.services.updateStatus(running);
}

void Application::restartCore() {
  if (options_.services.restartCore) options_.services.restartCore();
}

// Shows a reminder and waits for promptDone. False has three sources: the user declined, there is
// no window, or the application was destroyed while the reminder was open. The kind is a
// reference, so it is used only before the wait.
QCoro::Task<bool> Application::prompt(const QString& kind, QVariantMap texts, bool narrow) {
  if (!window_) co_return false;
  // One counter numbers prompts, dialogs and file choosers alike, so an id is found in at most one
  // of the three maps.
  const int id = ++nextPrompt_;
  common::Completer<bool> done;
  // Stored before QML is called, because an answer given at once, from inside showPrompt, must
  // already find its entry.
  prompts_.emplace(id, done);
  common::Future<bool> answer = done.future();
  // Each argument goes as a QVariant, the type QML gives an untyped function parameter; the call
  // is matched by name and argument types at run time.
  QMetaObject::invokeMethod(window_.data(), "showPrompt", Q_ARG(QVariant, kind), Q_ARG(QVariant, texts),
                            Q_ARG(QVariant, narrow), Q_ARG(QVariant, id));
  co_return co_await answer;
}

void Application::promptDone(int id, bool accepted) {
  auto it = prompts_.find(id);
  if (it == prompts_.end()) return;
  common::Completer<bool> done = it->second;
  // Erased before completing, so a repeated answer finds nothing: after promptDone(3, true), a
  // later promptDone(3, false) is ignored.
  prompts_.erase(it);
  done.complete(accepted);
}

QObject* Application::appRootItem() const {
  QQuickWindow* quick = window();
  if (quick == nullptr) return nullptr;
  // Found by its type, so the window's own layout may change around it; the window's items
  // are its QObject children and, visually, the content item's.
  std::vector<QObject*> pending{quick, quick->contentItem()};
  while (!pending.empty()) {
    QObject* o = pending.back();
    pending.pop_back();
    if (o == nullptr) continue;
    // An instance that adds its own properties or bindings can get a class of its own, so the base
    // classes are tried too. Only the prefix is compared because the QML engine appends a varying
    // number to the generated name.
    for (const QMetaObject* m = o->metaObject(); m != nullptr; m = m->superClass()) {
      if (QByteArray(m->className()).startsWith("AppRoot_QML")) return o;
    }
    for (QObject* child : o->children()) pending.push_back(child);
    if (auto* item = qobject_cast<QQuickItem*>(o)) {
      for (QQuickItem* child : item->childItems()) pending.push_back(child);
    }
  }
  return nullptr;
}

// Turns a JavaScript promise into something a coroutine can await by hooking a callback onto its
// then(). A value without a callable then, such as the empty result of a failed invoke, gives an
// invalid QVariant at once.
QCoro::Task<QVariant> Application::awaitPromise(QObject* appRoot, QVariant promise) {
  QJSEngine* js = qjsEngine(appRoot);
  QJSValue value = promise.value<QJSValue>();
  if (js == nullptr || !value.property("then").isCallable()) co_return QVariant();
  // The bridge function is made once and kept. A QJSValue belongs to the engine that created it,
  // so later calls must come through the same engine.
  if (dialogBridge_.isUndefined()) {
    // The engine must never take this object for its own when it wraps it.
    QJSEngine::setObjectOwnership(this, QJSEngine::CppOwnership);
    // The outer function binds the target and the id, the inner one is what then() calls.
    // Undefined is sent as a separate flag because it means no value: closing with false arrives
    // as (id, true, false), a promise resolved with undefined as (id, false, null).
    dialogBridge_ = js->evaluate(QStringLiteral(
        "(function(target, id) { return function(value) {"
        " target.dialogDone(id, value !== undefined, value === undefined ? null : value) } })"));
  }
  const int id = ++nextPrompt_;
  common::Completer<QVariant> done;
  dialogs_.emplace(id, done);
  common::Future<QVariant> result = done.future();
  QJSValue resolve = dialogBridge_.call({js->newQObject(this), id});
  value.property("then").callWithInstance(value, {resolve});
  co_return co_await result;
}

void Application::dialogDone(int id, bool defined, const QVariant& value) {
  auto it = dialogs_.find(id);
  if (it == dialogs_.end()) return;
  common::Completer<QVariant> done = it->second;
  dialogs_.erase(it);
  done.complete(defined ? value : QVariant());
}

// Gives true or false for a pressed answer and none when the message could not be shown or was
// closed without a value.
QCoro::Task<std::optional<bool>> Application::showMessage(state::MessageRequest request) {
  QObject* appRoot = appRootItem();
  if (appRoot == nullptr) co_return std::nullopt;
  QVariantMap options{{"cancelable", request.cancelable}, {"dismissible", request.dismissible}};
  // Optional texts are left out of the map when unset, so the QML side can tell a missing text
  // from an empty one.
  if (request.title) options.insert("title", QString::fromStdString(*request.title));
  if (request.confirmText) options.insert("confirmText", QString::fromStdString(*request.confirmText));
  if (request.cancelText) options.insert("cancelText", QString::fromStdString(*request.cancelText));
  QVariant promise;
  QMetaObject::invokeMethod(appRoot, "showMessage", Q_RETURN_ARG(QVariant, promise),
                            Q_ARG(QVariant, QString::fromStdString(request.text)), Q_ARG(QVariant, options));
  QVariant answer = co_await awaitPromise(appRoot, std::move(promise));
  // The type is tested first because toBool() on an invalid QVariant yields false, which would
  // turn a dismissal into a refusal.
  if (answer.typeId() != QMetaType::Bool) co_return std::nullopt;
  co_return answer.toBool();
}

void Application::showNotice(std::string text, std::optional<models::MessageActionState> action) {
  status_->message(std::move(text), std::move(action));
}

QCoro::Task<QVariant> Application::showDialog(QUrl file, QVariantMap properties, bool dismissible) {
  QObject* appRoot = appRootItem();
  QQmlEngine* engine = appRoot != nullptr ? qmlEngine(appRoot) : nullptr;
  if (engine == nullptr) co_return QVariant();
  // The component lives as long as the root; its dialog is the host's until it closes.
  auto* component = new QQmlComponent(engine, file, appRoot);
  if (component->isError()) {
    common::commonPrint().log("dialog " + file.toString().toStdString() + ": " + component->errorString().toStdString(),
                              enums::LogLevel::error);
    component->deleteLater();
    co_return QVariant();
  }
  QVariantMap options{{"dismissible", dismissible}, {"properties", properties}};
  QVariant promise;
  QMetaObject::invokeMethod(appRoot, "showCommonDialog", Q_RETURN_ARG(QVariant, promise),
                            Q_ARG(QVariant, QVariant::fromValue<QObject*>(component)), Q_ARG(QVariant, options));
  // The component is a child of the AppRoot and goes with it, so after the wait it may already be
  // deleted; the guard keeps deleteLater() off a dead pointer.
  QPointer<QQmlComponent> guard(component);
  QVariant value = co_await awaitPromise(appRoot, std::move(promise));
  if (guard) guard->deleteLater();
  co_return value;
}

// The highlight and advice arrive as text keys and are looked up here, while the amounts and the
// expiry are ready strings placed into translated sentences.
QCoro::Task<bool> Application::showPlanReminder(PlanReminder r, bool narrow) {
  const auto t = l10n::texts();
  QVariantMap texts{{"title", t.appPlanReminderTitle()},
                    {"highlight", l10n::textOfKey(QString::fromStdString(r.highlightKey))},
                    {"usage", t.appTrafficUsedOfTotal(QString::fromStdString(r.usedGB), QString::fromStdString(r.totalGB))},
                    {"expiry", t.appExpiryTime(QString::fromStdString(r.expiry))},
                    {"advice", l10n::textOfKey(QString::fromStdString(r.adviceKey))},
                    {"later", t.appLater()},
                    {"buy", t.appGoPurchase()}};
  co_return co_await prompt(QStringLiteral("plan"), std::move(texts), narrow);
}

QCoro::Task<bool> Application::showLoginReminder(bool narrow) {
  const auto t = l10n::texts();
  QVariantMap texts{{"title", t.appLoginReminderTitle()},
                    {"heading", t.appNotLoggedIn()},
                    {"description", t.appNotLoggedInDesc()},
                    {"later", t.appLater()},
                    {"signIn", t.appSignInNow()}};
  co_return co_await prompt(QStringLiteral("login"), std::move(texts), narrow);
}

// The flag is set before the first wait, so a second call returns at once, without waiting for the
// first to finish. The caller must keep this object alive until the first call completes, as it
// still works on root_.
QCoro::Task<void> Application::dispose() {
  if (disposed_) co_return;
  disposed_ = true;
  // Together with the disposed_ test in firstFrameReached this closes both ways into start-up:
  // steps already queued, and a first frame that comes late.
  afterFrame_.cancel();
  disconnect(lifecycle_);
  status_->dispose();
  // The core's end is ours now: its link closing is no crash to report or to answer with
  // another stop.
  coreManager_.reset();
  co_await root_->dispose();
}

QCoro::Task<std::optional<PickedFile>> Application::pickerFile() {
  if (disposed_) co_return std::nullopt;
  // The picker calls back into chooseFile for the path, through the function given to it in the
  // constructor.
  co_return co_await picker_.pickerFile();
}

QCoro::Task<std::optional<std::string>> Application::chooseFile(std::string folder) {
  QQuickWindow* quick = window();
  QQmlEngine* engine = quick != nullptr ? qmlEngine(quick) : nullptr;
  if (engine == nullptr) co_return std::nullopt;
  QQmlComponent component(engine);
  component.setData("import Zup.Root\nFilePickerDialog {}\n", QUrl());
  // Creation is split in two so that the parent, target, request id and folder are in place before
  // completeCreate() finishes the bindings and runs the completion handlers.
  QObject* dialog = component.beginCreate(engine->rootContext());
  if (dialog == nullptr) {
    common::commonPrint().log("file picker: " + component.errorString().toStdString(), enums::LogLevel::error);
    co_return std::nullopt;
  }
  const int id = ++nextPrompt_;
  // The dialog finds its window through its parent when it completes.
  dialog->setParent(quick);
  QJSEngine::setObjectOwnership(this, QJSEngine::CppOwnership);
  dialog->setProperty("target", QVariant::fromValue<QObject*>(this));
  dialog->setProperty("requestId", id);
  // An empty folder leaves the dialog's own starting folder untouched.
  if (!folder.empty()) dialog->setProperty("currentFolder", QUrl::fromLocalFile(QString::fromStdString(folder)));
  component.completeCreate();
  common::Completer<std::optional<std::string>> done;
  choosers_.emplace(id, done);
  common::Future<std::optional<std::string>> answer = done.future();
  // A dialog that goes with its window answers "cancelled".
  connect(dialog, &QObject::destroyed, this, [this, id] { fileChosen(id, QUrl()); });
  QPointer<QObject> guard(dialog);
  QMetaObject::invokeMethod(dialog, "open");
  std::optional<std::string> path = co_await answer;
  if (guard) {
    // Cuts the destroyed handler first, since the answer is in and the deletion that follows has
    // nothing left to report.
    guard->disconnect(this);
    guard->deleteLater();
  }
  co_return path;
}

void Application::fileChosen(int id, const QUrl& file) {
  auto it = choosers_.find(id);
  if (it == choosers_.end()) return;
  common::Completer<std::optional<std::string>> done = it->second;
  choosers_.erase(it);
  if (file.isEmpty()) {
    done.complete(std::nullopt);
  } else {
    done.complete(file.toLocalFile().toStdString());
  }
}

}  // namespace zup::manager
