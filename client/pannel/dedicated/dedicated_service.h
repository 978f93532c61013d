// `DedicatedService`: the client's calls to the panel's dedicated-machine API under
// "/api/v1/user/dedicated", each through `callAuthAware` with the five dedicated headers,
// unwrapping the reply's "data" and checking its shape. Stateless: it neither retries nor
// caches, and every error reaches the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QLocale>
#include <qcoro/qcorotask.h>

#include "client/pannel/auth_response_handler.h"
#include "client/pannel/dedicated/dedicated_records.h"
#include "client/pannel/http_service.h"

namespace zup::pannel::dedicated {

// A reply whose "data" has not the shape the call expects.
class DedicatedStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The language tag the panel answers in: "ru-RU", "zh-TW" (traditional script, or Taiwan,
// Hong Kong, Macao), "zh-CN" (other Chinese), else "en-US".
std::string contentLanguageFor(const QLocale& locale);
// The client's "locale" setting ("language", "language_region" or "language_script_region");
// the system locale when the setting is absent or has another form.
QLocale dedicatedLocaleFor(const std::optional<std::string>& setting);

class DedicatedService {
 public:
  DedicatedService(HttpService http, std::function<std::string()> userAgent, std::function<QLocale()> locale,
                   AuthResponseHandler* handler = nullptr)
      : http_(std::move(http)), userAgent_(std::move(userAgent)), locale_(std::move(locale)), handler_(handler) {}

  QCoro::Task<DedicatedCatalog> offers(std::string token);
  QCoro::Task<std::vector<DedicatedMachine>> machines(std::string token);
  // The trade number of the new order.
  QCoro::Task<std::string> order(std::string token, std::int64_t offerId, DedicatedPeriod period, std::string regionId);
  QCoro::Task<std::string> renew(std::string token, std::int64_t machineId, DedicatedPeriod period);
  QCoro::Task<DedicatedIpChange> changeIp(std::string token, std::int64_t machineId);
  // The flag as the panel now stores it.
  QCoro::Task<bool> setAutoRenewal(std::string token, bool enable, std::int64_t machineId);
  QCoro::Task<DedicatedRefundQuote> refundQuote(std::string token, std::int64_t machineId);
  // The refunded amount in cents.
  QCoro::Task<std::int64_t> refund(std::string token, std::int64_t machineId);
  QCoro::Task<DedicatedTerms> terms(std::string token);

  // The five headers of every call.
  PanelHeaders headers(const std::string& token) const;
  // The bodies, members in the panel's order.
  static Json orderBody(std::int64_t offerId, DedicatedPeriod period, const std::string& regionId);
  static Json renewBody(std::int64_t machineId, DedicatedPeriod period);
  static Json autoRenewalBody(std::int64_t machineId, bool enable);
  static Json machineBody(std::int64_t machineId);

 private:
  QCoro::Task<std::optional<Json>> get(std::string token, std::string path);
  QCoro::Task<std::optional<Json>> post(std::string token, std::string path, Json body);

  HttpService http_;
  std::function<std::string()> userAgent_;
  std::function<QLocale()> locale_;
  AuthResponseHandler* handler_;
};

}  // namespace zup::pannel::dedicated
