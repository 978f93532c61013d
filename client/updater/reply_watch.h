// Time limits of one QNetworkReply on the client clock: the request must be sent (the
// connection, TLS and the request written) within the connect limit, and after that data
// must keep arriving, no gap longer than the idle limit (before the answer's head too).
// A limit that passes aborts the reply and records why.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <qcoro/qcorotask.h>

#include "client/common/clock.h"

class QNetworkReply;

namespace zup::appupdate {

class ReplyWatch : public QObject {
  Q_OBJECT

 public:
  ReplyWatch(QNetworkReply* reply, common::Clock& clock, common::Milliseconds connectLimit,
             common::Milliseconds idleLimit, std::string idleMessage);
  ~ReplyWatch() override;

  // The limit that aborted the reply ("connect timeout" or the idle message), if one did.
  const std::optional<std::string>& expired() const { return expired_; }
  // Restarts the idle limit (each chunk of the body).
  void touch();
  void stop();

 private:
  void arm(common::Milliseconds limit, std::string why);

  QPointer<QNetworkReply> reply_;
  common::Clock& clock_;
  common::Milliseconds idleLimit_;
  std::string idleMessage_;
  bool sent_ = false;
  std::unique_ptr<common::Timer> timer_;
  std::optional<std::string> expired_;
};

// Resumes when the reply has finished (at once when it has).
QCoro::Task<void> waitFinished(QNetworkReply* reply);

}  // namespace zup::appupdate
