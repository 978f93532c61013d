#pragma once
// Tokens of the override expression language. The lexer works on bytes; every position is a
// 0-based byte offset and every column in a message that offset plus 1.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::adapter::provider {

// The parser tests ranges: assignment operators 15 to 19, multiplicative 22 to 24,
// comparisons 26 to 31.
enum class overrideTokenKind : uint8_t {
  overrideTokenEOF,
  overrideTokenDot,
  overrideTokenIdent,
  overrideTokenString,
  overrideTokenNumber,
  overrideTokenLParen,
  overrideTokenRParen,
  overrideTokenLBracket,
  overrideTokenRBracket,
  overrideTokenLBrace,
  overrideTokenRBrace,
  overrideTokenComma,
  overrideTokenSemicolon,
  overrideTokenColon,
  overrideTokenPipe,
  overrideTokenAssign,
  overrideTokenUpdateAssign,
  overrideTokenAddAssign,
  overrideTokenSubAssign,
  overrideTokenMulAssign,
  overrideTokenPlus,
  overrideTokenMinus,
  overrideTokenStar,
  overrideTokenSlash,
  overrideTokenPercent,
  overrideTokenAlternative,
  overrideTokenEqual,
  overrideTokenNotEqual,
  overrideTokenLess,
  overrideTokenLessEqual,
  overrideTokenGreater,
  overrideTokenGreaterEqual,
};

struct overrideToken {
  overrideTokenKind kind = overrideTokenKind::overrideTokenEOF;
  std::string text;  // a string's raw bytes between the quotes, escapes not decoded
  int64_t pos = 0;
};

Result<std::vector<overrideToken>> lexOverrideExpr(std::string_view text);

struct overrideScannedString {
  std::string raw;
  size_t end = 0;  // just past the closing quote
};
Result<overrideScannedString> scanOverrideString(std::string_view text, size_t quote);
size_t scanOverrideNumber(std::string_view text, size_t start);
bool isOverrideIdentifierStart(unsigned char c);
bool isOverrideIdentifierPart(unsigned char c);
std::string decodeOverrideString(std::string_view raw);

// The %q form of a byte taken as a character code 0-255: 'a', '©', '\x01', '\u0080'.
std::string quoteOverrideByte(unsigned char c);

}  // namespace engine::adapter::provider
