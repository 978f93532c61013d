/*
 * Builds a Value from the parser's event stream and decides which type each plain scalar gets.
 * LoadYAML feeds one document to a Builder, whose stack_ holds a Frame for each list or map still
 * open. Scalars, aliases and closed containers all end in Deliver, which puts them into the
 * innermost open frame, or makes them the root when none is open. Finished anchored values are
 * kept in anchors_ for later aliases to copy, and Spend counts their weight against a budget set
 * from the text size. Errors inside the handler are thrown as Abort and become the returned error.
 */
#include "core/engine/common/structure/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include "core/engine/common/structure/literal.h"

namespace engine::common::structure {
namespace {

// Alias copies may make the values at most this many times heavier than the text (a value
// weighs one per node plus its text bytes), with some room for small documents.
constexpr size_t kAliasFactor = 10;
constexpr size_t kAliasFloor = 1 << 16;
constexpr size_t kMaxDepth = 2000;

const char* const kExcessiveAliasing = "yaml: document contains excessive aliasing";

// Thrown out of the event handler to stop the parser; never leaves this file.
struct Abort {
  std::string message;
};

bool IsPlainTag(const std::string& tag) { return tag == "?" || tag.empty(); }
bool IsTextTag(const std::string& tag) { return tag == "!" || tag == "tag:yaml.org,2002:str"; }

class Builder : public YAML::EventHandler {
 public:
  // A 100-byte text gets 100 * 10 + 65536 = 66536 units.
  explicit Builder(size_t text_size) : budget_(text_size * kAliasFactor + kAliasFloor) {}

  bool done() const { return done_; }
  Value Take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Deliver(Value(), 1, anchor, std::string(), false); }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw Abort{"yaml: unknown anchor referenced"};  // its own node, unfinished
    // The whole weight of the copied subtree is charged before the copy is made. An anchored [a,
    // b] weighs 1 + 2 + 2 = 5, so each alias to it costs 5 more.
    Spend(it->second.weight);
    std::string key_text;
    bool is_text_key = false;
    if (it->second.value.IsText()) key_text = it->second.value.AsText(), is_text_key = true;
    Deliver(Value(it->second.value), it->second.weight, YAML::NullAnchor, std::move(key_text), is_text_key);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& text) override {
    size_t weight = 1 + text.size();
    Spend(weight);
    bool plain = IsPlainTag(tag);
    // The parser marks quoted scalars with the tag "!", which keeps "80" in quotes as text. An
    // application tag such as !foo also keeps the text, while a standard tag other than str
    // resolves by the scalar's spelling, as an untagged one does.
    Value v = IsTextTag(tag) || (!plain && tag.rfind("tag:yaml.org,2002:", 0) != 0 ) ? Value(text) : ResolvePlainScalar(text);
    // Only an untagged, unquoted << merges; a quoted one is an ordinary key.
    bool merge = plain && text == "<<";
    Deliver(std::move(v), weight, anchor, text, true, merge);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Push(Frame::kList, anchor);
  }
  void OnSequenceEnd() override { Pop(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Push(Frame::kMap, anchor);
  }
  void OnMapEnd() override { Pop(); }

 private:
  struct Anchored {
    Value value;
    size_t weight;
  };
  struct Frame {
    enum Type { kList, kMap } type = kList;
    YAML::anchor_t anchor = YAML::NullAnchor;
    size_t weight = 1;
    List list;
    Map map;
    bool have_key = false;
    bool key_is_merge = false;
    std::string key;
  };

  void Spend(size_t weight) {
    spent_ += weight;
    if (spent_ > budget_) throw Abort{kExcessiveAliasing};
  }

  void Push(Frame::Type type, YAML::anchor_t anchor) {
    // The message spells out the limit, so it must change together with kMaxDepth.
    if (stack_.size() >= kMaxDepth) throw Abort{"yaml: exceeded max depth of 2000"};
    Spend(1);
    Frame f;
    f.type = type;
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  void Pop() {
    // The frame has to leave the stack before Deliver runs, because Deliver takes the top frame as
    // the parent that receives the value.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Value v = f.type == Frame::kList ? Value(std::move(f.list)) : Value(std::move(f.map));
    Deliver(std::move(v), f.weight, f.anchor, std::string(), false);
  }

  void Merge(Frame& f, const Value& v) {
    auto one = [&](const Map& m) {
      for (const auto& [k, val] : m) {
        if (f.map.Contains(k)) continue;  // the mapping's own keys, and earlier merges, win
        f.map.Set(k, val);
      }
    };
    if (v.IsMap()) {
      one(v.AsMap());
      return;
    }
    if (v.IsList()) {
      // Every element is checked before the first one is merged. Among the listed maps the earlier
      // one wins, since one() skips keys already present.
      for (const auto& e : v.AsList()) {
        if (!e.IsMap()) throw Abort{"yaml: map merge requires map or sequence of maps as the value"};
      }
      for (const auto& e : v.AsList()) one(e.AsMap());
      return;
    }
    throw Abort{"yaml: map merge requires map or sequence of maps as the value"};
  }

  void Deliver(Value v, size_t weight, YAML::anchor_t anchor, std::string key_text, bool scalar_key,
               bool merge = false) {
    // The copy is stored before v is moved into its parent. A container gets here only when it
    // closes, so an alias inside it to its own anchor finds nothing and fails in OnAlias.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchored{v, weight};
    if (stack_.empty()) {
      if (!done_) root_ = std::move(v);
      done_ = true;
      return;
    }
    Frame& f = stack_.back();
    // Weights add up towards the root, so a closed container carries the weight of all it holds,
    // ready for an alias to charge.
    f.weight += weight;
    if (f.type == Frame::kList) {
      f.list.push_back(std::move(v));
      return;
    }
    // In a map, deliveries alternate between key and value, and have_key tells which one is due.
    if (!f.have_key) {
      // Keys are stored as written, so 8080 becomes the text key "8080" rather than a number. A
      // null key passes this check and, coming from OnNull, is stored as the empty text.
      if (!scalar_key && !v.IsNull()) throw Abort{"yaml: invalid map key: a mapping or sequence"};
      f.key = std::move(key_text);
      f.key_is_merge = merge;
      f.have_key = true;
      return;
    }
    f.have_key = false;
    if (f.key_is_merge) {
      Merge(f, v);
      return;
    }
    // An explicit key replaces a merged value but keeps the first position.
    f.map.Set(std::move(f.key), std::move(v));
  }

  size_t budget_;
  size_t spent_ = 0;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  Value root_;
  bool done_ = false;
};

bool IsNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// A real as the core schema writes it: [-+]? ( \.[0-9]+ | [0-9]+(\.[0-9]*)? ) ([eE][-+]?[0-9]+)?
bool IsYAMLReal(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i < s.size() && s[i] == '.') {
    i++;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      i++;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (digits() == 0) return false;
  }
  // Leftover characters make it no real: "1.2.3" stops at the second dot and is refused, while
  // "1." and ".5" pass.
  return i == s.size();
}

}  // namespace

