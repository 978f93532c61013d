/*
 * Turns account JSON into plain value records and back, and derives a few decisions from those
 * records, such as whether a subscription can still be used. Each reader first insists on a JSON
 * object, then passes its fields through small helpers whose choice decides what absence, null or
 * a wrong kind means for that field. A nested block goes through its own reader, and an error
 * thrown there passes up through the outer one, so a caller gets a whole record or an exception.
 * The functions keep no state between calls, so they can be called in any order.
 */
#include "client/pannel/account/account_records.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include <QString>

#include "client/common/json_read.h"

namespace zup::pannel {
namespace account_json {

using common::JsonReadError;

// The message names the field and the wanted kind but not the value found, so tokens and addresses
// stay out of error texts. Being noreturn, it lets callers go straight on to read the value after
// their check.
[[noreturn]] void TypeFail(std::string_view key, std::string_view want) {
  throw JsonReadError(JsonReadError::Kind::type, "\"" + std::string(key) + "\": expected " + std::string(want));
}

// Folds a missing key and an explicit null into nullptr, which is why the readers built on it
// treat both alike. The pointer refers into the object, so it must not outlive it.
const Json* Present(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::int64_t> OptInt(const Json& object, std::string_view key) {
  const Json* v = Present(object, key);
  if (v == nullptr) return std::nullopt;
  // The unsigned case has to come first, because the library's is_number_integer is true for
  // unsigned values too. Without the range check 9223372036854775808 would wrap to a negative
  // number; here it raises a type error.
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) TypeFail(key, "an integer");
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  // A number written with a fraction part fails even when it is whole: 5 is accepted, 5.0 is not.
  if (!v->is_number_integer()) TypeFail(key, "an integer");
  return v->get<std::int64_t>();
}

// The 0 stands in only for an absent or null field; a wrong kind still throws from OptInt. Use
// OptInt where 0 and "not given" must stay distinct.
std::int64_t Int(const Json& object, std::string_view key) { return OptInt(object, key).value_or(0); }

std::optional<double> OptReal(const Json& object, std::string_view key) {
  const Json* v = Present(object, key);
  if (v == nullptr) return std::nullopt;
  // Integers pass as well, converted to double, so whole numbers beyond 2^53 may lose their last
  // digits.
  if (!v->is_number()) TypeFail(key, "a number");
  return v->get<double>();
}

double Real(const Json& object, std::string_view key) { return OptReal(object, key).value_or(0); }

std::optional<std::string> OptText(const Json& object, std::string_view key) {
  const Json* v = Present(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) TypeFail(key, "a text");
  return v->get<std::string>();
}

std::string Text(const Json& object, std::string_view key) { return OptText(object, key).value_or(""); }

// Unlike TrueOrOne, this rejects the number 1 with a type error; only absence and null are quietly
// false.
bool StrictBool(const Json& object, std::string_view key) {
  const Json* v = Present(object, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) TypeFail(key, "a truth value");
  return v->get<bool>();
}

// true, or a number equal to 1; every other value (texts, null, absence) is false.
bool TrueOrOne(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // Comparing as double makes 1 and 1.0 both true, while 0, 2 and -1 are false.
  if (it->is_number()) return it->get<double>() == 1.0;
  return false;
}

// Integers that are not JSON integers count as absent.
std::int64_t IntOrZero(const Json& object, std::string_view key) {
  const Json* v = Present(object, key);
  if (v == nullptr || !(v->is_number_integer() || v->is_number_unsigned())) return 0;
  // A value too large for the signed type becomes 0 here, where OptInt would throw, so this reader
  // never fails on a number.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return v->get<std::int64_t>();
}

// Hands back the same reference it was given, so the caller's value must stay alive while the
// result is in use.
const Json& Object(const Json& value, std::string_view what) {
  if (!value.is_object()) TypeFail(what, "an object");
  return value;
}

// An absent or null nested object reads as an empty one; any other kind fails.
Json NestedObject(const Json& object, std::string_view key) {
  const Json* v = Present(object, key);
  if (v == nullptr) return Json::object();
  if (!v->is_object()) TypeFail(key, "an object");
  // Returned by value because the empty object of the absent case has no owner to refer to.
  // Callers pass the copy straight to a reader, which copies out what it needs before the
  // temporary ends.
  return *v;
}

}  // namespace account_json

UserInfo UserInfo::fromJson(const Json& json) {
  using namespace account_json;
  const Json& o = Object(json, "user info");
  UserInfo u;
  u.email = Text(o, "email");
  // Read as a real here, whereas the plan and the subscription read their key of the same name as
  // an integer and would reject 1.5.
  u.transferEnable = Real(o, "transfer_enable");
  u.lastLoginAt = OptInt(o, "last_login_at");
  u.createdAt = Int(o, "created_at");
  u.banned = TrueOrOne(o, "banned");
  u.autoRenewal = TrueOrOne(o, "auto_renewal");
  u.remindExpire = TrueOrOne(o, "remind_expire");
  u.remindTraffic = TrueOrOne(o, "remind_traffic");
  u.expiredAt = OptInt(o, "expired_at");
  u.balance = Real(o, "balance");
  u.commissionBalance = Real(o, "commission_balance");
  u.planId = Int(o, "plan_id");
  u.discount = OptReal(o, "discount");
  u.commissionRate = OptReal(o, "commission_rate");
  u.telegramId = OptInt(o, "telegram_id");
  u.uuid = Text(o, "uuid");
  u.avatarUrl = Text(o, "avatar_url");
  return u;
}

// Writes the normalised record, not the original input: a banned field that arrived as 1 leaves as
// true, and a missing email leaves as an empty text. Reading the result gives the same field
// values again.
Json UserInfo::toJson() const {
  using common::json::FromOptional;
  Json j = Json::object();
  j["email"] = email;
  j["transfer_enable"] = transferEnable;
  j["last_login_at"] = FromOptional(lastLoginAt);
  j["created_at"] = createdAt;
  j["banned"] = banned;
  j["auto_renewal"] = autoRenewal;
  j["remind_expire"] = remindExpire;
  j["remind_traffic"] = remindTraffic;
  j["expired_at"] = FromOptional(expiredAt);
  j["balance"] = balance;
  j["commission_balance"] = commissionBalance;
  j["plan_id"] = planId;
  j["discount"] = FromOptional(discount);
  j["commission_rate"] = FromOptional(commissionRate);
  j["telegram_id"] = FromOptional(telegramId);
  j["uuid"] = uuid;
  j["avatar_url"] = avatarUrl;
  return j;
}

namespace user_subscribe {

double parseDouble(const Json* value) {
  if (value == nullptr || value->is_null()) return 0;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return 0;
  // Blanks are trimmed and the text is parsed by the C locale's rules, so " 12.5 " gives 12.5
  // while "1,200" and an empty text give 0.
  const QString text = QString::fromStdString(value->get<std::string>()).trimmed();
  bool ok = false;
  const double parsed = text.toDouble(&ok);
  // The conversion accepts texts such as "nan" and "inf", hence the finite check. A NaN would make
  // the record unequal to itself, and JSON has no way to write either value.
  return ok && std::isfinite(parsed) ? parsed : 0;
}

Price Price::fromJson(const Json& json) {
  using namespace account_json;
  // Only the block itself can fail, when it is not an object; a bad single price turns into 0 and
  // leaves the other prices intact.
  const Json& o = Object(json, "prices");
  auto at = [&](const char* key) {
    auto it = o.find(key);
    return parseDouble(it == o.end() ? nullptr : &*it);
  };
  Price p;
  p.yearly = at("yearly");
  p.monthly = at("monthly");
  p.onetime = at("onetime");
  p.quarterly = at("quarterly");
  p.twoYearly = at("two_yearly");
  p.halfYearly = at("half_yearly");
  p.threeYearly = at("three_yearly");
  p.resetTraffic = at("reset_traffic");
  return p;
}

Json Price::toJson() const {
  Json j = Json::object();
  j["yearly"] = yearly;
  j["monthly"] = monthly;
  j["onetime"] = onetime;
  j["quarterly"] = quarterly;
  j["two_yearly"] = twoYearly;
  j["half_yearly"] = halfYearly;
  j["three_yearly"] = threeYearly;
  j["reset_traffic"] = resetTraffic;
  return j;
}

Plan Plan::fromJson(const Json& json) {
  using namespace account_json;
  const Json& o = Object(json, "plan");
  Plan p;
  p.id = Int(o, "id");
  p.groupId = Int(o, "group_id");
  p.transferEnable = Int(o, "transfer_enable");
  p.name = Text(o, "name");
  // With prices missing or null, an empty object is read and every price ends up 0.
  p.prices = Price::fromJson(NestedObject(o, "prices"));
  p.sell = TrueOrOne(o, "sell");
  p.speedLimit = OptInt(o, "speed_limit");
  p.deviceLimit = OptInt(o, "device_limit");
  // The strict reader applies here and to renew: a 1 that sell accepts as true makes the whole
  // plan fail in these two.
  p.show = StrictBool(o, "show");
  p.sort = Int(o, "sort");
  p.renew = StrictBool(o, "renew");
  p.content = Text(o, "content");
  p.resetTrafficMethod = OptInt(o, "reset_traffic_method");
  p.capacityLimit = OptInt(o, "capacity_limit");
  p.createdAt = Int(o, "created_at");
  p.updatedAt = Int(o, "updated_at");
  return p;
}

Json Plan::toJson() const {
  using common::json::FromOptional;
  Json j = Json::object();
  j["id"] = id;
  j["group_id"] = groupId;
  j["transfer_enable"] = transferEnable;
  j["name"] = name;
  j["prices"] = prices.toJson();
  j["sell"] = sell;
  j["speed_limit"] = FromOptional(speedLimit);
  j["device_limit"] = FromOptional(deviceLimit);
  j["show"] = show;
  j["sort"] = sort;
  j["renew"] = renew;
  j["content"] = content;
  j["reset_traffic_method"] = FromOptional(resetTrafficMethod);
  j["capacity_limit"] = FromOptional(capacityLimit);
  j["created_at"] = createdAt;
  j["updated_at"] = updatedAt;
  return j;
}

}  // namespace user_subscribe

UserSubscribe UserSubscribe::fromJson(const Json& json) {
  using namespace account_json;
  const Json& o = Object(json, "subscription");
  UserSubscribe s;
  s.planId = Int(o, "plan_id");
  s.token = Text(o, "token");
  s.expiredAt = Int(o, "expired_at");
  s.u = Int(o, "u");
  s.d = Int(o, "d");
  s.transferEnable = Int(o, "transfer_enable");
  s.email = Text(o, "email");
  s.uuid = Text(o, "uuid");
  // A subscription without a plan still reads; it gets a plan with id 0, an empty name and zero
  // prices.
  s.plan = user_subscribe::Plan::fromJson(NestedObject(o, "plan"));
  s.subscribeUrl = Text(o, "subscribe_url");
  s.resetDay = Int(o, "reset_day");
  return s;
}

Json UserSubscribe::toJson() const {
  Json j = Json::object();
  j["plan_id"] = planId;
  j["token"] = token;
  j["expired_at"] = expiredAt;
  j["u"] = u;
  j["d"] = d;
  j["transfer_enable"] = transferEnable;
  j["email"] = email;
  j["uuid"] = uuid;
  j["plan"] = plan.toJson();
  j["subscribe_url"] = subscribeUrl;
  j["reset_day"] = resetDay;
  return j;
}

PlanSyncAction planSyncActionFor(std::int64_t planId, const std::optional<std::string>& lastSynced) {
  // Checked before the stored value, so an account without a plan yields none even if an earlier
  // plan's id is still stored. A missing plan_id also reads as 0 and ends here.
  if (planId == 0) return PlanSyncAction::none;
  if (!lastSynced || lastSynced->empty()) return PlanSyncAction::record;
  // The comparison is between texts: for plan 7, a stored "7" matches, but "07" or "8" leads to
  // resync.
  if (*lastSynced == std::to_string(planId)) return PlanSyncAction::none;
  return PlanSyncAction::resync;
}

// A quota below 1 switches the traffic check off, so such a subscription can only be expired or
// usable. Reaching the quota exactly counts as exhausted: with u 60, d 40 and a quota of 100 the
// sum 100 is enough.
SubscriptionUsability subscriptionUsabilityOf(const UserSubscribe& s, const common::DateTime& now) {
  // The sum is taken in 128 bits so two huge counters cannot wrap into "unused".
  if (s.transferEnable >= 1 && static_cast<__int128>(s.u) + s.d >= s.transferEnable) {
    return SubscriptionUsability::trafficExhausted;
  }
  // An expiry of 0, which is also what an absent field reads as, means no expiry. The stored value
  // is in seconds and the clock in milliseconds, so it is scaled by 1000, in 128 bits because a
  // huge expiry would overflow 64.
  if (s.expiredAt != 0 && static_cast<__int128>(s.expiredAt) * 1000 < now.millisecondsSinceEpoch()) {
    return SubscriptionUsability::expired;
  }
  return SubscriptionUsability::usable;
}

bool isTrialSubscription(const UserSubscribe& s) {
  const QString name = QString::fromStdString(s.plan.name).toLower();
  // Matches anywhere in the name. The Chinese words must be decoded from UTF-8, since a Latin-1
  // literal would turn each of their bytes into a separate character.
  return name.contains(QString::fromUtf8("试用")) || name.contains(QString::fromUtf8("体验")) ||
         name.contains(QLatin1String("trial"));
}

// Plain concatenation: the origin should come without a final slash, or the path starts with two.
// The result contains the token and needs the same secrecy in logs.
std::string subscriptionProfileUrl(const std::string& origin, const std::string& token) {
  return origin + "/api/v1/client/subscribe?token=" + token;
}

GuestConfig GuestConfig::fromJson(const Json& json) {
  using namespace account_json;
  const Json& o = Object(json, "guest config");
  GuestConfig g;
  // Kept optional, like logo, so that an absent value and an empty text remain different; the text
  // fields read by Text merge the two.
  g.tosUrl = OptText(o, "tos_url");
  g.isEmailVerify = IntOrZero(o, "is_email_verify");
  g.isInviteForce = IntOrZero(o, "is_invite_force");
  if (const Json* list = Present(o, "email_whitelist_suffix")) {
    if (!list->is_array()) TypeFail("email_whitelist_suffix", "a list");
    // Elements that are not texts are stored as their JSON spelling, so 42 becomes "42" and null
    // becomes "null", and one odd element does not fail the record.
    for (const Json& e : *list) g.emailWhitelistSuffix.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  }
  g.isRecaptcha = IntOrZero(o, "is_recaptcha");
  g.recaptchaSiteKey = Text(o, "recaptcha_site_key");
  g.appDescription = Text(o, "app_description");
  g.appUrl = Text(o, "app_url");
  g.logo = OptText(o, "logo");
  return g;
}

Json GuestConfig::toJson() const {
  using common::json::FromOptional;
  Json j = Json::object();
  j["tos_url"] = FromOptional(tosUrl);
  j["is_email_verify"] = isEmailVerify;
  j["is_invite_force"] = isInviteForce;
  j["email_whitelist_suffix"] = common::json::FromStrings(emailWhitelistSuffix);
  j["is_recaptcha"] = isRecaptcha;
  j["recaptcha_site_key"] = recaptchaSiteKey;
  j["app_description"] = appDescription;
  j["app_url"] = appUrl;
  j["logo"] = FromOptional(logo);
  return j;
}

std::string decodeJsonStringContent(const std::string& text) {
  Json parsed = Json::parse("\"" + text + "\"", nullptr, false);
  if (parsed.is_discarded() || !parsed.is_string()) {
    throw common::JsonReadError(common::JsonReadError::Kind::format, "the message is not valid JSON string content");
  }
  return parsed.get<std::string>();
}

std::string decodeUnicode(const std::string& text) {
  try {
    return decodeJsonStringContent(text);
  } catch (const common::JsonReadError&) {
    // The fallback is all or nothing: one unescaped quote anywhere means that valid escapes
    // elsewhere in the text stay undecoded too.
    return text;
  }
}

}  // namespace zup::pannel
