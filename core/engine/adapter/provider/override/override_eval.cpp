// Evaluation of value nodes and the statements that rewrite a proxy mapping.

#include <algorithm>

#include "core/engine/adapter/provider/override/override_parser.h"

namespace engine::adapter::provider {

namespace {

using K = overrideTokenKind;
using SegKind = overridePathSegmentKind;

// One shared null with static lifetime, so walks that pass values by reference can carry on below
// a missing place.
const Value& overrideNull() {
  static const Value null;
  return null;
}

// Any kind but the first two gives "*", so "=" and "|=" must be sorted out before the call, as
// makeOverrideUpdate does.
std::string_view overrideAssignOperator(K op) {
  switch (op) {
    case K::overrideTokenAddAssign: return "+";
    case K::overrideTokenSubAssign: return "-";
    default: return "*";
  }
}

// Moves a mapping into a value for the walks and back when the statement ends.
class overrideRootGuard {
 public:
  // From here until the guard is destroyed the proxy is moved-from; statements must work on root()
  // and not read the proxy.
  explicit overrideRootGuard(Map& proxy) : proxy_(proxy), root_(std::move(proxy)) {}
  // Runs on error returns too, so changes made before a failure still reach the proxy. The root
  // must hold a mapping at this point, which is why results of another type are refused before
  // they are stored.
  ~overrideRootGuard() { proxy_ = std::move(root_.AsMap()); }
  Value& root() { return root_; }

