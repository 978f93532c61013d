// The card rules and readers, and the card calls against the fake panel.
#include <gtest/gtest.h>

#include "client/common/json_read.h"
#include "client/pannel/order/card_service.h"
#include "client/pannel/order/order_flow_fixture.h"

namespace zup::pannel::ordertest {
namespace {

using zup::testing::PanelAnswer;
using zup::testing::RunTask;

// Table tests of the pure card helpers, with no panel involved. Each table holds inputs beside the
// wanted result, and the streamed input names the row that fails.
TEST(OrderCards, CodesAndAmounts) {
  struct CodeCase {
    const char* code;
    bool recharge;
  };
  // An accepted code has 18 characters starting with RC, after trimming and ignoring case. The
  // rows change one thing at a time: a last character of O, I, L, 0 or 1 is refused, and so are 17
  // and 19 characters.
  const CodeCase codes[] = {
      {"RCABCDEFGHJKMNPQRS", true}, {"  rcabcdefghjkmnpqrs ", true}, {"RCABCDEFGHJKMNPQR2", true},
      {"RCABCDEFGHJKMNPQRO", false}, {"RCABCDEFGHJKMNPQRI", false}, {"RCABCDEFGHJKMNPQRL", false},
      {"RCABCDEFGHJKMNPQR0", false}, {"RCABCDEFGHJKMNPQR1", false}, {"RCABCDEFGHJKMNPQR", false},
      {"RCABCDEFGHJKMNPQRST", false}, {"GIFT-123", false}, {"", false},
  };
  for (const auto& c : codes) EXPECT_EQ(isRechargeCardCode(c.code), c.recharge) << c.code;
  EXPECT_EQ(normalizeCardCode("  ab c\t"), "AB C");

  struct AmountCase {
    const char* text;
    std::optional<std::int64_t> cents;
  };
  // At most two decimals are read and a single one counts tens, so "1.5" is 150 while "3.05" is
  // 305. Zero gives none, as do a missing digit on either side of the point and a comma. The last
  // rows sit on the 64-bit limit: ...58.07 is the largest value in cents, and ...58.08 is one cent
  // too many.
  const AmountCase amounts[] = {
      {"12", 1200}, {"1.5", 150}, {"3.05", 305}, {" 7.10 ", 710}, {"0", std::nullopt}, {"0.00", std::nullopt},
      {".5", std::nullopt}, {"1.", std::nullopt}, {"1.234", std::nullopt}, {"-1", std::nullopt},
      {"1,5", std::nullopt}, {"", std::nullopt}, {"0.001", std::nullopt}, {"92233720368547758.07", 9223372036854775807},
      {"92233720368547758.08", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& a : amounts) EXPECT_EQ(parseYuanToCents(a.text), a.cents) << a.text;

  struct IntCase {
    Json value;
    std::int64_t want;
  };
  // The fallback passed below is 9, so a wanted 9 means the value could not be read. Numbers lose
  // their fraction towards zero (-5.9 gives -5), while a text must be a whole decimal or hex
  // integer, so the text "12000.9" falls back.
  const IntCase ints[] = {
      {Json(5), 5},        {Json(-5.9), -5},    {Json(" 42 "), 42},  {Json("-0x1F"), -31}, {Json("+7"), 7},
      {Json("0x"), 9},     {Json("4 2"), 9},    {Json(""), 9},       {Json(true), 9},      {Json(nullptr), 9},
      {Json("0xZZ"), 9},   {Json("12000.9"), 9},
  };
  // A JSON null is passed as a null pointer, so that row checks the reader's handling of an absent
  // value.
  for (const auto& i : ints) EXPECT_EQ(rechargeAsInt(i.value.is_null() ? nullptr : &i.value, 9), i.want) << i.value.dump();
}

TEST(OrderCards, Readers) {
  auto config = [](const char* t) { return RechargeCardConfig::fromJson(Json::parse(t)); };
  EXPECT_FALSE(config(R"({"enable":false})").enable);
  // Only a JSON false switches the cards off; 0, the text "false" and a missing key leave them on.
  EXPECT_TRUE(config(R"({"enable":0})").enable);
  EXPECT_TRUE(config(R"({"enable":"false"})").enable);
  EXPECT_TRUE(config("{}").enable);
  // Text and fractional limits are converted (12000.9 becomes 12000), and the null and the missing
  // limit come out as 20 and 30.
  EXPECT_EQ(config(R"({"min":"250","max":12000.9,"daily_limit":null})"),
            (RechargeCardConfig{true, 250, 12000, 20, 30}));
  EXPECT_EQ(config(R"({"min":null})").min, 100);

  // Status names are matched by exact case, so "Unused" reads as unknown instead of failing. The
  // amount is lenient as well, but a code that is not a text throws.
  auto item = RechargeCardItem::fromJson(Json::parse(R"({"code":"RC1","amount":"500","status":"Unused"})"));
  EXPECT_EQ(item.status, RechargeCardStatus::unknown);
  EXPECT_EQ(item.amount, 500);
  EXPECT_THROW(RechargeCardItem::fromJson(Json::parse(R"({"code":5})")), common::JsonReadError);

  // The reader takes a pointer, so the parsed JSON needs a named local. That local ends with the
  // lambda, so the rewards returned must own their values.
  auto rewards = [](const char* t) {
    Json j = Json::parse(t);
    return GiftCardRewards::fromJson(&j);
  };
  // The number 1 counts as true here but the text "1" does not; can_redeem below is stricter and
  // refuses the number 1.
  EXPECT_TRUE(rewards(R"({"reset_package":1})").resetPackage);
  EXPECT_FALSE(rewards(R"({"reset_package":"1"})").resetPackage);
  EXPECT_EQ(rewards(R"({"plan_id":3.7})").planId, 3);
  EXPECT_EQ(rewards(R"({"plan_id":"3"})").planId, std::nullopt);

  // The name comes from code_info.template.name, an empty reason becomes none, and a missing
  // reward preview reads as zero rewards.
  auto check = GiftCardCheckResult::fromJson(Json::parse(R"({"code_info":{"template":{"name":"Spring"}},"reason":""})"));
  EXPECT_EQ(check.name, "Spring");
  EXPECT_FALSE(check.canRedeem);
  EXPECT_FALSE(check.reason);
  EXPECT_EQ(check.rewardPreview.balance, 0);
  EXPECT_EQ(GiftCardCheckResult::fromJson(Json::parse(R"({"code_info":5,"can_redeem":1})")).canRedeem, false);
  EXPECT_THROW(GiftCardCheckResult::fromJson(Json::parse(R"({"code_info":{"template":{"type_name":3}}})")),
               common::JsonReadError);

  struct LineCase {
    const char* rewards;
    std::vector<RewardLine> lines;
  };
  // Traffic is shown in whole units of 1073741824 bytes, rounded: 429496730 is about 0.4 and shows
  // "0", 1610612736 is 1.5 and shows "2". Balance is in cents without trailing zeros, so 1990
  // shows "19.9". A plan changes its message key when it comes with validity days. The lines are
  // compared in order.
  const LineCase lines[] = {
      {R"({"transfer_enable":429496730})", {{"giftCardRewardTraffic", {"0"}}}},
      {R"({"transfer_enable":1610612736})", {{"giftCardRewardTraffic", {"2"}}}},
      {R"({"balance":1990,"expire_days":30,"device_limit":2,"reset_package":true,"plan_id":4})",
       {{"giftCardRewardBalance", {"19.9"}},
        {"giftCardRewardDays", {"30"}},
        {"giftCardRewardDevices", {"2"}},
        {"giftCardRewardReset", {}},
        {"giftCardRewardPlan", {}}}},
      {R"({"plan_id":4,"plan_validity_days":7})", {{"giftCardRewardPlanDays", {"7"}}}},
      {R"({})", {}},
  };
  for (const auto& l : lines) EXPECT_EQ(describeRewards(rewards(l.rewards)), l.lines) << l.rewards;
}

class OrderCardCalls : public OrderFlowTest {};

// Runs both services against the fake shop, first with good answers to check bodies and headers,
// then with scripted answers of the wrong shape.
TEST_F(OrderCardCalls, HeadersBodiesAndShapes) {
  shop_->book().cardConfig = {{"enable", false}, {"min", 200}};
  shop_->book().cards = nlohmann::json::parse(R"([{"code":"RC1","amount":500,"status":"unused"},5,"x"])");
  shop_->book().rechargeRedeems["RCABCDEFGHJKMNPQRS"] = {{"amount", "500"}};
  shop_->book().giftChecks["Gift1"] = {{"can_redeem", true}, {"reward_preview", {{"balance", 100}}}};
  RechargeCardService cards(HttpService(context_), &handler_);
  GiftCardService gifts(HttpService(context_), &handler_);
  EXPECT_FALSE(RunTask(cards.fetchConfig(kToken)).enable);
  EXPECT_EQ(RunTask(cards.fetchMyCards(kToken)).size(), 1u);
  EXPECT_EQ(RunTask(cards.redeem(kToken, " rcabcdefghjkmnpqrs ")), 0);  // a text amount counts 0
  EXPECT_EQ(panel_->requestsTo("/api/v1/user/recharge-card/redeem").at(0).body, R"({"code":"RCABCDEFGHJKMNPQRS"})");
  EXPECT_TRUE(RunTask(gifts.check(kToken, "Gift1")).canRedeem);
  EXPECT_EQ(panel_->requestsTo("/api/v1/user/gift-card/check").at(0).body, R"({"code":"Gift1"})");
  auto create = RunTask(cards.create(kToken, 1500));
  EXPECT_EQ(create.amount, 1500);
  // The panel has also recorded requests that are not card calls, so the loop picks those with
  // "card" in the path before checking the three headers.
  for (const auto& r : panel_->requests()) {
    if (r.path.find("card") == std::string::npos) continue;
    EXPECT_EQ(r.header("Authorization"), kToken) << r.path;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << r.path;
    EXPECT_EQ(r.header("app"), "client") << r.path;
  }

  // An object where the list should be gives no cards and no error, unlike the redeem calls that
  // follow.
  panel_->script("GET", "/api/v1/user/recharge-card/list", PanelAnswer::json(200, R"({"data":{"a":1}})"));
  EXPECT_TRUE(RunTask(cards.fetchMyCards(kToken)).empty());
  panel_->script("POST", "/api/v1/user/recharge-card/redeem", PanelAnswer::json(200, R"({"data":[1]})"));
  // A try block is used because the exact message matters: it must carry the service's prefix and
  // the answer as received. ADD_FAILURE is reached only when nothing was thrown.
  try {
    RunTask(cards.redeem(kToken, "RCABCDEFGHJKMNPQRS"));
    ADD_FAILURE() << "an array must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), R"(Unexpected recharge card response: {"data":[1]})");
  }
  panel_->script("POST", "/api/v1/user/gift-card/redeem", PanelAnswer::json(200, R"({"status":"success"})"));
  try {
    RunTask(gifts.redeem(kToken, "Gift1"));
    ADD_FAILURE() << "no data must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), R"(Unexpected gift card response: {"status":"success"})");
  }
}

}  // namespace
}  // namespace zup::pannel::ordertest
