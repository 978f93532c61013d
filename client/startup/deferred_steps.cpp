#include "client/startup/deferred_steps.h"

#include <exception>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

#include "client/common/common_print.h"

namespace zup::startup {

DeferredSteps::~DeferredSteps() { *alive_ = false; }

void DeferredSteps::add(std::string name, std::function<void()> step) {
  if (cancelled_) return;
  steps_.push_back({std::move(name), std::move(step)});
  if (started_) schedule();
}

void DeferredSteps::start(std::function<void(const std::string&)> ran) {
  if (started_ || cancelled_) return;
  started_ = true;
  ran_ = std::move(ran);
  schedule();
}

void DeferredSteps::cancel() {
  cancelled_ = true;
  steps_.clear();
}

void DeferredSteps::schedule() {
  if (scheduled_ || steps_.empty()) return;
  scheduled_ = true;
  // Queued behind what the event loop already holds (input, timers, the next frame's polish).
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        scheduled_ = false;
        runNext();
      },
      Qt::QueuedConnection);
}

void DeferredSteps::runNext() {
  if (cancelled_ || steps_.empty()) return;
  Step step = std::move(steps_.front());
  steps_.pop_front();
  const std::weak_ptr<bool> alive = alive_;
  try {
    if (step.run) step.run();
  } catch (const std::exception& e) {
    common::commonPrint().log("start-up step " + step.name + " failed: " + e.what(), enums::LogLevel::error);
  }
  // The step may have ended the owner (an exit that tore the window down).
  if (alive.expired()) return;
  if (ran_) ran_(step.name);
  schedule();
}

}  // namespace zup::startup
