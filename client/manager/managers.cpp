/*
 * Links the root's managers to the controller, the renderer, network detection and the core
 * listener. ThemeManager builds scale, measure and theme together and then signals;
 * AppStateManager turns provider changes and window events into calls. The controller is looked up
 * at the moment of a call, so a replaced one is reached and a null one is skipped.
 */
#include "client/manager/managers.h"

#include <algorithm>

#include "client/common/common_print.h"
#include "client/providers/derived.h"

namespace zup::manager {

double clampTextScale(double scale) { return std::clamp(scale, kMinTextScale, kMaxTextScale); }

double themeTextScale(const models::ThemeProps& theme, double systemFactor) {
  return clampTextScale(theme.textScale().enable() ? theme.textScale().scale() : systemFactor);
}

double effectiveTopInset(double topInset, double windowHeight) {
  // Strictly greater, so an inset of exactly 30 % stays as it is.
  return topInset > windowHeight * 0.3 ? 20 : topInset;
}

ThemeManager::ThemeManager(std::function<RootController*()> controller, double systemFactor,
                           Measure::LineHeight lineHeight, QObject* parent)
    : QObject(parent), controller_(std::move(controller)), systemFactor_(systemFactor), lineHeight_(std::move(lineHeight)) {}

void ThemeManager::build(const models::ThemeProps& theme, const common::ColorScheme& scheme) {
  scale_ = themeTextScale(theme, systemFactor_);
  measure_.reset(new Measure(scale_, lineHeight_));
  theme_ = std::make_unique<CommonTheme>(scheme);
  // Emitted last, because properties bound to it read the scale and measure just set. The replaced
  // Measure is released through deleteLater, so it outlives this call.
  emit built();
}

void ThemeManager::layout(qreal width, qreal height) {
  RootController* controller = controller_ ? controller_() : nullptr;
  if (controller != nullptr) controller->updateViewSize(models::Size({.width = width, .height = height}));
}

AppStateManager::AppStateManager(providers::Container& container, Render& render,
                                 std::function<RootController*()> controller,
                                 std::function<void(std::function<void()>)> afterNextFrame,
                                 std::function<void()> startDetection, std::function<void()> tryDetection)
    : render_(render),
      controller_(std::move(controller)),
      afterNextFrame_(std::move(afterNextFrame)),
      startDetection_(std::move(startDetection)),
      tryDetection_(std::move(tryDetection)) {
  // The final true runs the callback at once with the current value, so detection can start inside
  // this constructor.
  listeners_.push_back(container.listen(
      providers::checkIpProvider,
      [this](const std::optional<models::VM2<std::int64_t, bool>>&, const models::VM2<std::int64_t, bool>& next) {
        if (next.b && startDetection_) startDetection_();
      },
      true));
  listeners_.push_back(container.listen(providers::configStateProvider, [this](const auto&, const auto&) {
    if (auto* c = controller_()) c->savePreferencesDebounce();
  }));
  listeners_.push_back(container.listen(providers::needUpdateGroupsProvider, [this](const auto&, const auto&) {
    if (auto* c = controller_()) c->updateGroupsDebounce();
  }));
}

// listeners_ is declared last and so destroyed first, before the functions its callbacks use.
AppStateManager::~AppStateManager() = default;

void AppStateManager::lifecycle(const std::string& state) {
  common::commonPrint().log(state);
  if (state != "resumed") return;
  render_.resume();
  if (!tryDetection_) return;
  if (afterNextFrame_) {
    // Passes a copy, so the waiting step does not depend on this manager.
    afterNextFrame_(tryDetection_);
  } else {
    tryDetection_();
  }
}

void AppStateManager::brightness(enums::Brightness brightness) {
  if (auto* c = controller_()) c->updateBrightness(brightness);
}

void AppStateManager::hover() { render_.resume(); }

CoreManager::CoreManager(core::CoreContainerHost* host, core::CoreEventManager* events, bool openLogs)
    : container_(host, events) {
  // Paired with dispose in the destructor.
  container_.initState(openLogs);
}

CoreManager::~CoreManager() { container_.dispose(); }

}  // namespace zup::manager
