// The recharge card and gift card calls of the signed-in user, each wrapped in
// callAuthAware. A 200 answer without a "data" object is an error naming the answer,
// except for the card list, which is then empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/pannel/auth_response_handler.h"
#include "client/pannel/http_service.h"
#include "client/pannel/order/card_model.h"

namespace zup::pannel {

class RechargeCardService {
 public:
  explicit RechargeCardService(HttpService http, AuthResponseHandler* handler = nullptr)
      : http_(std::move(http)), handler_(handler) {}
  QCoro::Task<RechargeCardConfig> fetchConfig(std::string accessToken);
  QCoro::Task<std::vector<RechargeCardItem>> fetchMyCards(std::string accessToken);
  QCoro::Task<RechargeCardCreateResult> create(std::string accessToken, std::int64_t amountCents);
  // The cents credited: a number truncated, anything else 0.
  QCoro::Task<std::int64_t> redeem(std::string accessToken, std::string code);

 private:
  HttpService http_;
  AuthResponseHandler* handler_;
};

class GiftCardService {
 public:
  explicit GiftCardService(HttpService http, AuthResponseHandler* handler = nullptr)
      : http_(std::move(http)), handler_(handler) {}
  QCoro::Task<GiftCardCheckResult> check(std::string accessToken, std::string code);
  QCoro::Task<GiftCardRedeemResult> redeem(std::string accessToken, std::string code);

 private:
  HttpService http_;
  AuthResponseHandler* handler_;
};

// The panel call with the cards' three headers, inside callAuthAware; GET without a body.
QCoro::Task<Json> cardCall(HttpService http, AuthResponseHandler* handler, std::string path,
                           std::optional<Json> body, std::string accessToken);

}  // namespace zup::pannel
