#pragma once
// The one way an option record is read from configuration data: a Decoder walks the record's
// field table, finds each field's key under the decoder's tag, converts the value to the
// field's type and reports every problem of the record in one error.
//
//   struct HttpOption { std::string Name; int Port = 0; bool TLS = false; };
//   const Table<HttpOption>& StructureFields(const HttpOption*) {   // found by ADL
//     static const Table<HttpOption> t{"outbound.HttpOption", "proxy", {
//         F("name", &HttpOption::Name), F("port", &HttpOption::Port), F("tls,omitempty", &HttpOption::TLS)}};
//     return t;
//   }
//   HttpOption o;
//   auto r = Decoder(ProxySettings()).Decode(mapping, &o);
//
// Field tags are as in the proxy dialect: "key", "key,omitempty" (optional; without it the
// key is required), ",squash" (the record-typed field's keys sit at the parent's level; an
// embedded field is flattened too), ",remain" (a map field that takes every key no field took)
// and "-" (never decoded). An empty key means the field's declared name.
//
// Types a field may have: bool, the integer types, float, double, std::string, Value (takes
// the input as it is), std::vector<T> (std::vector<uint8_t> also reads padded standard
// Base64 text), std::map<K, V> and Map (entries merge into what the field holds),
// std::optional<T> (absent stays absent), a record with a table, a type with
// `Result<void> UnmarshalText(std::string_view)` (the text hook) or with
// `Result<void> DecodeValue(const Decoder&, const std::string& path, const Value&)` (reads
// the value itself), and TextField's parsed enumerations.
//
// Integers keep their low bits when stored into a narrower field, as long as some bit pattern
// of that width holds the value (-1 into 16 unsigned bits is 65535); anything wider is
// refused ("cannot parse 'port' as int: value out of range") rather than wrapped.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/structure/json.h"
#include "core/engine/common/structure/value.h"

namespace engine::common::structure {

using KeyRewriter = std::function<std::string(std::string_view)>;

struct DecoderSettings {
  std::string Tag;
  bool WeakTyping = false;
  KeyRewriter Rewriter;  // empty: none
  // The configuration file's own rules instead of the option records': keys match exactly,
  // every scalar reads as text into a text field, null list elements and map values are
  // zero values, and the first error ends the decode, returned as it is (a text hook's
  // "invalid mode" stays "invalid mode").
  bool YAMLRules = false;
};

// Replaces every "_" with "-".
std::string UnderscoreToDash(std::string_view key);

// The settings of the engine's decoders.
const DecoderSettings& ProxySettings();     // "proxy", weak, UnderscoreToDash
const DecoderSettings& GroupSettings();     // "group", weak
const DecoderSettings& ProviderSettings();  // "provider", weak
const DecoderSettings& InboundSettings();   // "inbound", weak, UnderscoreToDash
const DecoderSettings& ObfsSettings();      // "obfs", weak

class Decoder;

namespace internal {
Error Joined(const std::vector<std::string>& texts);
std::string FieldPath(const std::string& parent, const std::string& key);
std::string ElementPath(const std::string& parent, size_t i);
std::string EntryPath(const std::string& parent, const std::string& key);
Error Unconvertible(const std::string& path, std::string_view target, const Value& in);
// Unicode simple case folding of both texts, compared.
bool EqualFold(std::string_view a, std::string_view b);

Result<void> DecodeBool(const Decoder& d, const std::string& path, const Value& in, bool& out);
Result<void> DecodeSigned(const Decoder& d, const std::string& path, const Value& in, int bits, std::string_view type,
                          int64_t* out);
Result<void> DecodeUnsigned(const Decoder& d, const std::string& path, const Value& in, int bits,
                            std::string_view type, uint64_t* out);
Result<void> DecodeReal(const Decoder& d, const std::string& path, const Value& in, int bits, std::string_view type,
                        double* out);
Result<void> DecodeText(const Decoder& d, const std::string& path, const Value& in, std::string& out);
// The input as text for a text hook, or none when it is not convertible.
std::optional<std::string> HookText(const Decoder& d, const Value& in);
Result<void> DecodeBytes(const std::string& path, const std::string& text, std::vector<uint8_t>& out);
}  // namespace internal

// One field of a record R.
template <class R>
struct Field {
  std::string name;  // declared name; the key when the tag gives none
  std::string tag;
  bool embedded = false;
  bool settable = true;
  std::string kind;  // kind name, for squash messages
  std::function<Result<void>(const Decoder&, const std::string&, const Value&, R&)> decode;
  // For record-typed fields: the nested record's fields, reached through this field.
  std::function<std::vector<Field<R>>()> nested;
  // The field's JSON form and whether it is empty (false, 0, "", no entries, absent).
  std::function<void(JSONWriter&, const R&)> write;
  std::function<bool(const R&)> is_zero;
};

// A record's fields in declaration order, with its type name and the tag keys its tags are
// written for, comma-separated ("proxy,obfs"); a decoder of another tag sees no tags, so
// every key is a declared name and required.
template <class R>
struct Table {
  std::string type_name;
  std::string tag_key;
  std::vector<Field<R>> fields;
};

namespace internal {
bool HasTagKey(std::string_view keys, std::string_view tag);
}

template <class T>
concept HasTable = requires(const T* p) { StructureFields(p); };
template <class T>
concept HasTextHook = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Result<void>>;
};
template <class T>
concept HasValueHook = requires(T& t, const Decoder& d, const std::string& p, const Value& v) {
  { t.DecodeValue(d, p, v) } -> std::same_as<Result<void>>;
};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

