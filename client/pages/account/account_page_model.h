// The account page's view model: what the page shows from the user information and the
// subscription notifiers, the account switches, the top-up, the sync (on opening, on pull
// and every 1800 s while signed in) and the sign-out. The page owns its model, so an
// operation that ends after the page closed finds its model gone and changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/common/date_time.h"
#include "client/pages/account/account_pages_env.h"

namespace zup::accountpages {

// The expiry text: "No expiry" for none or 0, "Plan expired…" when the moment lies before
// now, else the local "yyyy-MM-dd HH:mm".
std::string formatExpiry(std::optional<std::int64_t> seconds, const common::DateTime& now);
// The tag around it: "Validity: No expiry", else "Expires: <text>". The subscription's
// expiry counts when there is one, else the user information's.
std::string expiryTag(const std::optional<pannel::UserSubscribe>& subscription,
                      const std::optional<pannel::UserInfo>& info, const common::DateTime& now);
// The first character of the e-mail upper-cased, "U" for an empty e-mail.
std::string avatarLetter(const std::string& email);
// "¥<balance> / <commission>" in yuan from the panel's fen.
std::string balanceText(double balanceFen, double commissionFen);
// "Loading..." without a subscription, else "<u+d> GB / <limit> GB" in whole GiB, rounded.
std::string trafficText(const std::optional<pannel::UserSubscribe>& subscription);

// The top-up field read: below the minimum (or not a number), not finite, or an amount.
struct DepositAmount {
  enum class Kind { belowMinimum, notFinite, ok };
  Kind kind = Kind::belowMinimum;
  double yuan = 0;
  std::int64_t fen = 0;
};
inline constexpr double kMinimumDeposit = 10;
DepositAmount parseDepositAmount(const QString& text);

class AccountPageModel : public QObject {
  Q_OBJECT
  // "loading", "signIn" or "account".
  Q_PROPERTY(QString view READ view NOTIFY changed)
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(QString avatarLetter READ avatar NOTIFY changed)
  Q_PROPERTY(QString planTag READ planTag NOTIFY changed)
  Q_PROPERTY(QString expiryTag READ expiry NOTIFY changed)
  Q_PROPERTY(QString balanceText READ balance NOTIFY changed)
  Q_PROPERTY(QString trafficText READ traffic NOTIFY changed)
  Q_PROPERTY(bool autoRenewal READ autoRenewal NOTIFY changed)
  Q_PROPERTY(bool remindExpire READ remindExpire NOTIFY changed)
  Q_PROPERTY(bool remindTraffic READ remindTraffic NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(bool ordering READ ordering NOTIFY changed)
  Q_PROPERTY(bool syncing READ syncing NOTIFY changed)
  Q_PROPERTY(QString officialWebsite READ officialWebsite CONSTANT)
  Q_PROPERTY(QString userGroup READ userGroup CONSTANT)
  Q_PROPERTY(QString clientDownload READ clientDownload CONSTANT)

 public:
  static constexpr common::Milliseconds kSyncPeriod{1800 * 1000};

  explicit AccountPageModel(QObject* parent = nullptr);  // over the process's environment
  AccountPageModel(AccountPagesEnvironment* env, QObject* parent = nullptr);
  ~AccountPageModel() override;

  QString view() const;
  QString email() const;
  QString avatar() const;
  QString planTag() const;
  QString expiry() const;
  QString balance() const;
  QString traffic() const;
  bool autoRenewal() const;
  bool remindExpire() const;
  bool remindTraffic() const;
  bool sending() const { return sending_; }
  bool ordering() const { return ordering_; }
  bool syncing() const { return syncing_; }
  QString officialWebsite() const { return QString::fromStdString(env_->links.officialWebsite); }
  QString userGroup() const { return QString::fromStdString(env_->links.userGroup); }
  QString clientDownload() const { return QString::fromStdString(env_->links.clientDownload); }
  bool timerActive() const { return timer_ != nullptr; }

  // The page's start: the cached information and subscription, then a sync when signed
  // in; the periodic sync timer.
  Q_INVOKABLE void start();
  Q_INVOKABLE void sync();
  Q_INVOKABLE void updateSetting(const QString& key, bool value);
  Q_INVOKABLE void recharge(const QString& amountText);
  // After the confirmation: sign-out, the information cleared, the subscription profiles
  // deleted.
  Q_INVOKABLE void logout();
  Q_INVOKABLE void openLink(const QString& url);

  QCoro::Task<void> startTask();
  QCoro::Task<void> syncTask();
  QCoro::Task<void> updateSettingTask(std::string key, bool value);
  QCoro::Task<void> rechargeTask(QString amountText);
  QCoro::Task<void> logoutTask();

 signals:
  void changed();
  void notice(const QString& text);
  // The payment page for the new top-up order.
  void paymentRequested(const QString& tradeNo, double amount, const QString& title, const QString& kind);

 private:
  void armTimer();
  void setFlag(bool& flag, bool value);
  const std::optional<pannel::UserInfo>& info() const;
  std::optional<pannel::UserSubscribe> subscriptionHeld() const;

  AccountPagesEnvironment* env_;
  bool sending_ = false;
  bool ordering_ = false;
  bool syncing_ = false;
  std::unique_ptr<common::Timer> timer_;
  QMetaObject::Connection infoConnection_, subscriptionConnection_, loginConnection_;
};

}  // namespace zup::accountpages
