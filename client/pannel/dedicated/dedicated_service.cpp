/*
 * Turns each dedicated-machine operation into one HTTP exchange: a public method picks the path or
 * builds the body, `get` or `post` adds the prefix and headers and sends it through
 * `callAuthAware`, and the reply's "data" passes a shape check before it is decoded. A reply of
 * the wrong shape ends in DedicatedStateError. User agent and locale are asked for again on each
 * call, so a changed setting takes effect with the next request.
 */
#include "client/pannel/dedicated/dedicated_service.h"

#include <cmath>
#include <utility>

#include <QStringList>
#include <QUrl>

#include "client/pannel/call_auth_aware.h"

namespace zup::pannel::dedicated {
namespace dedicated_service_detail {

constexpr const char* kPrefix = "/api/v1/user/dedicated";

// Returns a reference into the caller's optional, so `data` must outlive the result; the callers
// hold it as a coroutine local. Absent, null and array values all throw, with `what` in the text:
// "offers" gives "Unexpected dedicated offers response".
const Json& RequireMap(const std::optional<Json>& data, const std::string& what) {
  if (!data || !data->is_object()) throw DedicatedStateError("Unexpected dedicated " + what + " response");
  return *data;
}

std::string RequireTradeNo(const std::optional<Json>& data) {
  // The kind is tested before `get_ref`, which throws an error of its own on a value that is not a
  // string. The number must be "data" itself: 12 or {"trade_no": "T9"} is refused.
  if (!data || !data->is_string() || data->get_ref<const std::string&>().empty()) {
    throw DedicatedStateError("Panel did not return trade_no");
  }
  return data->get<std::string>();
}

}  // namespace dedicated_service_detail

using namespace dedicated_service_detail;

std::string contentLanguageFor(const QLocale& locale) {
  // QLocale keeps the current forms of deprecated codes ("iw" is Hebrew, "he").
  const QString language = QLocale::languageToCode(locale.language());
  if (language != QLatin1String("zh")) return language == QLatin1String("ru") ? "ru-RU" : "en-US";
  // The script decides before the region, so traditional Chinese from a place outside the three
  // below still gives "zh-TW".
  if (locale.script() == QLocale::TraditionalHanScript) return "zh-TW";
  const QString region = QLocale::territoryToCode(locale.territory());
  if (region == QLatin1String("TW") || region == QLatin1String("HK") || region == QLatin1String("MO")) return "zh-TW";
  return "zh-CN";
}

QLocale dedicatedLocaleFor(const std::optional<std::string>& setting) {
  if (setting) {
    // Splitting an empty setting gives one empty part, so the test of the first part, not the
    // count, sends it to the system locale. "a_b_c_d" has four parts and ends there too.
    const QStringList parts = QString::fromStdString(*setting).split(QLatin1Char('_'));
    if (parts.size() >= 1 && parts.size() <= 3 && !parts.front().isEmpty()) return QLocale(parts.join(QLatin1Char('_')));
  }
  return QLocale::system();
}

// The token goes out as it is, with no scheme word before it. Either callback may be unset: the
// user agent is then empty and the locale is the system's.
PanelHeaders DedicatedService::headers(const std::string& token) const {
  return {{"Authorization", token},
          {"Content-Type", "application/json"},
          {"app", "client"},
          {"User-Agent", userAgent_ ? userAgent_() : std::string()},
          {"Content-Language", contentLanguageFor(locale_ ? locale_() : QLocale::system())}};
}

Json DedicatedService::orderBody(std::int64_t offerId, DedicatedPeriod period, const std::string& regionId) {
  Json b = Json::object();
  b["offer_id"] = offerId;
  b["period"] = std::string(apiValue(period));
  b["region"] = regionId;
  // Fixed to true and not a parameter, so the caller must have the user's agreement before
  // calling; the same holds for `renewBody`.
  b["agree_terms"] = true;
  return b;
}

Json DedicatedService::renewBody(std::int64_t machineId, DedicatedPeriod period) {
  Json b = Json::object();
  b["machine_id"] = machineId;
  b["period"] = std::string(apiValue(period));
  b["agree_terms"] = true;
  return b;
}

Json DedicatedService::autoRenewalBody(std::int64_t machineId, bool enable) {
  Json b = Json::object();
  b["machine_id"] = machineId;
  b["enable"] = enable;
  return b;
}

Json DedicatedService::machineBody(std::int64_t machineId) {
  Json b = Json::object();
  b["machine_id"] = machineId;
  return b;
}

// The arguments are taken by value because the coroutine suspends, and references to the caller's
// strings could dangle by the time it resumes.
QCoro::Task<std::optional<Json>> DedicatedService::get(std::string token, std::string path) {
  HttpService http = http_;
  PanelHeaders h = headers(token);
  std::string target = kPrefix + path;
  // The closure is a named local on purpose: a coroutine lambda reads its captures from the
  // closure object, which must live until the awaited call is done.
  auto request = [http, h, target]() mutable -> QCoro::Task<Json> { co_return co_await http.getRequest(target, h); };
  Json answer = co_await callAuthAware(request, handler_);
  auto it = answer.find("data");
  // A missing "data" becomes nullopt, while "data": null stays a present JSON null. The shape
  // checks refuse both.
  co_return it == answer.end() ? std::nullopt : std::optional<Json>(std::move(*it));
}

QCoro::Task<std::optional<Json>> DedicatedService::post(std::string token, std::string path, Json body) {
  HttpService http = http_;
  PanelHeaders h = headers(token);
  std::string target = kPrefix + path;
  auto request = [http, h, target, body]() mutable -> QCoro::Task<Json> {
    co_return co_await http.postRequest(target, body, h);
  };
  Json answer = co_await callAuthAware(request, handler_);
  auto it = answer.find("data");
  co_return it == answer.end() ? std::nullopt : std::optional<Json>(std::move(*it));
}

QCoro::Task<DedicatedCatalog> DedicatedService::offers(std::string token) {
  std::optional<Json> data = co_await get(std::move(token), "/offers");
  co_return DedicatedCatalog::fromJson(RequireMap(data, "offers"));
}

QCoro::Task<std::vector<DedicatedMachine>> DedicatedService::machines(std::string token) {
  std::optional<Json> data = co_await get(std::move(token), "/fetch");
  if (!data || !data->is_array()) throw DedicatedStateError("Unexpected dedicated machine list response");
  std::vector<DedicatedMachine> list;
  for (const Json& e : *data) {
    // Elements that are not objects are skipped without an error, so a list of two objects, a
    // number and a string gives two machines.
    if (e.is_object()) list.push_back(DedicatedMachine::fromJson(e));
  }
  co_return list;
}

QCoro::Task<std::string> DedicatedService::order(std::string token, std::int64_t offerId, DedicatedPeriod period,
                                                 std::string regionId) {
  std::optional<Json> data = co_await post(std::move(token), "/order", orderBody(offerId, period, regionId));
  co_return RequireTradeNo(data);
}

QCoro::Task<std::string> DedicatedService::renew(std::string token, std::int64_t machineId, DedicatedPeriod period) {
  std::optional<Json> data = co_await post(std::move(token), "/renew", renewBody(machineId, period));
  co_return RequireTradeNo(data);
}

QCoro::Task<DedicatedIpChange> DedicatedService::changeIp(std::string token, std::int64_t machineId) {
  std::optional<Json> data = co_await post(std::move(token), "/change-ip", machineBody(machineId));
  co_return DedicatedIpChange::fromJson(RequireMap(data, "change-ip"));
}

QCoro::Task<bool> DedicatedService::setAutoRenewal(std::string token, bool enable, std::int64_t machineId) {
  std::optional<Json> data = co_await post(std::move(token), "/auto-renewal", autoRenewalBody(machineId, enable));
  const Json& o = RequireMap(data, "auto-renewal");
  auto flag = o.find("auto_renewal");
  // Returns the panel's flag and not the requested one, so the result can differ from `enable`.
  // Among numbers 0 is false and 2 is true; the string "true" throws.
  if (flag != o.end() && flag->is_boolean()) co_return flag->get<bool>();
  if (flag != o.end() && flag->is_number()) co_return flag->get<double>() != 0;
  throw DedicatedStateError("Panel did not return auto_renewal");
}

QCoro::Task<DedicatedRefundQuote> DedicatedService::refundQuote(std::string token, std::int64_t machineId) {
  std::optional<Json> data = co_await get(std::move(token), "/refund-quote?machine_id=" + std::to_string(machineId));
  co_return DedicatedRefundQuote::fromJson(RequireMap(data, "refund quote"));
}

QCoro::Task<std::int64_t> DedicatedService::refund(std::string token, std::int64_t machineId) {
  std::optional<Json> data = co_await post(std::move(token), "/refund", machineBody(machineId));
  const Json& o = RequireMap(data, "refund");
  auto amount = o.find("refunded");
  std::optional<std::int64_t> cents;
  // Testing the kind first leaves `cents` empty for `true` or an object. Of the rest, 1999.9 gives
  // 1999 and "1999" gives 1999, but "19.5" does not read as an integer and throws.
  if (amount != o.end() && (amount->is_number() || amount->is_string())) cents = asIntOrNull(&*amount);
  if (!cents) throw DedicatedStateError("Panel did not return refunded amount");
  co_return *cents;
}

QCoro::Task<DedicatedTerms> DedicatedService::terms(std::string token) {
  // The language travels twice, in this query and in the Content-Language header; both come from
  // `locale_` through the same function.
  const QByteArray language =
      QUrl::toPercentEncoding(QString::fromStdString(contentLanguageFor(locale_ ? locale_() : QLocale::system())));
  std::optional<Json> data = co_await get(std::move(token), "/terms?language=" + language.toStdString());
  co_return DedicatedTerms::fromJson(RequireMap(data, "terms"));
}

}  // namespace zup::pannel::dedicated
