/*
 * Repeats a one-shot timer that asks the supplied fetcher about one order and ends the watch on a
 * paid answer, a cancelled answer or the time limit, calling at most one handler per start.
 * start() arms the first tick, onTick() arms the next one and launches poll(), and poll() reads
 * the answer. They share stopped_, generation_ and busy_, which decide whether a tick or an answer
 * still counts.
 */
#include "client/pannel/order/order_payment_watcher.h"

#include "client/common/detached.h"

namespace zup::pannel {

OrderPaymentWatcher::OrderPaymentWatcher(Options options)
    : options_(std::move(options)), self_(std::make_shared<OrderPaymentWatcher*>(this)) {}

OrderPaymentWatcher::~OrderPaymentWatcher() {
  *self_ = nullptr;
  stop();
}

common::Clock& OrderPaymentWatcher::clock() const {
  return options_.clock != nullptr ? *options_.clock : common::processClock();
}

void OrderPaymentWatcher::start(std::string accessToken, Handler onCancelled, Handler onPaid, Handler onTimeLimit,
                                std::string tradeNo) {
  stop();
  stopped_ = false;
  ++generation_;
  token_ = std::move(accessToken);
  tradeNo_ = std::move(tradeNo);
  onCancelled_ = std::move(onCancelled);
  onPaid_ = std::move(onPaid);
  onTimeLimit_ = std::move(onTimeLimit);
  arm(generation_, 1);
}

void OrderPaymentWatcher::stop() {
  stopped_ = true;
  ++generation_;
  timer_.reset();
}

// Ticks are one-shot timers re-armed at multiples of the interval from the start, which is
// a periodic timer on a clock that only has one-shot timers.
void OrderPaymentWatcher::arm(std::uint64_t generation, std::int64_t tick) {
  timer_ = clock().startTimer(options_.interval, [this, generation, tick] { onTick(generation, tick); });
}

void OrderPaymentWatcher::onTick(std::uint64_t generation, std::int64_t tick) {
  if (stopped_ || generation != generation_) return;
  // With the defaults, 5000 * 240 reaches 1200000, so tick 240 ends the watch without a poll and
  // only ticks 1 to 239 may poll.
  if (options_.interval.count() * tick >= options_.maxDuration.count()) {
    // The local copy stays valid if the handler starts a new watch or destroys the watcher.
    Handler handler = onTimeLimit_;
    stop();
    if (handler) handler();
    return;
  }
  arm(generation, tick + 1);
  if (busy_) return;
  busy_ = true;
  common::runDetached(poll(generation), "order payment poll");
}

QCoro::Task<void> OrderPaymentWatcher::poll(std::uint64_t generation) {
  // This copy lives in the coroutine frame, so after the await it tells whether the watcher was
  // destroyed before a member is touched.
  std::shared_ptr<OrderPaymentWatcher*> alive = self_;
  common::Json answer;
  bool ok = false;
  try {
    answer = co_await options_.fetcher(tradeNo_, token_);
    ok = true;
  } catch (...) {
    // A failed poll is retried by the next tick.
  }
  OrderPaymentWatcher* self = *alive;
  if (self == nullptr) co_return;
  // Cleared before the generation check: start() and stop() leave the flag set, so a stale answer
  // that did not free it would keep a new run from polling.
  self->busy_ = false;
  if (!ok || self->stopped_ || generation != self->generation_) co_return;
  auto status = answer.find("status");
  auto data = answer.find("data");
  if (status == answer.end() || !status->is_string() || *status != "success" || data == answer.end() ||
      !data->is_object()) {
    co_return;
  }
  auto orderStatus = data->find("status");
  if (orderStatus == data->end() || !orderStatus->is_number()) co_return;
  const double s = orderStatus->get<double>();
  if (s == 3) {
    Handler handler = self->onPaid_;
    self->stop();
    if (handler) handler();
  } else if (s == 2) {
    Handler handler = self->onCancelled_;
    self->stop();
    if (handler) handler();
  }
}

}  // namespace zup::pannel
