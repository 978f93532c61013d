/*
 * Switches the window's frames off after a delayed request and on again at once. pause only starts
 * a throttled wait, doPause runs when it ends, and resume cancels a wait still running. The target
 * is called only when paused_ really changes.
 */
#include "client/manager/render.h"

#include <QPointer>

#include "client/common/common_print.h"

namespace zup::manager {

Render::Render(common::Throttler* throttler, QObject* parent) : QObject(parent), throttler_(throttler) {}

bool Render::pausePending() const { return throttler().isPending(enums::FunctionTag::renderPause); }

void Render::pause() {
  // The throttler may be the process's and outlive this switch.
  QPointer<Render> self(this);
  throttler().call(
      enums::FunctionTag::renderPause,
      [self] {
        if (self) self->doPause();
      },
      kRenderPauseDelay);
}

void Render::doPause() {
  if (paused_) return;
  paused_ = true;
  if (target_ != nullptr) target_->stopFrames();
  emit pausedChanged();
  common::commonPrint().log("pause");
}

void Render::resume() {
  throttler().cancel(enums::FunctionTag::renderPause);
  if (!paused_) return;
  paused_ = false;
  if (target_ != nullptr) target_->startFrames();
  emit pausedChanged();
  common::commonPrint().log("resume");
}

void Render::active() {
  // resume first clears a running wait; otherwise pause would be ignored and the old, shorter
  // remainder would count.
  resume();
  pause();
}

}  // namespace zup::manager
