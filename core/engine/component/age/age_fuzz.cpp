// Encrypted content as a downloaded profile carries it: the armour, the header and its
// stanzas, and the payload, read with the test identities (a hybrid and an X25519 one); the
// identity-file reader on the same input. The first byte picks the reader.

#include <string>

#include "core/engine/component/age/age.h"

namespace age = engine::component::age;

namespace {

const std::vector<std::string>& TestKeys() {
  static const std::vector<std::string> keys = {
      "AGE-SECRET-KEY-PQ-1PNTPQ86USXAY9URU5J2TLXM4EEEKKS7Q57YZJSMM63HTR8Y44L7QJTZ9TL",
      "AGE-SECRET-KEY-12VU5WD8KULG3MFJAEALETJVQKA63LERN7HQYKNM70CLALWJ9C6HQJQUP6M",
  };
  return keys;
}

}  // namespace

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  static const auto ids = [] {
    std::string lines;
    for (const auto& k : TestKeys()) lines += k + "\n";
    return *age::parseIdentities(lines);
  }();
  switch (data[0] % 4) {
    case 0:
      (void)age::DecryptBytes(in, TestKeys());
      break;
    case 1:
      (void)age::Decrypt(in, ids);
      break;
    case 2:
      if (auto raw = age::DearmorAge(text)) (void)age::Decrypt(*raw, ids);
      break;
    case 3:
      (void)age::parseIdentities(text);
      break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
