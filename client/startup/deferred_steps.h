// Work the window's first frame does not need, run after it: each step on a turn of the event
// loop of its own, in the order the steps were added, so the window can draw between two of
// them and no turn holds the start-up's whole cost. A step that adds another puts it last.
// An exit that begins before a step ran cancels it and the ones after it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <QObject>

namespace zup::startup {

class DeferredSteps {
 public:
  DeferredSteps() = default;
  DeferredSteps(const DeferredSteps&) = delete;
  DeferredSteps& operator=(const DeferredSteps&) = delete;
  ~DeferredSteps();

  // Before start: waits for it; after: runs after the steps already waiting.
  void add(std::string name, std::function<void()> step);
  // Starts running the steps from the event loop; a second call does nothing. `ran`, when
  // set, hears each step's name once it has run (the start-up log).
  void start(std::function<void(const std::string&)> ran = {});
  // The steps not yet run never run.
  void cancel();

  bool started() const { return started_; }
  std::size_t pending() const { return steps_.size(); }

 private:
  void schedule();
  void runNext();

  struct Step {
    std::string name;
    std::function<void()> run;
  };
  std::deque<Step> steps_;
  std::function<void(const std::string&)> ran_;
  bool started_ = false;
  bool scheduled_ = false;
  bool cancelled_ = false;
  // Queued calls check it: the steps may go before the event loop reaches them.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zup::startup
