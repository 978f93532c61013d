/*
 * Turns the panel's referral answers into records and back, with strict reading as the rule. An
 * answer goes first through usableInviteData, which tells "no code yet" (none) from a malformed
 * answer (an exception) and hands out the raw "data" object; InviteCodesData::fromJson then reads
 * that object, with InviteCode and InviteStat reading the parts. InviteCodesData::toJson writes
 * the form its own fromJson accepts, so a stored copy can be read by the same strict path.
 */
#include "client/pages/account/invite_records.h"

#include <cmath>
#include <limits>

#include <QString>

#include "client/common/json_read.h"

namespace zup::accountpages {
namespace invite_records_detail {

using common::JsonReadError;

// A JSON integer (a real with a fraction is refused).
std::int64_t StrictInteger(const Json& value, const char* what) {
  // A number written as 3.0 is held as a float by the JSON library and so is refused here, while
  // parseIntCompat would turn it into 3.
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>();
  throw JsonReadError(JsonReadError::Kind::type, std::string(what) + " is not an integer");
}

std::int64_t RequiredStrictInteger(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw JsonReadError(JsonReadError::Kind::type, std::string("missing ") + key);
  return StrictInteger(*it, key);
}

}  // namespace invite_records_detail

// Does not raise on a wrong kind: what it cannot read becomes 0, so a caller cannot tell a real 0
// from an unreadable value.
std::int64_t parseIntCompat(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_integer() || value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // The bound lies just under 2^63 (about 9.223e18), so the cast below stays within range;
    // converting a larger double, an infinity or a NaN would be undefined. 2.9 gives 2 and -2.9
    // gives -2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value->is_string()) {
    const QString text = QString::fromStdString(value->get<std::string>()).toLower();
    if (text == QLatin1String("true") || text == QLatin1String("yes")) return 1;
    if (text == QLatin1String("false") || text == QLatin1String("no")) return 0;
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok, 10);
    // The whole text must be a decimal integer: "12" gives 12, but "12abc" and "1.5" give 0.
    return ok ? n : 0;
  }
  return 0;
}

InviteCode InviteCode::fromJson(const Json& json) {
  using invite_records_detail::RequiredStrictInteger;
  const Json& o = common::json::RequireObject(json, "invite code");
  InviteCode c;
  c.userId = RequiredStrictInteger(o, "user_id");
  auto code = o.find("code");
  if (code == o.end() || !code->is_string()) {
    throw common::JsonReadError(common::JsonReadError::Kind::type, "code is not a text");
  }
  c.code = code->get<std::string>();
  c.pv = RequiredStrictInteger(o, "pv");
  auto status = o.find("status");
  // A missing status is passed as null and becomes 0, so this field alone cannot fail the record.
  c.status = parseIntCompat(status == o.end() ? nullptr : &*status);
  c.createdAt = RequiredStrictInteger(o, "created_at");
  c.updatedAt = RequiredStrictInteger(o, "updated_at");
  return c;
}

Json InviteCode::toJson() const {
  Json o = Json::object();
  o["user_id"] = userId;
  o["code"] = code;
  o["pv"] = pv;
  o["status"] = status;
  o["created_at"] = createdAt;
  o["updated_at"] = updatedAt;
  return o;
}

// Position gives the meaning, so the index order here must match the array written by
// InviteCodesData::toJson. Elements after the fifth are ignored.
InviteStat InviteStat::fromJson(const Json& json) {
  using invite_records_detail::StrictInteger;
  if (!json.is_array() || json.size() < 5) {
    throw common::JsonReadError(common::JsonReadError::Kind::type, "stat is not an array of five integers");
  }
  InviteStat s;
  s.invitedCount = StrictInteger(json[0], "stat[0]");
  s.totalCommission = StrictInteger(json[1], "stat[1]");
  s.pendingCommission = StrictInteger(json[2], "stat[2]");
  s.commissionRate = StrictInteger(json[3], "stat[3]");
  s.commissionBalance = StrictInteger(json[4], "stat[4]");
  return s;
}

Json InviteStat::toJson() const {
  Json o = Json::object();
  o["invitedCount"] = invitedCount;
  o["totalCommission"] = totalCommission;
  o["pendingCommission"] = pendingCommission;
  o["commissionRate"] = commissionRate;
  o["commissionBalance"] = commissionBalance;
  return o;
}

InviteCodesData InviteCodesData::fromJson(const Json& json) {
  const Json& o = common::json::RequireObject(json, "invite data");
  auto codes = o.find("codes");
  if (codes == o.end() || !codes->is_array()) {
    throw common::JsonReadError(common::JsonReadError::Kind::type, "codes is not an array");
  }
  InviteCodesData d;
  // One bad code raises out of the loop and drops the whole record; no partial list is returned.
  for (const auto& c : *codes) d.codes.push_back(InviteCode::fromJson(c));
  auto stat = o.find("stat");
  if (stat == o.end()) throw common::JsonReadError(common::JsonReadError::Kind::type, "missing stat");
  d.stat = InviteStat::fromJson(*stat);
  return d;
}

Json InviteCodesData::toJson() const {
  Json codesJson = Json::array();
  for (const auto& c : codes) codesJson.push_back(c.toJson());
  // The statistics are written as an array rather than through InviteStat::toJson, whose object
  // form InviteStat::fromJson would refuse.
  return Json{{"codes", std::move(codesJson)},
              {"stat", Json::array({stat.invitedCount, stat.totalCommission, stat.pendingCommission,
                                    stat.commissionRate, stat.commissionBalance})}};
}

std::optional<Json> usableInviteData(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto status = answer.find("status");
  if (status == answer.end() || !status->is_string() || status->get<std::string>() != "success") return std::nullopt;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return std::nullopt;
  auto codes = data->find("codes");
  if (codes == data->end() || codes->is_null()) return std::nullopt;
  if (!codes->is_array()) throw common::JsonReadError(common::JsonReadError::Kind::type, "codes is not an array");
  if (codes->empty()) return std::nullopt;
  // A copy of the object as received: the codes' fields and "stat" have not been looked at, so
  // InviteCodesData::fromJson can still raise on it.
  return *data;
}

}  // namespace zup::accountpages
