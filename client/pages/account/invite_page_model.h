// The referral page's view model: the cached invite data at start, then the panel's (one
// generate and a second fetch when the user has no code), a refresh every 7200 s while the
// page is shown, the failure state only while nothing is shown, the invite link and the
// invitation text, and the QR code's save and share.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QImage>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/pages/account/account_pages_env.h"
#include "client/pages/account/invite_records.h"

namespace zup::accountpages {

class InvitePageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasData READ hasData NOTIFY changed)
  Q_PROPERTY(bool loadFailed READ loadFailed NOTIFY changed)
  Q_PROPERTY(QString code READ code NOTIFY changed)
  Q_PROPERTY(QString inviteLink READ inviteLink NOTIFY changed)
  Q_PROPERTY(int invitedCount READ invitedCount NOTIFY changed)
  Q_PROPERTY(QString totalCommission READ totalCommission NOTIFY changed)
  Q_PROPERTY(QString invitationText READ invitationText NOTIFY changed)

 public:
  static constexpr common::Milliseconds kRefreshPeriod{7200 * 1000};

  explicit InvitePageModel(QObject* parent = nullptr);  // over the process's environment
  InvitePageModel(AccountPagesEnvironment* env, QObject* parent = nullptr);
  ~InvitePageModel() override;

  // Data with at least one code: the page's content is shown.
  bool hasData() const { return data_ && !data_->codes.empty(); }
  bool loadFailed() const { return loadFailed_; }
  QString code() const;
  QString inviteLink() const;
  int invitedCount() const;
  // "¥" and the total commission in yuan.
  QString totalCommission() const;
  QString invitationText() const;
  const std::optional<InviteCodesData>& data() const { return data_; }
  bool timerActive() const { return timer_ != nullptr; }

  // The cache, then the panel; the two-hour timer.
  Q_INVOKABLE void start();
  Q_INVOKABLE void retry();
  QCoro::Task<void> startTask();
  QCoro::Task<void> loadInviteDataFromPrefs();
  QCoro::Task<void> updateInviteDataFromServer();

  Q_INVOKABLE void copyText(const QString& text, const QString& noticeKey);
  // The grabbed QR box (null when the grab failed) saved as PNG; the path written, or "".
  Q_INVOKABLE QString saveQrCode(const QImage& grabbed);
  Q_INVOKABLE QString shareQrCode(const QImage& grabbed);
  Q_INVOKABLE void captureFailed();
  Q_INVOKABLE void shareInvitation();

 signals:
  void changed();
  void notice(const QString& text);

 private:
  void armTimer();
  void markLoadFailedIfEmpty();
  std::optional<QImage> capture(const QImage& grabbed);

  AccountPagesEnvironment* env_;
  std::optional<InviteCodesData> data_;
  bool loadFailed_ = false;
  std::unique_ptr<common::Timer> timer_;
};

}  // namespace zup::accountpages
