// A bounded list that drops its oldest items, with identity: copies of a FixedList are the
// same list, copyWith() makes a new list object that shares the items. Records that hold
// one compare it by identity, so publishing a new object is what signals a change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/common/values.h"

namespace zup::models {

template <class T>
class FixedList {
 public:
  // maxLength 0 means no cap; an initial list is cut to the capacity from the front.
  explicit FixedList(std::size_t maxLength = 0, std::vector<T> initial = {})
      : s_(std::make_shared<State>(State{maxLength, std::make_shared<std::vector<T>>(std::move(initial))})) {
    trim();
  }

  void add(T item) {
    s_->items->push_back(std::move(item));
    ++*s_->added;
    trim();
  }
  void clear() { s_->items->clear(); }

  // A new list object with the same capacity sharing the same items.
  FixedList copyWith() const { return FixedList(std::make_shared<State>(State{s_->maxLength, s_->items, s_->added})); }

  // A copy of the items, oldest first.
  std::vector<T> list() const { return *s_->items; }
  const T& operator[](std::size_t i) const { return (*s_->items)[i]; }
  std::size_t size() const { return s_->items->size(); }
  bool empty() const { return s_->items->empty(); }
  std::size_t maxLength() const { return s_->maxLength; }
  // The items' identity (shared by copyWith) and how many were ever added to them, so an
  // observer tells appends and drops apart from a replaced list.
  const void* storage() const { return s_->items.get(); }
  std::uint64_t added() const { return *s_->added; }

  friend bool operator==(const FixedList& a, const FixedList& b) { return a.s_ == b.s_; }
  std::size_t hashCode() const { return std::hash<const void*>{}(s_.get()); }
  std::string toString() const {
    std::string out = "FixedList(maxLength: " + std::to_string(s_->maxLength) + ", list: ";
    common::AppendText(out, *s_->items);
    return out + ")";
  }

 private:
  struct State {
    std::size_t maxLength;
    std::shared_ptr<std::vector<T>> items;
    std::shared_ptr<std::uint64_t> added = std::make_shared<std::uint64_t>(0);
  };
  explicit FixedList(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void trim() {
    auto& v = *s_->items;
    if (s_->maxLength > 0 && v.size() > s_->maxLength) {
      v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(s_->maxLength));
    }
  }
  std::shared_ptr<State> s_;
};

}  // namespace zup::models
