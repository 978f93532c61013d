// The frame switch of the window: a pause request stops frame production 5 s after the
// first request (further requests while that wait runs change nothing); any resume in
// between cancels it. Paused, the shell's animations (bound to `paused`) stop and the
// window schedules no frames; a resume schedules one.
#pragma once

#include <memory>

#include <QObject>

#include "client/common/debouncer.h"

namespace zup::manager {

inline constexpr common::Milliseconds kRenderPauseDelay{5000};

// What pausing acts on: the window's frame requests.
class FrameTarget {
 public:
  virtual ~FrameTarget() = default;
  virtual void stopFrames() = 0;
  // Puts frame production back and asks for a frame.
  virtual void startFrames() = 0;
};

class Render : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool paused READ paused NOTIFY pausedChanged)

 public:
  // The throttler keys the wait by the render-pause tag (the shared one when none).
  explicit Render(common::Throttler* throttler = nullptr, QObject* parent = nullptr);

  void setTarget(FrameTarget* target) { target_ = target; }
  bool paused() const { return paused_; }
  Q_INVOKABLE bool pausePending() const;

  Q_INVOKABLE void pause();
  Q_INVOKABLE void resume();
  // Frames for at most 5 s: resume, then pause.
  Q_INVOKABLE void active();

 signals:
  void pausedChanged();

 private:
  void doPause();
  common::Throttler& throttler() const { return throttler_ != nullptr ? *throttler_ : common::throttler(); }

  common::Throttler* throttler_;
  FrameTarget* target_ = nullptr;
  bool paused_ = false;
};

}  // namespace zup::manager
