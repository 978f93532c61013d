// The succinct domain set's binary form as a rule set carries it: read, queried, walked and
// written again. What was read must write and read back.

#include <cstdlib>
#include <string>

#include "core/engine/component/trie/domain_set.h"

namespace trie = engine::component::trie;

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  trie::SpanReader r(std::span<const uint8_t>(data, size));
  auto set = trie::ReadDomainSetBin(r);
  if (!set) return 0;
  const auto& s = **set;
  for (const char* name : {"", "com", "example.com", "a.b.example.com", ".", "x..y", "+.example.com"}) {
    (void)s.Has(name);
  }
  size_t seen = 0;
  std::string last;
  s.Foreach([&](const std::string& pattern) {
    last = pattern;
    return ++seen < 4096;
  });
  if (!last.empty()) (void)s.Has(last);
  std::vector<uint8_t> out;
  s.WriteBin(out);
  trie::SpanReader again(out);
  if (!trie::ReadDomainSetBin(again)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
