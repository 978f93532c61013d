// The recharge card page's view model: the panel's card settings and the user's own cards,
// minting a card from the own funds, and one field that redeems any code: a recharge card
// code into the balance, any other as a gift card after its preview is confirmed, followed
// by the funds, the subscription and its profile. Messages go out as the application's
// notices while the page is shown; the preview and the created card go to the page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "client/pages/purchase/page_answer.h"
#include "client/pannel/order/card_model.h"
#include "client/pannel/order/card_service.h"
#include "client/pannel/order/order_environment.h"

namespace zup::purchase {

// The texts of a card's expiry: "-" below 1, else the local "yyyy-MM-dd HH:mm".
QString cardTimeText(std::int64_t seconds);
// The panel origin, "/#/recharge-card?redeem=" and the code percent-encoded as a URI component.
QString rechargeShareLink(const std::string& origin, const QString& code);
// The reward lines in the page's words.
QStringList rewardLineTexts(const pannel::GiftCardRewards& rewards);

class RechargeCardModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by PurchasePages.createRechargeCardModel")
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  Q_PROPERTY(QString minYuan READ minYuan NOTIFY changed)
  Q_PROPERTY(QString maxYuan READ maxYuan NOTIFY changed)
  Q_PROPERTY(qint64 dailyLimit READ dailyLimit NOTIFY changed)
  Q_PROPERTY(qint64 expireDays READ expireDays NOTIFY changed)
  Q_PROPERTY(bool hasFunds READ hasFunds NOTIFY changed)
  Q_PROPERTY(QString balanceYuan READ balanceYuan NOTIFY changed)
  Q_PROPERTY(QString commissionYuan READ commissionYuan NOTIFY changed)
  // [{code, yuan, status ("unused", "redeemed", "expired", "refunded", "unknown"), validUntil}]
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
  Q_PROPERTY(bool creating READ creating NOTIFY changed)
  Q_PROPERTY(bool redeeming READ redeeming NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)

 public:
  RechargeCardModel(pannel::OrderEnvironment env, QObject* parent = nullptr);
  ~RechargeCardModel() override;

  bool signedIn() const;
  bool enabled() const { return config_.enable; }
  QString minYuan() const;
  QString maxYuan() const;
  qint64 dailyLimit() const { return config_.dailyLimit; }
  qint64 expireDays() const { return config_.expireDays; }
  bool hasFunds() const;
  QString balanceYuan() const;
  QString commissionYuan() const;
  QVariantList cards() const;
  bool creating() const { return creating_; }
  bool redeeming() const { return redeeming_; }
  bool refreshing() const { return refreshing_; }
  const pannel::RechargeCardConfig& config() const { return config_; }

  // The settings and the card list (signed out: nothing).
  Q_INVOKABLE void load();
  // The pull-down: load() and the funds together.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void create(const QString& amountText);
  Q_INVOKABLE void redeem(const QString& codeText);
  // The gift card preview's answer: true only for Confirm.
  Q_INVOKABLE void answerGiftPreview(bool confirmed);
  Q_INVOKABLE QString shareLink(const QString& code) const;
  Q_INVOKABLE void copyCode(const QString& code);
  Q_INVOKABLE void copyLink(const QString& code);
  Q_INVOKABLE void close();

  // The flows themselves, for tests that wait for their end.
  QCoro::Task<void> loadAll();
  QCoro::Task<void> runRefresh();
  QCoro::Task<void> runCreate(QString amountText);
  QCoro::Task<void> runRedeem(QString codeText);

 signals:
  void changed();
  void amountCleared();
  void codeCleared();
  // The minted card, for the created dialog.
  void created(const QString& code, const QString& yuan, const QString& link);
  // The gift card's preview; the page answers with answerGiftPreview. An empty title is the
  // page's own question.
  void giftPreviewRequested(const QString& title, const QString& description, const QStringList& lines);

 private:
  QCoro::Task<void> loadConfig(std::string token);
  QCoro::Task<void> loadCards(std::string token);
  QCoro::Task<void> refreshFunds();
  QCoro::Task<void> redeemRecharge(std::string token, std::string code);
  QCoro::Task<void> redeemGift(std::string token, std::string code);
  void message(const std::string& key, const std::vector<std::string>& args = {});
  void errorMessage(const std::exception_ptr& error);
  void copy(const QString& text, const char* doneKey);
  bool shown() const { return !closed_; }

  pannel::OrderEnvironment env_;
  pannel::RechargeCardService recharge_;
  pannel::GiftCardService gift_;
  PageAnswer<bool> preview_;
  pannel::RechargeCardConfig config_;
  std::vector<pannel::RechargeCardItem> cards_;
  bool creating_ = false;
  bool redeeming_ = false;
  bool refreshing_ = false;
  bool closed_ = false;
};

}  // namespace zup::purchase
