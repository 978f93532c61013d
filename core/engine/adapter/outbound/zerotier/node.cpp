/*
 * Turns the text forms of ZeroTier ids, identities, orbits and transport settings into checked
 * values, and holds two process-wide settings. The parsers share strict hex helpers that want an
 * exact digit count and take both letter cases, and failures come back as errors in the Result. An
 * orbit seed must also pass IsValidNodeAddress, which ParseNodeAddress alone does not ask. The
 * installed library and the default relay sit behind one mutex and are handed out as copies, so
 * callers hold no lock while using them.
 */
#include "core/engine/adapter/outbound/zerotier/node.h"

#include <mutex>

namespace engine::adapter::outbound::zerotier {

const Error ErrNoNodeLibrary = NewError("no ZeroTier node library in this build");
const Error ErrNoPrivateKey = NewError("ZeroTier identity has no private key");

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first character that is not a hex digit, as an error.
Error BadDigit(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    if (HexValue(text[i]) < 0) return Errorf("invalid hex digit %q at offset %d", std::string(1, text[i]), i);
  }
  // The empty error tests false, which lets ParseNetworkID go on.
  return Error();
}

// Exactly n hex digits as a number (n at most 16).
std::optional<uint64_t> HexNumber(std::string_view text, size_t n) {
  // The exact length also bounds the shifts below: 16 digits fill 64 bits and no digit is pushed
  // out.
  if (text.size() != n) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    const int d = HexValue(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | uint64_t(d);
  }
  return v;
}

