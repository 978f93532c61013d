#pragma once
// A map that keeps its keys in first-insertion order and reads and writes itself in that
// order, as a YAML mapping and as a JSON object: the DNS policy tables are tried in the order
// the user wrote them.
//
//   OrderedMap<std::string, Value> m;
//   m.Set("b", 1); m.Set("a", 2); m.Set("b", 3);   // b keeps its place, now 3
//   for (const auto& p : m) ...                     // b, a
//
// An absent map (never filled) and an initialised empty one both have length 0; only the
// first writes JSON null.

#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/structure/json.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/structure/value.h"

namespace engine::common::orderedmap {

template <class K, class V>
struct Pair {
  K Key;
  V Value;
};

template <class K, class V>
class OrderedMap {
 public:
  using PairType = Pair<K, V>;
  using List = std::list<PairType>;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& o) { CopyFrom(o); }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(const OrderedMap& o) {
    if (this != &o) CopyFrom(o);
    return *this;
  }
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  // The previous value and whether the key was there.
  std::pair<std::optional<V>, bool> Set(const K& key, V value) {
    init_ = true;
    if (auto it = pairs_.find(key); it != pairs_.end()) {
      std::optional<V> prev = std::move(it->second->Value);
      it->second->Value = std::move(value);
      return {std::move(prev), true};
    }
    list_.push_back(PairType{key, std::move(value)});
    pairs_.emplace(key, std::prev(list_.end()));
    return {std::nullopt, false};
  }

  std::optional<V> Get(const K& key) const {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return std::nullopt;
    return it->second->Value;
  }
  const V* Find(const K& key) const {
    auto it = pairs_.find(key);
    return it == pairs_.end() ? nullptr : &it->second->Value;
  }

  size_t Len() const { return list_.size(); }
  bool Initialised() const { return init_; }
  // Oldest to newest.
  typename List::const_iterator begin() const { return list_.begin(); }
  typename List::const_iterator end() const { return list_.end(); }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    if (a.init_ != b.init_ || a.list_.size() != b.list_.size()) return false;
    auto i = a.list_.begin();
    for (auto j = b.list_.begin(); j != b.list_.end(); ++i, ++j)
      if (!(i->Key == j->Key) || !(i->Value == j->Value)) return false;
    return true;
  }

  // The YAML reader's hook: a mapping's pairs in document order.
  Result<void> DecodeValue(const structure::Decoder& d, const std::string& path, const structure::Value& in)
    requires std::is_same_v<K, std::string>
  {
    if (!in.IsMap()) return Errorf("pipeline must contain YAML mapping, has %v", in.IsList() ? 2 : 8);
    init_ = true;
    for (const auto& [key, value] : in.AsMap()) {
      V v{};
      if (auto r = d.DecodeAny(structure::internal::EntryPath(path, key), value, v); !r) return r;
      Set(key, std::move(v));
    }
    return Ok();
  }

  // JSON text of an object; a repeated key keeps its first place and takes the last value.
  Result<void> UnmarshalJSON(std::string_view text)
    requires std::is_same_v<K, std::string> && std::is_same_v<V, structure::Value>
  {
    init_ = true;
    size_t i = text.find_first_not_of(" \t\r\n");
    if (i == std::string_view::npos || text[i] != '{') return NewError("expect JSON object open with '{'");
    auto v = structure::LoadJSON(text);
    if (!v) return v.error();
    for (const auto& [key, value] : v->AsMap()) Set(key, value);
    return Ok();
  }

  // Compact JSON in insertion order; null when never filled.
  void WriteJSON(structure::JSONWriter& w) const
    requires std::is_same_v<K, std::string>
  {
    if (!init_) {
      w.Null();
      return;
    }
    w.BeginObject();
    for (const auto& p : list_) {
      w.Key(p.Key);
      if constexpr (std::is_same_v<V, structure::Value>) {
        w.Write(p.Value);
      } else {
        w.Write(structure::Value(p.Value));
      }
    }
    w.EndObject();
  }
  Result<std::string> MarshalJSON() const
    requires std::is_same_v<K, std::string>
  {
    structure::JSONWriter w;
    WriteJSON(w);
    if (w.Failure()) return *w.Failure();
    return w.Take();
  }

 private:
  void CopyFrom(const OrderedMap& o) {
    list_.clear();
    pairs_.clear();
    init_ = o.init_;
    for (const auto& p : o.list_) {
      list_.push_back(p);
      pairs_.emplace(p.Key, std::prev(list_.end()));
    }
  }

  std::unordered_map<K, typename List::iterator> pairs_;
  List list_;
  bool init_ = false;
};

}  // namespace engine::common::orderedmap
