// Declares the client's immutable records from one field list.
//
//   class Proxy {
//   #define ZUP_FIELDS(F) F(std::string, name) F(std::optional<std::string>, now)
//     ZUP_RECORD(Proxy, ZUP_FIELDS)
//   #undef ZUP_FIELDS
//   };
//
// gives Proxy::Fields (an aggregate with the defaults given after the name, so
// Proxy({.name = "A"}) reads like named arguments), read-only accessors, copyWith with
// every field optional (ZUP_RECORD only; ZUP_VALUE_RECORD leaves it out), value equality
// with deep comparison of collections, a matching hashCode and the text form
// "Proxy(name: A, now: null)". A field type holding a comma needs an alias.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/common/values.h"

#define ZUP_RECORD_DECLARE_(type, name, ...) type name{__VA_ARGS__};
#define ZUP_RECORD_CHANGE_(type, name, ...) std::optional<type> name{};
#define ZUP_RECORD_GETTER_(type, name, ...) \
  const type& name() const { return f_.name; }
#define ZUP_RECORD_APPLY_(type, name, ...) \
  if (c.name) f.name = std::move(*c.name);
#define ZUP_RECORD_HASH_(type, name, ...) h = ::zup::common::HashCombine(h, ::zup::common::HashOf(f_.name));
#define ZUP_RECORD_TEXT_(type, name, ...) \
  if (!first) out += ", ";                \
  first = false;                          \
  out += #name ": ";                      \
  ::zup::common::AppendText(out, f_.name);

#define ZUP_VALUE_RECORD(Name, FIELDS)                                                    \
 public:                                                                                  \
  static constexpr std::string_view kRecordName = #Name;                                  \
  struct Fields {                                                                         \
    FIELDS(ZUP_RECORD_DECLARE_)                                                           \
    bool operator==(const Fields&) const = default;                                       \
  };                                                                                      \
  Name() = default;                                                                       \
  Name(Fields f) : f_(std::move(f)) {} /* NOLINT: implicit for Name({...}) */            \
  FIELDS(ZUP_RECORD_GETTER_)                                                              \
  const Fields& fields() const { return f_; }                                             \
  friend bool operator==(const Name& a, const Name& b) { return a.f_ == b.f_; }           \
  std::size_t hashCode() const {                                                          \
    std::size_t h = ::zup::common::HashText(kRecordName);                                 \
    FIELDS(ZUP_RECORD_HASH_)                                                              \
    return h;                                                                             \
  }                                                                                       \
  std::string toString() const {                                                          \
    std::string out(kRecordName);                                                         \
    out += '(';                                                                           \
    [[maybe_unused]] bool first = true;                                                   \
    FIELDS(ZUP_RECORD_TEXT_)                                                              \
    out += ')';                                                                           \
    return out;                                                                           \
  }                                                                                       \
                                                                                          \
 private:                                                                                 \
  Fields f_;                                                                              \
                                                                                          \
 public:

#define ZUP_RECORD(Name, FIELDS)                   \
  ZUP_VALUE_RECORD(Name, FIELDS)                   \
  struct Changes {                                 \
    FIELDS(ZUP_RECORD_CHANGE_)                     \
  };                                               \
  [[nodiscard]] Name copyWith(Changes c) const {   \
    Fields f = f_;                                 \
    FIELDS(ZUP_RECORD_APPLY_)                      \
    return Name(std::move(f));                     \
  }

namespace zup::common {

// Hash functor for records in unordered containers.
struct RecordHash {
  template <class T>
  std::size_t operator()(const T& v) const {
    return HashOf(v);
  }
};

}  // namespace zup::common
