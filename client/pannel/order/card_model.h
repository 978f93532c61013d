// Recharge cards (minted by a user from the own funds, redeemed by another into the
// balance) and gift cards (issued from a template, redeemed for a bundle of rewards): the
// records the panel sends and the code and amount rules the recharge card page applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/values.h"

namespace zup::pannel {

using common::Json;

namespace card_model_detail {
// An integer literal with an optional sign between blanks: decimal digits or "0x" and
// hexadecimal digits.
std::optional<std::int64_t> parseIntLiteral(std::string_view text);
}  // namespace card_model_detail

// Numbers truncated; texts parsed as integer literals; otherwise the fallback (or none).
std::int64_t rechargeAsInt(const Json* value, std::int64_t fallback = 0);
std::optional<std::int64_t> rechargeAsIntOrNull(const Json* value);
std::int64_t giftAsInt(const Json* value);

std::string normalizeCardCode(std::string_view code);
// "RC" and 16 symbols of A-H, J, K, M, N, P-Z, 2-9, after normalising.
bool isRechargeCardCode(std::string_view code);
// "12" 1200, "1.5" 150, "3.05" 305; none for 0, signs, commas, three decimals, overflow.
std::optional<std::int64_t> parseYuanToCents(std::string_view text);

struct RechargeCardConfig {
  bool enable = true;
  std::int64_t min = 100;
  std::int64_t max = 35000;
  std::int64_t dailyLimit = 20;
  std::int64_t expireDays = 30;
  static RechargeCardConfig fromJson(const Json& json);
  friend bool operator==(const RechargeCardConfig&, const RechargeCardConfig&) = default;
};

enum class RechargeCardStatus { unused, redeemed, expired, refunded, unknown };
RechargeCardStatus rechargeCardStatusFrom(const Json* value);

struct RechargeCardItem {
  std::string code;
  std::int64_t amount = 0;
  RechargeCardStatus status = RechargeCardStatus::unknown;
  std::int64_t expiresAt = 0;
  static RechargeCardItem fromJson(const Json& json);
};

struct RechargeCardCreateResult {
  std::string code;
  std::int64_t amount = 0;
  static RechargeCardCreateResult fromJson(const Json& json);
};

struct GiftCardRewards {
  std::int64_t balance = 0;
  std::int64_t expireDays = 0;
  std::int64_t transferEnable = 0;  // bytes
  std::int64_t deviceLimit = 0;
  bool resetPackage = false;
  std::optional<std::int64_t> planId;
  std::int64_t planValidityDays = 0;
  // The empty bundle unless the value is an object.
  static GiftCardRewards fromJson(const Json* json);
};

struct GiftCardCheckResult {
  std::string name;
  std::string description;
  bool canRedeem = false;
  std::optional<std::string> reason;
  GiftCardRewards rewardPreview;
  static GiftCardCheckResult fromJson(const Json& json);
};

struct GiftCardRedeemResult {
  std::string templateName;
  GiftCardRewards rewards;
  static GiftCardRedeemResult fromJson(const Json& json);
};

// A reward line: its message key and arguments, in the order the page shows them.
struct RewardLine {
  std::string key;
  std::vector<std::string> args;
  friend bool operator==(const RewardLine&, const RewardLine&) = default;
};
std::vector<RewardLine> describeRewards(const GiftCardRewards& rewards);

}  // namespace zup::pannel
