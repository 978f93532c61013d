#pragma once
// The records of the GeoSite and GeoIP list files and their Protocol Buffers wire form
// (proto3: absent fields are zero, unknown fields skipped, fields in any order).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::component::geodata::router {

// Domain.Type; a file may hold values outside the four, so any int32 is kept.
enum class DomainType : int32_t { Plain = 0, Regex = 1, Domain = 2, Full = 3 };

struct DomainAttribute {
  enum class Typed : uint8_t { None, Bool, Int };
  std::string key;
  Typed typed = Typed::None;
  bool bool_value = false;
  int64_t int_value = 0;
};

struct Domain {
  DomainType type = DomainType::Plain;
  std::string value;
  std::vector<DomainAttribute> attribute;
};

struct GeoSite {
  std::string country_code;
  std::vector<Domain> domain;
};

struct GeoSiteList {
  std::vector<GeoSite> entry;
};

struct CIDR {
  std::string ip;  // 4 or 16 bytes, network order
  uint32_t prefix = 0;
};

struct GeoIP {
  std::string country_code;
  std::vector<CIDR> cidr;
  bool reverse_match = false;
};

struct GeoIPList {
  std::vector<GeoIP> entry;
};

// "proto: cannot parse invalid wire-format data" for bytes that do not decode.
extern const Error ErrInvalidWire;

Result<GeoSiteList> DecodeGeoSiteList(std::span<const uint8_t> b);
Result<GeoSite> DecodeGeoSite(std::span<const uint8_t> b);
Result<GeoIPList> DecodeGeoIPList(std::span<const uint8_t> b);
Result<GeoIP> DecodeGeoIP(std::span<const uint8_t> b);

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace engine::component::geodata::router
