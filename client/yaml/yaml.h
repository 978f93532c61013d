// The writer of the engine configuration file: block-style YAML of a JSON-like value.
//
// Every text is double-quoted, so texts that look like numbers or booleans stay texts for
// the engine; a text with line breaks becomes a literal block ("|" when it ends with a
// line break, "|-" otherwise); empty maps and lists are written {} and []; two-space
// indentation; map keys keep their order and stay bare unless they need quotes.
#pragma once

#include <string>

#include "client/common/values.h"

namespace zup::yaml {

class Yaml {
 public:
  // The YAML text, ending with a line break. A record is passed in its JSON form.
  std::string encode(const common::Json& value) const;
};

// The process-wide writer; it keeps no state between calls.
const Yaml& yaml();

}  // namespace zup::yaml
