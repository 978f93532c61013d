/*
 * Turns the records exchanged with the core into JSON and reads the core's records back. The
 * fromJson readers first insist on an object, then take members by name, and malformed input
 * raises instead of giving a half-filled record. The writers spell out their keys, so the strings
 * here are the wire format and must change together with the core. A reply passes through
 * ActionResult::fromJson and then toResult, which turns its code into success or error.
 */
#include "client/models/core.h"

#include "client/common/json_read.h"

namespace zup::models {

namespace json = common::json;
using common::JsonReadError;

// Builds a JSON string from the dumped text, not a nested object: {"a":1} becomes "{\"a\":1}".
Json jsonText(const Json& object) { return Json(object.dump()); }

Json Action::toJson() const {
  Json j = Json::object();
  j["method"] = json::FromEnum(method());
  // The data goes in as it stands, so a value made by jsonText stays a string and an object stays
  // nested.
  j["data"] = data().value;
  j["id"] = id();
  return j;
}

ActionResult ActionResult::fromJson(const Json& j) {
  json::RequireObject(j, "ActionResult");
  auto method = json::RequiredEnum<enums::ActionMethod>(j, "method");
  enums::ResultType code = enums::ResultType::success;
  if (const Json* c = json::Get(j, "code")) {
    // Compared as a double, so 0.0 passes like 0. A string "0" is not a number and reaches the
    // throw below, as does a number such as 1.
    if (c->is_number() && c->get<double>() == 0) {
      code = enums::ResultType::success;
    } else if (c->is_number() && c->get<double>() == -1) {
      code = enums::ResultType::error;
    } else {
      throw JsonReadError(JsonReadError::Kind::argument,
                          "`" + c->dump() + "` is not one of the supported values: 0, -1");
    }
  }
  // Missing data becomes JSON null, and a missing id stays empty instead of turning into "", which
  // would make the line an event.
  const Json* data = json::Get(j, "data");
  return ActionResult({.method = method,
                       .data = data != nullptr ? *data : Json(),
                       .id = json::OptionalString(j, "id"),
                       .code = code});
}

Json ActionResult::toJson() const {
  Json j = Json::object();
  j["method"] = json::FromEnum(method());
  j["data"] = data().value;
  j["id"] = json::FromOptional(id());
  // The code is written as its wire code, unlike the method, which goes out by name.
  j["code"] = enums::WireCode(code());
  return j;
}

CoreEvent CoreEvent::fromJson(const Json& j) {
  json::RequireObject(j, "CoreEvent");
  const Json* data = json::Get(j, "data");
  return CoreEvent({.type = json::RequiredEnum<enums::CoreEventType>(j, "type"),
                    .data = data != nullptr ? *data : Json()});
}

Json CoreEvent::toJson() const {
  Json j = Json::object();
  j["type"] = json::FromEnum(type());
  j["data"] = data().value;
  return j;
}

Json InitParams::toJson() const {
  Json j = Json::object();
  j["home-dir"] = homeDir();
  j["version"] = version();
  return j;
}

Json SetupParams::toJson() const {
  // Starts as an object because a default Json is null, so an empty selection is still sent as {}.
  // Groups are added in name order, the order of std::map.
  Json map = Json::object();
  for (const auto& [group, proxy] : selectedMap()) map[group] = proxy;
  Json j = Json::object();
  j["selected-map"] = std::move(map);
  j["test-url"] = testUrl();
  return j;
}

// Writes each field whether or not it differs from its default, so an untouched record still sends
// a mixed-port of 7890.
Json UpdateParams::toJson() const {
  Json j = Json::object();
  j["tun"] = tun().toJson();
  j["mixed-port"] = mixedPort();
  j["allow-lan"] = allowLan();
  j["find-process-mode"] = json::FromEnum(findProcessMode());
  j["mode"] = json::FromEnum(mode());
  j["log-level"] = json::FromEnum(logLevel());
  j["ipv6"] = ipv6();
  j["tcp-concurrent"] = tcpConcurrent();
  j["external-controller"] = json::FromEnum(externalController());
  j["unified-delay"] = unifiedDelay();
  return j;
}

Json ChangeProxyParams::toJson() const {
  Json j = Json::object();
  j["group-name"] = groupName();
  j["proxy-name"] = proxyName();
  return j;
}

// The value may be missing and then stays none, while a failed test's -1 is kept as an ordinary
// integer. Callers must tell the two apart.
Delay Delay::fromJson(const Json& j) {
  json::RequireObject(j, "Delay");
  return Delay({.name = json::RequiredString(j, "name"),
                .url = json::RequiredString(j, "url"),
                .value = json::OptionalInteger(j, "value")});
}

Json Delay::toJson() const {
  Json j = Json::object();
  j["name"] = name();
  j["url"] = url();
  j["value"] = json::FromOptional(value());
  return j;
}

std::optional<SubscriptionInfo> subscriptionInfoFormCore(const Json* object) {
  // A null pointer and a JSON null both mean that the provider has no subscription data. Another
  // value that is not an object raises, and {"Upload": 5} gives an upload of 5 with the other
  // numbers 0.
  if (object == nullptr || object->is_null()) return std::nullopt;
  json::RequireObject(*object, "subscription-info");
  return SubscriptionInfo({.upload = json::IntegerOr(*object, "Upload", 0),
                           .download = json::IntegerOr(*object, "Download", 0),
                           .total = json::IntegerOr(*object, "Total", 0),
                           .expire = json::IntegerOr(*object, "Expire", 0)});
}

// The count is required here although the record defaults it to 0; of the plain flags and numbers
// only isUpdating may be left out.
ExternalProvider ExternalProvider::fromJson(const Json& j) {
  json::RequireObject(j, "ExternalProvider");
  // Parsed before the record is built, so a bad date is reported ahead of other wrong members; the
  // text is kept for the error message.
  std::string update_at = json::RequiredString(j, "update-at");
  auto parsed = DateTime::tryParse(update_at);
  if (!parsed) throw JsonReadError(JsonReadError::Kind::format, "Invalid date format " + update_at);
  return ExternalProvider({.name = json::RequiredString(j, "name"),
                           .type = json::RequiredString(j, "type"),
                           .path = json::OptionalString(j, "path"),
                           .count = json::RequiredInteger(j, "count"),
                           .subscriptionInfo = subscriptionInfoFormCore(json::Get(j, "subscription-info")),
                           .isUpdating = json::BoolOr(j, "isUpdating", false),
                           .vehicleType = json::RequiredString(j, "vehicle-type"),
                           .updateAt = *parsed});
}

Json ExternalProvider::toJson() const {
  Json j = Json::object();
  j["name"] = name();
  j["type"] = type();
  j["path"] = json::FromOptional(path());
  j["count"] = count();
  // No subscription data is written as null, so the key is present either way.
  j["subscription-info"] = subscriptionInfo() ? subscriptionInfo()->toJson() : Json();
  j["isUpdating"] = isUpdating();
  j["vehicle-type"] = vehicleType();
  j["update-at"] = updateAt().toIso8601String();
  return j;
}

Result<AnyJson> toResult(const ActionResult& result) {
  // Success keeps the data as JSON, even when it is null. On error the data becomes the message
  // and the result itself carries no data.
  if (result.code() == enums::ResultType::success) return Result<AnyJson>::success(result.data());
  std::string message;
  common::AppendJsonText(message, result.data().value);
  return Result<AnyJson>::error(std::move(message));
}

}  // namespace zup::models