// On a bad digit the bytes before it are already written, so callers must drop the output when
// this returns false.
bool HexBytes(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); i++) {
    const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

// Letters come out in lower case, so an identity parsed from upper-case text is not reproduced
// character for character.
std::string HexText(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Guards both library and defaultRelay.
std::mutex mu;
NodeLibraryPtr library;
std::string defaultRelay = "204.80.128.1:443";

}  // namespace

Result<uint64_t> ParseNetworkID(std::string_view text) {
  static const Error kInvalid = NewError("invalid ZeroTier network ID");
  if (text.size() != 16) return kInvalid;
  if (auto e = BadDigit(text)) return Errorf("invalid ZeroTier network ID: %w", e);
  // The dereference holds because the length is 16 and BadDigit has found nothing.
  const uint64_t id = *HexNumber(text, 16);
  // Shifting out the low 24 bits leaves the controller part: 8056c2e21c000001 gives 8056c2e21c,
  // while 0000000000000001 gives 0 and is refused.
  if (id == 0 || (id >> 24) == 0) return kInvalid;
  return id;
}

Result<uint64_t> ParseNodeAddress(std::string_view text) {
  auto v = HexNumber(text, 10);
  if (!v) return NewError("invalid ZeroTier node address");
  return *v;
}

// Addresses have 40 bits, so the shift by 32 leaves the first byte: ff00000001 gives ff and is
// refused.
bool IsValidNodeAddress(uint64_t a) { return a != 0 && a <= 0xFFFFFFFFFFull && (a >> 32) != 0xFF; }

std::string Identity::String(bool withPrivate) const {
  // The padding to ten digits keeps leading zeros, without which ParseIdentity would refuse the
  // text.
  std::string s = Sprintf("%010x:0:", Address) + HexText(Public);
  if (withPrivate && Private) s += ":" + HexText(*Private);
  return s;
}

Result<Identity> ParseIdentity(std::string_view text) {
  static const Error kInvalid = NewError("invalid ZeroTier identity");
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  std::vector<std::string_view> fields;
  // Empty fields are kept, so a trailing colon after the public key makes a fourth, empty field,
  // which then fails as a private key of the wrong length.
  for (size_t at = 0;;) {
    const size_t colon = text.find(':', at);
    fields.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (fields.size() != 3 && fields.size() != 4) return kInvalid;
  Identity id;
  auto address = HexNumber(fields[0], 10);
  if (!address || fields[1] != "0" || !HexBytes(fields[2], id.Public)) return kInvalid;
  id.Address = *address;
  if (fields.size() == 4) {
    std::array<uint8_t, 64> priv{};
    if (!HexBytes(fields[3], priv)) return kInvalid;
    id.Private = priv;
  }
  return id;
}

Result<Orbit> ParseOrbit(std::string_view world, std::string_view seed) {
  if (world.size() != 16) return NewError("ZeroTier orbit world must be a 16-digit hexadecimal ID");
  auto w = HexNumber(world, 16);
  if (!w || *w == 0) return NewError("invalid ZeroTier orbit world ID");
  auto s = HexNumber(seed, 10);
  if (!s || !IsValidNodeAddress(*s)) return NewError("ZeroTier orbit seed must be a 10-digit node ID");
  return Orbit{*w, *s};
}

std::string_view RoleText(PeerRole role) {
  switch (role) {
    case PeerRole::Moon: return "moon";
    case PeerRole::Planet: return "planet";
    default: return "leaf";
  }
}

void SetNodeLibrary(NodeLibraryPtr l) {
  std::lock_guard lock(mu);
  library = std::move(l);
}

NodeLibraryPtr GetNodeLibrary() {
  std::lock_guard lock(mu);
  return library;
}

Result<TCPFallbackMode> ParseTCPFallbackMode(std::string_view text) {
  // The empty text means auto, so an option left unset needs no special case at the caller.
  if (text.empty() || text == "auto") return TCPFallbackMode::Auto;
  if (text == "force") return TCPFallbackMode::Force;
  if (text == "disable") return TCPFallbackMode::Disable;
  return Errorf("invalid ZeroTier TCP fallback mode %q; expected auto, force, or disable", std::string(text));
}

std::string_view TCPFallbackModeName(TCPFallbackMode m) {
  switch (m) {
    case TCPFallbackMode::Force: return "force";
    case TCPFallbackMode::Disable: return "disable";
    // Also the answer for a value outside the enum, as with "leaf" in RoleText.
    default: return "auto";
  }
}

std::string DefaultTCPFallbackRelay() {
  std::lock_guard lock(mu);
  return defaultRelay;
}

void SetDefaultTCPFallbackRelay(std::string hostport) {
  std::lock_guard lock(mu);
  defaultRelay = std::move(hostport);
}

Result<void> CheckTransportConfig(const TransportConfig& c) {
  if (!c.Dialer) return NewError("nil ZeroTier physical transport dialer");
  if (c.PrimaryPort < 0 || c.PrimaryPort > 65535) return NewError("ZeroTier primary port must be between 0 and 65535");
  if (c.SecondaryPort < -1 || c.SecondaryPort > 65535)
    return NewError("ZeroTier secondary port must be between -1 and 65535");
  // Only two fixed ports can clash: 0 and 0 pass, as does a secondary port of -1, while 9000 and
  // 9000 are refused.
  if (c.PrimaryPort != 0 && c.SecondaryPort > 0 && c.PrimaryPort == c.SecondaryPort)
    return NewError("ZeroTier primary and secondary ports must differ");
  // An enum variable can hold a number cast from elsewhere, so the range is checked.
  if (uint8_t(c.FallbackMode) > 2) return NewError("invalid ZeroTier TCP fallback mode");
  auto hp = SplitHostPort(c.FallbackRelay);
  if (!hp) return Errorf("invalid ZeroTier TCP fallback relay: %w", hp.error());
  const auto& [host, port] = *hp;
  bool decimal = !port.empty() && port.size() <= 5;
  uint32_t p = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') decimal = false;
    // A non-digit or an overlong port may wrap p, which is harmless as decimal is then already
    // false and decides the result.
    p = p * 10 + uint32_t(ch - '0');
  }
  // Five digits still reach 99999, so the upper bound is needed; leading zeros are accepted, and
  // "00443" counts as 443.
  if (host.empty() || !decimal || p == 0 || p > 65535)
    return Errorf("invalid ZeroTier TCP fallback relay: %w", NewError("relay host and port must be non-zero"));
  return Ok();
}

}  // namespace engine::adapter::outbound::zerotier
