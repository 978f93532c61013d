/*
 * Reads typed fields out of parsed JSON records and reports failures as JsonReadError. Keyed
 * readers look a value up through Get, which folds missing and null into nullptr; the Required
 * forms then throw, the Optional forms return empty, and the Or forms return their fallback. A
 * value that is present has its type checked, mostly in a converter such as ToText or ToInteger,
 * and a mismatch throws through TypeFailure. Returned references and pointers lead into the
 * caller's document and must not outlive it.
 */
#include "client/common/json_read.h"

#include <cmath>
#include <limits>

namespace zup::common::json {
namespace {

// A null pointer stands for a missing or null field and is reported as "got nothing"; otherwise
// the message names the JSON type found.
[[noreturn]] void TypeFailure(std::string_view key, std::string_view expected, const Json* got) {
  std::string msg = "\"";
  msg += key;
  msg += "\": expected ";
  msg += expected;
  msg += ", got ";
  msg += got == nullptr ? "nothing" : got->type_name();
  throw JsonReadError(JsonReadError::Kind::type, msg);
}

const Json& Require(const Json& object, std::string_view key, std::string_view expected) {
  const Json* v = Get(object, key);
  if (v == nullptr) TypeFailure(key, expected, v);
  return *v;
}

std::string ToText(const Json& v, std::string_view key) {
  if (!v.is_string()) TypeFailure(key, "a text", &v);
  return v.get<std::string>();
}

bool ToBool(const Json& v, std::string_view key) {
  if (!v.is_boolean()) TypeFailure(key, "a boolean", &v);
  return v.get<bool>();
}

std::vector<std::string> ToStrings(const Json& v, std::string_view key) {
  if (!v.is_array()) TypeFailure(key, "a list of texts", &v);
  std::vector<std::string> out;
  out.reserve(v.size());
  // Items skip Get, so a null inside the list is a type failure, reported under the list's own
  // key.
  for (const auto& item : v) out.push_back(ToText(item, key));
  return out;
}

}  // namespace

const Json* Get(const Json& object, std::string_view key) {
  // A value that is not an object reads as one without the key, so optional readers give their
  // default instead of failing.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& RequireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) TypeFailure(what, "an object", &value);
  return value;
}

std::int64_t ToInteger(const Json& v, std::string_view key) {
  // The library counts unsigned values as integers too, so they are excluded here and
  // range-checked below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return u > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // Saturate instead of overflowing; JSON numbers are finite.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  // Strings, booleans and the like end here; TypeFailure does not return, so no value is needed.
  TypeFailure(key, "a number", &v);
}

std::string RequiredString(const Json& object, std::string_view key) {
  return ToText(Require(object, key, "a text"), key);
}

std::optional<std::string> OptionalString(const Json& object, std::string_view key) {
  const Json* v = Get(object, key);
  if (v == nullptr) return std::nullopt;
  return ToText(*v, key);
}

std::string StringOr(const Json& object, std::string_view key, std::string fallback) {
  const Json* v = Get(object, key);
  // The fallback covers absence only; a present value of the wrong type still throws.
  return v == nullptr ? std::move(fallback) : ToText(*v, key);
}

std::int64_t RequiredInteger(const Json& object, std::string_view key) {
  return ToInteger(Require(object, key, "a number"), key);
}

std::optional<std::int64_t> OptionalInteger(const Json& object, std::string_view key) {
  const Json* v = Get(object, key);
  if (v == nullptr) return std::nullopt;
  return ToInteger(*v, key);
}

std::int64_t IntegerOr(const Json& object, std::string_view key, std::int64_t fallback) {
  const Json* v = Get(object, key);
  return v == nullptr ? fallback : ToInteger(*v, key);
}

Number NumberOr(const Json& object, std::string_view key, Number fallback) {
  const Json* v = Get(object, key);
  if (v == nullptr) return fallback;
  // Reals keep their fraction here; other values take ToInteger, which also rejects non-numbers.
  if (v->is_number_float()) return Number(v->get<double>());
  return Number(ToInteger(*v, key));
}

bool RequiredBool(const Json& object, std::string_view key) {
  return ToBool(Require(object, key, "a boolean"), key);
}

std::optional<bool> OptionalBool(const Json& object, std::string_view key) {
  const Json* v = Get(object, key);
  if (v == nullptr) return std::nullopt;
  return ToBool(*v, key);
}

bool BoolOr(const Json& object, std::string_view key, bool fallback) {
  const Json* v = Get(object, key);
  return v == nullptr ? fallback : ToBool(*v, key);
}

std::vector<std::string> RequiredStringList(const Json& object, std::string_view key) {
  return ToStrings(Require(object, key, "a list of texts"), key);
}

std::vector<std::string> StringListOr(const Json& object, std::string_view key,
                                      std::vector<std::string> fallback) {
  const Json* v = Get(object, key);
  return v == nullptr ? std::move(fallback) : ToStrings(*v, key);
}

const Json& RequiredObject(const Json& object, std::string_view key) {
  const Json& v = Require(object, key, "an object");
  if (!v.is_object()) TypeFailure(key, "an object", &v);
  return v;
}

const Json* OptionalObject(const Json& object, std::string_view key) {
  const Json* v = Get(object, key);
  // Absence passes as nullptr, but a present value of another type throws.
  if (v != nullptr && !v->is_object()) TypeFailure(key, "an object", v);
  return v;
}

const Json* OptionalArray(const Json& object, std::string_view key) {
  const Json* v = Get(object, key);
  if (v != nullptr && !v->is_array()) TypeFailure(key, "a list", v);
  return v;
}

Json FromStrings(const std::vector<std::string>& values) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

Json Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Parser exceptions are translated so that callers handle one error type.
    throw JsonReadError(JsonReadError::Kind::format, e.what());
  }
}

}  // namespace zup::common::json
