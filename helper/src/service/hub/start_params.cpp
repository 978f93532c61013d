/*
 * Turns the bytes of a JSON text into StartParams in one forward pass, or into an Error whose text
 * ends with the line and column reached. Parse picks the object or the array form by the first
 * character; both take their values from ParseValue, which hands over to the string, number and
 * literal readers and calls itself for nested containers. All of them move one shared cursor, so
 * each must leave it just past what it read, and the place in an error depends on how much was
 * consumed before Fail.
 */
#include "helper/src/service/hub/start_params.h"

#include <optional>

#include "core/engine/common/utf8/utf8.h"

namespace zup::helper {
namespace {

using engine::Error;
using engine::Result;

// Nested values under unknown keys are skipped recursively; the limit keeps a deep
// body from exhausting a worker thread's stack.
constexpr int kMaxDepth = 128;

// For maps and sequences text stays empty: their contents are checked and dropped, and the kind
// alone is enough for an error message.
struct Value {
  enum Kind { kString, kNumber, kBool, kNull, kMap, kSeq } kind;
  std::string text;  // decoded string, number or literal text
  bool is_float = false;

  std::string Describe() const {
    switch (kind) {
      case kString: return "string \"" + text + "\"";
      case kNumber: return (is_float ? "floating point `" : "integer `") + text + "`";
      case kBool: return "boolean `" + text + "`";
      case kNull: return "null";
      case kMap: return "map";
      case kSeq: return "sequence";
    }
    return "value";
  }
};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Result<StartParams> Parse() {
    SkipWs();
    if (AtEnd()) return Fail("EOF while parsing a value");
    if (Peek() != '{' && Peek() != '[') {
      // A scalar body is read to its end before it is refused, so the message can quote it and the
      // column is its last byte: "text" with its quotes gives column 6. A malformed scalar reports
      // its own syntax error instead.
      auto v = ParseValue(0);
      if (!v) return v.error();
      return Fail("invalid type: " + v->Describe() + ", expected struct StartParams");
    }
    Result<StartParams> out = Peek() == '{' ? ParseObject() : ParseArray();
    if (!out) return out;
    SkipWs();
    if (!AtEnd()) {
      // Consuming the first extra character makes the column point at it rather than at the byte
      // before.
      Next();
      return Fail("trailing characters");
    }
    return out;
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  // Must not be called at the end of the text; the index is not checked here, nor in Next.
  char Peek() const { return s_[i_]; }
  // The only place that moves the cursor, so line and column cannot drift from it. Columns count
  // bytes, not characters: a three-byte UTF-8 character advances the column by 3.
  char Next() {
    char c = s_[i_++];
    if (c == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    return c;
  }
  void SkipWs() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) Next();
  }
  Error Fail(std::string what) const {
    return engine::NewError(what + " at line " + std::to_string(line_) + " column " + std::to_string(col_));
  }

  Result<StartParams> ParseObject() {
    Next();  // '{'
    // An optional keeps a field that is absent apart from one that is present but empty, so
    // "arg":"" is accepted.
    std::optional<std::string> path, arg;
    SkipWs();
    if (!AtEnd() && Peek() == '}') {
      Next();
    } else {
      for (;;) {
        if (AtEnd()) return Fail("EOF while parsing an object");
        if (Peek() != '"') {
          Next();
          return Fail("key must be a string");
        }
        auto key = ParseString();
        if (!key) return key.error();
        SkipWs();
        if (AtEnd()) return Fail("EOF while parsing an object");
        if (Next() != ':') return Fail("expected `:`");
        SkipWs();
        // Stays null for an unknown key: its value still has to be well formed but is then
        // dropped, and such a key may repeat.
        std::optional<std::string>* field = nullptr;
        if (*key == "path") field = &path;
        if (*key == "arg") field = &arg;
        // Checked after the colon and before the value, so in {"path":"a","path":"b"} the error
        // stands at column 19, the second colon.
        if (field && field->has_value()) return Fail("duplicate field `" + *key + "`");
        auto v = ParseValue(1);
        if (!v) return v.error();
        if (field) {
          // The type is checked after the whole value was read, so the column is the value's last
          // byte.
          if (v->kind != Value::kString) return Fail("invalid type: " + v->Describe() + ", expected a string");
          *field = std::move(v->text);
        }
        SkipWs();
        if (AtEnd()) return Fail("EOF while parsing an object");
        char c = Next();
        if (c == '}') break;
        if (c != ',') return Fail("expected `,` or `}`");
        SkipWs();
        // Without this check a closing brace after a comma would go round the loop and be reported
        // as a key that is not a string.
        if (!AtEnd() && Peek() == '}') {
          Next();
          return Fail("trailing comma");
        }
      }
    }
    // Only a complete object gets here, so a syntax error takes precedence over a missing field.
    // When both are missing, as in {}, path is the one named.
    if (!path) return Fail("missing field `path`");
    if (!arg) return Fail("missing field `arg`");
    return StartParams{std::move(*path), std::move(*arg)};
  }

