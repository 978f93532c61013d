/*
 * Pins down how the account records read and write JSON, and how the small subscription rules
 * decide, using tables of literal inputs. The record tests pass text through J and a record's
 * fromJson, with Reads turning a refusal into false, then write records back with toJson to check
 * key order and a round trip through text. The rule tests fill in just the values a rule needs and
 * compare its single result. No clock is read: the usability test hands over its own instant, so
 * its boundaries are exact.
 */
#include "client/pannel/account/account_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/json_read.h"

namespace zup::pannel {
namespace account_records_test {

Json J(const std::string& text) { return Json::parse(text); }

// Returns the keys in iteration order, so comparing the result checks the order of writing as well
// as the set of names. The expected lists are not alphabetical, so this relies on a Json type that
// keeps insertion order.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Turns a refused read into false so that a table row can state its outcome as a bool. Only
// JsonReadError is caught; another exception escapes and fails the test instead of passing as an
// expected refusal. A wrong kind is reported without stopping the remaining rows.
bool Reads(const std::function<void()>& read) {
  try {
    read();
    return true;
  } catch (const common::JsonReadError& e) {
    EXPECT_EQ(e.kind(), common::JsonReadError::Kind::type) << e.what();
    return false;
  }
}

TEST(UserInfoRecord, FieldKinds) {
  struct Case {
    std::string data;
    bool ok;
    std::function<void(const UserInfo&)> check;
  };
  // Flags are lenient: true and the number 1 mean true, while "1", 2, null and {} read as false
  // without an error. Numbers are strict: plan_id refuses 3.5 and "3", and created_at refuses even
  // 1.0, but balance accepts the integer 1234 as 1234.0.
  const std::vector<Case> cases = {
      {R"({"banned":1})", true, [](const UserInfo& u) { EXPECT_TRUE(u.banned); }},
      {R"({"banned":true})", true, [](const UserInfo& u) { EXPECT_TRUE(u.banned); }},
      {R"({"banned":"1"})", true, [](const UserInfo& u) { EXPECT_FALSE(u.banned); }},
      {R"({"banned":2})", true, [](const UserInfo& u) { EXPECT_FALSE(u.banned); }},
      {R"({"banned":null,"auto_renewal":0,"remind_expire":{}})", true,
       [](const UserInfo& u) { EXPECT_FALSE(u.banned || u.autoRenewal || u.remindExpire); }},
      {R"({"balance":1234})", true, [](const UserInfo& u) { EXPECT_EQ(u.balance, 1234.0); }},
      {R"({"balance":1234.5,"discount":1})", true, [](const UserInfo& u) {
         EXPECT_EQ(u.balance, 1234.5);
         EXPECT_EQ(u.discount, 1.0);
       }},
      {R"({"balance":"1234"})", false, {}},
      {R"({"plan_id":3.5})", false, {}},
      {R"({"plan_id":"3"})", false, {}},
      {R"({"created_at":1.0})", false, {}},
      {R"({"telegram_id":true})", false, {}},
      {R"({"email":5})", false, {}},
      {R"({"commission_rate":"0.1"})", false, {}},
      {R"({"plan_id":7,"expired_at":1700000000,"email":"a@b.cc"})", true, [](const UserInfo& u) {
         EXPECT_EQ(u.planId, 7);
         EXPECT_EQ(u.expiredAt, 1700000000);
         EXPECT_EQ(u.email, "a@b.cc");
       }},
      {R"([])", false, {}},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps values read by an earlier row from satisfying a later
    // check.
    UserInfo got;
    EXPECT_EQ(Reads([&] { got = UserInfo::fromJson(J(c.data)); }), c.ok) << c.data;
    // Refused rows carry an empty std::function, and calling one would throw
    // std::bad_function_call.
    if (c.ok && c.check) c.check(got);
  }
}

TEST(UserInfoRecord, WritesSeventeenKeysInOrderAndReadsBack) {
  // An empty object is a valid input: a missing field takes its default instead of causing a
  // refusal.
  const UserInfo empty = UserInfo::fromJson(Json::object());
  const Json j = empty.toJson();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"email", "transfer_enable", "last_login_at", "created_at", "banned",
                                                "auto_renewal", "remind_expire", "remind_traffic", "expired_at",
                                                "balance", "commission_balance", "plan_id", "discount",
                                                "commission_rate", "telegram_id", "uuid", "avatar_url"}));
  // Absent optional values are written as null rather than left out, which keeps the key list the
  // same for every record. created_at and plan_id are not optional in this sense and fall back to
  // 0.
  for (const char* key : {"last_login_at", "expired_at", "telegram_id", "discount", "commission_rate"}) {
    EXPECT_TRUE(j[key].is_null()) << key;
  }
  EXPECT_EQ(j["created_at"], 0);
  EXPECT_EQ(j["plan_id"], 0);
  EXPECT_EQ(j["banned"], false);

  // Each field gets a value other than its default where that matters for the comparison below,
  // and banned arrives as 1 while auto_renewal arrives as true, so both accepted forms of a flag
  // are covered.
  const UserInfo full = UserInfo::fromJson(
      J(R"({"email":"u@x.io","transfer_enable":5e9,"last_login_at":1,"created_at":2,"banned":1,"auto_renewal":true,
            "remind_expire":1,"remind_traffic":false,"expired_at":3,"balance":99.5,"commission_balance":7,
            "plan_id":4,"discount":0.5,"commission_rate":10,"telegram_id":55,"uuid":"id","avatar_url":"a"})"));
  // Going through dump and parse compares what survives as text, which is how the notifiers cache
  // a record, not merely the in-memory Json.
  EXPECT_EQ(UserInfo::fromJson(Json::parse(full.toJson().dump())), full);
  // The input was the number 1, but the output is a real boolean: writing normalizes the lenient
  // forms that reading accepts.
  EXPECT_TRUE(full.toJson()["banned"].is_boolean());
}

