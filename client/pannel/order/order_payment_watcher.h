// Polls one order while the user pays on an outside payment page: one detail request per
// interval, at most for the maximum duration, never two at once. A generation counts the
// starts and stops, so an answer that arrives after a stop or a new start is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/common/values.h"

namespace zup::pannel {

class OrderPaymentWatcher {
 public:
  using Fetcher = std::function<QCoro::Task<common::Json>(std::string tradeNo, std::string accessToken)>;
  using Handler = std::function<void()>;

  struct Options {
    Fetcher fetcher;  // required: the order detail call
    common::Clock* clock = nullptr;
    common::Milliseconds interval{5000};
    common::Milliseconds maxDuration{1200000};
  };

  explicit OrderPaymentWatcher(Options options);
  ~OrderPaymentWatcher();

  void start(std::string accessToken, Handler onCancelled, Handler onPaid, Handler onTimeLimit, std::string tradeNo);
  void stop();
  bool stopped() const { return stopped_; }
  bool busy() const { return busy_; }

 private:
  void arm(std::uint64_t generation, std::int64_t tick);
  void onTick(std::uint64_t generation, std::int64_t tick);
  QCoro::Task<void> poll(std::uint64_t generation);
  common::Clock& clock() const;

  Options options_;
  std::unique_ptr<common::Timer> timer_;
  bool stopped_ = true;
  bool busy_ = false;
  std::uint64_t generation_ = 0;
  std::string token_, tradeNo_;
  Handler onCancelled_, onPaid_, onTimeLimit_;
  // Outlives the watcher for polls still in flight.
  std::shared_ptr<OrderPaymentWatcher*> self_;
};

}  // namespace zup::pannel
