#include "client/manager/application.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QVariantMap>

#include "client/common/common_print.h"
#include "client/common/detached.h"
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

Application::Application(ApplicationOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      status_(std::make_unique<StatusManager>()),
      render_(std::make_unique<Render>()),
      theme_(std::make_unique<ThemeManager>(nullptr, options_.systemTextScale, applicationLineHeight)) {
  render_->setTarget(this);
  RootServices services = options_.services;
  services.prompts = this;
  services.windowWidth = [this] { return window_ ? static_cast<double>(window_->width()) : 0.0; };
  root_ = std::make_unique<ApplicationRoot>(*options_.container, std::move(services));
  theme_->setController(root_->controller());
  appState_ = std::make_unique<AppStateManager>(
      *options_.container, *render_, [this] { return root_ ? root_->controller() : nullptr; },
      [this](std::function<void()> step) {
        if (!window_) return step();
        QQuickWindow* quick = window();
        if (quick == nullptr) return step();
        connect(quick, &QQuickWindow::frameSwapped, this, std::move(step), Qt::SingleShotConnection);
        quick->update();
      },
      options_.startDetection, options_.tryDetection);
  if (options_.coreEvents != nullptr) {
    CoreHostHooks hooks = options_.coreHooks;
    hooks.isForeground = [this] { return window_ && window_->isVisible() && window_->visibility() != QWindow::Minimized; };
    hooks.updateGroupsDebounce = [this] {
      if (RootController* c = root_->controller()) c->updateGroupsDebounce();
    };
    coreHost_ = std::make_unique<RootCoreHost>(*options_.container, *status_, std::move(hooks));
    const bool openLogs = options_.container->read(providers::appSettingProvider).openLogs();
    coreManager_ = std::make_unique<CoreManager>(coreHost_.get(), options_.coreEvents, openLogs);
  }
  watchState();
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    appState_->lifecycle(lifecycleName(s));
    root_->lifecycle(lifecycleName(s));
  });
}

Application::~Application() {
  // A reminder still open ends as dismissed, so its waiting step finishes.
  auto open = std::move(prompts_);
  for (auto& [id, done] : open) done.complete(false);
  watches_.clear();
  coreManager_.reset();
  coreHost_.reset();
  appState_.reset();
  root_.reset();
}

void Application::watchState() {
  providers::Container& c = *options_.container;
  watches_.push_back(c.listen(
      providers::currentNavigationItemsStateProvider,
      [this](const auto&, const models::NavigationItemsState& items) {
        navigationItems_.clear();
        for (const auto& item : items.value()) {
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
  rebuildTheme();
}

void Application::rebuildTheme() {
  providers::Container& c = *options_.container;
  const models::ThemeProps themeProps = c.read(providers::themeSettingProvider);
  const enums::Brightness system = c.read(providers::systemBrightnessProvider);
  darkTheme_ = themeProps.themeMode() == enums::ThemeMode::dark ||
               (themeProps.themeMode() == enums::ThemeMode::system && system == enums::Brightness::dark);
  const auto brightness = darkTheme_ ? enums::Brightness::dark : enums::Brightness::light;
  const auto scheme = c.read(providers::genColorSchemeProvider(providers::SchemeKey{brightness, std::nullopt, false}));
  seedColor_ = QColor::fromRgba(providers::colorSeed(std::nullopt, false, themeProps.primaryColor(), std::nullopt,
                                                     c.globalState().accentColor));
  schemeVariant_ = QString::fromUtf8(enums::Name(themeProps.schemeVariant()).data());
  theme_->build(themeProps, common::toColorScheme(scheme));
  emit themeChanged();
}

QQuickWindow* Application::load(QQmlApplicationEngine& engine, const QUrl& mainQml) {
  engine.rootContext()->setContextProperty(QString::fromLatin1(kContextName), this);
  engine.load(mainQml);
  if (engine.rootObjects().isEmpty()) return nullptr;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
  if (window != nullptr) attach(window);
  return window;
}

void Application::attach(QQuickWindow* window) {
  window_ = window;
  connect(
      window, &QQuickWindow::frameSwapped, this,
      [this] {
        // From the event loop, not inside the render loop's signal.
        QMetaObject::invokeMethod(
            this, [this] { common::runDetached(root_->firstFrame(), "application start-up"); }, Qt::QueuedConnection);
      },
      Qt::SingleShotConnection);
  connect(window_, &QWindow::visibilityChanged, this, [this] { windowStateChanged(); });
  connect(window_, &QWindow::activeChanged, this, [this] {
    if (window_ && window_->isActive()) render_->resume();
  });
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
  if (QQuickWindow* quick = window()) quick->update();
}

void Application::selectPage(const QString& label) {
  try {
    root_->controller()->toPage(enums::ParseStored<enums::PageLabel>(label.toStdString()));
  } catch (const std::exception& e) {
    common::commonPrint().log(std::string("unknown page: ") + e.what(), enums::LogLevel::warning);
  }
}

QCoro::Task<bool> Application::prompt(const QString& kind, QVariantMap texts, bool narrow) {
  if (!window_) co_return false;
  const int id = ++nextPrompt_;
  common::Completer<bool> done;
  prompts_.emplace(id, done);
  common::Future<bool> answer = done.future();
  QMetaObject::invokeMethod(window_.data(), "showPrompt", Q_ARG(QVariant, kind), Q_ARG(QVariant, texts),
                            Q_ARG(QVariant, narrow), Q_ARG(QVariant, id));
  co_return co_await answer;
}

void Application::promptDone(int id, bool accepted) {
  auto it = prompts_.find(id);
  if (it == prompts_.end()) return;
  common::Completer<bool> done = it->second;
  prompts_.erase(it);
  done.complete(accepted);
}

QCoro::Task<bool> Application::showPlanReminder(PlanReminder r, bool narrow) {
  QVariantMap texts{{"title", QString::fromStdString(rootText("appPlanReminderTitle"))},
                    {"highlight", QString::fromStdString(rootText(r.highlightKey))},
                    {"usage", QString::fromStdString(rootText("appTrafficUsedOfTotal", r.usedGB, r.totalGB))},
                    {"expiry", QString::fromStdString(rootText("appExpiryTime", r.expiry))},
                    {"advice", QString::fromStdString(rootText(r.adviceKey))},
                    {"later", QString::fromStdString(rootText("appLater"))},
                    {"buy", QString::fromStdString(rootText("appGoPurchase"))}};
  co_return co_await prompt(QStringLiteral("plan"), std::move(texts), narrow);
}

QCoro::Task<bool> Application::showLoginReminder(bool narrow) {
  QVariantMap texts{{"title", QString::fromStdString(rootText("appLoginReminderTitle"))},
                    {"heading", QString::fromStdString(rootText("appNotLoggedIn"))},
                    {"description", QString::fromStdString(rootText("appNotLoggedInDesc"))},
                    {"later", QString::fromStdString(rootText("appLater"))},
                    {"signIn", QString::fromStdString(rootText("appSignInNow"))}};
  co_return co_await prompt(QStringLiteral("login"), std::move(texts), narrow);
}

QCoro::Task<void> Application::dispose() {
  if (disposed_) co_return;
  disposed_ = true;
  status_->dispose();
  co_await root_->dispose();
}

}  // namespace zup::manager
