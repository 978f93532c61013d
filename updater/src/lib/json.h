#pragma once
// A strict JSON reader for the updater's own files (install.json, healthy.json). It keeps
// every object member in document order, duplicates included, and the byte offsets of each
// value, so callers can report faults with the line and column where they occur.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace zup::updater {

struct JsonMember;

struct JsonValue {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's decoded value, or a number's literal as written
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;
  size_t begin = 0;  // offset of the value's first byte
  size_t end = 0;    // offset one past its last byte
};

struct JsonMember {
  std::string key;
  size_t key_end = 0;  // offset one past the key's closing quote
  JsonValue value;
};

// What a number literal holds, for readers that want whole non-negative numbers.
struct JsonNumber {
  bool whole = false;     // no fraction and no exponent
  bool negative = false;  // a leading minus (and not -0)
  std::optional<uint64_t> value;  // set when whole, not negative and within 64 bits
};
JsonNumber ClassifyNumber(std::string_view literal);

// "line L column C" for the position after `consumed` bytes of `text`.
std::string JsonPosition(std::string_view text, size_t consumed);

// Parses one JSON value with nothing but white space around it. Errors read
// "expected `:` at line 1 column 9".
engine::Result<JsonValue> ParseJson(std::string_view text);

bool IsValidUtf8(std::string_view text);

}  // namespace zup::updater
