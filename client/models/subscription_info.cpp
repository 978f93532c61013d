/*
 * Turns the subscription figures into a flat JSON object and back; fromJson checks for an object
 * before it looks up any key, and toJson writes every figure, zeros included, under the keys
 * fromJson reads.
 */
#include "client/models/subscription_info.h"

#include "client/common/json_read.h"

namespace zup::models {

namespace json = common::json;

SubscriptionInfo SubscriptionInfo::fromJson(const Json& j) {
  json::RequireObject(j, "SubscriptionInfo");
  return SubscriptionInfo({.upload = json::IntegerOr(j, "upload", 0),
                           .download = json::IntegerOr(j, "download", 0),
                           .total = json::IntegerOr(j, "total", 0),
                           .expire = json::IntegerOr(j, "expire", 0)});
}

Json SubscriptionInfo::toJson() const {
  Json j = Json::object();
  j["upload"] = upload();
  j["download"] = download();
  j["total"] = total();
  j["expire"] = expire();
  return j;
}

}  // namespace zup::models
