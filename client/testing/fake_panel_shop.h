// The fake panel's shop: plans, orders, coupons, payment methods, the checkout, the order
// detail and the recharge and gift cards, over a small book the test fills and inspects.
// It installs its routes as the panel's stateful defaults, so scripted answers still win.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/testing/fake_panel.h"

namespace zup::testing {

class FakeShop {
 public:
  using json = nlohmann::json;
  enum class Checkout { balance, outside, refuse };

  struct Book {
    json plans = json::array();
    std::vector<json> orders;  // every account's orders, each with "owner"
    std::map<std::string, json> coupons;  // code -> coupon object
    json methods = json::array();
    std::optional<json> minAmount = 200;
    Checkout checkout = Checkout::balance;
    std::map<std::string, json> userInfo;  // token -> "data"
    std::map<std::string, std::string> refusedCancels;  // trade number -> message
    std::set<std::string> paidWhenFetched;              // trade numbers paid once their page is fetched
    std::map<std::string, json> machineIds;             // trade number -> "machine_id"
    int issued = 0;
    bool wallClock = false;  // orders made now rather than at a fixed time, as a demo runs
    // Told of each order once it is paid (by the balance checkout or its outside page), with
    // whether the checkout asked for the account's balance to be used.
    std::function<void(const json& order, bool fromBalance)> paid;
    // Cards.
    json cardConfig = json::object();
    json cards = json::array();
    std::map<std::string, json> rechargeRedeems;  // code -> "data" of the redeem answer
    std::map<std::string, json> giftChecks;       // code -> "data" of the check answer
    std::map<std::string, json> giftRedeems;      // code -> "data" of the redeem answer
  };

  // Installs the routes on the panel (which must outlive the shop's use).
  explicit FakeShop(FakePanel& panel);

  Book& book() { return *book_; }
  // Serves the order-making route again, where routes installed after the shop's took it
  // (the panel's simple user routes answer it with a trade number alone).
  void takeOrderSave();
  // A signed-in account whose user information carries the funds (cents).
  void addAccount(const std::string& token, const std::string& email, double balance = 0, double commission = 0);
  void setFunds(const std::string& token, double balance, double commission = 0);
  // An order of the account; "owner" is added. Returns its trade number.
  std::string addOrder(const std::string& token, json order);
  json* order(const std::string& tradeNo);
  // The address the checkout hands out for an outside payment of the trade number.
  std::string paymentUrl(const std::string& tradeNo) const;

 private:
  FakePanel& panel_;
  std::shared_ptr<Book> book_;
};

}  // namespace zup::testing
