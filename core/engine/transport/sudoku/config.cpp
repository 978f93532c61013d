/*
 * Checks connection settings, reduces their text values to fixed spellings, derives seed text from
 * a key, builds table lists and converts addresses between text and bytes. The seed text goes into
 * the table builders, whose list can serve as Tables in the settings, and pickClientTable draws
 * one table from there. The functions share no state of their own; failures come back as Result
 * errors, except in the seed functions and MultiplexMode, which fall back to a usable value.
 */
#include "core/engine/transport/sudoku/config.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <cctype>

#include "core/engine/log/log.h"
#include "core/engine/transport/sudoku/crypto/record.h"

namespace engine::transport::sudoku {
namespace {

// The casts matter because isspace is undefined for a negative char. Text of blanks only gives an
// empty string.
std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A non-empty custom_tables wins over custom_table. With neither, the list holds one empty
// pattern, so the result is never empty and callers may use front().
std::vector<std::string> normalizeCustomPatterns(std::string_view custom_table,
                                                 const std::vector<std::string>& custom_tables) {
  std::vector<std::string> list = custom_tables;
  if (list.empty() && !Trim(custom_table).empty()) list.emplace_back(custom_table);
  if (list.empty()) list.emplace_back();
  return list;
}

}  // namespace

// The first failure is returned, so the order of the checks decides which message a doubly wrong
// config gets. Nothing is rewritten: the trimmed and lower-cased forms are locals, and a reader of
// the fields still sees the raw text. AEADMethod is compared exactly, so "AES-128-GCM" is refused
// while the mask mode " WS " passes.
Result<void> ProtocolConfig::Validate() const {
  if (!Table && Tables.empty()) return NewError("table cannot be nil (or provide tables)");
  // Checked even when Table is set, because pickClientTable prefers Tables and calls Hint on the
  // entry it picks.
  for (size_t i = 0; i < Tables.size(); ++i)
    if (!Tables[i]) return Errorf("tables[%d] cannot be nil", int(i));
  if (Key.empty()) return NewError("key cannot be empty");
  if (AEADMethod != "aes-128-gcm" && AEADMethod != "chacha20-poly1305" && AEADMethod != "none")
    return Errorf("invalid aead-method: %s, must be one of: aes-128-gcm, chacha20-poly1305, none", AEADMethod);
  if (PaddingMin < 0 || PaddingMin > 100) return Errorf("padding-min must be between 0 and 100, got %d", PaddingMin);
  if (PaddingMax < 0 || PaddingMax > 100) return Errorf("padding-max must be between 0 and 100, got %d", PaddingMax);
  if (PaddingMax < PaddingMin) return Errorf("padding-max (%d) must be >= padding-min (%d)", PaddingMax, PaddingMin);
  if (HandshakeTimeoutSeconds < 0) return Errorf("handshake-timeout must be >= 0, got %d", HandshakeTimeoutSeconds);
  const std::string mode = Lower(Trim(HTTPMaskMode));
  if (!mode.empty() && mode != "legacy" && mode != "stream" && mode != "poll" && mode != "auto" && mode != "ws")
    return Errorf("invalid http-mask-mode: %s, must be one of: legacy, stream, poll, auto, ws", HTTPMaskMode);
  std::string root = Trim(HTTPMaskPathRoot);
  // Slashes at both ends are dropped first: "/api/" is checked as "api", "/" becomes empty and is
  // refused, and "a/b" keeps its inner slash and is refused too.
  if (!root.empty()) {
    size_t a = 0, b = root.size();
    while (a < b && root[a] == '/') ++a;
    while (b > a && root[b - 1] == '/') --b;
    root = root.substr(a, b - a);
    if (root.empty() || root.find('/') != std::string::npos)
      return NewError("invalid http-mask-path-root: must be a single path segment");
    for (char c : root) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
        return Errorf("invalid http-mask-path-root: contains invalid character '%s'", std::string(1, c));
    }
  }
  if (auto m = NormalizeMultiplexMode(Multiplex); !m) return Errorf("invalid multiplex: %w", m.error());
  if (auto m = NormalizeMultiplexMode(HTTPMaskMultiplex); !m) return Errorf("invalid http-mask-multiplex: %w", m.error());
  return Ok();
}

