// Readers for the client's JSON records. A missing key and a JSON null are alike and give
// the field's default; a value of the wrong JSON type fails the read, also for optional
// keys. Integer fields take any JSON number and truncate it toward zero.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/values.h"
#include "client/enum/enum_traits.h"

namespace zup::common {

// A reader failure: a missing or mistyped key (type), an unknown enumeration text
// (argument) or a text in the wrong format (format).
class JsonReadError : public std::runtime_error {
 public:
  enum class Kind { type, argument, format };
  JsonReadError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

namespace json {

// The value under the key, or nullptr when the key is absent or null.
const Json* Get(const Json& object, std::string_view key);

// Fails unless the value is a JSON object; `what` names it in the message.
const Json& RequireObject(const Json& value, std::string_view what);

// Truncates any JSON number toward zero; fails for other kinds.
std::int64_t ToInteger(const Json& value, std::string_view key);

std::string RequiredString(const Json& object, std::string_view key);
std::optional<std::string> OptionalString(const Json& object, std::string_view key);
std::string StringOr(const Json& object, std::string_view key, std::string fallback);

std::int64_t RequiredInteger(const Json& object, std::string_view key);
std::optional<std::int64_t> OptionalInteger(const Json& object, std::string_view key);
std::int64_t IntegerOr(const Json& object, std::string_view key, std::int64_t fallback);

Number NumberOr(const Json& object, std::string_view key, Number fallback);

bool RequiredBool(const Json& object, std::string_view key);
std::optional<bool> OptionalBool(const Json& object, std::string_view key);
bool BoolOr(const Json& object, std::string_view key, bool fallback);

std::vector<std::string> RequiredStringList(const Json& object, std::string_view key);
std::vector<std::string> StringListOr(const Json& object, std::string_view key, std::vector<std::string> fallback);

const Json& RequiredObject(const Json& object, std::string_view key);
const Json* OptionalObject(const Json& object, std::string_view key);
const Json* OptionalArray(const Json& object, std::string_view key);

// Reads a stored enumeration name; an unknown text fails with an argument error that
// names the text and the supported texts.
template <enums::Enumeration E>
E ToEnum(const Json& value, std::string_view key) {
  if (!value.is_string()) {
    throw JsonReadError(JsonReadError::Kind::type, "\"" + std::string(key) + "\": expected a text");
  }
  try {
    return enums::ParseStored<E>(value.get_ref<const std::string&>());
  } catch (const enums::UnknownNameError& e) {
    throw JsonReadError(JsonReadError::Kind::argument, e.what());
  }
}

template <enums::Enumeration E>
E RequiredEnum(const Json& object, std::string_view key) {
  const Json* v = Get(object, key);
  if (v == nullptr) {
    throw JsonReadError(JsonReadError::Kind::type, "\"" + std::string(key) + "\": required text is missing");
  }
  return ToEnum<E>(*v, key);
}

template <enums::Enumeration E>
std::optional<E> OptionalEnum(const Json& object, std::string_view key) {
  const Json* v = Get(object, key);
  if (v == nullptr) return std::nullopt;
  return ToEnum<E>(*v, key);
}

template <enums::Enumeration E>
E EnumOr(const Json& object, std::string_view key, E fallback) {
  const Json* v = Get(object, key);
  return v == nullptr ? fallback : ToEnum<E>(*v, key);
}

// Writes an enumeration by its stored name.
template <enums::Enumeration E>
Json FromEnum(E value) {
  return Json(std::string(enums::StoredName(value)));
}

template <class T>
Json FromOptional(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json FromStrings(const std::vector<std::string>& values);

// Parses JSON text; malformed text fails with a format error.
Json Parse(std::string_view text);

}  // namespace json
}  // namespace zup::common