 private:
  Map& proxy_;
  Value root_;
};

// A value exactly kMaxDepth deep passes; one level more gives ErrOverrideLimit.
Result<void> checkOverrideDepth(const Value& v) {
  if (overrideValueDepth(v, OverrideBudget::kMaxDepth + 1) > OverrideBudget::kMaxDepth) return ErrOverrideLimit();
  return Ok();
}

// The update function of an assignment or update expression: computed once for "=", "+=",
// "-=" and "*=" (no result: nothing to do), per place for "|=".
Result<std::optional<overrideUpdateFunc>> makeOverrideUpdate(K op, const overrideValueExpr& value, const Value& root,
                                                             OverrideBudget& budget) {
  // The function for "|=" keeps references to the value node and the budget, so it must not
  // outlive either of them.
  if (op == K::overrideTokenUpdateAssign) {
    return std::optional<overrideUpdateFunc>([&value, &budget](const Value& old) -> Result<Value> {
      auto r = evalOverrideSingle(value, old, budget);
      if (!r) return r;
      // No result keeps the old value for this place alone, while for "=" it cancels the whole
      // update. A missing place has already been created as null by the path walk, so it stays
      // behind as null.
      if (isOverrideNoMatch(*r)) {
        if (!budget.ChargeCopy(old)) return ErrOverrideLimit();
        return old;
      }
      return r;
    });
  }
  // The right side is evaluated once, on the root before any change. With {a: 1, b: 5}, ".b += .a"
  // reads .a here and then combines 5 with 1 at .b.
  auto computed = evalOverrideSingle(value, root, budget);
  if (!computed) return computed.error();
  // An empty optional is not an error: the callers return early and leave the mapping as it was.
  if (isOverrideNoMatch(*computed)) return std::optional<overrideUpdateFunc>();
  // Held through a shared pointer so that copying the update function does not copy the value
  // itself.
  auto shared = std::make_shared<Value>(std::move(*computed));
  if (op == K::overrideTokenAssign) {
    return std::optional<overrideUpdateFunc>([shared, &budget](const Value&) -> Result<Value> {
      // Each place gets its own copy and pays for it: a target with 50 selected places charges the
      // value 50 times.
      if (!budget.ChargeCopy(*shared)) return ErrOverrideLimit();
      return *shared;
    });
  }
  std::string_view bin = overrideAssignOperator(op);
  return std::optional<overrideUpdateFunc>([shared, bin, &budget](const Value& old) -> Result<Value> {
    return evaluateOverrideBinary(bin, old, *shared, budget);
  });
}

}  // namespace

// Default for nodes with streams() true: evalOverrideSingle then goes through evalAll. A node with
// streams() false must override eval, or the two functions would call each other without end.
Result<Value> overrideValueExpr::eval(const Value& input, OverrideBudget& budget) const {
  return evalOverrideSingle(*this, input, budget);
}

// Default for single-result nodes, the mirror of eval above: a node with streams() true must
// override this one, or the calls would go round in a circle.
Result<void> overrideValueExpr::evalAll(const Value& input, OverrideStream& out, OverrideBudget& budget) const {
  auto v = eval(input, budget);
  if (!v) return v.error();
  if (!isOverrideNoMatch(*v)) out.push_back(std::move(*v));
  return Ok();
}

// Default batch order: the results of one input stay together, in input order. overrideUnionExpr
// replaces this with an order by expression.
Result<void> overrideValueExpr::evalAllInputs(const OverrideStream& inputs, OverrideStream& out,
                                              OverrideBudget& budget) const {
  for (const auto& in : inputs) {
    if (auto r = evalOverrideStream(*this, in, out, budget); !r) return r;
  }
  return Ok();
}

Result<void> evalOverrideStream(const overrideValueExpr& node, const Value& input, OverrideStream& out,
                                OverrideBudget& budget) {
  // Costs one unit even when the node yields nothing, which bounds long chains of empty steps. The
  // direct eval path in evalOverrideSingle does not pay this unit.
  if (!budget.Charge(1)) return ErrOverrideLimit();
  if (node.streams()) return node.evalAll(input, out, budget);
  auto v = node.eval(input, budget);
  if (!v) return v.error();
  if (!isOverrideNoMatch(*v)) out.push_back(std::move(*v));
  return Ok();
}

// Reduces a node to one value: no results become the no-match marker, one is passed on, and two or
// more are an error. Callers must test for the marker before they use the value.
Result<Value> evalOverrideSingle(const overrideValueExpr& node, const Value& input, OverrideBudget& budget) {
  if (!node.streams()) return node.eval(input, budget);
  OverrideStream s;
  if (auto r = evalOverrideStream(node, input, s, budget); !r) return r.error();
  if (s.empty()) return overrideNoMatch();
  if (s.size() > 1) return Errorf("expression produced %d results; collect them with [...]", s.size());
  return std::move(s[0]);
}

Result<void> evalOverrideStreamInputs(const overrideValueExpr& node, const OverrideStream& inputs, OverrideStream& out,
                                      OverrideBudget& budget) {
  // A batching node receives the whole input list at once and decides the output order itself;
  // other nodes run input by input.
  if (node.batches()) return node.evalAllInputs(inputs, out, budget);
  for (const auto& in : inputs) {
    if (auto r = evalOverrideStream(node, in, out, budget); !r) return r;
  }
  return Ok();
}

// Each expression sees the same input, and the results are appended to one stream in expression
// order.
Result<void> evalOverrideExpressionList(const std::vector<overrideNode>& nodes, const Value& input, OverrideStream& out,
                                        OverrideBudget& budget) {
  for (const auto& n : nodes) {
    if (auto r = evalOverrideStream(*n, input, out, budget); !r) return r;
  }
  return Ok();
}

// Walks down by reference and copies, and charges, only the values at the end of the path. Reading
// is lenient: missing or mismatched places give null or nothing, not an error.
Result<void> lookupOverridePathStream(const Value& input, const overridePathSegment* seg, const overridePathSegment* end,
                                      OverrideStream& out, OverrideBudget& budget) {
  if (seg == end) {
    if (!budget.ChargeCopy(input)) return ErrOverrideLimit();
    out.push_back(input);
    return Ok();
  }
  switch (seg->kind) {
    case SegKind::overridePathSegmentKey:
      // A mismatch ends the walk with one null, whatever segments are left: ".a.b" on {a: 3} gives
      // null.
      if (!input.IsMap()) {
        out.emplace_back();
        return Ok();
      }
      if (const Value* v = input.AsMap().Find(seg->key)) return lookupOverridePathStream(*v, seg + 1, end, out, budget);
      // A missing key goes on as null instead of stopping, so the remaining segments decide: ".a"
      // on an empty mapping gives null, while ".a[]" gives no results.
      return lookupOverridePathStream(overrideNull(), seg + 1, end, out, budget);
    case SegKind::overridePathSegmentIndex: {
      if (!input.IsList()) {
        out.emplace_back();
        return Ok();
      }
      const auto& l = input.AsList();
      int64_t n = static_cast<int64_t>(l.size());
      // Negative indexes count from the end: with 3 elements, -1 becomes 2, and -4 becomes -1,
      // which is out of range and reads as null.
      int64_t j = seg->index < 0 ? seg->index + n : seg->index;
      if (j < 0 || j >= n) {
        out.emplace_back();
        return Ok();
      }
      return lookupOverridePathStream(l[static_cast<size_t>(j)], seg + 1, end, out, budget);
    }
    case SegKind::overridePathSegmentIterate:
      // Mapping members come in the order of sortedOverrideEntries, list members in list order.
      // Scalars and null yield no results.
      if (input.IsMap()) {
        for (const auto* e : sortedOverrideEntries(input.AsMap())) {
          if (auto r = lookupOverridePathStream(e->second, seg + 1, end, out, budget); !r) return r;
        }
      } else if (input.IsList()) {
        for (const auto& e : input.AsList()) {
          if (auto r = lookupOverridePathStream(e, seg + 1, end, out, budget); !r) return r;
        }
      }
      return Ok();
  }
  return NewError("invalid path");
}

Result<void> overridePathExpr::evalAll(const Value& input, OverrideStream& out, OverrideBudget& budget) const {
  // An empty path has equal begin and end pointers, so the lookup returns a copy of the input
  // itself.
  const auto* b = path.segments.data();
  return lookupOverridePathStream(input, b, b + path.segments.size(), out, budget);
}

Result<Value> overrideLiteralExpr::eval(const Value&, OverrideBudget& budget) const {
  // The node keeps its literal for later runs, so each evaluation hands out a copy and charges for
  // it.
  if (!budget.ChargeCopy(value)) return ErrOverrideLimit();
  return value;
}

Result<Value> overrideStringExpr::eval(const Value& input, OverrideBudget& budget) const {
  std::string out;
  for (const auto& part : parts) {
    if (!part.expression) {
      out += part.literal;
    } else {
      OverrideStream s;
      if (auto r = evalOverrideStream(*part.expression, input, s, budget); !r) return r.error();
      // A part without results adds nothing to the text; if there are several, the first one is
      // used.
      if (s.empty()) continue;
      const Value& v = s.front();
      if (v.IsText()) {
        out += v.AsText();
      } else if (v.IsNull()) {
        out += "null";
      } else if (isOverrideScalar(v)) {
        out += overrideDefaultText(v);
      } else {
        auto y = overrideYAMLText(v);
        if (!y) return y.error();
        if (!y->empty() && y->back() == '\n') y->pop_back();
        out += *y;
      }
    }
    // Charges the whole length so far, not just the new part, so the cost grows faster than the
    // text when there are many parts.
    if (!budget.ChargeBytes(out.size())) return ErrOverrideLimit();
  }
  return Value(std::move(out));
}

// The streams of the values are joined into one list: two values yielding 2 and 0 results make a
// list of two elements.
Result<Value> overrideArrayExpr::eval(const Value& input, OverrideBudget& budget) const {
  OverrideStream s;
  for (const auto& v : values) {
    if (auto r = evalOverrideStream(*v, input, s, budget); !r) return r.error();
  }
  return Value(List(std::move(s)));
}

Result<Value> overrideMapExpr::eval(const Value& input, OverrideBudget& budget) const {
  Map m;
  for (const auto& e : entries) {
    OverrideStream s;
    if (auto r = evalOverrideStream(*e.value, input, s, budget); !r) return r.error();
    // No result leaves the key out, and of several results the last one wins, unlike string parts,
    // which take the first.
    if (!s.empty()) m.Set(e.key, std::move(s.back()));
  }
  return Value(std::move(m));
}

// Evaluates the left side first; whether, and how often, the right side runs depends on the
// operator.
Result<void> overrideBinaryExpr::evalAll(const Value& input, OverrideStream& out, OverrideBudget& budget) const {
  OverrideStream l;
  if (auto r = evalOverrideStream(*left, input, l, budget); !r) return r;
  if (op == "//") {
    // Works value by value: truthy left values pass through, and each other one is replaced by the
    // full right stream. Left values false, 1, false with right 9 give 9, 1, 9.
    for (auto& v : l) {
      if (overrideTruthy(v)) {
        out.push_back(std::move(v));
      } else if (auto r = evalOverrideStream(*right, input, out, budget); !r) {
        return r;
      }
    }
    // The loop above did nothing for an empty left side, so the right side supplies the results
    // here.
    if (l.empty()) return evalOverrideStream(*right, input, out, budget);
    return Ok();
  }
  if (op == "and" || op == "or") {
    bool is_and = op == "and";
    bool needed = false;
    // The right side is needed if a left value leaves the outcome open: a truthy one for "and", a
    // falsy one for "or". Otherwise it is not evaluated, and its errors do not surface.
    for (const auto& v : l) needed = needed || (overrideTruthy(v) == is_and);
    if (!needed) {
      for (size_t i = 0; i < l.size(); i++) out.emplace_back(!is_and);
      return Ok();
    }
    OverrideStream rs;
    if (auto r = evalOverrideStream(*right, input, rs, budget); !r) return r;
    // Left values that settle the outcome give one result, the others one per right value. For
    // "and", left true, false with right true, false gives true, false, false.
    for (const auto& v : l) {
      if (overrideTruthy(v) != is_and) {
        out.emplace_back(!is_and);
        continue;
      }
      if (!budget.Charge(rs.size())) return ErrOverrideLimit();
      for (const auto& w : rs) out.emplace_back(overrideTruthy(w));
    }
    return Ok();
  }
  OverrideStream rs;
  if (auto r = evalOverrideStream(*right, input, rs, budget); !r) return r;
  // Combines each left value with each right value, left as the outer loop: 3 left and 2 right
  // values give 6 results. An empty side gives none. Pairs are charged one by one, since their
  // number is a product.
  for (const auto& a : l) {
    for (const auto& b : rs) {
      if (!budget.Charge(1)) return ErrOverrideLimit();
      auto v = evaluateOverrideBinary(op, a, b, budget);
      if (!v) return v.error();
      out.push_back(std::move(*v));
    }
  }
  return Ok();
}

// Needs at least one stage, as stages[0] is read unchecked. Results go to out after the last stage
// has succeeded, so a failing stage adds nothing.
Result<void> overridePipelineExpr::evalAll(const Value& input, OverrideStream& out, OverrideBudget& budget) const {
  OverrideStream cur, next;
  if (auto r = evalOverrideStream(*stages[0], input, cur, budget); !r) return r;
  for (size_t i = 1; i < stages.size(); i++) {
    next.clear();
    if (auto r = evalOverrideStreamInputs(*stages[i], cur, next, budget); !r) return r;
    // After the swap cur holds this stage's results; next holds the used inputs and is cleared at
    // the start of the next round.
    std::swap(cur, next);
  }
  for (auto& v : cur) out.push_back(std::move(v));
  return Ok();
}

Result<void> overrideUnionExpr::evalAll(const Value& input, OverrideStream& out, OverrideBudget& budget) const {
  for (const auto& v : values) {
    if (auto r = evalOverrideStream(*v, input, out, budget); !r) return r;
  }
  return Ok();
}

Result<void> overrideUnionExpr::evalAllInputs(const OverrideStream& inputs, OverrideStream& out,
                                              OverrideBudget& budget) const {
  // Runs each expression over the whole batch before the next one starts. Inputs 1, 2 through "A,
  // B" give A(1), A(2), B(1), B(2), not A(1), B(1), A(2), B(2).
  for (const auto& v : values) {
    if (auto r = evalOverrideStreamInputs(*v, inputs, out, budget); !r) return r;
  }
  return Ok();
}

// The expression form of an assignment: it changes a copy and returns that whole copy, leaving the
// input as it was. Unlike the statement form, an empty path may yield a value that is not a
// mapping.
Result<Value> overrideValueUpdateExpr::eval(const Value& input, OverrideBudget& budget) const {
  if (!budget.ChargeCopy(input)) return ErrOverrideLimit();
  Value root = input;
  auto update = makeOverrideUpdate(op, *value, root, budget);
  if (!update) return update.error();
  if (!*update) return root;
  const auto* b = path.segments.data();
  if (auto r = updateOverridePath(root, b, b + path.segments.size(), **update, budget); !r) {
    return Errorf("update %s: %w", path.String(), r.error());
  }
  if (auto r = checkOverrideDepth(root); !r) return r.error();
  return root;
}

// Walks down and creates what is missing, then calls update on each place reached. Places created
// before a failure stay in the value.
Result<void> updateOverridePath(Value& value, const overridePathSegment* seg, const overridePathSegment* end,
                                const overrideUpdateFunc& update, OverrideBudget& budget, size_t depth) {
  if (seg == end) {
    auto r = update(value);
    if (!r) return r.error();
    // Stored after update has succeeded, so a failing update leaves this place unchanged.
    value = std::move(*r);
    return Ok();
  }
  if (depth >= OverrideBudget::kMaxDepth) return ErrOverrideLimit();
  switch (seg->kind) {
    case SegKind::overridePathSegmentKey: {
      // Null turns into the container that the segment needs: ".a.b = 1" on an empty mapping
      // creates .a as null, then makes it a mapping that holds b. Other types are left alone
      // without an error.
      if (value.IsNull()) value = Value(Map{});
      if (!value.IsMap()) return Ok();
      Map& m = value.AsMap();
      Value* slot = m.Find(seg->key);
      if (!slot) {
        if (!budget.Charge(1)) return ErrOverrideLimit();
        m.Set(seg->key, Value());
        slot = m.Find(seg->key);
      }
      return updateOverridePath(*slot, seg + 1, end, update, budget, depth + 1);
    }
    case SegKind::overridePathSegmentIndex: {
      if (value.IsNull()) value = Value(List{});
      if (!value.IsList()) return Ok();
      List& l = value.AsList();
      int64_t n = static_cast<int64_t>(l.size());
      int64_t j = seg->index < 0 ? seg->index + n : seg->index;
      // A negative index cannot extend a list: -1 on an empty list, or on a null just turned into
      // one, fails here.
      if (j < 0) return Errorf("array index %d is out of range", seg->index);
      if (j >= n) {
        // Charged before the resize, so a huge index hits the budget and not memory. Index 5 on a
        // list of 2 charges 4 units and grows it to 6, with nulls in between.
        if (!budget.Charge(static_cast<uint64_t>(j - n + 1))) return ErrOverrideLimit();
        l.resize(static_cast<size_t>(j) + 1);
      }
      return updateOverridePath(l[static_cast<size_t>(j)], seg + 1, end, update, budget, depth + 1);
    }
    case SegKind::overridePathSegmentIterate:
      if (value.IsMap()) {
        Map& m = value.AsMap();
        // Walks by position and fetches the writable value by key. Deeper updates replace values
        // but add no keys to this mapping, so the positions hold.
        for (size_t i = 0; i < m.size(); i++) {
          if (auto r = updateOverridePath(*m.Find(m[i].first), seg + 1, end, update, budget, depth + 1); !r) return r;
        }
      } else if (value.IsList()) {
        for (auto& e : value.AsList()) {
          if (auto r = updateOverridePath(e, seg + 1, end, update, budget, depth + 1); !r) return r;
        }
      }
      return Ok();
  }
  return NewError("invalid path");
}

// Turns a path into concrete paths without changing the data. A null value pointer marks a place
// that does not exist yet, and prefix is the path walked so far.
Result<void> expandOverrideTargetPath(const Value* value, std::vector<overridePathSegment> prefix,
                                      const overridePathSegment* seg, const overridePathSegment* end,
                                      std::vector<overrideTargetSelection>& out, OverrideBudget& budget) {
  if (!budget.Charge(1)) return ErrOverrideLimit();
  if (seg == end) {
    out.push_back({value, std::move(prefix)});
    return Ok();
  }
  if (prefix.size() >= OverrideBudget::kMaxDepth) return ErrOverrideLimit();
  bool null = !value || value->IsNull();
  auto step = [&](const Value* next, overridePathSegment s) {
    // Copied for each step, because an iteration extends the same prefix once per member.
    auto p = prefix;
    p.push_back(std::move(s));
    return expandOverrideTargetPath(next, std::move(p), seg + 1, end, out, budget);
  };
  switch (seg->kind) {
    case SegKind::overridePathSegmentKey:
      // Paths through missing places are kept, so that the later update can create them.
      if (null) return step(nullptr, *seg);
      if (value->IsMap()) return step(value->AsMap().Find(seg->key), *seg);
      return Ok();
    case SegKind::overridePathSegmentIndex: {
      if (null) return step(nullptr, *seg);
      if (!value->IsList()) return Ok();
      const auto& l = value->AsList();
      int64_t n = static_cast<int64_t>(l.size());
      int64_t j = seg->index < 0 ? seg->index + n : seg->index;
      // Selects nothing here, whereas updateOverridePath reports an error for the same index.
      if (j < 0) return Ok();
      // The index is stored as its fixed position, so an update that grows the list cannot shift
      // it: -1 on 3 elements is kept as 2.
      return step(j < n ? &l[static_cast<size_t>(j)] : nullptr, {SegKind::overridePathSegmentIndex, "", j});
    }
    case SegKind::overridePathSegmentIterate:
      if (null) return Ok();
      if (value->IsMap()) {
        for (const auto* e : sortedOverrideEntries(value->AsMap())) {
          if (auto r = step(&e->second, {SegKind::overridePathSegmentKey, e->first, 0}); !r) return r;
        }
      } else if (value->IsList()) {
        const auto& l = value->AsList();
        for (size_t i = 0; i < l.size(); i++) {
          if (auto r = step(&l[i], {SegKind::overridePathSegmentIndex, "", static_cast<int64_t>(i)}); !r) return r;
        }
      }
      return Ok();
  }
  return NewError("invalid path");
}

Result<std::vector<overrideTargetSelection>> overrideAssignmentTarget::resolve(const Value& root,
                                                                               OverrideBudget& budget) const {
  // Starts with the root under an empty path; each stage then extends the selections or thins them
  // out. The selections point into root, which must not change while they are in use.
  std::vector<overrideTargetSelection> sels{{&root, {}}};
  for (const auto& stage : stages) {
    std::vector<overrideTargetSelection> next;
    for (auto& sel : sels) {
      if (stage.path) {
        const auto* b = stage.path->segments.data();
        if (auto r = expandOverrideTargetPath(sel.value, std::move(sel.path), b, b + stage.path->segments.size(), next,
                                              budget);
            !r) {
          return r.error();
        }
        continue;
      }
      OverrideStream s;
      if (auto r = evalOverrideStream(*stage.condition, sel.value ? *sel.value : overrideNull(), s, budget); !r) {
        return r.error();
      }
      // One truthy result is enough to keep a place. A condition without results drops it, and a
      // missing place is tested as null.
      if (std::any_of(s.begin(), s.end(), [](const Value& v) { return overrideTruthy(v); })) next.push_back(std::move(sel));
    }
    sels = std::move(next);
  }
  return sels;
}

void replaceOverrideMapping(Map& proxy, const Map& next) {
  // Copied first because next may be a mapping inside proxy, which the assignment would destroy
  // while still reading it.
  Map copy = next;
  proxy = std::move(copy);
}

Result<void> overrideAssignStatement::apply(Map& proxy, OverrideBudget& budget) const {
  overrideRootGuard guard(proxy);
  Value& root = guard.root();
  auto update = makeOverrideUpdate(op, *value, root, budget);
  if (!update) return update.error();
  if (!*update) return Ok();
  const overrideUpdateFunc& fn = **update;
  // A result for the whole mapping replaces its entries.
  // Only a failure of the update function itself is wrapped by the caller.
  bool wrap = false;
  auto updateRoot = [&]() -> Result<void> {
    auto r = fn(root);
    wrap = !r;
    if (!r) return r.error();
    // Tested before storing, so a wrong type leaves the root as it was and the guard can still
    // hand back a mapping.
    if (!r->IsMap()) return Errorf("root expression must produce a mapping, got %s", overrideType(*r));
    Map next = std::move(r->AsMap());
    root.AsMap() = std::move(next);
    return Ok();
  };
  if (!target) {
    Result<void> r;
    if (path.segments.empty()) {
      r = updateRoot();
      // The type error of updateRoot goes out as it is; failures of the update function get the
      // "update" prefix below.
      if (!r && !wrap) return r;
    } else {
      const auto* b = path.segments.data();
      r = updateOverridePath(root, b, b + path.segments.size(), fn, budget);
    }
    if (!r) return Errorf("update %s: %w", path.String(), r.error());
    return checkOverrideDepth(root);
  }
  // Every place is resolved before anything changes; each update then walks from the root
  // again and sees the updates before it.
  auto sels = target->resolve(root, budget);
  if (!sels) return sels.error();
  std::vector<std::vector<overridePathSegment>> paths;
  paths.reserve(sels->size());
  // Only the paths are kept: the value pointers lead into root and may dangle after the first
  // update.
  for (auto& sel : *sels) paths.push_back(std::move(sel.path));
  for (const auto& p : paths) {
    Result<void> r;
    if (p.empty()) {
      r = updateRoot();
      if (!r && !wrap) return r;
    } else {
      r = updateOverridePath(root, p.data(), p.data() + p.size(), fn, budget);
    }
    if (!r) return Errorf("update selected path: %w", r.error());
  }
  return checkOverrideDepth(root);
}

Result<void> overrideFilterStatement::apply(Map& proxy, OverrideBudget& budget) const {
  overrideRootGuard guard(proxy);
  auto r = evalOverrideSingle(*expression, guard.root(), budget);
  if (!r) return r.error();
  if (isOverrideNoMatch(*r)) return NewError("filter expression produced no result; a mapping is required");
  if (!r->IsMap()) return Errorf("filter expression must produce a mapping, got %s", overrideType(*r));
  // Checked before the swap, so a result that is too deep leaves the mapping unchanged.
  if (auto d = checkOverrideDepth(*r); !d) return d;
  guard.root().AsMap() = std::move(r->AsMap());
  return Ok();
}

// Removes the places of all paths in one walk, so that indexes refer to the list as it was before
// the statement. Each path needs at least one segment left, since p.seg is read without comparing
// it to the end.
void deleteOverridePaths(Value& value, const std::vector<overridePathRef>& paths) {
  if (value.IsMap()) {
    Map& m = value.AsMap();
    std::vector<std::string> removed;
    for (size_t i = 0; i < m.size(); i++) {
      const std::string& key = m[i].first;
      bool remove = false;
      std::vector<overridePathRef> rest;
      for (const auto& p : paths) {
        bool match = p.seg->kind == SegKind::overridePathSegmentIterate ||
                     (p.seg->kind == SegKind::overridePathSegmentKey && p.seg->key == key);
        if (!match) continue;
        if (p.seg + 1 == p.end) {
          remove = true;
        } else {
          rest.push_back({p.seg + 1, p.end});
        }
      }
      // A path ending here removes the entry, so longer paths below it no longer matter.
      if (remove) {
        removed.push_back(key);
      } else if (!rest.empty()) {
        deleteOverridePaths(*m.Find(key), rest);
      }
    }
    // Erased after the loop, because erasing inside it would shift the positions the loop counts
    // through.
    for (const auto& k : removed) m.Erase(k);
    return;
  }
  if (value.IsList()) {
    List& l = value.AsList();
    int64_t n = static_cast<int64_t>(l.size());
    std::vector<bool> drop(l.size());
    std::vector<std::vector<overridePathRef>> rest(l.size());
    auto target = [&](size_t j, const overridePathRef& p) {
      if (p.seg + 1 == p.end) {
        drop[j] = true;
      } else {
        rest[j].push_back({p.seg + 1, p.end});
      }
    };
    for (const auto& p : paths) {
      if (p.seg->kind == SegKind::overridePathSegmentIterate) {
        for (size_t j = 0; j < l.size(); j++) target(j, p);
      } else if (p.seg->kind == SegKind::overridePathSegmentIndex) {
        // Resolved against the original length; indexes out of range are ignored. Deleting indexes
        // 0 and 1 of [a, b, c] leaves [c], while deleting one after the other would leave [b].
        int64_t j = p.seg->index < 0 ? p.seg->index + n : p.seg->index;
        if (j >= 0 && j < n) target(static_cast<size_t>(j), p);
      }
    }
    List out;
    out.reserve(l.size());
    for (size_t j = 0; j < l.size(); j++) {
      if (drop[j]) continue;
      if (!rest[j].empty()) deleteOverridePaths(l[j], rest[j]);
      out.push_back(std::move(l[j]));
    }
    l = std::move(out);
  }
}

Result<void> overrideDeleteStatement::apply(Map& proxy, OverrideBudget&) const {
  overrideRootGuard guard(proxy);
  std::vector<overridePathRef> refs;
  // The references point into the statement's own segments, which stay in place during the walk.
  for (const auto& p : paths) refs.push_back({p.segments.data(), p.segments.data() + p.segments.size()});
  deleteOverridePaths(guard.root(), refs);
  return Ok();
}

}  // namespace engine::adapter::provider
