/*
 * Writes compact JSON and reads JSON text into Value trees. The writer appends to one string, and
 * Separate, called ahead of each key and value, decides on commas from the after_key_ flag and the
 * first_ stack. A value with no JSON form is written as null while the first such error is kept,
 * and ToJSON then returns that error in place of the text. The reader takes SAX events from
 * nlohmann::json and keeps open containers on its own stack, so its nesting limit applies while
 * the text is still being parsed.
 */
#include "core/engine/common/structure/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/engine/common/utf8/utf8.h"

namespace engine::common::structure {

void AppendJSONString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    uint32_t r = 0;
    size_t n = utf8::DecodeRune(s, i, &r);
    // A byte that does not decode is replaced alone and the scan moves on by one, so valid text
    // after it is kept.
    if (n == 0) {
      out += "\\ufffd";
      i++;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// For {"a":1,"b":2} the first key finds first_.back() true and writes no comma, the 1 uses up
// after_key_, and the second key writes the comma. At top level first_ is empty and nothing is
// written.
void JSONWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JSONWriter::BeginObject() {
  // Runs before the push, so the comma is settled by the enclosing container's entry and not by
  // the new one.
  Separate();
  out_ += '{';
  first_.push_back(true);
}
void JSONWriter::EndObject() {
  out_ += '}';
  // Needs a matching BeginObject, since popping an empty vector is undefined.
  first_.pop_back();
}
void JSONWriter::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}
void JSONWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}
void JSONWriter::Key(std::string_view k) {
  Separate();
  AppendJSONString(out_, k);
  out_ += ':';
  after_key_ = true;
}
void JSONWriter::Null() {
  Separate();
  out_ += "null";
}
void JSONWriter::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
}
void JSONWriter::Int(int64_t i) {
  Separate();
  out_ += std::to_string(i);
}
void JSONWriter::Uint(uint64_t u) {
  Separate();
  out_ += std::to_string(u);
}
void JSONWriter::Real(double f) {
  Separate();
  if (!std::isfinite(f)) {
    if (!failure_) {
      failure_ = Errorf("json: unsupported value: %s", std::string(std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf"));
    }
    out_ += "null";
    return;
  }
  char buf[400];
  double a = std::fabs(f);
  // Zero is kept out of the exponent form, since it would otherwise pass the a < 1e-6 test.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // e-07 is written e-7
    size_t n = s.size();
    // to_chars writes at least two exponent digits: for "1e-07" n is 5, and erasing index 3 leaves
    // "1e-7". "1e-10" and "1e+21" do not match and stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out_ += s;
}
void JSONWriter::String(std::string_view s) {
  Separate();
  AppendJSONString(out_, s);
}
void JSONWriter::Raw(std::string_view json) {
  Separate();
  out_ += json;
}

void JSONWriter::Write(const Value& v) {
  switch (v.GetKind()) {
    case Kind::kNull: Null(); return;
    case Kind::kBool: Bool(v.AsBool()); return;
    case Kind::kInt: Int(v.AsInt()); return;
    case Kind::kUint: Uint(v.AsUint()); return;
    case Kind::kFloat: Real(v.AsFloat()); return;
    case Kind::kText: String(v.AsText()); return;
    case Kind::kList:
      BeginArray();
      for (const auto& e : v.AsList()) Write(e);
      EndArray();
      return;
    case Kind::kMap: {
      BeginObject();
      const Map& m = v.AsMap();
      if (opts_.sort_map_keys) {
        std::vector<const Map::Entry*> sorted;
        for (const auto& e : m) sorted.push_back(&e);
        // Sorts pointers to the entries, so the map itself keeps its order.
        std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
        for (const auto* e : sorted) {
          Key(e->first);
          Write(e->second);
        }
      } else {
        for (const auto& [k, val] : m) {
          Key(k);
          Write(val);
        }
      }
      EndObject();
      return;
    }
    case Kind::kOpaque:
      if (!failure_) failure_ = Errorf("json: unsupported type: %s", v.TypeName());
      Null();
      return;
  }
}

Result<std::string> ToJSON(const Value& v, JSONWriter::Options o) {
  JSONWriter w(o);
  w.Write(v);
  if (w.Failure()) return *w.Failure();
  return w.Take();
}

namespace {

// Counts open containers: the 2000th may open, the next one is refused. This also bounds the
// recursion of Write on any value read here.
constexpr size_t kMaxJSONDepth = 2000;

// Builds values from the parser's events; containers wait on a stack until they close.
class JSONBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(Value()); }
  bool boolean(bool b) override { return Put(Value(b)); }
  bool number_integer(number_integer_t i) override { return Put(Value(static_cast<int64_t>(i))); }
  bool number_unsigned(number_unsigned_t u) override {
    // The parser reports non-negative integers as unsigned, so they are moved to int64 where they
    // fit: 9223372036854775807 becomes signed, 9223372036854775808 stays unsigned.
    if (u <= static_cast<uint64_t>(INT64_MAX)) return Put(Value(static_cast<int64_t>(u)));
    return Put(Value(static_cast<uint64_t>(u)));
  }
  bool number_float(number_float_t f, const string_t&) override { return Put(Value(static_cast<double>(f))); }
  bool string(string_t& s) override { return Put(Value(std::move(s))); }
  bool binary(binary_t&) override { return Put(Value()); }
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t& k) override {
    // The key waits in the object's frame until Put takes it, even while a nested container is
    // built in frames above.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // Returning false makes the parser stop at the first error.
    return false;
  }

  std::optional<std::string> error_;
  Value root_;

 private:
  struct Frame {
    bool object;
    Map map;
    List list;
    std::string key;
  };
  bool Open(bool object) {
    if (stack_.size() >= kMaxJSONDepth) {
      error_ = "json: exceeded max depth of 2000";
      return false;
    }
    stack_.push_back(Frame{object, {}, {}, {}});
    return true;
  }
  bool Close() {
    // The frame is popped before Put, so the finished container lands in its parent, or in root_
    // if it was the outermost.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return Put(f.object ? Value(std::move(f.map)) : Value(std::move(f.list)));
  }
  bool Put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.object) {
      f.map.Set(std::move(f.key), std::move(v));
    } else {
      f.list.push_back(std::move(v));
    }
    return true;
  }
  std::vector<Frame> stack_;
};

}  // namespace

Result<Value> LoadJSON(std::string_view text) {
  JSONBuilder b;
  // The final true asks for strict parsing, which refuses anything but blanks after the value, as
  // in "[1] x".
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  if (!ok || b.error_) return NewError(b.error_ ? *b.error_ : std::string("json: invalid input"));
  return std::move(b.root_);
}

}  // namespace engine::common::structure
