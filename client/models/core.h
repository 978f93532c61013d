// The client's side of the core link: the records written and read on the loopback
// socket, one JSON object per line, and the generic Result of operations that can fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/common/date_time.h"
#include "client/common/record.h"
#include "client/enum/enums.h"
#include "client/models/orvex_config.h"
#include "client/models/subscription_info.h"

namespace zup::models {

using common::AnyJson;
using common::DateTime;
using common::Json;
using StringMap = std::map<std::string, std::string>;

// A record that travels as the JSON text of its object: the line's "data" is a string
// that the core decodes a second time.
Json jsonText(const Json& object);

// A request line, client to core.
class Action {
#define ZUP_FIELDS(F)                                                  \
  F(enums::ActionMethod, method, enums::ActionMethod::message)         \
  F(AnyJson, data)                                                     \
  F(std::string, id)
  ZUP_VALUE_RECORD(Action, ZUP_FIELDS)
#undef ZUP_FIELDS

  // "method", "data" (null for actions without data), "id", in that order.
  Json toJson() const;
};

// A reply or an event line, core to client.
class ActionResult {
#define ZUP_FIELDS(F)                                                  \
  F(enums::ActionMethod, method, enums::ActionMethod::message)         \
  F(AnyJson, data)                                                     \
  F(std::optional<std::string>, id)                                    \
  F(enums::ResultType, code, enums::ResultType::success)
  ZUP_VALUE_RECORD(ActionResult, ZUP_FIELDS)
#undef ZUP_FIELDS

  // "method" by wire name (an unknown name fails); "code" 0 or -1, absent or null
  // meaning success, anything else failing.
  static ActionResult fromJson(const Json& json);
  Json toJson() const;

  // A reply carries a non-empty id; an event the empty id; a line without id is neither.
  bool isReply() const { return id() && !id()->empty(); }
  bool isEvent() const { return id() && id()->empty(); }
};

class CoreEvent {
#define ZUP_FIELDS(F)                                              \
  F(enums::CoreEventType, type, enums::CoreEventType::log)         \
  F(AnyJson, data)
  ZUP_VALUE_RECORD(CoreEvent, ZUP_FIELDS)
#undef ZUP_FIELDS

  static CoreEvent fromJson(const Json& json);
  Json toJson() const;
};

class InitParams {
#define ZUP_FIELDS(F)          \
  F(std::string, homeDir)      \
  F(std::int64_t, version, 0)
  ZUP_VALUE_RECORD(InitParams, ZUP_FIELDS)
#undef ZUP_FIELDS

  Json toJson() const;  // "home-dir", "version"
};

class SetupParams {
#define ZUP_FIELDS(F)          \
  F(StringMap, selectedMap)    \
  F(std::string, testUrl)
  ZUP_VALUE_RECORD(SetupParams, ZUP_FIELDS)
#undef ZUP_FIELDS

  Json toJson() const;  // "selected-map", "test-url"
};

class UpdateParams {
#define ZUP_FIELDS(F)                                                                                  \
  F(Tun, tun)                                                                                          \
  F(std::int64_t, mixedPort, 7890)                                                                     \
  F(bool, allowLan, false)                                                                             \
  F(enums::FindProcessMode, findProcessMode, enums::FindProcessMode::always)                           \
  F(enums::Mode, mode, enums::Mode::rule)                                                              \
  F(enums::LogLevel, logLevel, enums::LogLevel::error)                                                 \
  F(bool, ipv6, true)                                                                                  \
  F(bool, tcpConcurrent, true)                                                                         \
  F(enums::ExternalControllerStatus, externalController, enums::ExternalControllerStatus::close)       \
  F(bool, unifiedDelay, true)
  ZUP_RECORD(UpdateParams, ZUP_FIELDS)
#undef ZUP_FIELDS

  Json toJson() const;
};

class ChangeProxyParams {
#define ZUP_FIELDS(F)          \
  F(std::string, groupName)    \
  F(std::string, proxyName)
  ZUP_VALUE_RECORD(ChangeProxyParams, ZUP_FIELDS)
#undef ZUP_FIELDS

  Json toJson() const;  // "group-name", "proxy-name"
};

// A delay test result; a value of -1 marks a failed test, null no value.
class Delay {
#define ZUP_FIELDS(F)                       \
  F(std::string, name)                      \
  F(std::string, url)                       \
  F(std::optional<std::int64_t>, value)
  ZUP_VALUE_RECORD(Delay, ZUP_FIELDS)
#undef ZUP_FIELDS

  static Delay fromJson(const Json& json);
  Json toJson() const;
};

// A proxy or rule provider of the running configuration as the core lists it.
class ExternalProvider {
#define ZUP_FIELDS(F)                                         \
  F(std::string, name)                                        \
  F(std::string, type)                                        \
  F(std::optional<std::string>, path)                         \
  F(std::int64_t, count, 0)                                   \
  F(std::optional<SubscriptionInfo>, subscriptionInfo)        \
  F(bool, isUpdating, false)                                  \
  F(std::string, vehicleType)                                 \
  F(DateTime, updateAt)
  ZUP_VALUE_RECORD(ExternalProvider, ZUP_FIELDS)
#undef ZUP_FIELDS

  static ExternalProvider fromJson(const Json& json);
  Json toJson() const;
};

// Reads the core's "subscription-info" object (keys with capital initials); none gives
// none, a missing key 0.
std::optional<SubscriptionInfo> subscriptionInfoFormCore(const Json* object);

// The outcome of an operation that can fail: data on success, a message on error.
template <class T>
class Result {
 public:
  static Result success(T data) { return Result(std::move(data), enums::ResultType::success, ""); }
  static Result error(std::string message) { return Result(std::nullopt, enums::ResultType::error, std::move(message)); }

  const std::optional<T>& data() const { return data_; }
  enums::ResultType type() const { return type_; }
  const std::string& message() const { return message_; }
  bool isSuccess() const { return type_ == enums::ResultType::success; }

  friend bool operator==(const Result&, const Result&) = default;
  std::size_t hashCode() const {
    std::size_t h = common::HashText("Result");
    h = common::HashCombine(h, common::HashOf(data_));
    h = common::HashCombine(h, common::HashOf(type_));
    return common::HashCombine(h, common::HashOf(message_));
  }
  std::string toString() const {
    std::string out = "Result<" + common::TypeName<T>() + ">(data: ";
    common::AppendText(out, data_);
    out += ", type: ";
    common::AppendText(out, type_);
    out += ", message: " + message_ + ")";
    return out;
  }

 private:
  Result(std::optional<T> data, enums::ResultType type, std::string message)
      : data_(std::move(data)), type_(type), message_(std::move(message)) {}
  std::optional<T> data_;
  enums::ResultType type_;
  std::string message_;
};

// Success with the reply's data, or an error whose message is the text form of the data.
Result<AnyJson> toResult(const ActionResult& result);

}  // namespace zup::models
