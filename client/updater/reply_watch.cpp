/*
 * Aborts a network reply that stays silent for too long. A single timer runs the connect limit
 * first and, once the request is sent, is replaced by the idle limit at each sign of life. The
 * reason is recorded before the abort, so that the caller can tell a time-out from other errors.
 */
#include "client/updater/reply_watch.h"

#include <QNetworkReply>

#include "client/common/async.h"

namespace zup::appupdate {

ReplyWatch::ReplyWatch(QNetworkReply* reply, common::Clock& clock, common::Milliseconds connectLimit,
                       common::Milliseconds idleLimit, std::string idleMessage)
    : reply_(reply), clock_(clock), idleLimit_(idleLimit), idleMessage_(std::move(idleMessage)) {
  arm(connectLimit, "connect timeout");
  connect(reply, &QNetworkReply::requestSent, this, [this] {
    // Set first, because touch does nothing before the request is sent and the connect limit would
    // run on.
    sent_ = true;
    touch();
  });
  connect(reply, &QNetworkReply::metaDataChanged, this, [this] { touch(); });
  connect(reply, &QNetworkReply::finished, this, [this] { stop(); });
}

ReplyWatch::~ReplyWatch() { stop(); }

void ReplyWatch::touch() {
  if (!sent_ || expired_ || !reply_ || reply_->isFinished()) return;
  arm(idleLimit_, idleMessage_);
}

void ReplyWatch::stop() {
  if (timer_) timer_->cancel();
  timer_.reset();
}

void ReplyWatch::arm(common::Milliseconds limit, std::string why) {
  stop();
  timer_ = clock_.startTimer(limit, [this, why = std::move(why)] {
    if (!reply_ || reply_->isFinished()) return;
    expired_ = why;
    reply_->abort();
  });
}

QCoro::Task<void> waitFinished(QNetworkReply* reply) {
  // A finished reply does not emit the signal again, so waiting for it would never end.
  if (reply->isFinished()) co_return;
  common::Completer<bool> done;
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(reply, &QNetworkReply::finished, reply, [done, connection]() mutable {
    QObject::disconnect(*connection);
    if (!done.isCompleted()) done.complete(true);
  });
  co_await done.future();
}

}  // namespace zup::appupdate
