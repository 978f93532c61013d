#pragma once
// Values that many tasks read and replace without a lock, and that encode to JSON and
// YAML like plain values (the upload/download counters of tracked connections).
//
// JSON forms use nlohmann::json; this header needs only its forward declarations, and the
// generic TypedValue methods compile where the caller includes the full library.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/xsync/epoch.h"

namespace engine::common::atomic {

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v) {}
  // Copies take a snapshot, so records holding a Bool stay copyable.
  Bool(const Bool& o) : v_(o.Load()) {}
  Bool& operator=(const Bool& o) {
    Store(o.Load());
    return *this;
  }

  bool Load() const { return v_.load(); }
  void Store(bool v) { v_.store(v); }
  bool Swap(bool v) { return v_.exchange(v); }
  bool CompareAndSwap(bool old, bool nv) { return v_.compare_exchange_strong(old, nv); }

  Result<std::string> MarshalJSON() const { return std::string(Load() ? "true" : "false"); }
  // Leaves the value unchanged when the text is not one JSON boolean.
  Result<void> UnmarshalJSON(std::string_view data);
  Result<bool> MarshalYAML() const { return Load(); }
  Result<void> UnmarshalYAML(const std::function<Result<void>(bool&)>& decode);
  std::string String() const { return Load() ? "true" : "false"; }

  friend void to_json(nlohmann::json& j, const Bool& b);
  friend void from_json(const nlohmann::json& j, Bool& b);

 private:
  std::atomic<bool> v_{false};
};

class Int64 {
 public:
  Int64() = default;
  explicit Int64(int64_t v) : v_(v) {}
  Int64(const Int64& o) : v_(o.Load()) {}
  Int64& operator=(const Int64& o) {
    Store(o.Load());
    return *this;
  }

  int64_t Load() const { return v_.load(); }
  void Store(int64_t v) { v_.store(v); }
  // Returns the new value.
  int64_t Add(int64_t delta) { return v_.fetch_add(delta) + delta; }
  int64_t Swap(int64_t v) { return v_.exchange(v); }
  bool CompareAndSwap(int64_t old, int64_t nv) { return v_.compare_exchange_strong(old, nv); }

  Result<std::string> MarshalJSON() const { return std::to_string(Load()); }
  Result<void> UnmarshalJSON(std::string_view data);
  Result<int64_t> MarshalYAML() const { return Load(); }
  Result<void> UnmarshalYAML(const std::function<Result<void>(int64_t&)>& decode);
  std::string String() const { return std::to_string(Load()); }

  friend void to_json(nlohmann::json& j, const Int64& v);
  friend void from_json(const nlohmann::json& j, Int64& v);

 private:
  std::atomic<int64_t> v_{0};
};

inline Bool NewBool(bool v) { return Bool(v); }
inline Int64 NewInt64(int64_t v) { return Int64(v); }

namespace internal {
Error JsonError(const std::exception& e);
std::string FormatTime(std::chrono::system_clock::time_point t);
}  // namespace internal

// An atomically replaced value. Each store publishes a new immutable record; replaced
// records go to the epoch reclaimer, so a reader that loaded one may finish copying it.
template <class T>
class TypedValue {
  struct Record : common::xsync::epoch::Retired {
    explicit Record(T v) : value(std::move(v)) {}
    const T value;
  };

 public:
  TypedValue() = default;
  TypedValue(const TypedValue& o) {
    auto [v, ok] = o.LoadOk();
    if (ok) Store(std::move(v));
  }
  TypedValue& operator=(const TypedValue& o) {
    if (this != &o) {
      auto [v, ok] = o.LoadOk();
      if (ok) Store(std::move(v));
    }
    return *this;
  }
  ~TypedValue() { delete p_.load(std::memory_order_relaxed); }

  T Load() const { return LoadOk().first; }
  std::pair<T, bool> LoadOk() const {
    common::xsync::epoch::Guard g;
    const Record* r = p_.load();
    if (r == nullptr) return {T{}, false};
    return {r->value, true};
  }
  void Store(T v) { Retire(p_.exchange(new Record(std::move(v)))); }
  T Swap(T v) {
    auto* rec = new Record(std::move(v));
    common::xsync::epoch::Guard g;
    const Record* old = p_.exchange(rec);
    T out = old ? old->value : T{};
    Retire(old);
    return out;
  }
  // A value never stored counts as T's zero value.
  bool CompareAndSwap(const T& old, T nv) {
    auto* rec = new Record(std::move(nv));
    common::xsync::epoch::Guard g;
    const Record* cur = p_.load();
    for (;;) {
      if (!((cur ? cur->value : T{}) == old)) {
        delete rec;
        return false;
      }
      if (p_.compare_exchange_weak(cur, rec)) {
        Retire(cur);
        return true;
      }
    }
  }

  template <class J = nlohmann::json>
  Result<std::string> MarshalJSON() const {
    if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
      return J(internal::FormatTime(Load())).dump();
    } else {
      return J(Load()).dump();
    }
  }
  template <class J = nlohmann::json>
    requires(!std::is_same_v<T, std::chrono::system_clock::time_point>)
  Result<void> UnmarshalJSON(std::string_view data) {
    J j = J::parse(data, nullptr, false);
    if (j.is_discarded()) return NewError("invalid JSON");
    try {
      Store(j.template get<T>());
    } catch (const std::exception& e) {
      return internal::JsonError(e);
    }
    return Ok();
  }
  Result<T> MarshalYAML() const { return Load(); }
  Result<void> UnmarshalYAML(const std::function<Result<void>(T&)>& decode) {
    T tmp{};
    if (auto r = decode(tmp); !r) return r;
    Store(std::move(tmp));
    return Ok();
  }

 private:
  static void Retire(const Record* r) {
    if (r == nullptr) return;
    common::xsync::epoch::Retire(const_cast<Record*>(r), [](common::xsync::epoch::Retired* p) {
      delete static_cast<Record*>(p);
    });
  }

  std::atomic<const Record*> p_{nullptr};
};

template <class T>
TypedValue<T> NewTypedValue(T v) {
  TypedValue<T> t;
  t.Store(std::move(v));
  return t;
}

template <class T>
  requires(std::is_enum_v<T> && sizeof(T) == sizeof(int32_t))
class Int32Enum {
 public:
  Int32Enum() = default;
  explicit Int32Enum(T v) : v_(static_cast<int32_t>(v)) {}
  T Load() const { return static_cast<T>(v_.load()); }
  void Store(T v) { v_.store(static_cast<int32_t>(v)); }

 private:
  std::atomic<int32_t> v_{0};
};

template <class T>
Int32Enum<T> NewInt32Enum(T v) {
  return Int32Enum<T>(v);
}

}  // namespace engine::common::atomic