TEST(SubscriptionRecord, FieldKindsAndPlan) {
  struct Case {
    std::string data;
    bool ok;
  };
  // Within the plan, null counts as absent for the plan itself and for prices, whereas an array in
  // either place is refused. The flags differ among themselves: show refuses the number 1, while
  // sell accepts even "yes" without an error.
  const Case cases[] = {
      {R"({})", true},
      {R"({"plan_id":1.5})", false},
      {R"({"u":"10"})", false},
      {R"({"token":7})", false},
      {R"({"plan":[]})", false},
      {R"({"plan":null})", true},
      {R"({"plan":{"show":1}})", false},
      {R"({"plan":{"show":true,"renew":false}})", true},
      {R"({"plan":{"prices":[]}})", false},
      {R"({"plan":{"prices":null}})", true},
      {R"({"plan":{"sell":"yes","speed_limit":null}})", true},
      {R"({"plan":{"name":3}})", false},
      {R"({"plan":{"device_limit":2.5}})", false},
      {R"({"reset_day":"1"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reads([&] { (void)UserSubscribe::fromJson(J(c.data)); }), c.ok) << c.data;
  }
  // Prices are read leniently, one by one. The text " 12.5 " gives 12.5 despite its spaces and the
  // integer 3 gives 3.0, while true and "x" become 0.0 instead of failing the whole subscription.
  const UserSubscribe s = UserSubscribe::fromJson(
      J(R"({"plan":{"sell":1,"prices":{"monthly":" 12.5 ","yearly":true,"onetime":"x","quarterly":3}}})"));
  EXPECT_TRUE(s.plan.sell);
  EXPECT_EQ(s.plan.prices.monthly, 12.5);
  EXPECT_EQ(s.plan.prices.yearly, 0.0);
  EXPECT_EQ(s.plan.prices.onetime, 0.0);
  EXPECT_EQ(s.plan.prices.quarterly, 3.0);
  // Without a "plan" the record still holds a plan with default values, so callers can read
  // plan.name without testing for its presence.
  const UserSubscribe none = UserSubscribe::fromJson(Json::object());
  EXPECT_EQ(none.planId, 0);
  EXPECT_EQ(none.token, "");
  EXPECT_EQ(none.plan.name, "");
}

TEST(SubscriptionRecord, WritesKeysInOrderAndReadsBack) {
  const UserSubscribe empty = UserSubscribe::fromJson(Json::object());
  const Json j = empty.toJson();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"plan_id", "token", "expired_at", "u", "d", "transfer_enable", "email",
                                                "uuid", "plan", "subscribe_url", "reset_day"}));
  EXPECT_EQ(Keys(j["plan"]),
            (std::vector<std::string>{"id", "group_id", "transfer_enable", "name", "prices", "sell", "speed_limit",
                                      "device_limit", "show", "sort", "renew", "content", "reset_traffic_method",
                                      "capacity_limit", "created_at", "updated_at"}));
  const Json prices = j["plan"]["prices"];
  EXPECT_EQ(Keys(prices), (std::vector<std::string>{"yearly", "monthly", "onetime", "quarterly", "two_yearly",
                                                     "half_yearly", "three_yearly", "reset_traffic"}));
  // A price must stay a floating-point number even at zero, because an integer zero would be
  // dumped as 0 and not as 0.0, changing the exact text compared below.
  for (const auto& [key, value] : prices.items()) EXPECT_TRUE(value.is_number_float()) << key;
  EXPECT_EQ(prices.dump(), R"({"yearly":0.0,"monthly":0.0,"onetime":0.0,"quarterly":0.0,"two_yearly":0.0,)"
                           R"("half_yearly":0.0,"three_yearly":0.0,"reset_traffic":0.0})");

  // The token's + / = and the markup in content are there to show that such characters come back
  // unchanged after writing and parsing.
  const UserSubscribe full = UserSubscribe::fromJson(J(
      R"({"plan_id":7,"token":"t+/=","expired_at":1700000000,"u":1,"d":2,"transfer_enable":3,"email":"e","uuid":"u",
          "plan":{"id":7,"group_id":1,"transfer_enable":100,"name":"Pro","prices":{"monthly":9.9},"sell":true,
                  "speed_limit":5,"device_limit":3,"show":true,"sort":2,"renew":true,"content":"<b>x</b>",
                  "reset_traffic_method":1,"capacity_limit":9,"created_at":1,"updated_at":2},
          "subscribe_url":"https://x/s","reset_day":4})"));
  EXPECT_EQ(UserSubscribe::fromJson(Json::parse(full.toJson().dump())), full);
  EXPECT_EQ(full.plan.content, "<b>x</b>");
}

