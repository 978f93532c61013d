/*
 * Turns the bytes of an ECH configuration list into owned structures. ParseECHConfigList checks
 * the outer length, then hands the remaining bytes to ParseECHConfig again and again, stepping
 * forward by the Length each call reports. The first malformed entry ends the whole parse with an
 * error, so a caller never gets a partial list. Entries of another version are stepped over
 * without looking at their contents.
 */
#include "core/engine/component/ech/echparser/echparser.h"

#include <string>

namespace engine::component::ech::echparser {
namespace {

// A cursor over bytes that never reads past its end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool Empty() const { return b_.empty(); }
  bool U8(uint8_t& v) {
    if (b_.size() < 1) return false;
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (b_.size() < 2) return false;
    v = static_cast<uint16_t>(b_[0] << 8 | b_[1]);
    b_ = b_.subspan(2);
    return true;
  }
  // The result is a view into the input, not a copy. On a short input neither out nor the cursor
  // changes.
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (b_.size() < n) return false;
    out = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  bool Prefixed8(std::span<const uint8_t>& out) {
    uint8_t n;
    return U8(n) && Bytes(n, out);
  }
  bool Prefixed16(std::span<const uint8_t>& out) {
    uint16_t n;
    return U16(n) && Bytes(n, out);
  }

 private:
  std::span<const uint8_t> b_;
};

std::vector<uint8_t> Vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace

Error EchConfigErr(std::string_view field) {
  if (field.empty()) return NewError("tls: malformed ECHConfig");
  return NewError("tls: malformed ECHConfig, invalid " + std::string(field) + " field");
}

Result<Parsed> ParseECHConfig(std::span<const uint8_t> b) {
  Parsed p;
  ECHConfig& c = p.config;
  Reader r(b);
  if (!r.U16(c.Version)) return EchConfigErr("version");
  if (!r.U16(c.Length)) return EchConfigErr("length");
  // Bytes after the configuration are allowed, because the list parser passes everything that
  // remains. A Length of 10 needs at least 14 bytes here.
  if (b.size() < size_t(c.Length) + 4) return EchConfigErr("length");
  c.raw = Vec(b.first(size_t(c.Length) + 4));
  // Length and raw are already set, which lets the list parser step over an entry whose layout is
  // unknown.
  if (c.Version != kVersion) {
    p.skip = true;
    return p;
  }
  // The fields are read from the contents onward; the declared length only bounds the whole.
  Reader in(b.subspan(4, c.Length));
  std::span<const uint8_t> s;
  if (!in.U8(c.ConfigID)) return EchConfigErr("config_id");
  if (!in.U16(c.KemID)) return EchConfigErr("kem_id");
  if (!in.Prefixed16(s)) return EchConfigErr("public_key");
  c.PublicKey = Vec(s);
  if (!in.Prefixed16(s)) return EchConfigErr("cipher_suites");
  // A block of 8 bytes gives two suites, one of 7 fails at the second aead_id, and an empty one
  // gives none.
  for (Reader suites(s); !suites.Empty();) {
    CipherSuite cs;
    if (!suites.U16(cs.KDFID)) return EchConfigErr("cipher_suites kdf_id");
    if (!suites.U16(cs.AEADID)) return EchConfigErr("cipher_suites aead_id");
    c.SymmetricCipherSuite.push_back(cs);
  }
  if (!in.U8(c.MaxNameLength)) return EchConfigErr("maximum_name_length");
  if (!in.Prefixed8(s)) return EchConfigErr("public_name");
  c.PublicName = Vec(s);
  if (!in.Prefixed16(s)) return EchConfigErr("extensions");
  for (Reader exts(s); !exts.Empty();) {
    Extension e;
    std::span<const uint8_t> data;
    if (!exts.U16(e.Type)) return EchConfigErr("extensions type");
    if (!exts.Prefixed16(data)) return EchConfigErr("extensions data");
    e.Data = Vec(data);
    c.Extensions.push_back(std::move(e));
  }
  return p;
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> b) {
  if (b.size() < 2) return NewError("tls: malformed ECHConfigList");
  const size_t declared = size_t(b[0]) << 8 | b[1];
  // The match must be exact, so trailing bytes are an error too. The input 00 00 passes and gives
  // an empty list.
  if (declared != b.size() - 2) return NewError("tls: malformed ECHConfigList");
  std::vector<ECHConfig> out;
  for (auto rest = b.subspan(2); !rest.empty();) {
    if (rest.size() < 4) return EchConfigErr();
    auto p = ParseECHConfig(rest);
    if (!p) return p.error();
    // ParseECHConfig has checked that these bytes exist, and each round consumes at least 4, so
    // the loop ends.
    rest = rest.subspan(size_t(p->config.Length) + 4);
    if (!p->skip) out.push_back(std::move(p->config));
  }
  return out;
}

}  // namespace engine::component::ech::echparser
