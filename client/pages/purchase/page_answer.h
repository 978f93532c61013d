// One awaited answer from a page (a dialog's choice, a pushed page closing): the flow awaits
// the future, the page completes it, and closing the page completes it with the default.
#pragma once

#include <optional>
#include <utility>

#include "client/common/async.h"

namespace zup::purchase {

template <class T>
class PageAnswer {
 public:
  // A new wait; one still open ends with the default answer first.
  common::Future<T> start() {
    finish(T{});
    completer_.emplace();
    return completer_->future();
  }
  void finish(T value) {
    if (!completer_) return;
    // Taken out first: the resumed flow may start the next wait.
    common::Completer<T> done = std::move(*completer_);
    completer_.reset();
    if (!done.isCompleted()) done.complete(std::move(value));
  }
  bool waiting() const { return completer_.has_value(); }

 private:
  std::optional<common::Completer<T>> completer_;
};

}  // namespace zup::purchase