Result<void> ProtocolConfig::ValidateClient() const {
  if (auto v = Validate(); !v) return v;
  if (ServerAddress.empty()) return NewError("server address cannot be empty");
  if (TargetAddress.empty()) return NewError("target address cannot be empty");
  return Ok();
}

Result<std::string> NormalizeMultiplexMode(std::string_view mode) {
  const std::string m = Lower(Trim(mode));
  if (m.empty() || m == "off") return std::string("off");
  if (m == "on" || m == "auto") return m;
  return Errorf("%q, must be one of: off, auto, on", std::string(mode));
}

// The first setting that is not blank decides, the mask one before the general one. An invalid
// value there gives "off" and does not fall through: a mask of "bogus" with Multiplex "on" yields
// "off".
std::string ProtocolConfig::MultiplexMode() const {
  for (const std::string* s : {&HTTPMaskMultiplex, &Multiplex}) {
    if (Trim(*s).empty()) continue;
    auto m = NormalizeMultiplexMode(*s);
    return m ? *m : "off";
  }
  return "off";
}

Result<std::string> NormalizeTableType(std::string_view type) {
  auto m = obfs::NormalizeASCIIMode(type);
  if (!m) return NewError("table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");
  return *m;
}

// Tries the key as a public point, then as a private key, and otherwise returns the trimmed text
// itself, so a passphrase works as a seed. Recognised keys are encoded again from their bytes,
// which makes upper- and lower-case hex give one seed.
std::string ClientAEADSeed(std::string_view key) {
  const std::string k = Trim(key);
  if (k.empty()) return k;
  auto raw = crypto::DecodeHex(k);
  if (!raw) return k;
  // A key is taken as a public point only when it is a canonical point of the prime-order
  // group: every scalar times the base point is one, and most scalars are not, so a private
  // key is rarely mistaken for a point (the plain encoding test would take half of them).
  if (raw->size() == 32 && crypto_core_ed25519_is_valid_point(raw->data()) == 1) {
    // This only adds a warning; the result is the point either way. The message leaves out the key
    // so that it does not reach the log.
    if (crypto::IsCanonicalScalar(std::span<const uint8_t, 32>(raw->data(), 32))) {
      log::Warnln(
          "[Sudoku] the key is both a public point and a private scalar: it is used as the public point; give a "
          "private key in its 64-byte split form (the scalar followed by 32 zero bytes)");
    }
    return crypto::EncodeHex(*raw);
  }
  // A failed recovery is no error here: 64 letters f decode to 32 bytes but fall through to plain
  // text.
  if (raw->size() == 32 || raw->size() == 64) {
    auto p = crypto::RecoverPublicKey(k);
    if (p) return crypto::EncodePoint(*p);
  }
  return k;
}