// The full name of a field type in messages ("int", "uint16", "[]string", "map[string]string").
template <class T>
std::string TypeNameOf() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return "int" + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_integral_v<T>) return "uint" + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, Value>) return "interface {}";
  else if constexpr (std::is_same_v<T, Map>) return "map[string]interface {}";
  else if constexpr (IsVector<T>::value) return "[]" + TypeNameOf<typename T::value_type>();
  else if constexpr (IsStdMap<T>::value)
    return "map[" + TypeNameOf<typename T::key_type>() + "]" + TypeNameOf<typename T::mapped_type>();
  else if constexpr (IsOptional<T>::value) return "*" + TypeNameOf<typename T::value_type>();
  else if constexpr (HasTable<T>) return StructureFields(static_cast<const T*>(nullptr)).type_name;
  else if constexpr (requires { T::kTypeName; }) return std::string(T::kTypeName);
  else return "unknown";
}

template <class T>
std::string KindNameOf() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) return TypeNameOf<T>();
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (IsVector<T>::value) return "slice";
  else if constexpr (IsStdMap<T>::value || std::is_same_v<T, Map>) return "map";
  else if constexpr (IsOptional<T>::value) return "ptr";
  else if constexpr (std::is_same_v<T, Value>) return "interface";
  else return "struct";
}

template <class T>
concept HasJSONWriter = requires(const T& t, JSONWriter& w) { t.WriteJSON(w); };

template <class R>
void WriteRecordJSON(JSONWriter& w, const R& r, const Table<R>& table);

// Whether WriteJSONValue has a form for T.
template <class T>
constexpr bool JSONWritable() {
  if constexpr (IsOptional<T>::value || IsVector<T>::value) {
    return JSONWritable<typename T::value_type>();
  } else if constexpr (IsStdMap<T>::value) {
    return JSONWritable<typename T::mapped_type>();
  } else {
    return HasJSONWriter<T> || requires(const T& v) { v.MarshalText(); } || std::is_arithmetic_v<T> ||
           std::is_same_v<T, std::string> || std::is_same_v<T, Value> || std::is_same_v<T, Map> || HasTable<T>;
  }
}

