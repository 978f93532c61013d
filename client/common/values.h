// Value helpers shared by the client's records: free-form JSON with deep equality, numbers
// that keep integer and real apart, callbacks that compare by identity, and the generic
// text form, hash and type name of a field value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/enum/enum_traits.h"

namespace zup::common {

using Json = nlohmann::ordered_json;

// Deep equality of JSON values: objects regardless of key order, arrays in order, numbers
// by value whatever their kind (1 equals 1.0).
bool JsonDeepEquals(const Json& a, const Json& b);
// A hash that agrees with JsonDeepEquals.
std::size_t JsonDeepHash(const Json& v);
// The text a decoded JSON value shows in log lines: texts bare, maps as {k: v}.
void AppendJsonText(std::string& out, const Json& v);

// Any JSON value held by a record field ("data" of a link line and the like).
struct AnyJson {
  Json value;

  AnyJson() = default;
  AnyJson(Json v) : value(std::move(v)) {}  // NOLINT: implicit by design

  friend bool operator==(const AnyJson& a, const AnyJson& b) { return JsonDeepEquals(a.value, b.value); }
};

// A JSON number that keeps whether it was an integer or a real.
class Number {
 public:
  Number() = default;
  Number(std::int64_t v) : v_(v) {}  // NOLINT
  Number(int v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT
  Number(double v) : v_(v) {}  // NOLINT

  bool isInteger() const { return std::holds_alternative<std::int64_t>(v_); }
  std::int64_t asInteger() const { return std::get<std::int64_t>(v_); }
  double toDouble() const {
    return isInteger() ? static_cast<double>(asInteger()) : std::get<double>(v_);
  }
  Json toJson() const { return isInteger() ? Json(asInteger()) : Json(std::get<double>(v_)); }

  // Integer plus integer stays an integer; anything with a real is real.
  friend Number operator+(const Number& a, const Number& b) {
    if (a.isInteger() && b.isInteger()) return Number(a.asInteger() + b.asInteger());
    return Number(a.toDouble() + b.toDouble());
  }
  friend bool operator==(const Number& a, const Number& b) {
    if (a.isInteger() && b.isInteger()) return a.asInteger() == b.asInteger();
    return a.toDouble() == b.toDouble();
  }

 private:
  std::variant<std::int64_t, double> v_{std::int64_t{0}};
};

// A function held by a record. Equality is identity: the same callback object, as with
// function values elsewhere; an empty callback equals only another empty one.
template <class Sig>
class Callback {
 public:
  Callback() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Callback> && std::is_constructible_v<std::function<Sig>, F>)
  Callback(F&& f)  // NOLINT: implicit from any callable
      : f_(std::make_shared<const std::function<Sig>>(std::forward<F>(f))) {}

  template <class... A>
  decltype(auto) operator()(A&&... args) const {
    return (*f_)(std::forward<A>(args)...);
  }
  explicit operator bool() const { return f_ != nullptr && static_cast<bool>(*f_); }
  const void* identity() const { return f_.get(); }

  friend bool operator==(const Callback& a, const Callback& b) { return a.f_ == b.f_; }

 private:
  std::shared_ptr<const std::function<Sig>> f_;
};

// Double in the shortest form that reads back the same, with ".0" for whole numbers.
std::string DoubleText(double v);

// A time span as "H:MM:SS.ffffff".
void AppendDurationText(std::string& out, std::int64_t microseconds);

std::size_t HashCombine(std::size_t seed, std::size_t value);
std::size_t HashText(std::string_view text);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class T, class C, class A>
struct IsSet<std::set<T, C, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsCallback : std::false_type {};
template <class S>
struct IsCallback<Callback<S>> : std::true_type {};
}  // namespace detail

// Appends the text form of a field value, as records show their fields.
template <class T>
void AppendText(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    out += v;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (enums::Enumeration<T>) {
    out += enums::Text(v);
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += DoubleText(v);
  } else if constexpr (std::is_same_v<T, AnyJson>) {
    AppendJsonText(out, v.value);
  } else if constexpr (std::is_same_v<T, Json>) {
    AppendJsonText(out, v);
  } else if constexpr (std::is_same_v<T, Number>) {
    out += v.isInteger() ? std::to_string(v.asInteger()) : DoubleText(v.toDouble());
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      AppendText(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (detail::IsVector<T>::value || detail::IsSet<T>::value) {
    out += detail::IsVector<T>::value ? "[" : "{";
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      AppendText(out, item);
    }
    out += detail::IsVector<T>::value ? "]" : "}";
  } else if constexpr (detail::IsMap<T>::value) {
    out += "{";
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ", ";
      first = false;
      AppendText(out, key);
      out += ": ";
      AppendText(out, value);
    }
    out += "}";
  } else if constexpr (detail::IsPair<T>::value) {
    AppendText(out, v.first);
    out += ": ";
    AppendText(out, v.second);
  } else if constexpr (detail::IsCallback<T>::value) {
    out += v ? "Closure" : "null";
  } else if constexpr (detail::IsDuration<T>::value) {
    AppendDurationText(out, std::chrono::duration_cast<std::chrono::microseconds>(v).count());
  } else {
    out += v.toString();
  }
}

// A hash that agrees with the deep equality of the value.
template <class T>
std::size_t HashOf(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return HashText(v);
  } else if constexpr (std::is_enum_v<T>) {
    return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return std::hash<T>{}(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::hash<double>{}(static_cast<double>(v) == 0.0 ? 0.0 : static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, AnyJson>) {
    return JsonDeepHash(v.value);
  } else if constexpr (std::is_same_v<T, Number>) {
    return HashOf(v.toDouble());
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? HashCombine(1, HashOf(*v)) : 0;
  } else if constexpr (detail::IsVector<T>::value || detail::IsSet<T>::value || detail::IsMap<T>::value) {
    std::size_t h = v.size();
    for (const auto& item : v) h = HashCombine(h, HashOf(item));
    return h;
  } else if constexpr (detail::IsPair<T>::value) {
    return HashCombine(HashOf(v.first), HashOf(v.second));
  } else if constexpr (detail::IsCallback<T>::value) {
    return std::hash<const void*>{}(v.identity());
  } else if constexpr (detail::IsDuration<T>::value) {
    return std::hash<long long>{}(static_cast<long long>(v.count()));
  } else {
    return v.hashCode();
  }
}

// The type's name as the text forms of generic records show it ("String", "List<int>").
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "String";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (enums::Enumeration<T>) {
    return std::string(enums::EnumTraits<T>::kName);
  } else if constexpr (std::is_integral_v<T>) {
    return "int";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "double";
  } else if constexpr (std::is_same_v<T, Number>) {
    return "num";
  } else if constexpr (std::is_same_v<T, AnyJson> || std::is_same_v<T, Json>) {
    return "dynamic";
  } else if constexpr (detail::IsOptional<T>::value) {
    return TypeName<typename T::value_type>() + "?";
  } else if constexpr (detail::IsVector<T>::value) {
    return "List<" + TypeName<typename T::value_type>() + ">";
  } else if constexpr (detail::IsSet<T>::value) {
    return "Set<" + TypeName<typename T::value_type>() + ">";
  } else if constexpr (detail::IsMap<T>::value) {
    return "Map<" + TypeName<typename T::key_type>() + ", " + TypeName<typename T::mapped_type>() + ">";
  } else {
    return std::string(T::kRecordName);
  }
}

}  // namespace zup::common
