/*
 * Makes and checks a token that binds a request's mode, method and path to an issue time under a
 * key derived from shared text. newTunnelAuth derives the key once; token and verifyValue then
 * both go through sign, so the sending and the checking end tidy the method and path in the same
 * way. The caller passes the time in and nothing is stored between calls, so equal inputs in the
 * same second give the same token.
 */
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel_auth.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cctype>

#include "core/engine/common/encoding/base64/base64.h"

namespace engine::transport::sudoku::httpmask {

namespace {

namespace base64 = common::encoding::base64;

// The cast matters: isspace is undefined for a negative char, which a byte above 0x7f can be.
std::string_view trimSpace(std::string_view s) {
  size_t a = 0, e = s.size();
  while (a < e && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (e > a && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(a, e - a);
}

std::string canonicalMethod(std::string_view method) {
  std::string m(trimSpace(method));
  if (m.empty()) return "GET";
  for (char& c : m) c = char(std::toupper(static_cast<unsigned char>(c)));
  return m;
}

// Rounds down, so 1767225600.999 gives 1767225600. A time before 1970 becomes 0 instead of
// wrapping to a huge unsigned number.
uint64_t unixSeconds(TunnelAuthClock::time_point t) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : uint64_t(s);
}

// Writes the highest byte first, the order in which verifyValue reads it back: 1767225600 becomes
// 00 00 00 00 69 55 b9 00.
void putUint64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(v >> (56 - 8 * i));
}

}  // namespace

TunnelAuthPtr newTunnelAuth(std::string_view key, Duration skew) {
  const std::string_view k = trimSpace(key);
  if (k.empty()) return nullptr;
  std::string input(kTunnelAuthLabel);
  input.append(k);
  std::array<uint8_t, 32> derived{};
  SHA256(reinterpret_cast<const uint8_t*>(input.data()), input.size(), derived.data());
  if (skew <= Duration::zero()) skew = kTunnelAuthDefaultSkew;
  return std::make_shared<tunnelAuth>(derived, skew);
}

// The mode is signed byte for byte, while the method is trimmed and upper-cased and the path only
// trimmed. So "get" matches "GET", but mode "WS" does not match "ws".
std::array<uint8_t, 16> tunnelAuth::sign(std::string_view mode, std::string_view method, std::string_view path,
                                         uint64_t issued) const {
  const std::string m = canonicalMethod(method);
  const std::string_view p = trimSpace(path);
  std::string msg;
  msg.reserve(mode.size() + m.size() + p.size() + 3 + 8);
  // A separator follows each field, so moving a character across a boundary changes the message:
  // "ws" with "GET" and "wsG" with "ET" would otherwise join to the same bytes.
  msg.append(mode);
  msg.push_back(char(kTunnelAuthSeparator));
  msg.append(m);
  msg.push_back(char(kTunnelAuthSeparator));
  msg.append(p);
  msg.push_back(char(kTunnelAuthSeparator));
  uint8_t ts[8];
  putUint64(ts, issued);
  msg.append(reinterpret_cast<const char*>(ts), sizeof ts);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key_.data(), int(key_.size()), reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), mac,
       &len);
  // SHA-256 fills 32 bytes of mac, and the first 16 become the tag.
  std::array<uint8_t, 16> out{};
  std::copy_n(mac, out.size(), out.begin());
  return out;
}

std::string tunnelAuth::token(std::string_view mode, std::string_view method, std::string_view path,
                              TunnelAuthClock::time_point now) const {
  const uint64_t issued = unixSeconds(now);
  std::array<uint8_t, kTunnelTokenBytes> raw{};
  putUint64(raw.data(), issued);
  const auto tag = sign(mode, method, path, issued);
  std::copy(tag.begin(), tag.end(), raw.begin() + 8);
  return base64::RawURLEncoding.EncodeToString(raw);
}

bool tunnelAuth::verifyValue(std::string_view value, std::string_view mode, std::string_view method,
                             std::string_view path, TunnelAuthClock::time_point now) const {
  std::string_view v = trimSpace(value);
  if (v.empty()) return false;
  constexpr std::string_view kBearer = "bearer ";
  if (v.size() > kBearer.size()) {
    bool bearer = true;
    for (size_t i = 0; i < kBearer.size() && bearer; ++i)
      bearer = std::tolower(static_cast<unsigned char>(v[i])) == kBearer[i];
    if (bearer) {
      v = trimSpace(v.substr(kBearer.size()));
      if (v.empty()) return false;
    }
  }
  // 32 characters are exactly 24 bytes; anything longer is refused before it is decoded.
  if (v.size() != base64::RawURLEncoding.EncodedLen(kTunnelTokenBytes)) return false;
  std::array<uint8_t, kTunnelTokenBytes> raw{};
  auto n = base64::RawURLEncoding.Decode(raw.data(), v);
  if (!n || *n != raw.size()) return false;
  uint64_t issued = 0;
  // Rebuilds the issue time from the token itself; it proves nothing until the tag below has
  // matched.
  for (int i = 0; i < 8; ++i) issued = issued << 8 | raw[i];
  const uint64_t current = unixSeconds(now);
  // Subtracts the smaller from the larger, because an unsigned difference would wrap. The window
  // therefore reaches both ways and also admits a client whose clock runs ahead.
  const uint64_t diff = current > issued ? current - issued : issued - current;
  // Whole seconds only: a skew of 10.5 s counts as 10, and a difference equal to the skew still
  // passes.
  const auto skew = std::chrono::duration_cast<std::chrono::seconds>(skew_).count();
  if (diff > uint64_t(skew)) return false;
  const auto want = sign(mode, method, path, issued);
  // CRYPTO_memcmp takes the same time wherever the first differing byte is, so the timing does not
  // show how much of a tag was right.
  return CRYPTO_memcmp(want.data(), raw.data() + 8, want.size()) == 0;
}

std::string tunnelToken(const tunnelAuth* auth, std::string_view mode, std::string_view method,
                        std::string_view path, TunnelAuthClock::time_point now) {
  return auth ? auth->token(mode, method, path, now) : std::string();
}

bool verifyTunnelValue(const tunnelAuth* auth, std::string_view value, std::string_view mode,
                       std::string_view method, std::string_view path, TunnelAuthClock::time_point now) {
  return auth ? auth->verifyValue(value, mode, method, path, now) : true;
}

}  // namespace engine::transport::sudoku::httpmask
