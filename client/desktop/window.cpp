/*
 * Places and drives the main window, and turns requests to end the program into listener calls.
 * DesktopWindow::prepare sizes the QWindow and filters its events from then on, passing them to
 * hooks that store the geometry, pause or resume rendering and decide what a close does; show and
 * hide do nothing before it. TerminationRequests carries signals over a socket pair into the Qt
 * event loop and hands them, like the session's end request, to WindowExtManager. The pair's write
 * end and the signal handlers are process-wide, so only one TerminationRequests may exist at a
 * time.
 */
#include "client/desktop/window.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QSocketNotifier>
#include <QWindow>

#include "client/common/common_print.h"
#include "client/common/detached.h"

namespace zup::desktop {

namespace {

// The write end of the self-pipe; written by the signal handler only.
int terminationPipeWrite = -1;

void onTerminationSignal(int) {
  // write may change errno while the interrupted code is about to read it. Only async-signal-safe
  // calls are allowed here, so the real work waits for the notifier. The socket does not block: a
  // full buffer drops the byte, but the unread ones already wake the notifier.
  const int saved = errno;
  const char byte = 1;
  if (terminationPipeWrite >= 0) (void)!::write(terminationPipeWrite, &byte, 1);
  errno = saved;
}

// Left and top edges inclusive, right and bottom exclusive.
bool displayHolds(const DisplayArea& d, QPoint p) {
  const QRect area(d.available.topLeft(), d.geometry.size());
  return p.x() >= area.left() && p.y() >= area.top() && p.x() < area.left() + area.width() &&
         p.y() < area.top() + area.height();
}

}  // namespace

WindowPlacement windowPosition(const models::WindowProps& props, QSize size, const std::vector<DisplayArea>& displays,
                               QPoint pointer) {
  const int left = static_cast<int>(props.left().value_or(0));
  const int top = static_cast<int>(props.top().value_or(0));
  // Both values 0 or missing count as no stored position. Otherwise the top left or bottom right
  // corner must lie on a display; a position left over from a screen that is gone is dropped and
  // the system places the window.
  if (left != 0 || top != 0) {
    const QPoint topLeft(left, top);
    const QPoint bottomRight(left + size.width(), top + size.height());
    for (const DisplayArea& d : displays) {
      if (displayHolds(d, topLeft) || displayHolds(d, bottomRight)) return {Placement::stored, topLeft};
    }
    return {Placement::system, {}};
  }
  // Centring prefers the display under the pointer, then the primary one, then the first in the
  // list; with no display the system decides.
  const DisplayArea* chosen = nullptr;
  for (const DisplayArea& d : displays) {
    if (d.geometry.contains(pointer)) {
      chosen = &d;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const DisplayArea& d : displays) {
      if (d.primary) chosen = &d;
    }
  }
  if (chosen == nullptr && !displays.empty()) chosen = &displays.front();
  if (chosen == nullptr) return {Placement::system, {}};
  // The available area leaves out panels. With an area at 0,0 of 1920 by 1040 and a window of 800
  // by 600, the corner is 560,220.
  const QRect& area = chosen->available;
  return {Placement::centred,
          QPoint(area.left() + (area.width() - size.width()) / 2, area.top() + (area.height() - size.height()) / 2)};
}

DesktopWindow::DesktopWindow(WindowHooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {}

void DesktopWindow::prepare(QWindow* window) {
  window_ = window;
  const models::WindowProps props = hooks_.props ? hooks_.props() : models::WindowProps();
  const models::WindowSize stored = props.size();
  const QSize size(static_cast<int>(stored.width), static_cast<int>(stored.height));
  window->setFlags((window->flags() | Qt::Window | Qt::FramelessWindowHint) & ~Qt::WindowMaximizeButtonHint);
  window->setMinimumSize(kMinimumWindowSize);
  window->setWindowState(Qt::WindowNoState);
  window->resize(size.expandedTo(kMinimumWindowSize));
  // An X11 client can place its own window; Wayland does not let it.
  if (QGuiApplication::platformName() == "xcb") {
    std::vector<DisplayArea> displays;
    for (QScreen* screen : QGuiApplication::screens()) {
      displays.push_back({screen->geometry(), screen->availableGeometry(), screen == QGuiApplication::primaryScreen()});
    }
    const WindowPlacement placement = windowPosition(props, window->size(), displays, QCursor::pos());
    if (placement.how != Placement::system) window->setPosition(placement.where);
  }
  // Installed last, so that events delivered during the setup above are not stored as the user's
  // changes.
  window->installEventFilter(this);
}

void DesktopWindow::show() {
  if (window_ == nullptr) return;
  if (hooks_.renderResume) hooks_.renderResume();
  // Clears only the minimised bit, so a maximised window comes back maximised.
  window_->setWindowStates(window_->windowStates() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->requestActivate();
}

void DesktopWindow::hide() {
  if (window_ == nullptr) return;
  if (hooks_.renderPause) hooks_.renderPause();
  window_->hide();
}

bool DesktopWindow::isVisible() const {
  const bool visible = window_ != nullptr && window_->isVisible();
  common::commonPrint().log(std::string("window visible check: ") + (visible ? "true" : "false"));
  return visible;
}

bool DesktopWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  auto props = [this] { return hooks_.props ? hooks_.props() : models::WindowProps(); };
  switch (event->type()) {
    case QEvent::Close:
      // Closing is the controller's decision (hide to the tray or exit).
      event->ignore();
      if (hooks_.handleBackOrExit) common::runDetached(hooks_.handleBackOrExit(), "close window");
      return true;
    case QEvent::Move:
      if (hooks_.storeProps) {
        const QPoint p = static_cast<QMoveEvent*>(event)->pos();
        // copyWith changes only the named fields of the props read at this moment, so the size
        // stored by a Resize survives a move.
        hooks_.storeProps(props().copyWith({.top = std::optional<double>(p.y()), .left = std::optional<double>(p.x())}));
      }
      break;
    case QEvent::Resize:
      if (hooks_.storeProps) {
        const QSize s = static_cast<QResizeEvent*>(event)->size();
        hooks_.storeProps(props().copyWith({.width = double(s.width()), .height = double(s.height())}));
      }
      break;
    case QEvent::WindowStateChange:
      // The system offers no maximise button (the flags above); the title bar's own button
      // maximises and restores, so a maximised state is kept.
      if (window_->windowStates() & Qt::WindowMinimized) {
        if (hooks_.savePreferencesDebounce) hooks_.savePreferencesDebounce();
        common::commonPrint().log("minimize");
        if (hooks_.renderPause) hooks_.renderPause();
      } else {
        common::commonPrint().log("restore");
        if (hooks_.renderResume) hooks_.renderResume();
      }
      break;
    case QEvent::KeyPress: {
      // Ctrl+W is the keyboard's close request, handled as the close button is.
      auto* key = static_cast<QKeyEvent*>(event);
      // The keypad flag is masked out before the comparison; an added Shift or Alt still makes it
      // fail.
      if (key->key() == Qt::Key_W && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
        if (hooks_.handleBackOrExit) common::runDetached(hooks_.handleBackOrExit(), "close window");
        return true;
      }
      break;
    }
    case QEvent::FocusIn:
      common::commonPrint().log("focus");
      if (hooks_.renderResume) hooks_.renderResume();
      break;
    default: break;
  }
  return false;
}

// Listeners are kept as bare pointers, so each must be removed before it is destroyed. One added
// twice is called twice, and a single removeListener drops both entries.
void WindowExtManager::addListener(WindowExtListener* listener) { listeners_.push_back(listener); }

void WindowExtManager::removeListener(WindowExtListener* listener) { std::erase(listeners_, listener); }

void WindowExtManager::handleMethodCall(const std::string& method) {
  if (method != "shouldTerminate") return;
  // The loop runs over a copy, since a listener that adds or removes listeners during its call
  // would invalidate the iterators.
  auto listeners = listeners_;
  for (WindowExtListener* l : listeners) l->onShouldTerminate();
}

TerminationRequests::TerminationRequests(WindowExtManager* target, QObject* parent) : QObject(parent), target_(target) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    common::commonPrint().log("termination signals not followed", enums::LogLevel::warning);
    return;
  }
  terminationPipeWrite = fds[0];
  notifier_ = new QSocketNotifier(fds[1], QSocketNotifier::Read, this);
  // Drains the waiting bytes, as unread ones would activate the notifier again at once. Signals
  // that arrive close together can thus give a single shouldTerminate.
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char buffer[64];
    bool any = false;
    while (::read(static_cast<int>(notifier_->socket()), buffer, sizeof(buffer)) > 0) any = true;
    if (any) target_->handleMethodCall("shouldTerminate");
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager&) { target_->handleMethodCall("shouldTerminate"); });
  }
}

TerminationRequests::~TerminationRequests() {
  // Default handling is back before a descriptor is closed; otherwise a late signal could write to
  // a closed or reused number. The notifier is likewise deleted before its socket is closed.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
  if (notifier_ != nullptr) {
    const int readEnd = static_cast<int>(notifier_->socket());
    delete notifier_;
    ::close(readEnd);
  }
  if (terminationPipeWrite >= 0) ::close(terminationPipeWrite);
  terminationPipeWrite = -1;
}

}  // namespace zup::desktop