  Result<StartParams> ParseArray() {
    Next();  // '['
    std::string fields[2];
    size_t count = 0;
    for (;;) {
      SkipWs();
      if (AtEnd()) return Fail("EOF while parsing a list");
      // The separator after an element is read at the start of the next round; the first round has
      // none and may meet the closing bracket at once.
      if (count > 0) {
        char c = Next();
        if (c == ']') break;
        if (c != ',') return Fail("expected `,` or `]`");
        SkipWs();
        if (AtEnd()) return Fail("EOF while parsing a list");
        if (Peek() == ']') {
          Next();
          return Fail("trailing comma");
        }
      } else if (Peek() == ']') {
        Next();
        break;
      }
      auto v = ParseValue(1);
      if (!v) return v.error();
      // Elements past the second may be of any type; they are read and counted but not stored, so
      // the length in the error is the real one.
      if (count < 2) {
        if (v->kind != Value::kString) return Fail("invalid type: " + v->Describe() + ", expected a string");
        fields[count] = std::move(v->text);
      }
      ++count;
    }
    if (count < 2) {
      return Fail("invalid length " + std::to_string(count) + ", expected struct StartParams with 2 elements");
    }
    if (count > 2) return Fail("invalid length " + std::to_string(count) + ", expected fewer elements in array");
    return StartParams{std::move(fields[0]), std::move(fields[1])};
  }

  Result<Value> ParseValue(int depth) {
    // The value of a key in the outer object has depth 1 and each container adds one. So 128
    // nested brackets pass if the innermost is empty, and a value at depth 129 is refused before
    // it is looked at.
    if (depth > kMaxDepth) return Fail("recursion limit exceeded");
    if (AtEnd()) return Fail("EOF while parsing a value");
    char c = Peek();
    if (c == '"') {
      auto s = ParseString();
      if (!s) return s.error();
      return Value{Value::kString, std::move(*s)};
    }
    if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
    if (c == 't') return ParseLiteral("true", Value::kBool);
    if (c == 'f') return ParseLiteral("false", Value::kBool);
    if (c == 'n') return ParseLiteral("null", Value::kNull);
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      const bool is_map = c == '{';
      const char* eof = is_map ? "EOF while parsing an object" : "EOF while parsing a list";
      Next();
      SkipWs();
      // An empty container has to be handled before the loop, since every round of it demands a
      // value.
      if (!AtEnd() && Peek() == close) {
        Next();
        return Value{is_map ? Value::kMap : Value::kSeq, {}};
      }
      for (;;) {
        if (is_map) {
          if (AtEnd()) return Fail(eof);
          if (Peek() != '"') {
            Next();
            return Fail("key must be a string");
          }
          auto key = ParseString();
          if (!key) return key.error();
          SkipWs();
          if (AtEnd()) return Fail(eof);
          if (Next() != ':') return Fail("expected `:`");
          SkipWs();
        }
        // Only the syntax of the nested value matters. Keys in here are not compared with each
        // other, so duplicates inside an ignored value pass.
        auto v = ParseValue(depth + 1);
        if (!v) return v.error();
        SkipWs();
        if (AtEnd()) return Fail(eof);
        char d = Next();
        if (d == close) break;
        if (d != ',') return Fail(is_map ? "expected `,` or `}`" : "expected `,` or `]`");
        SkipWs();
        if (!AtEnd() && Peek() == close) {
          Next();
          return Fail("trailing comma");
        }
      }
      return Value{is_map ? Value::kMap : Value::kSeq, {}};
    }
    Next();
    return Fail("expected value");
  }

