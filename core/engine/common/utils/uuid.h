#pragma once
// RFC 4122 UUIDs: random (version 4) and name-based (version 5, SHA-1).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine::common::utils {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // Canonical lower-case 8-4-4-4-12 form.
  std::string String() const;
  bool IsNil() const;
  uint8_t Version() const { return bytes[6] >> 4; }
  friend bool operator==(const UUID&, const UUID&) = default;
};

inline constexpr UUID kNilUUID{};

// Accepts, hexadecimal digits in either case: the 36-character form with "-" at 8, 13,
// 18 and 23; 32 digits; either one inside "{" "}"; either one after "urn:uuid:".
std::optional<UUID> ParseUUID(std::string_view text);

// A failure of the random source is not reported (the bytes stay as drawn).
UUID NewUUIDV4();
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// The UUID the text spells, else the version-5 UUID of the whole text under the nil
// namespace; so any user-given id maps to a stable UUID.
UUID UUIDMap(std::string_view text);

}  // namespace engine::common::utils
