// The JSON forms the bridge hands to QML: records by their own toJson, collections as
// arrays and objects, enumerations by their stored names; and the readers for setters.
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <QJsonDocument>
#include <QVariant>

#include "client/common/values.h"
#include "client/enum/enum_traits.h"
#include "client/models/app_state.h"
#include "client/models/fixed_list.h"
#include "client/providers/store.h"

namespace zup::bridge {

using common::Json;

namespace detail = providers::detail;

template <class T>
Json toJsonValue(const T& v);

template <class K>
std::string jsonKey(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else if constexpr (enums::Enumeration<K>) {
    return std::string(enums::StoredName(k));
  } else {
    std::string out;
    common::AppendText(out, k);
    return out;
  }
}

template <class T>
Json toJsonValue(const T& v) {
  namespace cd = common::detail;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (enums::Enumeration<T>) {
    return std::string(enums::StoredName(v));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::isfinite(v) ? Json(v) : Json();
  } else if constexpr (cd::IsOptional<T>::value) {
    return v ? toJsonValue(*v) : Json();
  } else if constexpr (detail::IsShared<T>::value) {
    return toJsonValue(v.get());
  } else if constexpr (detail::IsFixedList<T>::value) {
    Json out = Json::array();
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(toJsonValue(v[i]));
    return out;
  } else if constexpr (cd::IsVector<T>::value || cd::IsSet<T>::value) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(toJsonValue(item));
    return out;
  } else if constexpr (cd::IsMap<T>::value) {
    Json out = Json::object();
    for (const auto& [k, item] : v) out[jsonKey(k)] = toJsonValue(item);
    return out;
  } else if constexpr (requires { v.toJson(); }) {
    return v.toJson();
  } else if constexpr (requires { v.width(); v.height(); }) {
    return Json{{"width", toJsonValue(v.width())}, {"height", toJsonValue(v.height())}};
  } else {
    return v.toString();
  }
}

// Whether a value of T can be read from JSON for a setter called from QML.
template <class T>
constexpr bool kReadable = [] {
  namespace cd = common::detail;
  if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> || enums::Enumeration<T>) {
    return true;
  } else if constexpr (cd::IsOptional<T>::value) {
    return kReadable<typename T::value_type>;
  } else if constexpr (cd::IsVector<T>::value || cd::IsSet<T>::value) {
    return kReadable<typename T::value_type>;
  } else if constexpr (detail::IsShared<T>::value) {
    return false;
  } else if constexpr (requires(const Json& j) { T::fromJson(j); }) {
    return true;
  } else if constexpr (requires(const Json* j) { T::fromJson(j); }) {
    return true;
  } else {
    return false;
  }
}();

// A value whose form cannot be the setting's at all: null or a scalar where a record or a
// list belongs. It comes from a conversion that lost the value on its way from the script,
// not from something a user typed, so the bridge reports it to the script as an error.
class WrongFormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline const char* jsonTypeName(const Json& j) { return j.type_name(); }

// Reads T; raises std::runtime_error (or the record reader's error) on a wrong form.
template <class T>
T fromJsonValue(const Json& j) {
  namespace cd = common::detail;
  if constexpr (std::is_same_v<T, std::string>) {
    return j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return j.get<bool>();
  } else if constexpr (enums::Enumeration<T>) {
    return enums::ParseStored<T>(j.get<std::string>());
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(j.get<double>());
  } else if constexpr (std::is_floating_point_v<T>) {
    return j.is_null() ? std::nan("") : j.get<double>();
  } else if constexpr (cd::IsOptional<T>::value) {
    if (j.is_null()) return T();
    return T(fromJsonValue<typename T::value_type>(j));
  } else if constexpr (cd::IsVector<T>::value || cd::IsSet<T>::value) {
    if (!j.is_array()) throw WrongFormError(std::string("expected a list, got ") + jsonTypeName(j));
    T out;
    for (const auto& item : j) out.insert(out.end(), fromJsonValue<typename T::value_type>(item));
    return out;
  } else if constexpr (requires { T::fromJson(j); }) {
    if (!j.is_object()) throw WrongFormError(std::string("expected an object, got ") + jsonTypeName(j));
    return T::fromJson(j);
  } else if constexpr (requires { T::fromJson(&j); }) {
    if (!j.is_object()) throw WrongFormError(std::string("expected an object, got ") + jsonTypeName(j));
    return T::fromJson(&j);
  } else {
    throw std::runtime_error("not settable from QML");
  }
}

// nlohmann JSON to a QVariant (maps, lists and scalars) and back. A script's object or
// array passed as a QVariant arrives as a QJSValue; it is read as the value it holds.
QVariant toVariant(const Json& j);
Json fromVariant(const QVariant& v);

}  // namespace zup::bridge
