// The view models of one dedicated machine: its page (header, sections by status, the 15 s
// poll request, the 1 s ticker while a running time or a cool-down shows, auto-renewal and
// the IP change with its pending mark), the renew sheet (period, agreement, renewal order
// and the search for an order an uncertain answer may have made) and the refund sheet
// (quote, confirmation). Every step after an await checks that its page or sheet exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/pages/dedicated/dedicated_page_env.h"
#include "client/pannel/dedicated/dedicated_records.h"

namespace zup::dedicatedpages {

namespace dd = pannel::dedicated;

class DedicatedMachineModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(double machineId READ machineId WRITE setMachineId NOTIFY changed)
  // "loading", "gone", "error" or "machine".
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  // The machine's page as values, built with one clock reading (see view()).
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
  Q_PROPERTY(bool ticking READ ticking NOTIFY changed)
  Q_PROPERTY(bool polling READ polling NOTIFY changed)
  Q_PROPERTY(bool loadedOnce READ loadedOnce NOTIFY changed)
  Q_PROPERTY(bool savingAutoRenewal READ savingAutoRenewal NOTIFY changed)
  Q_PROPERTY(bool changingIp READ changingIp NOTIFY changed)

 public:
  explicit DedicatedMachineModel(QObject* parent = nullptr);
  ~DedicatedMachineModel() override;

  double machineId() const { return static_cast<double>(id_); }
  void setMachineId(double id);
  QString phase() const;
  QString title() const;
  QVariantMap view() const { return view_; }
  bool ticking() const { return static_cast<bool>(ticker_); }
  bool polling() const { return static_cast<bool>(release_); }
  bool loadedOnce() const { return loadedOnce_; }
  bool savingAutoRenewal() const { return saving_; }
  bool changingIp() const { return changingIp_; }

  // After the first drawing: the catalog when there is none, then the forced machines load.
  Q_INVOKABLE void start();
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void setAutoRenewal(bool wanted);
  // The confirmation may be asked: the clock read once, nothing running, no block.
  Q_INVOKABLE bool canChangeIp() const;
  // "Only IPv4 is changed" or "Both IPv4 and IPv6 are changed".
  Q_INVOKABLE QString changeIpScope() const;
  // After the confirmation said yes.
  Q_INVOKABLE void changeIp();
  // The machine's title as renew and refund sheets get it.
  Q_INVOKABLE QString sheetTitle() const;
  Q_INVOKABLE QString refundTitle() const;
  // The page goes: its poll request released, the ticker stopped.
  Q_INVOKABLE void close();

 signals:
  void changed();
  void message(const QString& text);

 private:
  const dd::DedicatedMachine* machine() const;
  void rebuild();
  void syncTicker(bool needed);
  bool ipChangePending(const dd::DedicatedMachine& m, std::int64_t nowSeconds) const;
  QCoro::Task<void> runStart();
  QCoro::Task<void> runAutoRenewal(bool wanted);
  QCoro::Task<void> runChangeIp();
  bool alive() const { return *alive_ && !closed_; }

  struct IpChangeMark {
    std::int64_t at = 0;
    std::optional<std::int64_t> before;
  };

  DedicatedPageEnvironment& env_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::int64_t id_ = -1;
  std::function<void()> release_;
  std::unique_ptr<common::Timer> ticker_;
  bool loadedOnce_ = false;
  bool saving_ = false;
  bool changingIp_ = false;
  bool closed_ = false;
  std::optional<IpChangeMark> mark_;
  QVariantMap view_;
};

// What the renew sheet closes with: {kind: "pay", tradeNo, amount (yuan), name} or
// {kind: "orders"}.
class DedicatedRenewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(double machineId READ machineId WRITE setMachineId NOTIFY changed)
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QVariantMap prices READ prices NOTIFY changed)
  Q_PROPERTY(QString selectedPeriod READ selectedPeriod NOTIFY changed)
  Q_PROPERTY(bool agreed READ agreed NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
  Q_PROPERTY(QString priceText READ priceText NOTIFY changed)
  Q_PROPERTY(bool canPay READ canPay NOTIFY changed)

 public:
  explicit DedicatedRenewModel(QObject* parent = nullptr);
  ~DedicatedRenewModel() override;

  double machineId() const { return static_cast<double>(machine_.id); }
  // The machine as the notifier has it now: the sheet is built with it.
  void setMachineId(double id);
  QString title() const { return title_; }
  void setTitle(const QString& t) {
    title_ = t;
    emit changed();
  }
  QString subtitle() const;
  QVariantMap prices() const;
  QString selectedPeriod() const;
  bool agreed() const { return agreedTermsVersion_.has_value(); }
  QString error() const { return error_.value_or(QString()); }
  bool submitting() const { return submitting_; }
  QString priceText() const;
  bool canPay() const { return agreedTermsVersion_ && price() && !submitting_; }

  Q_INVOKABLE void start();
  Q_INVOKABLE void choosePeriod(const QString& api);
  Q_INVOKABLE void toggleAgree(bool on);
  Q_INVOKABLE QObject* loadTerms();
  Q_INVOKABLE void termsOpening();
  Q_INVOKABLE void termsAgreed();
  Q_INVOKABLE void submit();
  Q_INVOKABLE void close();

 signals:
  void changed();
  void finished(const QVariantMap& outcome);
  void confirmFoundOrder(const QVariantMap& order);

 private:
  std::optional<std::int64_t> price() const;
  std::int64_t currentTermsVersion() const;
  bool alive() const { return *alive_ && !closed_; }
  void setError(const QString& text);
  QCoro::Task<void> runSubmit();

  DedicatedPageEnvironment& env_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  dd::DedicatedMachine machine_;
  QString title_;
  std::optional<dd::DedicatedPeriod> chosenPeriod_;
  std::optional<std::int64_t> agreedTermsVersion_;
  std::optional<std::int64_t> loadedTermsVersion_;
  std::optional<QString> error_;
  bool submitting_ = false;
  bool closed_ = false;
};

class DedicatedRefundModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(double machineId READ machineId WRITE setMachineId NOTIFY changed)
  // "loading", "failed", "quote" or "denied".
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  // paid, usedLabel, used, setupFee, refund.
  Q_PROPERTY(QVariantMap lines READ lines NOTIFY changed)
  Q_PROPERTY(QString denyText READ denyText NOTIFY changed)
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)

 public:
  explicit DedicatedRefundModel(QObject* parent = nullptr);
  ~DedicatedRefundModel() override;

  double machineId() const { return static_cast<double>(id_); }
  // Starts the quote's load.
  void setMachineId(double id);
  QString phase() const { return phase_; }
  QVariantMap lines() const;
  QString denyText() const;
  bool submitting() const { return submitting_; }
  QString error() const { return error_; }

  Q_INVOKABLE void retry();
  Q_INVOKABLE void confirm();
  Q_INVOKABLE void close();

 signals:
  void changed();
  // The refunded amount in cents.
  void finished(double cents);

 private:
  bool alive() const { return *alive_ && !closed_; }
  QCoro::Task<void> runLoad(std::uint64_t serial);
  QCoro::Task<void> runConfirm();

  DedicatedPageEnvironment& env_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::int64_t id_ = -1;
  std::uint64_t serial_ = 0;
  QString phase_ = QStringLiteral("loading");
  std::optional<dd::DedicatedRefundQuote> quote_;
  bool submitting_ = false;
  bool closed_ = false;
  QString error_;
};

// The user-facing text of a refund's deny reason.
QString dedicatedRefundDenyText(const std::optional<std::string>& reason);

}  // namespace zup::dedicatedpages
