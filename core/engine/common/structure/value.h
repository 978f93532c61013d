#pragma once
// The engine's one model of configuration data: what a YAML or JSON document holds once it is
// read, before a decoder turns a part of it into a typed record.
//
//   Value v = Map{{"name", "a"}, {"port", 8080}, {"tags", List{"x", "y"}}};
//   if (v.IsMap() && v.AsMap().Find("port")) ...
//
// A value is null, a flag, a signed or unsigned 64-bit integer, a 64-bit real, text, a list, a
// mapping from text keys that keeps its keys in document order, or an opaque object that
// code (never a document) puts in. Values copy deeply; nothing is shared between two values.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace engine::common::structure {

class Value;
class Map;
using List = std::vector<Value>;

// An object put into a value by code: compared by identity, shown by its type name.
struct Opaque {
  std::shared_ptr<const void> object;
  std::string type_name;
  friend bool operator==(const Opaque& a, const Opaque& b) { return a.object == b.object; }
};

enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kText, kList, kMap, kOpaque };

namespace internal {
// A heap cell with value semantics, so that a value can hold lists and maps of values.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  // Defined below the classes: T (Map) is incomplete here, and clang instantiates an inline
  // destructor at once.
  ~Box();
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};
}  // namespace internal

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  Value(bool b) : v_(b) {}  // NOLINT
  // Signed integers of any width are kInt, unsigned ones kUint.
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>, int> = 0>
  Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  Value(double f) : v_(f) {}                       // NOLINT
  Value(float f) : v_(static_cast<double>(f)) {}   // NOLINT
  Value(std::string s) : v_(std::move(s)) {}       // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}     // NOLINT
  Value(List l);                                   // NOLINT
  Value(Map m);                                    // NOLINT
  Value(Opaque o) : v_(std::move(o)) {}            // NOLINT

  Kind GetKind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return GetKind() == Kind::kNull; }
  bool IsBool() const { return GetKind() == Kind::kBool; }
  bool IsInt() const { return GetKind() == Kind::kInt; }
  bool IsUint() const { return GetKind() == Kind::kUint; }
  bool IsFloat() const { return GetKind() == Kind::kFloat; }
  bool IsText() const { return GetKind() == Kind::kText; }
  bool IsList() const { return GetKind() == Kind::kList; }
  bool IsMap() const { return GetKind() == Kind::kMap; }
  bool IsOpaque() const { return GetKind() == Kind::kOpaque; }

  // The accessors require the matching kind.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  std::string& AsText() { return std::get<std::string>(v_); }
  const List& AsList() const { return *std::get<internal::Box<List>>(v_); }
  List& AsList() { return *std::get<internal::Box<List>>(v_); }
  const Map& AsMap() const { return *std::get<internal::Box<Map>>(v_); }
  Map& AsMap() { return *std::get<internal::Box<Map>>(v_); }
  const Opaque& AsOpaque() const { return std::get<Opaque>(v_); }

  // The value's type as messages name it: "<nil>", "bool", "int", "uint64", "float64",
  // "string", "[]interface {}", "map[string]interface {}" or an opaque object's type name.
  std::string TypeName() const;
  // The value's kind as messages name it: "invalid", "bool", "int", "uint64", "float64",
  // "string", "slice", "map", "ptr".
  std::string_view KindName() const;

  // Same kind and same content; maps compare as sets of pairs (order aside), reals by ==.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, internal::Box<List>, internal::Box<Map>,
               Opaque>
      v_;
};

// A mapping with text keys in first-insertion order. Setting an existing key replaces its
// value in place. Lookups go through an index once the map is larger than a few pairs.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;

  Map() = default;
  Map(std::initializer_list<Entry> entries);
  Map(const Map& o) : entries_(o.entries_) {}
  Map(Map&& o) noexcept : entries_(std::move(o.entries_)), index_(std::move(o.index_)) {}
  Map& operator=(const Map& o) {
    if (this != &o) {
      entries_ = o.entries_;
      index_.clear();
    }
    return *this;
  }
  Map& operator=(Map&& o) noexcept {
    entries_ = std::move(o.entries_);
    index_ = std::move(o.index_);
    return *this;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const Entry& operator[](size_t i) const { return entries_[i]; }

  const Value* Find(std::string_view key) const;
  const Entry* FindEntry(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // Returns true when the key was new.
  bool Set(std::string key, Value v);
  // Returns true when the key was there.
  bool Erase(std::string_view key);

  friend bool operator==(const Map& a, const Map& b);

 private:
  static constexpr size_t kIndexFrom = 8;
  ptrdiff_t Position(std::string_view key) const;

  std::vector<Entry> entries_;
  mutable std::unordered_map<std::string, size_t> index_;  // built lazily for large maps
};

template <class T>
internal::Box<T>::~Box() = default;
template <class T>
internal::Box<T>& internal::Box<T>::operator=(Box&&) noexcept = default;

inline Value::Value(List l) : v_(internal::Box<List>(std::move(l))) {}
inline Value::Value(Map m) : v_(internal::Box<Map>(std::move(m))) {}

}  // namespace engine::common::structure
