/*
 * Sends the recharge card and gift card requests to the panel and turns each JSON answer into a
 * typed result. Each service method builds its body if it has one, awaits cardCall with a copy of
 * the HTTP service and the handler pointer, and hands the inner "data" value to a model reader.
 * dataAsMap does that unwrapping and throws on an answer of another shape, while fetchMyCards
 * looks for its array itself.
 */
#include "client/pannel/order/card_service.h"

#include <stdexcept>

#include "client/pannel/call_auth_aware.h"

namespace zup::pannel {
namespace card_service_detail {

PanelHeaders authHeaders(const std::string& token) {
  return {{"Authorization", token}, {"Content-Type", "application/json"}, {"app", "client"}};
}

// The result points into `answer`, so callers keep the answer in a local until the reader is done.
// A list does not pass: {"data":[1]} throws with the prefix followed by the whole answer.
const Json& dataAsMap(const Json& answer, const char* prefix) {
  if (answer.is_object()) {
    auto data = answer.find("data");
    if (data != answer.end() && data->is_object()) return *data;
  }
  throw std::runtime_error(std::string(prefix) + answer.dump());
}

constexpr const char* kRechargePrefix = "Unexpected recharge card response: ";
constexpr const char* kGiftPrefix = "Unexpected gift card response: ";

}  // namespace card_service_detail

QCoro::Task<Json> cardCall(HttpService http, AuthResponseHandler* handler, std::string path, std::optional<Json> body,
                           std::string accessToken) {
  PanelHeaders headers = card_service_detail::authHeaders(accessToken);
  // The presence of a body picks the method, so even an empty object is posted. The captures are
  // copies, but the inner coroutine reads them through the closure, which must outlive the task.
  auto request = [http, path, body, headers]() mutable -> QCoro::Task<Json> {
    if (body) co_return co_await http.postRequest(path, *body, headers);
    co_return co_await http.getRequest(path, headers);
  };
  co_return co_await callAuthAware(request, handler);
}

QCoro::Task<RechargeCardConfig> RechargeCardService::fetchConfig(std::string accessToken) {
  Json answer = co_await cardCall(http_, handler_, "/api/v1/user/recharge-card/config", std::nullopt, std::move(accessToken));
  co_return RechargeCardConfig::fromJson(card_service_detail::dataAsMap(answer, card_service_detail::kRechargePrefix));
}

QCoro::Task<std::vector<RechargeCardItem>> RechargeCardService::fetchMyCards(std::string accessToken) {
  Json answer = co_await cardCall(http_, handler_, "/api/v1/user/recharge-card/list", std::nullopt, std::move(accessToken));
  std::vector<RechargeCardItem> items;
  auto data = answer.is_object() ? answer.find("data") : answer.end();
  if (answer.is_object() && data != answer.end() && data->is_array()) {
    for (const Json& e : *data) {
      // Entries that are not objects are dropped, so a card followed by 5 and "x" gives one item.
      // An object the reader rejects still throws and loses the whole list.
      if (e.is_object()) items.push_back(RechargeCardItem::fromJson(e));
    }
  }
  co_return items;
}

QCoro::Task<RechargeCardCreateResult> RechargeCardService::create(std::string accessToken, std::int64_t amountCents) {
  Json body = Json::object();
  body["amount"] = amountCents;
  Json answer = co_await cardCall(http_, handler_, "/api/v1/user/recharge-card/create", body, std::move(accessToken));
  co_return RechargeCardCreateResult::fromJson(card_service_detail::dataAsMap(answer, card_service_detail::kRechargePrefix));
}

QCoro::Task<std::int64_t> RechargeCardService::redeem(std::string accessToken, std::string code) {
  Json body = Json::object();
  // Recharge codes are trimmed and upper-cased before sending; the gift card calls below send the
  // code as given, because its case is kept.
  body["code"] = normalizeCardCode(code);
  Json answer = co_await cardCall(http_, handler_, "/api/v1/user/recharge-card/redeem", body, std::move(accessToken));
  const Json& data = card_service_detail::dataAsMap(answer, card_service_detail::kRechargePrefix);
  auto amount = data.find("amount");
  // This check must stay before rechargeAsInt, which also parses text: without it "500" would
  // count as 500 cents instead of 0.
  if (amount == data.end() || !amount->is_number()) co_return 0;
  co_return rechargeAsInt(&*amount);
}

QCoro::Task<GiftCardCheckResult> GiftCardService::check(std::string accessToken, std::string code) {
  Json body = Json::object();
  body["code"] = std::move(code);
  Json answer = co_await cardCall(http_, handler_, "/api/v1/user/gift-card/check", body, std::move(accessToken));
  co_return GiftCardCheckResult::fromJson(card_service_detail::dataAsMap(answer, card_service_detail::kGiftPrefix));
}

QCoro::Task<GiftCardRedeemResult> GiftCardService::redeem(std::string accessToken, std::string code) {
  Json body = Json::object();
  body["code"] = std::move(code);
  Json answer = co_await cardCall(http_, handler_, "/api/v1/user/gift-card/redeem", body, std::move(accessToken));
  co_return GiftCardRedeemResult::fromJson(card_service_detail::dataAsMap(answer, card_service_detail::kGiftPrefix));
}

}  // namespace zup::pannel
