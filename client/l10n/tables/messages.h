// The generated message tables (messages_all.cpp, made at build time from the table sources
// beside this file): the keys in ascending code order and one row per key in each locale's
// table, aligned with the keys.
#pragma once

namespace zup::l10n::tables {

enum class Kind : unsigned char { Plain, Arguments, Plural };

struct KeyInfo {
  const char* key;
  Kind kind;
  int argumentCount;
};

// A table's message for a key, UTF-8: `other` is the text (a plural's other form); the plural
// forms one, few and many where the locale has them. All null: the table lacks the key.
struct RawMessage {
  const char* other;
  const char* one;
  const char* few;
  const char* many;
};

struct TableSource {
  const char* name;      // the locale name: "en", "ja", "ru", "zh_CN"
  const char* language;  // whose plural rules choose among the table's forms
  const RawMessage* messages;
  int size;              // the keys the table holds
};

extern const int kKeyCount;
extern const KeyInfo kKeys[];
extern const int kTableCount;
extern const TableSource kTables[];

}  // namespace zup::l10n::tables
