/*
 * Reads JSON by recursive descent: a Parser looks at the first byte of a value and calls the
 * method for that kind, and arrays and objects come back to ParseValue for what they hold. The
 * methods share one position, the count of bytes consumed, and one error text. The first fault
 * stops the parse: false travels up to ParseDocument, which joins the message with the line and
 * column of the position. Numbers stay as text until ClassifyNumber is asked about them.
 */
#include "updater/src/lib/json.h"

#include <limits>

#include "core/engine/common/utf8/utf8.h"

namespace zup::updater {
namespace {

constexpr int kMaxDepth = 128;

class Parser {
 public:
  // Keeps only a view, so the text must outlive the parser.
  explicit Parser(std::string_view text) : text_(text) {}

  engine::Result<JsonValue> ParseDocument() {
    JsonValue v;
    if (!ParseValue(v, 0)) return Fail();
    SkipSpace();
    if (pos_ < text_.size()) {
      // The unexpected byte counts as consumed, so the reported column is that byte's own. Other
      // faults work the same way: in "[1 2]" the position is 4 once the 2 has been read.
      pos_++;
      error_ = "trailing characters";
      return Fail();
    }
    return v;
  }

 private:
  engine::Error Fail() { return engine::NewError(error_ + " at " + JsonPosition(text_, pos_)); }

  // Returns false so that a parse method can record the fault and stop in one statement.
  bool Error(std::string message) {
    error_ = std::move(message);
    return false;
  }

  void SkipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      pos_++;
  }

  bool ParseValue(JsonValue& v, int depth) {
    SkipSpace();
    if (pos_ >= text_.size()) return Error("EOF while parsing a value");
    // White space is skipped first, so begin and end enclose the value alone.
    v.begin = pos_;
    char c = text_[pos_];
    bool ok;
    switch (c) {
      case '{':
        ok = ParseObject(v, depth);
        break;
      case '[':
        ok = ParseArray(v, depth);
        break;
      case '"':
        v.kind = JsonValue::Kind::kString;
        ok = ParseString(v.text);
        break;
      case 't':
        v.kind = JsonValue::Kind::kBool;
        v.boolean = true;
        ok = ParseWord("true");
        break;
      case 'f':
        v.kind = JsonValue::Kind::kBool;
        ok = ParseWord("false");
        break;
      case 'n':
        v.kind = JsonValue::Kind::kNull;
        ok = ParseWord("null");
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          v.kind = JsonValue::Kind::kNumber;
          ok = ParseNumber(v.text);
        } else {
          pos_++;
          ok = Error("expected value");
        }
    }
    v.end = pos_;
    return ok;
  }

  // Bytes are consumed one at a time, so "tru" runs out of text at column 3, while "trx" is
  // refused at its third byte.
  bool ParseWord(std::string_view word) {
    for (char w : word) {
      if (pos_ >= text_.size()) return Error("EOF while parsing a value");
      if (text_[pos_++] != w) return Error("expected ident");
    }
    return true;
  }

  // Checks the grammar and keeps the literal as written, so neither size nor precision is limited
  // here. What follows the number is left to the caller: in "1x" the x becomes a trailing
  // character.
  bool ParseNumber(std::string& out) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (text_[pos_] == '-') pos_++;
    if (!digit()) {
      if (pos_ < text_.size()) pos_++;
      return Error(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
    }
    // A leading zero must be the only digit before a fraction or exponent: 0.5 passes and 01 is
    // refused.
    if (text_[pos_] == '0') {
      pos_++;
      if (digit()) {
        pos_++;
        return Error("invalid number");
      }
    } else {
      while (digit()) pos_++;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      pos_++;
      if (!digit()) return Error(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
      while (digit()) pos_++;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      pos_++;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) pos_++;
      if (!digit()) return Error(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
      while (digit()) pos_++;
    }
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  bool ParseHex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; i++) {
      if (pos_ >= text_.size()) return Error("EOF while parsing a string");
      char c = text_[pos_++];
      uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return Error("invalid escape");
      // Each new digit moves the earlier ones up by four bits: 00e9 gives 14 * 16 + 9 = 233.
      out = out * 16 + d;
    }
    return true;
  }