TEST(GuestConfigRecord, Kinds) {
  struct Case {
    std::string data;
    bool ok;
    std::int64_t invite;
    std::vector<std::string> suffixes;
  };
  // is_invite_force takes only a JSON integer, yet "1" and 1.0 fall back to 0 instead of being
  // refused as plan_id would be. Suffix elements are turned into text, so [5,"x"] gives "5" and
  // "x"; null means an empty list, but an object is refused.
  const Case cases[] = {
      {R"({})", true, 0, {}},
      {R"({"is_invite_force":1,"email_whitelist_suffix":["a.com","b.org"]})", true, 1, {"a.com", "b.org"}},
      {R"({"is_invite_force":"1"})", true, 0, {}},
      {R"({"is_invite_force":1.0})", true, 0, {}},
      {R"({"email_whitelist_suffix":[5,"x"]})", true, 0, {"5", "x"}},
      {R"({"email_whitelist_suffix":{}})", false, 0, {}},
      {R"({"email_whitelist_suffix":null})", true, 0, {}},
      {R"({"tos_url":5})", false, 0, {}},
      {R"({"app_url":[]})", false, 0, {}},
      {R"({"logo":null,"recaptcha_site_key":null})", true, 0, {}},
  };
  for (const auto& c : cases) {
    GuestConfig got;
    EXPECT_EQ(Reads([&] { got = GuestConfig::fromJson(J(c.data)); }), c.ok) << c.data;
    // After an expected refusal there is no record to compare, so the row's invite and suffixes
    // columns are placeholders.
    if (!c.ok) continue;
    EXPECT_EQ(got.isInviteForce, c.invite) << c.data;
    EXPECT_EQ(got.emailWhitelistSuffix, c.suffixes) << c.data;
    // The row with the numeric suffix still passes, because the first read already made 5 into "5"
    // and the second read finds a string.
    EXPECT_EQ(GuestConfig::fromJson(Json::parse(got.toJson().dump())), got) << c.data;
  }
  EXPECT_EQ(Keys(GuestConfig{}.toJson()),
            (std::vector<std::string>{"tos_url", "is_email_verify", "is_invite_force", "email_whitelist_suffix",
                                      "is_recaptcha", "recaptcha_site_key", "app_description", "app_url", "logo"}));
}

