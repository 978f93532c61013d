/*
 * Reads recharge and gift card records out of the panel's JSON and applies the code and amount
 * rules. The fromJson functions share a few helpers: integers mostly come through rechargeAsInt,
 * which turns a wrong type into a default, and required texts through textOrEmpty, which throws
 * JsonReadError for one. So a number of the wrong type is tolerated, while such a text fails the
 * whole record. describeRewards then turns parsed rewards into message keys and arguments.
 */
#include "client/pannel/order/card_model.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <regex>

#include "client/common/format.h"
#include "client/common/json_read.h"
#include "client/l10n/text_keys.h"

namespace zup::pannel {
namespace card_model_detail {

// The result points into the caller's text and must not outlive it. A text of blanks only gives an
// empty view.
std::string_view trimView(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The sign is taken before the base prefix, so "-0x1F" gives -31. Anything that is not a digit of
// the base, or a value outside 64 bits, gives none.
std::optional<std::int64_t> parseIntLiteral(std::string_view text) {
  std::string_view t = trimView(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // Needs a character after the prefix: a bare "0x" stays decimal and fails at the x.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return std::nullopt;
  // Accumulate negatively so that the smallest value fits.
  std::int64_t value = 0;
  const std::int64_t limit = std::numeric_limits<std::int64_t>::min();
  for (char ch : t) {
    int digit;
    if (ch >= '0' && ch <= '9') {
      digit = ch - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(ch))) {
      digit = std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Checks before multiplying, since signed overflow is undefined. With the value at
    // -922337203685477580, the digit 8 still fits and gives the smallest integer, while 9 is
    // refused.
    if (value < (limit + digit) / base) return std::nullopt;
    value = value * base - digit;
  }
  if (!negative) {
    // The smallest value has no positive counterpart, so negating it would overflow.
    if (value == limit) return std::nullopt;
    value = -value;
  }
  return value;
}

// Expects a number; the callers check that. Reals lose their fraction toward zero, so -1.9 gives
// -1. The bound lies just under 2^63, which keeps the cast defined.
std::optional<std::int64_t> truncated(const Json& v) {
  if (v.is_number_integer()) return common::json::ToInteger(v, "value");
  double d = std::trunc(v.get<double>());
  if (!std::isfinite(d) || std::abs(d) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::string textOrEmpty(const Json& o, const char* key) {
  const Json* v = common::json::Get(o, key);
  if (v == nullptr) return {};
  if (!v->is_string()) {
    throw common::JsonReadError(common::JsonReadError::Kind::type, std::string("\"") + key + "\": expected a text");
  }
  return v->get<std::string>();
}

// The shared empty object is static, so the returned reference stays valid when there is no object
// to refer to.
const Json& objectOrEmpty(const Json* v) {
  static const Json empty = Json::object();
  return v != nullptr && v->is_object() ? *v : empty;
}

}  // namespace card_model_detail

// A number 12.7 gives 12, but the text "12.7" gives none, because texts must be integer literals.
// Booleans, arrays and objects give none too.
std::optional<std::int64_t> rechargeAsIntOrNull(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number()) return card_model_detail::truncated(*value);
  if (value->is_string()) return card_model_detail::parseIntLiteral(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::int64_t rechargeAsInt(const Json* value, std::int64_t fallback) {
  return rechargeAsIntOrNull(value).value_or(fallback);
}

std::int64_t giftAsInt(const Json* value) { return rechargeAsInt(value, 0); }

std::string normalizeCardCode(std::string_view code) {
  std::string out(card_model_detail::trimView(code));
  // toupper is undefined for negative values other than EOF, hence the cast for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool isRechargeCardCode(std::string_view code) {
  static const std::regex pattern("^RC[A-HJKMNP-Z2-9]{16}$");
  return std::regex_match(normalizeCardCode(code), pattern);
}

// Works on the digits in integers, so no binary rounding enters: "1.5" is padded to "50" and gives
// 1 * 100 + 50 = 150. The pattern has to match first, as the arithmetic below relies on plain
// digits.
std::optional<std::int64_t> parseYuanToCents(std::string_view text) {
  const std::string t(card_model_detail::trimView(text));
  static const std::regex pattern(R"(^[0-9]+(\.[0-9]{1,2})?$)");
  if (!std::regex_match(t, pattern)) return std::nullopt;
  const auto dot = t.find('.');
  const std::string whole = t.substr(0, dot);
  std::string decimals = dot == std::string::npos ? "" : t.substr(dot + 1);
  while (decimals.size() < 2) decimals += '0';
  std::int64_t w = 0;
  for (char c : whole) {
    // Refuses a digit that would push the total past the 64-bit maximum; the check after the loop
    // does the same for the step to cents.
    if (w > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    w = w * 10 + (c - '0');
  }
  const std::int64_t frac = (decimals[0] - '0') * 10 + (decimals[1] - '0');
  if (w > (std::numeric_limits<std::int64_t>::max() - frac) / 100) return std::nullopt;
  const std::int64_t cents = w * 100 + frac;
  if (cents <= 0) return std::nullopt;
  return cents;
}

RechargeCardConfig RechargeCardConfig::fromJson(const Json& json) {
  const Json& o = card_model_detail::objectOrEmpty(&json);
  auto number = [&o](const char* key, std::int64_t fallback) {
    const Json* v = common::json::Get(o, key);
    return rechargeAsInt(v, fallback);
  };
  RechargeCardConfig c;
  const Json* enable = common::json::Get(o, "enable");
  // Cards are disabled only by a literal false; a missing value, 0 or "false" leaves them enabled.
  c.enable = !(enable != nullptr && enable->is_boolean() && !enable->get<bool>());
  c.min = number("min", 100);
  c.max = number("max", 35000);
  c.dailyLimit = number("daily_limit", 20);
  c.expireDays = number("expire_days", 30);
  return c;
}

RechargeCardStatus rechargeCardStatusFrom(const Json* v) {
  if (v == nullptr || !v->is_string()) return RechargeCardStatus::unknown;
  const std::string& s = v->get_ref<const std::string&>();
  if (s == "unused") return RechargeCardStatus::unused;
  if (s == "redeemed") return RechargeCardStatus::redeemed;
  if (s == "expired") return RechargeCardStatus::expired;
  if (s == "refunded") return RechargeCardStatus::refunded;
  return RechargeCardStatus::unknown;
}

RechargeCardItem RechargeCardItem::fromJson(const Json& json) {
  RechargeCardItem item;
  item.code = card_model_detail::textOrEmpty(json, "code");
  item.amount = rechargeAsInt(common::json::Get(json, "amount"));
  item.status = rechargeCardStatusFrom(common::json::Get(json, "status"));
  item.expiresAt = rechargeAsInt(common::json::Get(json, "expires_at"));
  return item;
}

RechargeCardCreateResult RechargeCardCreateResult::fromJson(const Json& json) {
  return {card_model_detail::textOrEmpty(json, "code"), rechargeAsInt(common::json::Get(json, "amount"))};
}

GiftCardRewards GiftCardRewards::fromJson(const Json* json) {
  GiftCardRewards r;
  if (json == nullptr || !json->is_object()) return r;
  auto get = [json](const char* key) { return common::json::Get(*json, key); };
  r.balance = giftAsInt(get("balance"));
  r.expireDays = giftAsInt(get("expire_days"));
  r.transferEnable = giftAsInt(get("transfer_enable"));
  r.deviceLimit = giftAsInt(get("device_limit"));
  // Takes true or the number 1; the text "1" does not count.
  const Json* reset = get("reset_package");
  r.resetPackage = reset != nullptr && ((reset->is_boolean() && reset->get<bool>()) ||
                                        (reset->is_number() && reset->get<double>() == 1.0));
  // Unlike the amounts, a plan id given as text is not parsed and leaves the plan unset.
  if (const Json* plan = get("plan_id"); plan != nullptr && plan->is_number()) r.planId = card_model_detail::truncated(*plan);
  r.planValidityDays = giftAsInt(get("plan_validity_days"));
  return r;
}

// Missing levels are read as empty objects, so an answer without code_info gives an empty name and
// description. type_name is read only for its type check: a non-text value throws.
GiftCardCheckResult GiftCardCheckResult::fromJson(const Json& json) {
  GiftCardCheckResult out;
  const Json& info = card_model_detail::objectOrEmpty(common::json::Get(json, "code_info"));
  const Json& tmpl = card_model_detail::objectOrEmpty(common::json::Get(info, "template"));
  out.name = card_model_detail::textOrEmpty(tmpl, "name");
  out.description = card_model_detail::textOrEmpty(tmpl, "description");
  (void)card_model_detail::textOrEmpty(tmpl, "type_name");
  const Json* can = common::json::Get(json, "can_redeem");
  out.canRedeem = can != nullptr && can->is_boolean() && can->get<bool>();
  // An empty reason is treated like a missing one.
  if (const Json* reason = common::json::Get(json, "reason"); reason != nullptr && reason->is_string() &&
                                                             !reason->get_ref<const std::string&>().empty()) {
    out.reason = reason->get<std::string>();
  }
  out.rewardPreview = GiftCardRewards::fromJson(common::json::Get(json, "reward_preview"));
  return out;
}

GiftCardRedeemResult GiftCardRedeemResult::fromJson(const Json& json) {
  return {card_model_detail::textOrEmpty(json, "template_name"), GiftCardRewards::fromJson(common::json::Get(json, "rewards"))};
}

std::vector<RewardLine> describeRewards(const GiftCardRewards& r) {
  std::vector<RewardLine> lines;
  if (r.balance > 0) lines.push_back({l10n::key::giftCardRewardBalance, {common::cenToYuanStr(r.balance)}});
  if (r.expireDays > 0) lines.push_back({l10n::key::giftCardRewardDays, {std::to_string(r.expireDays)}});
  if (r.transferEnable > 0) {
    // Whole GiB, halves upward.
    const auto gib = static_cast<std::int64_t>(std::floor(static_cast<double>(r.transferEnable) / 1073741824.0 + 0.5));
    lines.push_back({l10n::key::giftCardRewardTraffic, {std::to_string(gib)}});
  }
  if (r.deviceLimit > 0) lines.push_back({l10n::key::giftCardRewardDevices, {std::to_string(r.deviceLimit)}});
  if (r.resetPackage) lines.push_back({l10n::key::giftCardRewardReset, {}});
  // The presence of an id decides, not its value. A validity below one day selects the wording
  // without a day count.
  if (r.planId) {
    if (r.planValidityDays < 1) {
      lines.push_back({l10n::key::giftCardRewardPlan, {}});
    } else {
      lines.push_back({l10n::key::giftCardRewardPlanDays, {std::to_string(r.planValidityDays)}});
    }
  }
  return lines;
}

}  // namespace zup::pannel
