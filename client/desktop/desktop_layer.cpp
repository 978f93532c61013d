/*
 * Builds the client's desktop services and routes events between them and the actions in the
 * options. A process first claims the instance; the winner receives links through a socket into a
 * stream, which initLink later connects to a handler. Window, tray and hot keys are created after
 * construction, by prepareWindow and startServices, so calls that need them test the pointer and
 * do nothing before that. Tray, hot keys and termination requests end in the same actions, and
 * work that is a coroutine is started detached because the callbacks cannot await it.
 */
#include "client/desktop/desktop_layer.h"

#include <filesystem>

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QWindow>

#include "client/common/async.h"
#include "client/common/common_print.h"
#include "client/common/detached.h"
#include "client/desktop/desktop_texts.h"

namespace zup::desktop {

// Members are initialised in declaration order, and options_ is declared first, so the later
// initialisers can read the home folder, directories and executable from it. proxyManager_ shares
// the systemProxy_ object that startServices restores.
DesktopLayer::DesktopLayer(DesktopOptions options)
    : options_(std::move(options)),
      autoLaunch_(options_.dirs, options_.executable),
      systemProxy_(std::make_shared<LinuxSystemProxy>(
          LinuxSystemProxyOptions{.home = options_.home, .dirs = options_.dirs, .desktop = {}, .gsettings = "gsettings"})),
      proxyManager_(systemProxy_),
      proxyBrowser_(std::make_shared<LinuxProxyBrowser>(
          LinuxProxyBrowser::Options{.home = options_.home, .extraArguments = {}, .searchPath = {}})) {
  // Wrapped before the next line copies it, so link dialogs without a lookup of their own get the
  // same fallback texts as the tray. A links lookup that is already set stays as given.
  options_.text = withDesktopTexts(std::move(options_.text));
  if (!options_.actions.links.text) options_.actions.links.text = options_.text;
}

// Runs before the members are destroyed, so windowExt_ no longer holds a pointer to this object
// while they go.
DesktopLayer::~DesktopLayer() { windowExt_.removeListener(this); }

bool DesktopLayer::claimInstance(const QStringList& arguments) {
  std::error_code ec;
  // The lock file lives in this folder, so it must exist before acquire. The error code keeps a
  // failure from throwing.
  std::filesystem::create_directories(options_.home, ec);
  // The first argument is the program itself, so the search for links starts at the second.
  const QStringList links = linksIn(arguments.mid(1));
  const QString socket = linkSocketPath(QString::fromStdString(options_.home));
  if (!lock_.acquire(options_.home + "/Vantix.lock")) {
    // With no links there is nothing to forward. A failed forward is only logged: the answer is
    // false either way, because another instance holds the lock.
    if (!links.isEmpty() && !forwardLinks(socket, links)) {
      common::commonPrint().log("the running client did not take the links", enums::LogLevel::warning);
    }
    return false;
  }
  // Listening at once: a later instance may start while this one is still starting up;
  // its links wait in the stream until initLink.
  linkServer_ = std::make_unique<LinkServer>();
  // Connected before listen, so no link can arrive without a receiver. The server is the context
  // object, which ends the connection with it, and linkStream_ is declared earlier and so outlives
  // it.
  QObject::connect(linkServer_.get(), &LinkServer::linkReceived, linkServer_.get(),
                   [this](const QString& link) { linkStream_.push(link); });
  linkServer_->listen(socket);
  // Links from this process's own command line take the same stream as those of later instances,
  // so one handler serves both.
  for (const QString& link : links) linkStream_.push(link);
  return true;
}

void DesktopLayer::registerSchemes() { desktop::registerSchemes(options_.dirs, options_.executable); }

void DesktopLayer::prepareWindow(QWindow* window) {
  const DesktopActions& a = options_.actions;
  window_ = std::make_unique<DesktopWindow>(WindowHooks{.storeProps = a.storeWindowProps,
                                                        .props = a.windowProps,
                                                        .savePreferencesDebounce = a.savePreferencesDebounce,
                                                        .handleBackOrExit = a.handleBackOrExit,
                                                        .renderPause = a.renderPause,
                                                        .renderResume = a.renderResume});
  window_->prepare(window);
}

void DesktopLayer::startServices() {
  // Registered before the termination requests exist, so that onShouldTerminate is already
  // reachable through windowExt_ when they start.
  windowExt_.addListener(this);
  termination_ = std::make_unique<TerminationRequests>(&windowExt_);
  const DesktopActions& a = options_.actions;
  tray_ = std::make_unique<Tray>(TrayHandlers{.show = [this] { showWindow(); },
                                              .updateStart = a.updateStart,
                                              .changeMode = a.changeMode,
                                              .updateTun = a.updateTun,
                                              .updateSystemProxy = a.updateSystemProxy,
                                              .updateAutoLaunch = a.updateAutoLaunch,
                                              .copyText = {},
                                              .handleExit =
                                                  [this] {
                                                    // Tested when the tray asks rather than when it is
                                                    // built; without an exit action the request does
                                                    // nothing.
                                                    if (options_.actions.handleExit) {
                                                      common::runDetached(options_.actions.handleExit(), "exit");
                                                    }
                                                  },
                                              .renderActive = a.renderActive},
                                 options_.text);
  hotKeys_ = std::make_unique<HotKeyManager>(makeHotKeyBackend(), [this](enums::HotAction action) {
    const DesktopActions& act = options_.actions;
    // Any action may be left empty, and calling an empty std::function would throw.
    auto call = [](const std::function<void()>& fn) {
      if (fn) fn();
    };
    switch (action) {
      case enums::HotAction::start: call(act.updateStart); break;
      // The one action handled here rather than by the controller: it toggles, so a visible window
      // is hidden and a hidden one is shown.
      case enums::HotAction::view: isWindowVisible() ? hideWindow() : showWindow(); break;
      case enums::HotAction::mode: call(act.updateMode); break;
      case enums::HotAction::proxy: call(act.updateSystemProxy); break;
      case enums::HotAction::tun: call(act.updateTun); break;
    }
  });
  // Settings a crashed run left changed go back before anything sets them again.
  systemProxy_->restoreSaved();
  connectivity_ = std::make_unique<ConnectivityMonitor>();
  // The manager is created only when the monitor started and someone wants the changes. It keeps a
  // raw pointer to the monitor and is declared after it, so it is destroyed first.
  if (connectivity_->start() && a.connectivityChanged) {
    connectivityManager_ = std::make_unique<ConnectivityManager>(connectivity_.get(), a.connectivityChanged);
  }
}

void DesktopLayer::initLink() { desktop::initLink(linkManager_, options_.actions.links); }
void DesktopLayer::destroyLinks() { linkManager_.destroy(); }

void DesktopLayer::updateHotKeys(const std::vector<models::HotKeyAction>& list) {
  // Before startServices the list is dropped, not kept, so the caller has to pass it again
  // afterwards.
  if (!hotKeys_) return;
  try {
    hotKeys_->update(list);
  } catch (const HotKeyError& e) {
    // Entries that could be registered stay active; the failure ends here as a warning and does
    // not reach the caller.
    common::commonPrint().log(std::string("hot keys: ") + e.what(), enums::LogLevel::warning);
  }
}

void DesktopLayer::onProxyState(const models::ProxyState& state) { proxyManager_.onState(state); }

void DesktopLayer::showWindow() {
  if (window_) window_->show();
}
void DesktopLayer::hideWindow() {
  if (window_) window_->hide();
}
bool DesktopLayer::isWindowVisible() const { return window_ && window_->isVisible(); }

// Asked each time: a tray host may come or go while the client runs.
bool DesktopLayer::hasTray() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void DesktopLayer::updateTray(const models::TrayState& state) {
  if (tray_) tray_->update(state);
}

void DesktopLayer::updateAutoLaunch(bool wanted) { autoLaunch_.updateStatus(wanted); }

void DesktopLayer::stopSystemProxy() { proxyManager_.stopAndWait(); }

void DesktopLayer::onShouldTerminate() {
  if (options_.actions.handleExit) common::runDetached(options_.actions.handleExit(), "exit");
}

// Shows the box without blocking and suspends until one of two signals completes the answer. The
// request is taken by value, so it lives in the coroutine frame. Both handlers hold copies of the
// completer and test isCompleted, since a box that finishes is then also destroyed.
QCoro::Task<std::optional<bool>> askInMessageBox(state::MessageRequest request) {
  QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Question, QString::fromStdString(request.title.value_or("")),
                                              QString::fromStdString(request.text));
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton* confirm =
      box->addButton(QString::fromStdString(request.confirmText.value_or(desktopText("confirm"))),
                     QMessageBox::AcceptRole);
  if (request.cancelable) {
    box->addButton(QString::fromStdString(request.cancelText.value_or(desktopText("cancel"))),
                   QMessageBox::RejectRole);
  }
  box->setDefaultButton(confirm);
  common::Completer<std::optional<bool>> answer;
  QObject::connect(box, &QMessageBox::finished, box, [answer, box, confirm](int) mutable {
    if (answer.isCompleted()) return;
    QAbstractButton* clicked = box->clickedButton();
    // The confirm button gives true, another button gives false, and closing with no clicked
    // button gives none.
    answer.complete(clicked == nullptr ? std::nullopt : std::optional<bool>(clicked == static_cast<QAbstractButton*>(confirm)));
  });
  // Covers a box deleted without finishing, for instance at shutdown; otherwise the awaiting
  // coroutine would never resume.
  QObject::connect(box, &QObject::destroyed, box, [answer]() mutable {
    if (!answer.isCompleted()) answer.complete(std::nullopt);
  });
  box->open();
  co_return co_await answer.future();
}

}  // namespace zup::desktop
