/*
 * Names, compares and looks up configuration values, and keeps map pairs in first-insertion order.
 * Lookups, Set and Erase on a map all go through Position, which scans a short entries_ and asks
 * the hash index_ once there are kIndexFrom pairs. The index is only a cache of positions, so a
 * change to entries_ must either extend it or clear it. Equality of values and of maps call each
 * other, and so descend through nested content.
 */
#include "core/engine/common/structure/value.h"

namespace engine::common::structure {

std::string Value::TypeName() const {
  switch (GetKind()) {
    case Kind::kNull: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint64";
    case Kind::kFloat: return "float64";
    case Kind::kText: return "string";
    case Kind::kList: return "[]interface {}";
    case Kind::kMap: return "map[string]interface {}";
    case Kind::kOpaque: return AsOpaque().type_name;
  }
  return "";
}

std::string_view Value::KindName() const {
  switch (GetKind()) {
    case Kind::kNull: return "invalid";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint64";
    case Kind::kFloat: return "float64";
    case Kind::kText: return "string";
    case Kind::kList: return "slice";
    case Kind::kMap: return "map";
    case Kind::kOpaque: return "ptr";
  }
  return "";
}

bool operator==(const Value& a, const Value& b) {
  // The accessors below need matching kinds. Numbers are not converted, so a signed 1 and an
  // unsigned 1 differ.
  if (a.GetKind() != b.GetKind()) return false;
  switch (a.GetKind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kInt: return a.AsInt() == b.AsInt();
    case Kind::kUint: return a.AsUint() == b.AsUint();
    case Kind::kFloat: return a.AsFloat() == b.AsFloat();
    case Kind::kText: return a.AsText() == b.AsText();
    case Kind::kList: return a.AsList() == b.AsList();
    case Kind::kMap: return a.AsMap() == b.AsMap();
    case Kind::kOpaque: return a.AsOpaque() == b.AsOpaque();
  }
  return false;
}

Map::Map(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) Set(e.first, e.second);
}

ptrdiff_t Map::Position(std::string_view key) const {
  if (entries_.size() < kIndexFrom) {
    for (size_t i = 0; i < entries_.size(); i++)
      if (entries_[i].first == key) return static_cast<ptrdiff_t>(i);
    return -1;
  }
  // Set and Erase leave index_ either complete or empty, so comparing sizes is enough to detect
  // one that must be built. With 8 pairs and an empty index, this lookup builds it.
  if (index_.size() != entries_.size()) {
    index_.clear();
    for (size_t i = 0; i < entries_.size(); i++) index_.emplace(entries_[i].first, i);
  }
  auto it = index_.find(std::string(key));
  return it == index_.end() ? -1 : static_cast<ptrdiff_t>(it->second);
}

const Value* Map::Find(std::string_view key) const {
  auto i = Position(key);
  return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].second;
}

const Map::Entry* Map::FindEntry(std::string_view key) const {
  auto i = Position(key);
  return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)];
}

Value* Map::Find(std::string_view key) {
  auto i = Position(key);
  return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].second;
}

bool Map::Set(std::string key, Value v) {
  if (auto i = Position(key); i >= 0) {
    entries_[static_cast<size_t>(i)].second = std::move(v);
    return false;
  }
  // Runs before the append, while entries_.size() is still the new pair's position and key has not
  // been moved away. An empty index is left for Position to build.
  if (!index_.empty()) index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(v));
  return true;
}

bool Map::Erase(std::string_view key) {
  auto i = Position(key);
  if (i < 0) return false;
  entries_.erase(entries_.begin() + i);
  // Later pairs have moved down by one, so their indexed positions are wrong.
  index_.clear();
  return true;
}

bool operator==(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    // Keys are unique within a map, so equal sizes plus a match for each key of a prove both hold
    // the same pairs.
    const Value* o = b.Find(k);
    if (!o || !(*o == v)) return false;
  }
  return true;
}

}  // namespace engine::common::structure
