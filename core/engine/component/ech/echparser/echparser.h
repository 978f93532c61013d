#pragma once
// Reads an ECH configuration list (draft-ietf-tls-esni, version 0xFE0D) field by field. Every
// read is bounded by the bytes the enclosing length declares.

#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::component::ech::echparser {

inline constexpr uint16_t kVersion = 0xFE0D;

struct CipherSuite {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
  friend bool operator==(const CipherSuite&, const CipherSuite&) = default;
};

struct Extension {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;
  friend bool operator==(const Extension&, const Extension&) = default;
};

struct ECHConfig {
  std::vector<uint8_t> raw;  // version and length included
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  std::vector<uint8_t> PublicKey;
  std::vector<CipherSuite> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  std::vector<uint8_t> PublicName;
  std::vector<Extension> Extensions;
};

// "tls: malformed ECHConfig, invalid %s field", or "tls: malformed ECHConfig" without a field.
Error EchConfigErr(std::string_view field = {});

struct Parsed {
  bool skip = false;  // a version other than 0xFE0D
  ECHConfig config;
};
Result<Parsed> ParseECHConfig(std::span<const uint8_t> b);
Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> b);

}  // namespace engine::component::ech::echparser