  bool ParseString(std::string& out) {
    pos_++;  // opening quote
    out.clear();
    for (;;) {
      if (pos_ >= text_.size()) return Error("EOF while parsing a string");
      // Unsigned, because bytes from 0x80 up could otherwise be negative and be taken for control
      // characters below.
      unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return Error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        // Bytes outside escapes are copied as they stand; whether they form valid UTF-8 is not
        // checked here.
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= text_.size()) return Error("EOF while parsing a string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!ParseHex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return Error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              if (pos_ >= text_.size()) return Error("EOF while parsing a string");
              return Error("unexpected end of hex escape");
            }
            pos_ += 2;
            uint32_t low;
            if (!ParseHex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Error("lone leading surrogate in hex escape");
            // Each half carries ten bits: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 =
            // 0x1f600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          engine::common::utf8::AppendRune(out, cp);
          break;
        }
        default:
          return Error("invalid escape");
      }
    }
  }

  bool ParseArray(JsonValue& v, int depth) {
    // The outermost value has depth 0, so 128 arrays or objects inside one another pass and the
    // 129th is refused. This bounds the recursion and the stack it uses.
    if (depth >= kMaxDepth) {
      pos_++;
      return Error("recursion limit exceeded");
    }
    v.kind = JsonValue::Kind::kArray;
    pos_++;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      pos_++;
      return true;
    }
    for (;;) {
      JsonValue item;
      if (!ParseValue(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      SkipSpace();
      if (pos_ >= text_.size()) return Error("EOF while parsing a list");
      char c = text_[pos_++];
      if (c == ']') return true;
      if (c != ',') return Error("expected `,` or `]`");
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        pos_++;
        return Error("trailing comma");
      }
    }
  }

  bool ParseObject(JsonValue& v, int depth) {
    if (depth >= kMaxDepth) {
      pos_++;
      return Error("recursion limit exceeded");
    }
    v.kind = JsonValue::Kind::kObject;
    pos_++;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      pos_++;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= text_.size()) return Error("EOF while parsing an object");
      if (text_[pos_] != '"') {
        pos_++;
        // The empty object has already returned above, so a "}" at this point must follow a comma.
        return Error(text_[pos_ - 1] == '}' ? "trailing comma" : "key must be a string");
      }
      JsonMember m;
      if (!ParseString(m.key)) return false;
      // Recorded before the value is read, so a fault in the member's name can be reported at the
      // name.
      m.key_end = pos_;
      SkipSpace();
      if (pos_ >= text_.size()) return Error("EOF while parsing an object");
      if (text_[pos_++] != ':') return Error("expected `:`");
      if (!ParseValue(m.value, depth + 1)) return false;
      v.members.push_back(std::move(m));
      SkipSpace();
      if (pos_ >= text_.size()) return Error("EOF while parsing an object");
      char c = text_[pos_++];
      if (c == '}') return true;
      if (c != ',') return Error("expected `,` or `}`");
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Expects a literal that ParseNumber accepted, since the digits are not checked again.
JsonNumber ClassifyNumber(std::string_view literal) {
  JsonNumber n;
  n.whole = literal.find_first_of(".eE") == std::string_view::npos;
  std::string_view digits = literal;
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  bool zero = digits.find_first_not_of('0') == std::string_view::npos;
  // "-0" is not negative and so gets the value 0 below; "-0.0" is not whole and still counts as
  // negative.
  n.negative = literal.starts_with('-') && !(n.whole && zero);
  if (!n.whole || n.negative || digits.empty()) return n;
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap silently. With v at 1844674407370955161,
    // a next digit 5 gives the largest 64-bit value, while a 6 lowers the limit to
    // 1844674407370955160 and the value stays unset.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return n;
    v = v * 10 + d;
  }
  n.value = v;
  return n;
}

std::string JsonPosition(std::string_view text, size_t consumed) {
  if (consumed > text.size()) consumed = text.size();
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < consumed; i++) {
    if (text[i] == '\n') {
      line++;
      line_start = i + 1;
    }
  }
  // Columns count bytes, not characters. For an x after a seven-byte first line, its newline and a
  // space, 10 bytes are consumed and the second line starts at offset 8, so the column is 2.
  return "line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

engine::Result<JsonValue> ParseJson(std::string_view text) { return Parser(text).ParseDocument(); }

bool IsValidUtf8(std::string_view text) { return engine::common::utf8::Valid(text); }

}  // namespace zup::updater