Value ResolvePlainScalar(std::string_view s) {
  if (IsNullWord(s)) return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return Value(std::numeric_limits<double>::infinity());
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Value(-std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  // The null test above has already taken the empty text, so s[0] exists. Text that cannot start a
  // number skips the parsing attempts.
  char c = s[0];
  if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return Value(std::string(s));
  // The order sets the type: 9223372036854775807 fits int64 and becomes kInt, one more becomes
  // kUint, and 18446744073709551616 fits neither and goes on to be read as a real.
  if (int64_t i; internal::ParseSigned(s, 64, false, &i) == internal::LiteralStatus::kOk) return Value(i);
  if (uint64_t u; internal::ParseUnsigned(s, 64, false, &u) == internal::LiteralStatus::kOk) return Value(u);
  // Underscores are dropped only for the real test, so 1_0.5 reads as 10.5, while a scalar that
  // fails it returns below with its underscores intact.
  std::string plain;
  for (char ch : s)
    if (ch != '_') plain += ch;
  if (IsYAMLReal(plain)) {
    double f = 0;
    if (internal::ParseReal(plain, 64, &f) != internal::LiteralStatus::kSyntax) return Value(f);
  }
  return Value(std::string(s));
}

Result<Value> LoadYAML(std::string_view text) {
  std::istringstream in{std::string(text)};
  Builder b(text.size());
  // Abort does not derive from std::exception and needs its own handler. YAML::Exception does, so
  // it must be caught before the general case or its position would be lost.
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(b);
  } catch (const Abort& a) {
    return NewError(a.message);
  } catch (const YAML::Exception& e) {  // syntax, and nesting past the parser's depth guard
    if (e.mark.is_null()) return Errorf("yaml: %s", e.msg);
    // The parser counts lines and columns from 0, so both are raised by one for the message.
    return Errorf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const std::exception& e) {
    return Errorf("yaml: %s", std::string(e.what()));
  }
  // If the text held no document, no event set the root and this returns null.
  return b.Take();
}

}  // namespace engine::common::structure
