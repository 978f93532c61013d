/*
 * Installs routes on a fake panel that sell plans, take payment and handle cards, with their state
 * in one shared Book that tests edit and read directly. Saving an order prices it from the plans
 * and coupons and stores it with status 0. A checkout then pays it at once, hands out a page whose
 * fetch pays it, or refuses, as the book's checkout mode says. Both paying paths go through
 * MarkPaid, which sets status 3 and calls the paid callback. Routes under /api/v1/user first let
 * the panel refuse a request that is not signed in.
 */
#include "client/testing/fake_panel_shop.h"

#include <cstdint>
#include <ctime>
#include <utility>

namespace zup::testing {
namespace fake_panel_shop_detail {

using nlohmann::json;

PanelAnswer Ok(json data) { return PanelAnswer::json(200, json{{"status", "success"}, {"data", std::move(data)}}.dump()); }
// A failure still goes out as HTTP 200, so a client has to read the status text in the body to
// tell it from Ok.
PanelAnswer Fail(const std::string& message) {
  return PanelAnswer::json(200, json{{"status", "fail"}, {"message", message}}.dump());
}

// The whole header value is the account key, so tokens given to addAccount, setFunds and addOrder
// must equal it exactly, any prefix included.
std::string TokenOf(const PanelRequest& r) { return r.header("Authorization").value_or(""); }

void MarkPaid(FakeShop::Book& book, json& order, bool fromBalance) {
  // An order already at 3 is left alone, so fetching its payment page twice does not call paid
  // twice.
  if (order.value("status", 0) == 3) return;
  order["status"] = 3;
  // The callback runs inside a loop over book.orders, so it must not add or remove orders, which
  // would invalidate that loop.
  if (book.paid) book.paid(order, fromBalance);
}

}  // namespace fake_panel_shop_detail

FakeShop::FakeShop(FakePanel& panel) : panel_(panel), book_(std::make_shared<Book>()) {
  using fake_panel_shop_detail::Fail;
  using fake_panel_shop_detail::MarkPaid;
  using fake_panel_shop_detail::Ok;
  // The handlers capture the shared book and a plain pointer to the panel, never this, so they do
  // not depend on the FakeShop object staying alive.
  std::shared_ptr<Book> book = book_;
  FakePanel* p = &panel_;
  auto token = fake_panel_shop_detail::TokenOf;
  // A body that is not a JSON object reads as an empty one, so a field read from it is absent.
  auto body = [](const PanelRequest& r) {
    // With exceptions off, malformed text parses to a discarded value, for which is_object() is
    // false.
    json b = json::parse(r.body, nullptr, false);
    return b.is_object() ? b : json::object();
  };

  panel_.setHandler("GET", "/api/v1/user/info", [p, book, token](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    auto it = book->userInfo.find(token(r));
    return Ok(it != book->userInfo.end() ? it->second : json::object());
  });
  panel_.setHandler("GET", "/api/v1/user/plan/fetch", [p, book](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    return Ok(book->plans);
  });
  panel_.setHandler("GET", "/api/v1/user/order/fetch", [p, book, token](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    json list = json::array();
    for (const auto& o : book->orders) {
      if (o.value("owner", "") != token(r)) continue;
      // The owner is bookkeeping for the fake, so it is erased from a copy; the stored order still
      // needs it for the next fetch.
      json copy = o;
      copy.erase("owner");
      list.push_back(copy);
    }
    return Ok(list);
  });
  takeOrderSave();
  panel_.setHandler("POST", "/api/v1/user/order/cancel", [p, book, body](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    const std::string trade = body(r).value("trade_no", "");
    // A refusal set by the test is looked up first, so that order keeps its status. An unknown
    // trade number changes nothing and still answers true.
    if (auto refusedCancel = book->refusedCancels.find(trade); refusedCancel != book->refusedCancels.end()) {
      return Fail(refusedCancel->second);
    }
    for (auto& o : book->orders) {
      if (o.value("trade_no", "") == trade) o["status"] = 2;
    }
    return Ok(true);
  });
  panel_.setHandler("GET", "/api/v1/user/order/detail", [p, book](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    const std::string trade = QueryParameter(r.query, "trade_no");
    for (const auto& o : book->orders) {
      if (o.value("trade_no", "") != trade) continue;
      json copy = o;
      copy.erase("owner");
      // The machine id is joined in for the answer only; the stored order never gains it.
      if (auto m = book->machineIds.find(trade); m != book->machineIds.end()) copy["machine_id"] = m->second;
      return Ok(copy);
    }
    return Fail("order not found");
  });
  panel_.setHandler("POST", "/api/v1/user/coupon/check", [p, book, body](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    auto c = book->coupons.find(body(r).value("code", ""));
    if (c == book->coupons.end()) return Fail("Invalid coupon");
    return Ok(c->second);
  });
  panel_.setHandler("GET", "/api/v1/user/order/getPaymentMethod", [p, book](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    return Ok(book->methods);
  });
  panel_.setHandler("GET", "/api/v1/user/comm/config", [p, book](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    json data = json::object();
    // Resetting minAmount leaves the field out of the answer altogether, rather than sending null.
    if (book->minAmount) data["payment_min_amount"] = *book->minAmount;
    return Ok(data);
  });
  panel_.setHandler("POST", "/api/v1/user/order/checkout", [p, book, body](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    const json b = body(r);
    const std::string trade = b.value("trade_no", "");
    // Only a JSON true counts; a missing field, 1 or "true" reads as false. The contains test must
    // come first because b is const, and const operator[] needs the key to exist.
    const bool fromBalance = b.contains("use_balance") && b["use_balance"].is_boolean() && b["use_balance"].get<bool>();
    switch (book->checkout) {
      case Checkout::balance:
        for (auto& o : book->orders) {
          if (o.value("trade_no", "") == trade) MarkPaid(*book, o, fromBalance);
        }
        return PanelAnswer::json(200, json{{"type", -1}, {"data", true}}.dump());
      case Checkout::outside:
        // Nothing is paid yet: the order keeps its status until /pay is fetched with this trade
        // number.
        book->paidWhenFetched.insert(trade);
        return PanelAnswer::json(200, json{{"type", 1}, {"data", p->origin() + "/pay?trade_no=" + trade}}.dump());
      case Checkout::refuse:
        break;
    }
    return PanelAnswer::json(200, json{{"type", 0}, {"data", nullptr}}.dump());
  });
  // The outside payment page: fetching it pays the order.
  panel_.setHandler("GET", "/pay", [book](const PanelRequest& r) {
    const std::string trade = QueryParameter(r.query, "trade_no");
    // Only trade numbers that went through an outside checkout are paid here; others get the same
    // page with no change to the book.
    if (book->paidWhenFetched.count(trade) != 0) {
      for (auto& o : book->orders) {
        if (o.value("trade_no", "") == trade) MarkPaid(*book, o, false);
      }
    }
    PanelAnswer a;
    a.headers = {{"Content-Type", "text/html"}};
    a.body = "<html><body>paid</body></html>";
    return a;
  });
  // Cards.
  panel_.setHandler("GET", "/api/v1/user/recharge-card/config", [p, book](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    return Ok(book->cardConfig);
  });
  panel_.setHandler("GET", "/api/v1/user/recharge-card/list", [p, book](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    return Ok(book->cards);
  });
  panel_.setHandler("POST", "/api/v1/user/recharge-card/create", [p, book, body](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    json b = body(r);
    // The count of cards so far keeps the codes apart: with an empty list the digits are 10000000,
    // with two cards present 10000002.
    const std::string code = "RCABCDEFGH" + std::to_string(10000000 + book->cards.size()).substr(0, 8);
    json card = {{"code", code}, {"amount", b.value("amount", 0)}, {"status", "unused"}, {"expires_at", 1800000000}};
    book->cards.push_back(card);
    return Ok(card);
  });
  panel_.setHandler("POST", "/api/v1/user/recharge-card/redeem", [p, book, body](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    // Only the answers set in the book are consulted, so a card made by the create route can be
    // redeemed once the test enters its code in rechargeRedeems.
    auto it = book->rechargeRedeems.find(body(r).value("code", ""));
    if (it == book->rechargeRedeems.end()) return PanelAnswer::json(400, R"({"message":"Card not found"})");
    return Ok(it->second);
  });
  panel_.setHandler("POST", "/api/v1/user/gift-card/check", [p, book, body](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    auto it = book->giftChecks.find(body(r).value("code", ""));
    if (it == book->giftChecks.end()) return PanelAnswer::json(400, R"({"message":"Gift card not found"})");
    return Ok(it->second);
  });
  panel_.setHandler("POST", "/api/v1/user/gift-card/redeem", [p, book, body](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    auto it = book->giftRedeems.find(body(r).value("code", ""));
    if (it == book->giftRedeems.end()) return PanelAnswer::json(400, R"({"message":"Gift card not found"})");
    return Ok(it->second);
  });
}

void FakeShop::addAccount(const std::string& token, const std::string& email, double balance, double commission) {
  // The panel learns of the sign-in and the book of the funds; the user info route needs both to
  // answer with this data.
  panel_.addAccount(token, email);
  book_->userInfo[token] = json{{"email", email}, {"balance", balance}, {"commission_balance", commission}};
}

void FakeShop::takeOrderSave() {
  using fake_panel_shop_detail::Ok;
  std::shared_ptr<Book> book = book_;
  FakePanel* p = &panel_;
  panel_.setHandler("POST", "/api/v1/user/order/save", [p, book](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    json b = json::parse(r.body, nullptr, false);
    // Parsed here rather than with the constructor's body helper, because this route answers 422
    // to a body that is not an object instead of reading it as empty.
    if (!b.is_object()) return PanelAnswer::json(422, R"({"message":"invalid request"})");
    const std::string period = b.value("period", "");
    double total = 0;
    if (period == "deposit") {
      // b is not const, so b[...] adds a null for an absent key and the type test fails. A deposit
      // without a numeric amount is saved with total 0.
      if (b["deposit_amount"].is_number()) total = b["deposit_amount"].get<double>();
    } else {
      for (const auto& plan : book->plans) {
        // The period doubles as the name of the plan's price field. contains guards the const
        // lookup after it, and if no plan matches the total stays 0.
        if (plan.value("id", json()) == b["plan_id"] && plan.contains(period) && plan[period].is_number()) {
          total = plan[period].get<double>();
        }
      }
    }
    if (b["coupon_code"].is_string()) {
      auto c = book->coupons.find(b["coupon_code"].get<std::string>());
      if (c != book->coupons.end()) {
        const double v = c->second.value("value", 0.0);
        // Type 2 takes a percentage and other types a fixed sum: from 1000, a value of 15 gives
        // 850 as type 2 and 985 otherwise. A fixed 300 off 200 would give -100, which the next
        // line raises to 0.
        total = c->second.value("type", 0) == 2 ? total - total * v / 100 : total - v;
        if (total < 0) total = 0;
      }
    }
    const std::string trade = "T" + std::to_string(++book->issued);
    json order = {{"owner", fake_panel_shop_detail::TokenOf(r)}, {"trade_no", trade}, {"plan_id", b["plan_id"]},
                  {"period", period},   {"status", 0},       {"type", period == "deposit" ? 9 : 1},
                  {"total_amount", total},
                  {"created_at", book->wallClock ? static_cast<std::int64_t>(std::time(nullptr)) : 1700000000}};
    book->orders.push_back(order);
    return Ok(trade);
  });
}

void FakeShop::setFunds(const std::string& token, double balance, double commission) {
  // Indexing creates the entry for an unknown token, then holding the funds without an email. It
  // does not sign the token in; addAccount does that.
  book_->userInfo[token]["balance"] = balance;
  book_->userInfo[token]["commission_balance"] = commission;
}

std::string FakeShop::addOrder(const std::string& token, json order) {
  // Shares the counter with the order-making route, so generated numbers do not repeat. A number
  // supplied by the test is kept as given and does not advance the counter.
  if (!order.contains("trade_no")) order["trade_no"] = "T" + std::to_string(++book_->issued);
  order["owner"] = token;
  book_->orders.push_back(order);
  return order["trade_no"].is_string() ? order["trade_no"].get<std::string>() : std::string();
}

// The pointer leads into the orders vector, so it must not be kept past the next added order,
// whether from addOrder or the order-making route. Null means no such trade number.
FakeShop::json* FakeShop::order(const std::string& tradeNo) {
  for (auto& o : book_->orders) {
    if (o.value("trade_no", "") == tradeNo) return &o;
  }
  return nullptr;
}

// Must match the address built by the outside checkout. Fetching it pays only after that checkout
// has recorded the trade number.
std::string FakeShop::paymentUrl(const std::string& tradeNo) const { return panel_.origin() + "/pay?trade_no=" + tradeNo; }

}  // namespace zup::testing
