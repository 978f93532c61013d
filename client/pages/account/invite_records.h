// The referral page's records as the panel sends them: the user's invite codes and the
// invitation statistics, and the pick of a usable answer. Readers are strict (a missing or
// mistyped field fails the whole record with common::JsonReadError), except a code's
// "status", which is read leniently (`parseIntCompat`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/common/values.h"

namespace zup::accountpages {

using common::Json;

// Booleans 1 and 0; numbers truncated toward zero; texts "true"/"yes" 1 and "false"/"no" 0
// in any case, else an integer literal or 0; anything else (null too) 0.
std::int64_t parseIntCompat(const Json* value);

struct InviteCode {
  std::int64_t userId = 0;
  std::string code;
  std::int64_t pv = 0;
  std::int64_t status = 0;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;

  static InviteCode fromJson(const Json& json);
  Json toJson() const;
  friend bool operator==(const InviteCode&, const InviteCode&) = default;
};

struct InviteStat {
  std::int64_t invitedCount = 0;
  std::int64_t totalCommission = 0;  // cents
  std::int64_t pendingCommission = 0;
  std::int64_t commissionRate = 0;
  std::int64_t commissionBalance = 0;

  // The panel's form: an array whose first five elements are integers.
  static InviteStat fromJson(const Json& json);
  // An object with the five named keys (never read back).
  Json toJson() const;
  friend bool operator==(const InviteStat&, const InviteStat&) = default;
};

struct InviteCodesData {
  std::vector<InviteCode> codes;
  InviteStat stat;

  static InviteCodesData fromJson(const Json& json);
  // {"codes": [...], "stat": [five integers]}, the form fromJson takes.
  Json toJson() const;
  friend bool operator==(const InviteCodesData&, const InviteCodesData&) = default;
};

// The answer's "data" object when "status" is "success" and its "codes" is a non-empty
// array (missing counts as empty); none otherwise. "codes" of another kind fails.
std::optional<Json> usableInviteData(const Json& answer);

}  // namespace zup::accountpages
