// The account's records as the panel sends them: the user information, the subscription
// with its plan and price block, and the guest configuration of the registration page.
// Readers are strict: a value of another JSON kind than the field's fails the whole
// record with a type error (common::JsonReadError), except where a field says otherwise.
// Writers keep the key order the cache has always had.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/common/date_time.h"
#include "client/common/values.h"

namespace zup::pannel {

using common::Json;

struct UserInfo {
  std::string email;
  double transferEnable = 0;
  std::optional<std::int64_t> lastLoginAt;
  std::int64_t createdAt = 0;
  bool banned = false;
  bool autoRenewal = false;
  bool remindExpire = false;
  bool remindTraffic = false;
  std::optional<std::int64_t> expiredAt;
  double balance = 0;
  double commissionBalance = 0;
  std::int64_t planId = 0;
  std::optional<double> discount;
  std::optional<double> commissionRate;
  std::optional<std::int64_t> telegramId;
  std::string uuid;
  std::string avatarUrl;

  // Booleans read true and the number 1 as true, anything else as false; reals take any
  // number; integers only JSON integers.
  static UserInfo fromJson(const Json& json);
  // The seventeen keys in table order; absent optionals as null.
  Json toJson() const;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

namespace user_subscribe {

// The eight prices of the subscribed plan, each read leniently (`parseDouble`).
struct Price {
  double yearly = 0, monthly = 0, onetime = 0, quarterly = 0, twoYearly = 0, halfYearly = 0, threeYearly = 0,
         resetTraffic = 0;

  static Price fromJson(const Json& json);
  Json toJson() const;
  friend bool operator==(const Price&, const Price&) = default;
};

// Absent or null: 0; a number: itself; a text: the decimal number it spells between
// blanks, else 0; anything else: 0.
double parseDouble(const Json* value);

// The plan inside the subscription (a record of its own, not the plan list's).
struct Plan {
  std::int64_t id = 0;
  std::int64_t groupId = 0;
  std::int64_t transferEnable = 0;
  std::string name;
  Price prices;
  bool sell = false;  // true or 1; never fails
  std::optional<std::int64_t> speedLimit;
  std::optional<std::int64_t> deviceLimit;
  bool show = false;
  std::int64_t sort = 0;
  bool renew = false;
  std::string content;
  std::optional<std::int64_t> resetTrafficMethod;
  std::optional<std::int64_t> capacityLimit;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;

  static Plan fromJson(const Json& json);
  Json toJson() const;
  friend bool operator==(const Plan&, const Plan&) = default;
};

}  // namespace user_subscribe

struct UserSubscribe {
  std::int64_t planId = 0;
  std::string token;  // the subscription token: a secret, never logged
  std::int64_t expiredAt = 0;
  std::int64_t u = 0;
  std::int64_t d = 0;
  std::int64_t transferEnable = 0;
  std::string email;
  std::string uuid;
  user_subscribe::Plan plan;
  std::string subscribeUrl;
  std::int64_t resetDay = 0;

  static UserSubscribe fromJson(const Json& json);
  Json toJson() const;
  friend bool operator==(const UserSubscribe&, const UserSubscribe&) = default;
};

enum class PlanSyncAction { none, record, resync };
enum class SubscriptionUsability { usable, trafficExhausted, expired };

// Plan 0: none; nothing or "" stored: record; the plan's decimal text stored: none; else resync.
PlanSyncAction planSyncActionFor(std::int64_t planId, const std::optional<std::string>& lastSynced);
// Traffic is judged before expiry; the expiry's own second is still usable.
SubscriptionUsability subscriptionUsabilityOf(const UserSubscribe& subscription, const common::DateTime& now);
// The plan's name, lower-cased, holds "试用", "体验" or "trial".
bool isTrialSubscription(const UserSubscribe& subscription);
// origin + "/api/v1/client/subscribe?token=" + token, the token as received.
std::string subscriptionProfileUrl(const std::string& origin, const std::string& token);

struct GuestConfig {
  std::optional<std::string> tosUrl;
  std::int64_t isEmailVerify = 0;
  std::int64_t isInviteForce = 0;
  std::vector<std::string> emailWhitelistSuffix;
  std::int64_t isRecaptcha = 0;
  std::string recaptchaSiteKey;
  std::string appDescription;
  std::string appUrl;
  std::optional<std::string> logo;

  // Integers that are not JSON integers read as 0 (the text "1" too); a wrong kind in a
  // text or list field fails. List elements are taken in their text form.
  static GuestConfig fromJson(const Json& json);
  Json toJson() const;
  friend bool operator==(const GuestConfig&, const GuestConfig&) = default;
};

// The text read as the content of a JSON string literal ("\u" escapes become characters).
// Raises common::JsonReadError (format) when it is not valid there.
std::string decodeJsonStringContent(const std::string& text);
// The same, keeping the text unchanged when it is not valid.
std::string decodeUnicode(const std::string& text);

}  // namespace zup::pannel
