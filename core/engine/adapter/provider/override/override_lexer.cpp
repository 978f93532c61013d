/*
 * Turns the text of an override expression into a flat token list that, on success, ends in an EOF
 * token. lexOverrideExpr reads left to right in one pass and hands strings and numbers to their
 * scanners, which only find where a literal ends. Escapes are decoded and numbers converted later,
 * by the parser, so a string token still carries its backslashes. Bytes are classed one at a time
 * as codes 0 to 255, and the first byte that starts no token ends the lexing with an error.
 */
#include "core/engine/adapter/provider/override/override_lexer.h"

#include "core/engine/common/utf8/utf8.h"

namespace engine::adapter::provider {

namespace {

using K = overrideTokenKind;

bool isOverrideBlank(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; }

}  // namespace

// Bytes from 0xC0 up count as letters, save 0xD7 and 0xF7. A UTF-8 letter such as é (C3 A9) starts
// a name but its second byte cannot continue it, so such names have to be quoted.
bool isOverrideIdentifierStart(unsigned char c) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 || c == 0xBA ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}

// The hyphen belongs to a name: "a-b" is one identifier, and subtracting from a field needs a
// blank before the minus, as in ".a - 1".
bool isOverrideIdentifierPart(unsigned char c) {
  return isOverrideIdentifierStart(c) || c == '-' || (c >= '0' && c <= '9');
}

std::string quoteOverrideByte(unsigned char c) {
  static const char* hex = "0123456789abcdef";
  std::string out = "'";
  switch (c) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
        // Latin-1 controls, the no-break space and the soft hyphen are not printable.
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
      } else {
        common::utf8::AppendRune(out, c);
      }
  }
  out += '\'';
  return out;
}

Result<overrideScannedString> scanOverrideString(std::string_view text, size_t quote) {
  size_t i = quote + 1;
  while (i < text.size()) {
    char c = text[i];
    // Skipping the pair keeps an escaped quote from closing the string. A backslash as the last
    // byte moves i past the end, which ends the loop and reports the string as unterminated.
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"') return overrideScannedString{std::string(text.substr(quote + 1, i - quote - 1)), i + 1};
    i++;
  }
  return Errorf("unterminated string at column %d", quote + 1);
}

// Takes the longest run that looks like a number without judging it: "0x" or "1e+" come back whole
// and are refused later by parseNumber. The byte at start must exist, and the caller has checked
// that it is a digit.
size_t scanOverrideNumber(std::string_view text, size_t start) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = start;
  if (text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    i += 2;
    while (i < text.size() && (digit(text[i]) || (text[i] >= 'a' && text[i] <= 'f') || (text[i] >= 'A' && text[i] <= 'F'))) i++;
    return i;
  }
  while (i < text.size() && digit(text[i])) i++;
  if (i < text.size() && text[i] == '.') {
    i++;
    while (i < text.size() && digit(text[i])) i++;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
    while (i < text.size() && digit(text[i])) i++;
  }
  return i;
}

std::string decodeOverrideString(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      char n = raw[i + 1];
      if (n == '"' || n == '\\') {
        out += n;
        i++;
        continue;
      }
      if (n == 'n') {
        out += '\n';
        i++;
        continue;
      }
    }
    out += raw[i];
  }
  return out;
}

Result<std::vector<overrideToken>> lexOverrideExpr(std::string_view text) {
  std::vector<overrideToken> tokens;
  size_t i = 0;
  // Also moves i past the token, so a case must not advance it again.
  auto emit = [&](K kind, size_t start, size_t len) {
    tokens.push_back(overrideToken{kind, std::string(text.substr(start, len)), static_cast<int64_t>(start)});
    i = start + len;
  };
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    auto next = [&](char want) { return i + 1 < text.size() && text[i + 1] == want; };
    if (isOverrideBlank(c)) {
      i++;
      continue;
    }
    // Ends the lexing for the whole text, not just the line, so nothing after a '#' outside a
    // string becomes a token.
    if (c == '#') break;
    // Within the switch, continue goes on to the next token, while break or falling out leads to
    // the error below it.
    switch (c) {
      case '"': {
        auto s = scanOverrideString(text, i);
        if (!s) return s.error();
        tokens.push_back(overrideToken{K::overrideTokenString, std::move(s->raw), static_cast<int64_t>(i)});
        i = s->end;
        continue;
      }
      case '(': emit(K::overrideTokenLParen, i, 1); continue;
      case ')': emit(K::overrideTokenRParen, i, 1); continue;
      case '[': emit(K::overrideTokenLBracket, i, 1); continue;
      case ']': emit(K::overrideTokenRBracket, i, 1); continue;
      case '{': emit(K::overrideTokenLBrace, i, 1); continue;
      case '}': emit(K::overrideTokenRBrace, i, 1); continue;
      case ',': emit(K::overrideTokenComma, i, 1); continue;
      case ';': emit(K::overrideTokenSemicolon, i, 1); continue;
      case ':': emit(K::overrideTokenColon, i, 1); continue;
      case '.': emit(K::overrideTokenDot, i, 1); continue;
      case '%': emit(K::overrideTokenPercent, i, 1); continue;
      // '~' travels as an identifier, and the parser reads it as null where a value is expected.
      case '~': emit(K::overrideTokenIdent, i, 1); continue;
      case '|': next('=') ? emit(K::overrideTokenUpdateAssign, i, 2) : emit(K::overrideTokenPipe, i, 1); continue;
      case '+': next('=') ? emit(K::overrideTokenAddAssign, i, 2) : emit(K::overrideTokenPlus, i, 1); continue;
      case '-': next('=') ? emit(K::overrideTokenSubAssign, i, 2) : emit(K::overrideTokenMinus, i, 1); continue;
      case '*': next('=') ? emit(K::overrideTokenMulAssign, i, 2) : emit(K::overrideTokenStar, i, 1); continue;
      case '/': next('/') ? emit(K::overrideTokenAlternative, i, 2) : emit(K::overrideTokenSlash, i, 1); continue;
      case '=': next('=') ? emit(K::overrideTokenEqual, i, 2) : emit(K::overrideTokenAssign, i, 1); continue;
      case '<': next('=') ? emit(K::overrideTokenLessEqual, i, 2) : emit(K::overrideTokenLess, i, 1); continue;
      case '>': next('=') ? emit(K::overrideTokenGreaterEqual, i, 2) : emit(K::overrideTokenGreater, i, 1); continue;
      case '!':
        if (next('=')) {
          emit(K::overrideTokenNotEqual, i, 2);
          continue;
        }
        break;
      default:
        if (c >= '0' && c <= '9') {
          emit(K::overrideTokenNumber, i, scanOverrideNumber(text, i) - i);
          continue;
        }
        if (isOverrideIdentifierStart(c)) {
          size_t e = i + 1;
          while (e < text.size() && isOverrideIdentifierPart(static_cast<unsigned char>(text[e]))) e++;
          emit(K::overrideTokenIdent, i, e - i);
          continue;
        }
    }
    return Errorf("unexpected %s at column %d", quoteOverrideByte(c), i + 1);
  }
  tokens.push_back(overrideToken{K::overrideTokenEOF, "", static_cast<int64_t>(text.size())});
  return tokens;
}

}  // namespace engine::adapter::provider
