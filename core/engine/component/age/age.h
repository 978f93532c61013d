#pragma once
// Decryption of content in the armoured age format (version 1) with X25519 and hybrid
// ML-KEM-768 + X25519 identities. Content that is not armoured passes through unchanged.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::component::age {

struct Stanza {
  std::string type;
  std::vector<std::string> args;
  std::vector<uint8_t> body;
};

class Identity {
 public:
  virtual ~Identity() = default;
  // The 16-byte file key when the stanza is for this identity; ok-and-empty when it is not;
  // an error for a stanza of this identity's type that is malformed.
  virtual Result<std::vector<uint8_t>> Unwrap(const Stanza& s) const = 0;
};
using IdentityPtr = std::shared_ptr<const Identity>;

// The identity-file rules: one key per line, blank and "#" lines skipped.
Result<std::vector<IdentityPtr>> parseIdentities(std::string_view text);
// Parses each text; the first failure.
Result<void> VeritySecretKeys(const std::vector<std::string>& keys);
// The plaintext of armoured content, or the content itself when it is not armoured.
Result<std::vector<uint8_t>> DecryptBytes(std::span<const uint8_t> content, const std::vector<std::string>& keys);

// The pieces, for tests and other readers.
Result<std::vector<uint8_t>> DearmorAge(std::string_view text);
Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> file, const std::vector<IdentityPtr>& identities);

inline constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
inline constexpr std::string_view kArmorEnd = "-----END AGE ENCRYPTED FILE-----";

}  // namespace engine::component::age