// A field value in its JSON form: records by their tables, std::map and Map with their keys
// in byte order, types with `void WriteJSON(JSONWriter&) const` by themselves.
template <class T>
void WriteJSONValue(JSONWriter& w, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.Null();
    } else {
      WriteJSONValue(w, *v);
    }
  } else if constexpr (HasJSONWriter<T>) {
    v.WriteJSON(w);
  } else if constexpr (requires { v.MarshalText(); }) {
    w.String(v.MarshalText());
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Real(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Write(v);
  } else if constexpr (std::is_same_v<T, Map>) {
    JSONWriter::Options o{true};
    JSONWriter inner(o);
    inner.Write(Value(v));
    w.Raw(inner.Text());
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteJSONValue(w, e);
    w.EndArray();
  } else if constexpr (IsStdMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteJSONValue(w, e);
    }
    w.EndObject();
  } else if constexpr (HasTable<T>) {
    WriteRecordJSON(w, v, StructureFields(static_cast<const T*>(nullptr)));
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
bool IsZeroValue(const T& v) {
  if constexpr (IsOptional<T>::value) {
    if constexpr (IsVector<typename T::value_type>::value || IsStdMap<typename T::value_type>::value) {
      return !v || v->empty();
    } else {
      return !v;
    }
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStdMap<T>::value ||
                       std::is_same_v<T, Map>) {
    return v.empty();
  } else if constexpr (requires { v.IsZero(); }) {
    return v.IsZero();
  } else {
    return false;
  }
}

class Decoder {
 public:
  explicit Decoder(const DecoderSettings& settings) : s_(&settings) {}
  const DecoderSettings& Settings() const { return *s_; }

  // The target must be a pointer to the record (or any decodable value).
  template <class T>
  Result<void> Decode(const Value& source, T&& target) const {
    using P = std::remove_cvref_t<T>;
    if constexpr (!std::is_pointer_v<P>) {
      return NewError("decode must recive a ptr struct");
    } else {
      if (target == nullptr) return NewError("decode must recive a ptr struct");
      return DecodeAny("", source, *target);
    }
  }
  template <class T>
  Result<void> Decode(const Map& source, T&& target) const {
    return Decode(Value(source), std::forward<T>(target));
  }

  // One value into a target of any supported type, under the given path.
  template <class T>
  Result<void> DecodeAny(const std::string& path, const Value& in, T& out) const;

  // A record from a map by its table.
  template <class R>
  Result<void> DecodeRecord(const std::string& name, const Map& in, R& out, const Table<R>& table) const;

 private:
  template <class E>
  Result<void> DecodeList(const std::string& path, const Value& in, std::vector<E>& out) const;
  template <class M>
  Result<void> DecodeMap(const std::string& path, const Value& in, M& out) const;
  // Finds the input key for a field key; `path_key` becomes the key the path names.
  const Map::Entry* FindKey(const Map& in, const std::string& key, std::string* path_key) const;

  const DecoderSettings* s_;
};

namespace internal {
// The fields of a nested record S as fields of R, reached through `get`.
template <class R, class S>
std::vector<Field<R>> Lift(const std::vector<Field<S>>& inner, std::function<S&(R&)> get) {
  std::vector<Field<R>> out;
  for (const auto& x : inner) {
    Field<R> y;
    y.name = x.name;
    y.tag = x.tag;
    y.embedded = x.embedded;
    y.settable = x.settable;
    y.kind = x.kind;
    if (x.decode) {
      y.decode = [get, dec = x.decode](const Decoder& d, const std::string& p, const Value& v, R& r) {
        return dec(d, p, v, get(r));
      };
    }
    if (x.write) {
      y.write = [get, wr = x.write](JSONWriter& w, const R& r) { wr(w, get(const_cast<R&>(r))); };
      y.is_zero = [get, z = x.is_zero](const R& r) { return z(get(const_cast<R&>(r))); };
    }
    if (x.nested) {
      y.nested = [get, nest = x.nested] {
        // The nested record's own nested fields are already lifted to S; lift them once more.
        return Lift<R, S>(nest(), get);
      };
    }
    out.push_back(std::move(y));
  }
  return out;
}
}  // namespace internal

// A field stored in a member. The tag is "key[,options]"; the declared name defaults to the
// key.
template <class R, class T>
Field<R> F(std::string tag, T R::*member, std::string name = "") {
  Field<R> f;
  f.name = name.empty() ? tag.substr(0, tag.find(',')) : std::move(name);
  f.tag = std::move(tag);
  f.kind = KindNameOf<T>();
  f.decode = [member](const Decoder& d, const std::string& path, const Value& in, R& r) {
    return d.DecodeAny(path, in, r.*member);
  };
  if constexpr (JSONWritable<T>()) {
    f.write = [member](JSONWriter& w, const R& r) { WriteJSONValue(w, r.*member); };
    f.is_zero = [member](const R& r) { return IsZeroValue(r.*member); };
  }
  if constexpr (HasTable<T>) {
    f.nested = [member] {
      return internal::Lift<R, T>(StructureFields(static_cast<const T*>(nullptr)).fields,
                                  [member](R& r) -> T& { return r.*member; });
    };
  }
  return f;
}

// An embedded record: its keys sit at the parent's level.
template <class R, class T>
Field<R> Embedded(T R::*member, std::string name) {
  Field<R> f = F(std::string(), member, std::move(name));
  f.embedded = true;
  return f;
}

// A field whose value reads from text through a parser, as a type with a text hook does
// (enumerations: `TextField<Mode>("mode", &R::Mode, "tunnel.TunnelMode", ParseMode)`).
template <class R, class T, class Parse, class Format = std::nullptr_t>
Field<R> TextField(std::string tag, T R::*member, std::string type_name, Parse parse, Format format = nullptr) {
  Field<R> f;
  if constexpr (!std::is_same_v<Format, std::nullptr_t>) {
    f.write = [member, format](JSONWriter& w, const R& r) { w.String(format(r.*member)); };
    f.is_zero = [member, format](const R& r) { return std::string(format(r.*member)).empty(); };
  }
  f.name = tag.substr(0, tag.find(','));
  f.tag = std::move(tag);
  f.kind = "string";
  f.decode = [member, type_name, parse](const Decoder& d, const std::string& path, const Value& in, R& r) -> Result<void> {
    auto text = internal::HookText(d, in);
    if (!text) return internal::Unconvertible(path, type_name, in);
    Result<T> v = parse(*text);
    if (!v) {
      if (d.Settings().YAMLRules) return v.error();
      return Errorf("cannot parse '%s' as %s: %s", path, type_name, v.error().Message());
    }
    r.*member = std::move(*v);
    return Ok();
  };
  return f;
}

// A field the decoder may not set (the key is consumed, nothing is written).
template <class R>
Field<R> Internal(std::string tag) {
  Field<R> f;
  f.name = tag.substr(0, tag.find(','));
  f.tag = std::move(tag);
  f.settable = false;
  f.kind = "struct";
  return f;
}

template <class T>
Result<void> Decoder::DecodeAny(const std::string& path, const Value& in, T& out) const {
  if (in.IsNull()) return Ok();  // absent: the target keeps its value
  if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return DecodeAny(path, in, *out);
  } else if constexpr (HasValueHook<T>) {
    return out.DecodeValue(*this, path, in);
  } else if constexpr (HasTextHook<T>) {
    if (auto text = internal::HookText(*this, in)) {
      auto r = out.UnmarshalText(*text);
      if (!r) {
        if (s_->YAMLRules) return r.error();
        return Errorf("cannot parse '%s' as %s: %s", path, TypeNameOf<T>(), r.error().Message());
      }
      return Ok();
    }
    if constexpr (HasTable<T>) {
      if (!in.IsMap()) return Errorf("'%s' expected a map, got '%s'", path, std::string(in.KindName()));
      return DecodeRecord(path, in.AsMap(), out, StructureFields(static_cast<const T*>(nullptr)));
    } else {
      return internal::Unconvertible(path, TypeNameOf<T>(), in);
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    out = in;
    return Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    return internal::DecodeBool(*this, path, in, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t v = 0;
    auto r = internal::DecodeSigned(*this, path, in, sizeof(T) * 8, TypeNameOf<T>(), &v);
    if (r) out = static_cast<T>(v);
    return r;
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t v = 0;
    auto r = internal::DecodeUnsigned(*this, path, in, sizeof(T) * 8, TypeNameOf<T>(), &v);
    if (r) out = static_cast<T>(v);
    return r;
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    auto r = internal::DecodeReal(*this, path, in, sizeof(T) * 8, TypeNameOf<T>(), &v);
    if (r) out = static_cast<T>(v);
    return r;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return internal::DecodeText(*this, path, in, out);
  } else if constexpr (IsVector<T>::value) {
    return DecodeList(path, in, out);
  } else if constexpr (IsStdMap<T>::value || std::is_same_v<T, Map>) {
    return DecodeMap(path, in, out);
  } else if constexpr (HasTable<T>) {
    if (!in.IsMap()) return Errorf("'%s' expected a map, got '%s'", path, std::string(in.KindName()));
    return DecodeRecord(path, in.AsMap(), out, StructureFields(static_cast<const T*>(nullptr)));
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the structure decoder");
  }
}

template <class E>
Result<void> Decoder::DecodeList(const std::string& path, const Value& in, std::vector<E>& out) const {
  if constexpr (std::is_same_v<E, uint8_t>) {
    if (in.IsText()) return internal::DecodeBytes(path, in.AsText(), out);
  }
  if (!in.IsList()) return Errorf("'%s' is not a slice", path);
  const List& src = in.AsList();
  std::vector<E> list;
  list.reserve(src.size());
  for (size_t i = 0; i < src.size(); i++) {
    list.emplace_back();
    const Value& e = src[i];
    if (e.IsNull()) {
      constexpr bool container = IsVector<E>::value || IsStdMap<E>::value || std::is_same_v<E, Map>;
      if (s_->WeakTyping || s_->YAMLRules || container) continue;
      return Errorf("'%s' can not be null", internal::ElementPath(path, i));
    }
    if (auto r = DecodeAny(internal::ElementPath(path, i), e, list.back()); !r) return r;
  }
  out = std::move(list);
  return Ok();
}

template <class M>
Result<void> Decoder::DecodeMap(const std::string& path, const Value& in, M& out) const {
  if (!in.IsMap()) return Errorf("'%s' expected a map, got '%s'", path, std::string(in.KindName()));
  std::vector<std::string> noted;
  for (const auto& [key, value] : in.AsMap()) {
    std::string entry = internal::EntryPath(path, key);
    if constexpr (std::is_same_v<M, Map>) {
      if (value.IsNull() && !s_->YAMLRules) {
        noted.push_back(Sprintf("filed %s invalid", entry));
        continue;
      }
      out.Set(key, value);
    } else {
      typename M::key_type k{};
      if (auto r = DecodeAny(entry, Value(key), k); !r) {
        if (s_->YAMLRules) return r;
        noted.push_back(r.error().Message());
        continue;
      }
      typename M::mapped_type v{};
      if (value.IsNull() && s_->YAMLRules) {  // the file's reader keeps a zero value
        out[std::move(k)] = std::move(v);
        continue;
      }
      if (value.IsNull()) {
        noted.push_back(Sprintf("filed %s invalid", entry));
        continue;
      }
      if (auto r = DecodeAny(entry, value, v); !r) {
        if (s_->YAMLRules) return r;
        noted.push_back(r.error().Message());
        continue;
      }
      out[std::move(k)] = std::move(v);
    }
  }
  if (!noted.empty()) return internal::Joined(noted);
  return Ok();
}

template <class R>
Result<void> Decoder::DecodeRecord(const std::string& name, const Map& in, R& out, const Table<R>& table) const {
  const bool own_tags = internal::HasTagKey(table.tag_key, s_->Tag);
  auto tag_of = [&](const Field<R>& f) { return own_tags ? f.tag : std::string(); };
  std::vector<std::string> noted;

  // Collect the fields: squashed records are flattened after the fields before them.
  std::vector<Field<R>> fields;
  std::optional<Field<R>> remain;
  std::vector<std::vector<Field<R>>> queue{table.fields};
  for (size_t q = 0; q < queue.size(); q++) {
    for (auto& f : queue[q]) {
      std::string tag = tag_of(f);
      bool squash = f.embedded, rest = false;
      size_t comma = tag.find(',');
      while (comma != std::string::npos) {
        size_t next = tag.find(',', comma + 1);
        std::string opt = tag.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
        if (opt == "squash") {
          squash = true;
          break;
        }
        if (opt == "remain") {
          rest = true;
          break;
        }
        comma = next;
      }
      if (squash) {
        if (!f.nested) {
          noted.push_back(Sprintf("%s: unsupported type for squash: %s", f.name, f.kind));
          if (s_->YAMLRules) return internal::Joined(noted);
          continue;
        }
        queue.push_back(f.nested());
        continue;
      }
      if (rest) {
        remain = f;
        continue;
      }
      fields.push_back(f);
    }
  }

  std::vector<bool> used(in.size(), false);
  std::vector<std::string> unset;
  for (const auto& f : fields) {
    std::string tag = tag_of(f);
    std::string first = tag.substr(0, tag.find(','));
    if (first == "-") continue;
    bool optional = false;
    for (size_t c = tag.find(','); c != std::string::npos; c = tag.find(',', c + 1)) {
      size_t next = tag.find(',', c + 1);
      if (tag.substr(c + 1, next == std::string::npos ? std::string::npos : next - c - 1) == "omitempty")
        optional = true;
    }
    std::string key = first.empty() ? f.name : first;
    std::string path_key = key;
    const Map::Entry* e = FindKey(in, key, &path_key);
    if (!e) {
      if (!optional) unset.push_back(path_key);
      continue;
    }
    used[static_cast<size_t>(e - &*in.begin())] = true;
    if (!f.settable || !f.decode) continue;
    if (auto r = f.decode(*this, internal::FieldPath(name, path_key), e->second, out); !r) {
      if (s_->YAMLRules) return r;
      noted.push_back(r.error().Message());
    }
  }

  if (remain && remain->decode) {
    Map rest;
    for (size_t i = 0; i < in.size(); i++)
      if (!used[i]) rest.Set(in[i].first, in[i].second);
    if (!rest.empty()) {
      if (auto r = remain->decode(*this, name, Value(std::move(rest)), out); !r) {
        if (s_->YAMLRules) return r;
        noted.push_back(r.error().Message());
      }
    }
  }

  if (!unset.empty()) {
    std::sort(unset.begin(), unset.end());
    std::string keys;
    for (size_t i = 0; i < unset.size(); i++) keys += (i ? ", " : "") + unset[i];
    noted.push_back(Sprintf("'%s' has unset fields: %s", name, keys));
  }
  if (!noted.empty()) return internal::Joined(noted);
  return Ok();
}

// A record as a JSON object in table order. A tag option "jsonkey=<name>" renames the key,
// "omitjson" leaves out an empty value, "-" and fields without a JSON form are skipped.
template <class R>
void WriteRecordJSON(JSONWriter& w, const R& r, const Table<R>& table) {
  w.BeginObject();
  for (const auto& f : table.fields) {
    if (!f.write) continue;
    std::string key = f.tag.substr(0, f.tag.find(','));
    if (key == "-") continue;
    if (key.empty()) key = f.name;
    bool omit = false;
    for (size_t c = f.tag.find(','); c != std::string::npos; c = f.tag.find(',', c + 1)) {
      size_t next = f.tag.find(',', c + 1);
      std::string opt = f.tag.substr(c + 1, next == std::string::npos ? std::string::npos : next - c - 1);
      if (opt == "omitjson") omit = true;
      if (opt.rfind("jsonkey=", 0) == 0) key = opt.substr(8);
    }
    if (omit && f.is_zero && f.is_zero(r)) continue;
    w.Key(key);
    f.write(w, r);
  }
  w.EndObject();
}

}  // namespace engine::common::structure
