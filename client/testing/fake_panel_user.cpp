// The fake panel's signed-in user routes: information and its switches, invite codes and
// the order save, over a small book per access token.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "client/testing/fake_panel.h"

namespace zup::testing {

// Made on demand by whichever setter or enableUserRoutes() runs first. The route handlers share
// the same book by pointer, so data a test sets before or after enabling the routes is served. The
// keys are compared with the whole Authorization header value, so a test must pass the token in
// exactly that form.
struct FakePanel::UserBook {
  std::map<std::string, nlohmann::json> info;     // access token -> user information
  std::map<std::string, nlohmann::json> invites;  // access token -> invite data
  std::string nextCode;
  int generated = 0;
  int orders = 0;
};

namespace fake_panel_user_detail {

using nlohmann::json;

PanelAnswer UserSuccess(json data) {
  return PanelAnswer::json(200, json{{"status", "success"}, {"data", std::move(data)}}.dump());
}

}  // namespace fake_panel_user_detail

void FakePanel::setUserInfoData(const std::string& token, std::string dataJson) {
  if (!userBook_) userBook_ = std::make_shared<UserBook>();
  userBook_->info[token] = nlohmann::json::parse(dataJson);
}

std::string FakePanel::userInfoData(const std::string& token) const {
  if (!userBook_) return "{}";
  auto it = userBook_->info.find(token);
  return it == userBook_->info.end() ? "{}" : it->second.dump();
}

void FakePanel::setInviteData(const std::string& token, std::string dataJson) {
  if (!userBook_) userBook_ = std::make_shared<UserBook>();
  userBook_->invites[token] = nlohmann::json::parse(dataJson);
}

void FakePanel::setNextInviteCode(std::string code) {
  if (!userBook_) userBook_ = std::make_shared<UserBook>();
  userBook_->nextCode = std::move(code);
}

void FakePanel::enableUserRoutes() {
  using fake_panel_user_detail::UserSuccess;
  using nlohmann::json;
  if (!userBook_) userBook_ = std::make_shared<UserBook>();
  std::shared_ptr<UserBook> book = userBook_;
  auto tokenOf = [](const PanelRequest& r) { return r.header("Authorization").value_or(""); };

  setHandler("GET", "/api/v1/user/info", [this, book, tokenOf](const PanelRequest& r) {
    if (auto refused = rejectUnlessSignedIn(r)) return *refused;
    // Works on a copy: the email filled in below reaches the answer but not the book, so
    // userInfoData() shows only what a test or an update stored.
    json data = book->info.count(tokenOf(r)) ? book->info[tokenOf(r)] : json::object();
    if (!data.contains("email")) data["email"] = accounts_.at(tokenOf(r));
    return UserSuccess(std::move(data));
  });
  setHandler("POST", "/api/v1/user/update", [this, book, tokenOf](const PanelRequest& r) {
    if (auto refused = rejectUnlessSignedIn(r)) return *refused;
    json body = json::parse(r.body, nullptr, false);
    // Parsing with exceptions off turns malformed JSON into a discarded value, which is no object,
    // so it gets the same 422 as an array or a number.
    if (!body.is_object()) return PanelAnswer::json(422, json{{"message", "invalid body"}}.dump());
    json& info = book->info[tokenOf(r)];
    if (!info.is_object()) info = json::object();
    // Merges one level deep: stored {"a":1,"b":2} with the body {"b":3} becomes {"a":1,"b":3},
    // while a nested object is replaced whole.
    for (auto it = body.begin(); it != body.end(); ++it) info[it.key()] = it.value();
    return UserSuccess(true);
  });
  setHandler("GET", "/api/v1/user/invite/fetch", [this, book, tokenOf](const PanelRequest& r) {
    if (auto refused = rejectUnlessSignedIn(r)) return *refused;
    // Indexing adds a null entry for a token seen for the first time; through the reference the
    // next line stores the empty default in the book, not just in the answer.
    json& data = book->invites[tokenOf(r)];
    if (!data.is_object()) data = json{{"codes", json::array()}, {"stat", json::array({0, 0, 0, 0, 0})}};
    return UserSuccess(data);
  });
  setHandler("GET", "/api/v1/user/invite/save", [this, book, tokenOf](const PanelRequest& r) {
    if (auto refused = rejectUnlessSignedIn(r)) return *refused;
    json& data = book->invites[tokenOf(r)];
    if (!data.is_object()) data = json{{"codes", json::array()}, {"stat", json::array({0, 0, 0, 0, 0})}};
    if (!data["codes"].is_array()) data["codes"] = json::array();
    // An account that has a code keeps it: asking again still succeeds but adds nothing. A code
    // set by the test serves one creation and is then cleared; otherwise codes are numbered INV1,
    // INV2 and so on, by a counter the accounts share.
    if (data["codes"].empty()) {
      std::string code = book->nextCode.empty() ? "INV" + std::to_string(++book->generated) : book->nextCode;
      book->nextCode.clear();
      data["codes"].push_back(
          {{"user_id", 1}, {"code", code}, {"pv", 0}, {"status", 0}, {"created_at", 1700000000}, {"updated_at", 1700000000}});
    }
    return UserSuccess(true);
  });
  setHandler("POST", "/api/v1/user/order/save", [this, book](const PanelRequest& r) {
    if (auto refused = rejectUnlessSignedIn(r)) return *refused;
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("plan_id") || !body.contains("period")) {
      return PanelAnswer::json(422, json{{"message", "invalid order"}}.dump());
    }
    // The counter moves only for accepted orders and is shared between accounts: the first gives
    // 202600000 + 1, answered as "T202600001".
    return UserSuccess("T" + std::to_string(202600000 + ++book->orders));
  });
}

}  // namespace zup::testing
