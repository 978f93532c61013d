#pragma once
// The server's address-validation tokens and stateless-reset tokens.
//
// A Retry token names the client's address and port, the ID of its first Initial and the ID
// our Retry gave it, and is good for 10 s. A NEW_TOKEN token names the client's IP and a
// token ID (its nonce), is good for 24 h and is honoured once: its ID goes into a bounded
// register of used IDs until it expires. Both are sealed with AES-256-GCM under a key of the
// listener (random per listener), with the kind (in clear) and the address as associated
// data. Times are the caller's wall clock in milliseconds.

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/component/quic/wire.h"

namespace engine::component::quic {

inline constexpr int64_t kRetryTokenLifetimeMs = 10'000;
inline constexpr int64_t kNewTokenLifetimeMs = 24 * 3600 * 1000;

// Used NEW_TOKEN IDs until their tokens expire; at most `capacity` at once.
class UsedTokenRegister {
 public:
  explicit UsedTokenRegister(size_t capacity) : capacity_(capacity) {}
  // Takes the ID: false when it was used already or the register is full of unexpired IDs.
  bool Use(std::span<const uint8_t> id, int64_t expires_ms, int64_t now_ms);
  size_t Size() const { return ids_.size(); }

 private:
  size_t capacity_;
  std::unordered_set<std::string> ids_;
  std::set<std::pair<int64_t, std::string>> by_expiry_;
};

struct OpenedToken {
  // kNone: no token, or one we cannot use (foreign, expired, reused, another IP, a full
  // register), which counts as none. kInvalidRetry: a Retry token that does not hold here
  // (tampered, expired, another address or ID): the client gets INVALID_TOKEN.
  enum Kind { kNone, kRetry, kNewToken, kInvalidRetry } kind = kNone;
  ConnectionID original_dcid, retry_scid;  // kRetry
};

class ServerTokens {
 public:
  explicit ServerTokens(size_t max_used_tokens);
  ~ServerTokens();
  ServerTokens(const ServerTokens&) = delete;
  ServerTokens& operator=(const ServerTokens&) = delete;

  std::vector<uint8_t> SealRetry(const AddrPort& client, const ConnectionID& original_dcid, const ConnectionID& retry_scid,
                                 int64_t now_ms) const;
  std::vector<uint8_t> SealNewToken(const IP& client, int64_t now_ms) const;
  // The token of a client's Initial sent to `dcid` from `client`. A NEW_TOKEN token that
  // holds is registered as used here.
  OpenedToken Open(std::span<const uint8_t> token, const AddrPort& client, std::span<const uint8_t> dcid, int64_t now_ms);
  size_t UsedTokens() const { return used_.Size(); }

 private:
  std::vector<uint8_t> Seal(uint8_t kind, std::span<const uint8_t> plain, std::span<const uint8_t> ad) const;
  bool Unseal(std::span<const uint8_t> token, std::span<const uint8_t> ad, std::vector<uint8_t>* plain) const;
  std::array<uint8_t, 32> key_{};
  UsedTokenRegister used_;
};

// The stateless-reset token of one of our connection IDs: HMAC-SHA256(key, id), its first 16
// bytes.
std::array<uint8_t, 16> StatelessResetToken(std::span<const uint8_t> key, std::span<const uint8_t> id);

}  // namespace engine::component::quic