TEST(SubscriptionRules, PlanSyncAction) {
  struct Case {
    std::int64_t plan;
    std::optional<std::string> last;
    PlanSyncAction want;
  };
  // Plan 0 means there is nothing to sync, even when "7" was stored earlier. A missing or empty
  // stored value only asks for recording. Otherwise the id is compared as text: 7 against "7"
  // matches, but 7 against "07" asks for a resync.
  const Case cases[] = {
      {0, std::nullopt, PlanSyncAction::none}, {0, "7", PlanSyncAction::none},
      {7, std::nullopt, PlanSyncAction::record}, {7, "", PlanSyncAction::record},
      {7, "7", PlanSyncAction::none}, {8, "7", PlanSyncAction::resync},
      {7, "07", PlanSyncAction::resync},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(planSyncActionFor(c.plan, c.last), c.want) << c.plan << " " << c.last.value_or("<none>");
  }
}

TEST(SubscriptionRules, UsabilityBoundaries) {
  // Expiry is given in seconds and this instant in milliseconds, so it equals an expiry of
  // 1700000000 exactly.
  const common::DateTime now = common::DateTime::fromMillisecondsSinceEpoch(1700000000000);
  struct Case {
    std::int64_t transfer, u, d, expired;
    common::DateTime at;
    SubscriptionUsability want;
  };
  // Traffic is used up once the sum reaches the limit: 60+40 against 100 is exhausted, 60+39 is
  // not. Exhaustion wins over a past expiry. An expiry equal to now is still usable, and one
  // millisecond later it is not; 0 means no expiry, and a limit of 0 or below means no limit. The
  // INT64_MAX row demands a comparison that survives a sum too large for 64 bits.
  const Case cases[] = {
      {0, 1000, 1000, 0, now, SubscriptionUsability::usable},
      {100, 60, 40, 1800000000, now, SubscriptionUsability::trafficExhausted},
      {100, 60, 39, 1800000000, now, SubscriptionUsability::usable},
      {100, 60, 40, 1600000000, now, SubscriptionUsability::trafficExhausted},
      {0, 0, 0, 1700000000, now, SubscriptionUsability::usable},
      {0, 0, 0, 1699999999, now, SubscriptionUsability::expired},
      {0, 0, 0, 1700000000, common::DateTime::fromMillisecondsSinceEpoch(1700000000001),
       SubscriptionUsability::expired},
      {-5, 10, 10, 0, now, SubscriptionUsability::usable},
      {INT64_MAX, INT64_MAX, INT64_MAX, 0, now, SubscriptionUsability::trafficExhausted},
  };
  for (const auto& c : cases) {
    UserSubscribe s;
    s.transferEnable = c.transfer;
    s.u = c.u;
    s.d = c.d;
    s.expiredAt = c.expired;
    EXPECT_EQ(subscriptionUsabilityOf(s, c.at), c.want)
        << c.transfer << " " << c.u << "+" << c.d << " exp " << c.expired << " at " << c.at.millisecondsSinceEpoch();
  }
}

TEST(SubscriptionRules, TrialNamesAndProfileUrl) {
  struct Case {
    std::string name;
    bool trial;
  };
  // The match ignores case, as "Free TRIAL" shows, and the name may hold other words around the
  // marker. An empty name is not a trial.
  const Case cases[] = {{"Free TRIAL", true}, {"体验套餐", true}, {"试用", true}, {"Pro", false}, {"", false}};
  for (const auto& c : cases) {
    UserSubscribe s;
    s.plan.name = c.name;
    EXPECT_EQ(isTrialSubscription(s), c.trial) << c.name;
  }
  // The token goes into the URL without percent-encoding. ensureSubscriptionProfile compares whole
  // URLs, so a change in this form would make existing profiles look missing.
  EXPECT_EQ(subscriptionProfileUrl("https://p.example", "a+b/c=="), "https://p.example/api/v1/client/subscribe?token=a+b/c==");
}

TEST(PanelMessages, DecodeJsonStringContent) {
  struct Case {
    std::string text;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {R"(\u90ae\u7bb1)", true, "邮箱"},
      {"plain", true, "plain"},
      {R"(a\nb)", true, "a\nb"},
      {R"(lone \ backslash)", false, R"(lone \ backslash)"},
      {R"(say "hi")", false, R"(say "hi")"},
  };
  for (const auto& c : cases) {
    bool ok = true;
    try {
      (void)decodeJsonStringContent(c.text);
    } catch (const common::JsonReadError&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.text;
    // The two functions differ only on bad input: decodeJsonStringContent throws, while
    // decodeUnicode hands back the text unchanged, which is why the row's ok flag selects the
    // expected value.
    EXPECT_EQ(decodeUnicode(c.text), c.ok ? c.want : c.text) << c.text;
  }
}

}  // namespace account_records_test
}  // namespace zup::pannel