  // Compares while consuming, so the column names the first wrong letter: nope fails at column 2.
  // What follows the word is left to the caller, which expects a separator or a closing character.
  Result<Value> ParseLiteral(std::string_view word, Value::Kind kind) {
    for (char w : word) {
      if (AtEnd()) return Fail("EOF while parsing a value");
      if (Next() != w) return Fail("expected ident");
    }
    return Value{kind, std::string(word)};
  }

  // Checks the JSON number grammar and keeps the source spelling. Nothing is converted, so a
  // number of any size cannot overflow.
  Result<Value> ParseNumber() {
    const size_t start = i_;
    bool is_float = false;
    auto digits = [&] {
      size_t n = 0;
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
        Next();
        ++n;
      }
      return n;
    };
    if (Peek() == '-') Next();
    if (AtEnd()) return Fail("EOF while parsing a value");
    // A leading zero must be the whole integer part: 0 and 0.5 pass, 01 fails at the 1.
    if (Peek() == '0') {
      Next();
      if (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
        Next();
        return Fail("invalid number");
      }
    } else if (digits() == 0) {
      if (!AtEnd()) Next();
      return Fail("invalid number");
    }
    if (!AtEnd() && Peek() == '.') {
      is_float = true;
      Next();
      // A text that ends here was cut short, which is reported apart from a wrong character after
      // the point.
      if (digits() == 0) return AtEnd() ? Fail("EOF while parsing a value") : Fail("invalid number");
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      is_float = true;
      Next();
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) Next();
      if (digits() == 0) return AtEnd() ? Fail("EOF while parsing a value") : Fail("invalid number");
    }
    return Value{Value::kNumber, std::string(s_.substr(start, i_ - start)), is_float};
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four digits in either case, so the result is at most 0xFFFF: 00e9 gives 14 * 16
  // + 9 = 233.
  Result<unsigned> ParseHex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (AtEnd()) return Fail("EOF while parsing a string");
      int h = Hex(Next());
      if (h < 0) return Fail("invalid escape");
      v = v * 16 + static_cast<unsigned>(h);
    }
    return v;
  }

  // One UTF-8 sequence that starts with the lead byte already consumed; the body must
  // be valid UTF-8 since the texts become a path and an argument.
  Result<void> CopyUtf8(std::string& out, unsigned char lead) {
    int need;
    // Some leads narrow the range of the second byte: after E0 and F0 the lower bound shuts out
    // overlong forms, after ED the upper bound shuts out surrogates, and after F4 it shuts out
    // values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return Fail("invalid unicode code point");
    }
    out += static_cast<char>(lead);
    for (int k = 0; k < need; ++k) {
      if (AtEnd()) return Fail("EOF while parsing a string");
      auto b = static_cast<unsigned char>(Peek());
      if (b < lo || b > hi) return Fail("invalid unicode code point");
      // The narrowed range holds for the second byte alone; later ones may be anything from 80 to
      // BF.
      lo = 0x80;
      hi = 0xBF;
      out += Next();
    }
    return {};
  }

  // Expects the cursor on the opening quote and leaves it after the closing one. The result is the
  // decoded text, not the source spelling.
  Result<std::string> ParseString() {
    Next();  // '"'
    std::string out;
    for (;;) {
      if (AtEnd()) return Fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(Next());
      if (c == '"') return out;
      if (c < 0x20) return Fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        if (auto r = CopyUtf8(out, c); !r) return r.error();
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (AtEnd()) return Fail("EOF while parsing a string");
      switch (Next()) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = ParseHex4();
          if (!cp) return cp.error();
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) return Fail("lone leading surrogate in hex escape");
          // A high half must be followed at once by an escaped low half, and the two make one code
          // point: d83d and de00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (AtEnd() || Peek() != '\\') return Fail("lone leading surrogate in hex escape");
            Next();
            if (AtEnd() || Next() != 'u') return Fail("unexpected end of hex escape");
            auto low = ParseHex4();
            if (!low) return low.error();
            if (*low < 0xDC00 || *low > 0xDFFF) return Fail("lone leading surrogate in hex escape");
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          engine::common::utf8::AppendRune(out, *cp);
          break;
        }
        default:
          return Fail("invalid escape");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  unsigned line_ = 1;
  unsigned col_ = 0;
};

}  // namespace

// The reader only views the body, but the returned fields are strings of their own, so the body
// may go away afterwards.
engine::Result<StartParams> ParseStartParams(std::string_view body) { return Reader(body).Parse(); }

}  // namespace zup::helper
