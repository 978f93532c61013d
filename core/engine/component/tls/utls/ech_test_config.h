/*
 * Builds the wire bytes of an ECHConfigList from plain field values, so a test can change one
 * field and keep the defaults for the rest. ECHConfigBytes encodes one spec, and ECHConfigList
 * joins the encoded specs in order behind one 16-bit total length.
 */
#pragma once
// ECH configurations written out field by field for the tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/component/tls/utls/crypto.h"

namespace engine::component::tls::utls::testconfig {

struct ECHConfigSpec {
  uint8_t id = 1;
  uint16_t version = 0xfe0d;
  uint16_t kem = 0x0020;
  std::vector<std::pair<uint16_t, uint16_t>> suites = {{1, 1}};
  std::string public_name = "public.test";
  uint8_t max_name = 0;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> exts = {};
  std::vector<uint8_t> public_key = std::vector<uint8_t>(32, 7);
};

// The length opened as l covers everything after the version, so it encloses s and e and is closed
// last. The default spec has 58 bytes of content, 62 with version and length.
inline std::vector<uint8_t> ECHConfigBytes(const ECHConfigSpec& c) {
  std::vector<uint8_t> b;
  crypto::Writer w(b);
  w.U16(c.version);
  auto l = w.Begin(2);
  w.U8(c.id);
  w.U16(c.kem);
  w.U16(uint16_t(c.public_key.size()));
  w.Put(c.public_key);
  auto s = w.Begin(2);
  for (auto [kdf, aead] : c.suites) {
    w.U16(kdf);
    w.U16(aead);
  }
  w.End(s);
  w.U8(c.max_name);
  w.U8(uint8_t(c.public_name.size()));
  w.Put(c.public_name);
  auto e = w.Begin(2);
  for (const auto& [type, data] : c.exts) {
    w.U16(type);
    w.U16(uint16_t(data.size()));
    w.Put(data);
  }
  w.End(e);
  w.End(l);
  return b;
}

inline std::vector<uint8_t> ECHConfigList(const std::vector<ECHConfigSpec>& cs) {
  std::vector<uint8_t> all;
  for (const auto& c : cs) {
    auto one = ECHConfigBytes(c);
    all.insert(all.end(), one.begin(), one.end());
  }
  std::vector<uint8_t> b;
  crypto::Writer w(b);
  w.U16(uint16_t(all.size()));
  w.Put(all);
  return b;
}

}  // namespace engine::component::tls::utls::testconfig