std::string ServerAEADSeed(std::string_view key) { return ClientAEADSeed(key); }

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view table_type,
                                                          std::string_view custom_table,
                                                          const std::vector<std::string>& custom_tables) {
  std::vector<TablePtr> out;
  for (const std::string& p : normalizeCustomPatterns(custom_table, custom_tables)) {
    auto t = obfs::NewTableWithCustom(seed, table_type, Trim(p));
    // One bad pattern fails the whole call, and tables already built are dropped.
    if (!t) return t.error();
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view seed, std::string_view table_type,
                                                                std::string_view custom_table,
                                                                const std::vector<std::string>& custom_tables) {
  auto list = normalizeCustomPatterns(custom_table, custom_tables);
  auto mode = obfs::ParseASCIIMode(table_type);
  if (!mode) return mode.error();
  // With an entropy uplink {"xxppvvvv"} becomes {"", "xxppvvvv"}. A list that already starts with
  // a blank pattern is left as it is.
  if (mode->uplink == "entropy" && !Trim(list.front()).empty()) list.insert(list.begin(), std::string());
  return NewTablesWithCustomPatterns(seed, table_type, "", list);
}

// Tables win over Table. A single candidate needs no random byte and leaves sendHint false; a real
// choice sets it. With three tables, byte 200 picks index 200 % 3 = 2.
Result<PickedTable> pickClientTable(const ProtocolConfig& cfg, const int* random_byte) {
  std::vector<TablePtr> candidates = cfg.Tables;
  if (candidates.empty() && cfg.Table) candidates.push_back(cfg.Table);
  if (candidates.empty()) return NewError("no table configured");
  if (candidates.size() == 1) return PickedTable{candidates[0], candidates[0]->Hint(), false};
  int b = 0;
  if (random_byte) {
    b = *random_byte;
  } else {
    uint8_t r;
    if (RAND_bytes(&r, 1) != 1) return Errorf("random table pick failed: %w", NewError("random source failed"));
    b = r;
  }
  const TablePtr& t = candidates[size_t(b) % candidates.size()];
  return PickedTable{t, t->Hint(), true};
}

Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return hp.error();
  auto [host, port_text] = *hp;
  // Decimal digits only (leading zeros allowed); a value above 65535 is out of range however
  // many digits spell it.
  uint32_t port = 0;
  // Two flags, because scanning goes on after an overflow: a later non-digit must still be
  // reported as a syntax error.
  bool ok = !port_text.empty(), range = true;
  for (char c : port_text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    port = port * 10 + uint32_t(c - '0');
    if (port > 65535) {
      range = false;
      // Holding the value at 65536 keeps it out of range and stops wrap-around: the next step is
      // at most 655369, which fits 32 bits.
      port = 65536;
    }
  }
  if (!ok) return Errorf("strconv.ParseUint: parsing %q: invalid syntax", port_text);
  if (!range) return Errorf("strconv.ParseUint: parsing %q: value out of range", port_text);
  // The byte form has no field for a zone, so fe80::1%eth0 is sent as fe80::1.
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  std::vector<uint8_t> out;
  if (auto ip = IP::Parse(host)) {
    const IP u = ip->Unmap();
    if (u.Is4()) {
      out.push_back(1);
      auto b = u.As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(4);
      auto b = u.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    // The name length travels in one byte, so 255 is the limit. An empty host passes and gives
    // length 0.
    if (host.size() >= 256) return NewError("domain too long");
    out.push_back(3);
    out.push_back(uint8_t(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
  return out;
}

Result<std::string> DecodeAddress(std::span<const uint8_t> b, size_t* used) {
  if (b.empty()) return ErrEOF;
  size_t need = 0, head = 1;
  switch (b[0]) {
    case 1: need = 4; break;
    case 4: need = 16; break;
    case 3:
      if (b.size() < 2) return ErrUnexpectedEOF;
      need = b[1];
      head = 2;
      break;
    default: return Errorf("unknown address type: %d", int(b[0]));
  }
  // Every read below depends on this bound. Bytes after the address are allowed, and *used is
  // written only on success.
  if (b.size() < head + need + 2) return ErrUnexpectedEOF;
  const uint8_t* a = b.data() + head;
  const uint16_t port = uint16_t(a[need] << 8 | a[need + 1]);
  std::string host;
  if (b[0] == 3) {
    host.assign(reinterpret_cast<const char*>(a), need);
  } else {
    host = IP::FromBytes(std::span(a, need)).Unmap().String();
  }
  if (used) *used = head + need + 2;
  return JoinHostPort(host, port);
}

// Reads in steps and never past the address, so the data that follows stays in the connection for
// the next reader.
awaitable<Result<std::string>> DecodeAddress(Conn& c) {
  uint8_t buf[2 + 255 + 2];
  // An end before the type byte stays ErrEOF; once that byte is in, an end becomes
  // ErrUnexpectedEOF.
  if (auto r = co_await ReadFull(c, std::span(buf, 1)); !r) co_return r.error();
  size_t need = 0, head = 1;
  switch (buf[0]) {
    case 1: need = 4; break;
    case 4: need = 16; break;
    case 3:
      if (auto r = co_await ReadFull(c, std::span(buf + 1, 1)); !r) {
        co_return Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error();
      }
      need = buf[1];
      head = 2;
      break;
    default: co_return Errorf("unknown address type: %d", int(buf[0]));
  }
  if (auto r = co_await ReadFull(c, std::span(buf + head, need + 2)); !r) {
    co_return Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error();
  }
  co_return DecodeAddress(std::span<const uint8_t>(buf, head + need + 2), nullptr);
}

}  // namespace engine::transport::sudoku
