/*
 * Holds either a value or an error in one union, with ok_ telling which member is alive.
 * Constructors build the live member by placement new and Destroy ends it, so a change of state
 * has to destroy the old member, build the new one and bring ok_ into line. value() checks the
 * state and aborts on an error, while operator*, operator-> and error() read without checking. The
 * specialization for void stores only an error, so success there has no object to build or
 * destroy.
 */
#pragma once
// A small stand-in for std::expected where the standard library does not provide it
// (libstdc++ 12 hides <expected> from compilers whose concepts macro is below C++20's, such
// as clang 16, which builds the fuzz tree). Only the part of the interface the engine uses;
// value() on an error aborts, since the engine throws nothing.

#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace engine::expected_detail {

// The explicit constructor keeps a bare {} from converting into this tag.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected()
    requires std::is_default_constructible_v<T>
      : ok_(true) {
    // The parentheses value-initialize, so an Expected<int> starts at 0 instead of an
    // indeterminate value.
    new (&value_) T();
  }
  // Accepts whatever T can be built from, except Expected itself and the two tags. Without these
  // exclusions, a T with a broad constructor could capture copies, moves or tagged calls. It is
  // explicit exactly when U does not convert to T implicitly.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpect_t> && std::is_constructible_v<T, U>)
  constexpr explicit(!std::is_convertible_v<U, T>) Expected(U&& v) : ok_(true) {
    new (&value_) T(std::forward<U>(v));
  }
  template <class... A>
  explicit Expected(std::in_place_t, A&&... a) : ok_(true) {
    new (&value_) T(std::forward<A>(a)...);
  }
  template <class... A>
  explicit Expected(unexpect_t, A&&... a) : ok_(false) {
    new (&error_) E(std::forward<A>(a)...);
  }
  Expected(const Expected& o) : ok_(o.ok_) {
    if (ok_) new (&value_) T(o.value_);
    else new (&error_) E(o.error_);
  }
  Expected(Expected&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : ok_(o.ok_) {
    // The source keeps its ok_, so it still owns a moved-from member, which its own destructor
    // ends.
    if (ok_) new (&value_) T(std::move(o.value_));
    else new (&error_) E(std::move(o.error_));
  }
  ~Expected() { Destroy(); }

  Expected& operator=(const Expected& o) {
    if (this != &o) {
      // Copying into a temporary first means that a throwing copy leaves this object as it was.
      Expected copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Expected& operator=(Expected&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this == &o) return *this;
    if (ok_ && o.ok_) {
      value_ = std::move(o.value_);
    } else if (!ok_ && !o.ok_) {
      error_ = std::move(o.error_);
    } else {
      // The live member changes type here. Destroy reads ok_ to pick the destructor, so it has to
      // run before ok_ takes the new state.
      Destroy();
      ok_ = o.ok_;
      if (ok_) new (&value_) T(std::move(o.value_));
      else new (&error_) E(std::move(o.error_));
    }
    return *this;
  }
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Expected> && std::is_constructible_v<T, U>)
  Expected& operator=(U&& v) {
    if (ok_) {
      value_ = std::forward<U>(v);
    } else {
      Destroy();
      new (&value_) T(std::forward<U>(v));
      ok_ = true;
    }
    return *this;
  }

  // Rebuilds the value even when one is held, so T needs no assignment operator. The arguments
  // must not refer to the object held here, because it is destroyed before they are used.
  template <class... A>
  T& emplace(A&&... a) {
    Destroy();
    new (&value_) T(std::forward<A>(a)...);
    ok_ = true;
    return value_;
  }

  constexpr bool has_value() const noexcept { return ok_; }
  constexpr explicit operator bool() const noexcept { return ok_; }

  // The comma operator runs Checked() first, so an error aborts before value_ is used.
  T& value() & { return Checked(), value_; }
  const T& value() const& { return Checked(), value_; }
  T&& value() && { return Checked(), std::move(value_); }
  const T&& value() const&& { return Checked(), std::move(value_); }
  T& operator*() & noexcept { return value_; }
  const T& operator*() const& noexcept { return value_; }
  T&& operator*() && noexcept { return std::move(value_); }
  const T&& operator*() const&& noexcept { return std::move(value_); }
  T* operator->() noexcept { return std::addressof(value_); }
  const T* operator->() const noexcept { return std::addressof(value_); }

  E& error() & noexcept { return error_; }
  const E& error() const& noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }
  const E&& error() const&& noexcept { return std::move(error_); }

  template <class U>
  T value_or(U&& v) const& {
    return ok_ ? value_ : static_cast<T>(std::forward<U>(v));
  }
  template <class U>
  T value_or(U&& v) && {
    return ok_ ? std::move(value_) : static_cast<T>(std::forward<U>(v));
  }

  friend bool operator==(const Expected& a, const Expected& b) {
    // Differing states compare unequal before a member is read; past this line both sides have the
    // same member alive.
    if (a.ok_ != b.ok_) return false;
    return a.ok_ ? a.value_ == b.value_ : a.error_ == b.error_;
  }

 private:
  void Checked() const {
    if (!ok_) std::abort();
  }
  // Leaves ok_ unchanged, so outside the destructor the caller must build a new member and set ok_
  // itself.
  void Destroy() {
    if (ok_) value_.~T();
    else error_.~E();
  }

  bool ok_;
  // The language neither constructs nor destroys members of such a union by itself, which is why
  // the class does both by hand.
  union {
    T value_;
    E error_;
  };
};

template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr Expected() noexcept : ok_(true) {}
  explicit Expected(std::in_place_t) noexcept : ok_(true) {}
  template <class... A>
  explicit Expected(unexpect_t, A&&... a) : ok_(false) {
    new (&error_) E(std::forward<A>(a)...);
  }
  Expected(const Expected& o) : ok_(o.ok_) {
    if (!ok_) new (&error_) E(o.error_);
  }
  Expected(Expected&& o) noexcept : ok_(o.ok_) {
    if (!ok_) new (&error_) E(std::move(o.error_));
  }
  ~Expected() { Destroy(); }

  Expected& operator=(const Expected& o) {
    if (this != &o) {
      Expected copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Expected& operator=(Expected&& o) noexcept {
    if (this == &o) return *this;
    Destroy();
    ok_ = o.ok_;
    if (!ok_) new (&error_) E(std::move(o.error_));
    return *this;
  }

  void emplace() noexcept {
    Destroy();
    ok_ = true;
  }

  constexpr bool has_value() const noexcept { return ok_; }
  constexpr explicit operator bool() const noexcept { return ok_; }
  void value() const {
    if (!ok_) std::abort();
  }
  void operator*() const noexcept {}

  E& error() & noexcept { return error_; }
  const E& error() const& noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }
  const E&& error() const&& noexcept { return std::move(error_); }

  friend bool operator==(const Expected& a, const Expected& b) {
    if (a.ok_ != b.ok_) return false;
    // Two successes are equal without looking at error_, which is not alive in that state.
    return a.ok_ || a.error_ == b.error_;
  }

 private:
  // Unlike its namesake in the primary template, this also resets ok_. Success owns no object, so
  // the result is a valid state and a second call does nothing.
  void Destroy() {
    if (!ok_) error_.~E();
    ok_ = true;
  }

  bool ok_;
  union {
    E error_;
  };
};

}  // namespace engine::expected_detail
