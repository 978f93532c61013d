#pragma once
// Reading a YAML document into a Value, in one pass over the parser's events (no node tree).
//
//   auto v = LoadYAML("port: 7890\nmode: rule\n");   // Map{{"port", 7890}, {"mode", "rule"}}
//
// Plain scalars are resolved once by the core schema: null (~, null, empty), true/false in
// three spellings, integers (decimal, 0x, 0o, leading-0 octal, 0b, "_" between digits; int64
// first, then uint64), reals (decimal, exponent, .inf, .nan). Quoted and block scalars, and
// everything else, stay text. A "<<" key merges the mapping (or list of mappings) it names;
// the mapping's own keys win.
//
// Profiles come from the network, so the reader is bounded: an alias expands into a copy of
// its anchor's value, and a document whose values outgrow the document's own size by a fixed
// factor fails with "yaml: document contains excessive aliasing"; nesting deeper than the
// parser allows fails too. Syntax errors read "yaml: line L, column C: <what>" (1-based).

#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/structure/value.h"

namespace engine::common::structure {

// The first document of the text; an empty text (or one of comments only) is null.
Result<Value> LoadYAML(std::string_view text);

// How a plain (unquoted, untagged) scalar resolves.
Value ResolvePlainScalar(std::string_view text);

}  // namespace engine::common::structure
