// The main window's rules on the desktop: frameless (the client draws its own header), not
// maximisable, at least 380 x 400, the stored size or 680 x 580, and the stored position
// when it lies on a display (a stored (0, 0) centres the window on the display under the
// pointer). Positions are applied on X11 only: Wayland places windows itself. Window
// events become stored settings and controller calls, and the termination requests
// (SIGTERM, SIGINT, SIGHUP, the session manager) become "shouldTerminate".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <qcoro/qcorotask.h>

#include "client/models/config.h"

class QSocketNotifier;
class QWindow;

namespace zup::desktop {

inline constexpr QSize kMinimumWindowSize{380, 400};

struct DisplayArea {
  QRect geometry;   // the full display
  QRect available;  // without panels and docks
  bool primary = false;
};

enum class Placement { centred, stored, system };
struct WindowPlacement {
  Placement how = Placement::system;
  QPoint where;
};

// The position rule for a window of the given size.
WindowPlacement windowPosition(const models::WindowProps& props, QSize size, const std::vector<DisplayArea>& displays,
                               QPoint pointer);

struct WindowHooks {
  std::function<void(models::WindowProps)> storeProps;  // into the settings' window section
  std::function<models::WindowProps()> props;
  std::function<void()> savePreferencesDebounce;
  std::function<QCoro::Task<void>()> handleBackOrExit;
  std::function<void()> renderPause;
  std::function<void()> renderResume;
};

class DesktopWindow : public QObject {
  Q_OBJECT

 public:
  explicit DesktopWindow(WindowHooks hooks, QObject* parent = nullptr);

  // Applies the rules to the window and follows its events; leaves it hidden.
  void prepare(QWindow* window);
  void show();
  void hide();
  bool isVisible() const;
  QWindow* window() const { return window_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  WindowHooks hooks_;
  QWindow* window_ = nullptr;
};

// The "window_ext" channel's listeners: "shouldTerminate" reaches each in order.
class WindowExtListener {
 public:
  virtual ~WindowExtListener() = default;
  virtual void onShouldTerminate() = 0;
};

class WindowExtManager {
 public:
  void addListener(WindowExtListener* listener);
  void removeListener(WindowExtListener* listener);
  // A call from the native side: "shouldTerminate" or "taskbarCreated" (no effect here).
  void handleMethodCall(const std::string& method);

 private:
  std::vector<WindowExtListener*> listeners_;
};

// SIGTERM, SIGINT and SIGHUP through a self-pipe, and the session manager's request to
// save before the session ends; each is one "shouldTerminate".
class TerminationRequests : public QObject {
  Q_OBJECT

 public:
  explicit TerminationRequests(WindowExtManager* target, QObject* parent = nullptr);
  ~TerminationRequests() override;

 private:
  WindowExtManager* target_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace zup::desktop
