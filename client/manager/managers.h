// The managers around every page: text scale and view size (ThemeManager), lifecycle,
// brightness and the reactions to state changes (AppStateManager), and the host of the
// core event listener (CoreManager). Each renders its page unchanged; these are the parts
// that are not drawing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "client/core/core_events.h"
#include "client/models/config.h"
#include "client/manager/render.h"
#include "client/manager/root_seams.h"
#include "client/manager/ui_support.h"
#include "client/providers/store.h"

namespace zup::manager {

inline constexpr double kMinTextScale = 0.8;
inline constexpr double kMaxTextScale = 1.4;

double clampTextScale(double scale);
// The theme setting's scale when its switch is on, else the system's factor; clamped.
double themeTextScale(const models::ThemeProps& theme, double systemFactor);
// A top inset over 30 % of the window's height is taken as 20.
double effectiveTopInset(double topInset, double windowHeight);

// Makes a new Measure and CommonTheme on every build, so their caches live until the next.
// The controller is asked for each layout: the root replaces it after the first frame.
class ThemeManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(qreal textScale READ textScale NOTIFY built)
  Q_PROPERTY(QObject* measure READ measureObject NOTIFY built)

 public:
  // `controller` gives the current controller (or none); `systemFactor` is read once at start.
  ThemeManager(std::function<RootController*()> controller, double systemFactor, Measure::LineHeight lineHeight = {},
               QObject* parent = nullptr);

  void build(const models::ThemeProps& theme, const common::ColorScheme& scheme);
  // Every layout: the controller learns the available size first.
  Q_INVOKABLE void layout(qreal width, qreal height);
  Q_INVOKABLE qreal topInset(qreal inset, qreal windowHeight) const { return effectiveTopInset(inset, windowHeight); }

  qreal textScale() const { return scale_; }
  Measure* measure() const { return measure_.get(); }
  const CommonTheme* theme() const { return theme_.get(); }

 signals:
  void built();

 private:
  QObject* measureObject() const { return measure_.get(); }
  std::function<RootController*()> controller_;
  double systemFactor_;
  Measure::LineHeight lineHeight_;
  double scale_ = 1.0;
  std::unique_ptr<Measure, void (*)(Measure*)> measure_{nullptr, [](Measure* m) { m->deleteLater(); }};
  std::unique_ptr<CommonTheme> theme_;
};

// Lifecycle changes, brightness, hover, and the listeners on the check-IP state, the whole
// settings record and the group-update state.
class AppStateManager {
 public:
  // `afterNextFrame` runs a step after the window's next frame; `startDetection` starts a
  // network detection check, `tryDetection` one only when none runs and no address is known.
  AppStateManager(providers::Container& container, Render& render, std::function<RootController*()> controller,
                  std::function<void(std::function<void()>)> afterNextFrame, std::function<void()> startDetection,
                  std::function<void()> tryDetection);
  ~AppStateManager();

  void lifecycle(const std::string& state);
  void brightness(enums::Brightness brightness);
  void hover();

 private:
  Render& render_;
  std::function<RootController*()> controller_;
  std::function<void(std::function<void()>)> afterNextFrame_;
  std::function<void()> startDetection_;
  std::function<void()> tryDetection_;
  std::vector<providers::Subscription> listeners_;
};

// The core event listener, living as long as the window.
class CoreManager {
 public:
  CoreManager(core::CoreContainerHost* host, core::CoreEventManager* events, bool openLogs);
  ~CoreManager();
  core::CoreContainer& container() { return container_; }

 private:
  core::CoreContainer container_;
};

}  // namespace zup::manager
