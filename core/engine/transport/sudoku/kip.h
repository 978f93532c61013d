#pragma once
// The key-exchange messages inside the record layer: a small frame ("kip", type, length,
// payload) for the hellos and the session-opening messages, the user hash that names a
// client, the base keys of both directions (pre-shared from the seed, then per session from
// an X25519 exchange) and the server's guard against replayed hellos.

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::sudoku {

inline constexpr uint8_t KIPTypeClientHello = 1;
inline constexpr uint8_t KIPTypeServerHello = 2;
inline constexpr uint8_t KIPTypeOpenTCP = 16;
inline constexpr uint8_t KIPTypeStartMux = 17;
inline constexpr uint8_t KIPTypeStartUoT = 18;
inline constexpr uint8_t KIPTypeSkip = 20;
inline constexpr uint32_t KIPFeatureAll = 0x17;
inline constexpr size_t kKIPHeaderSize = 6;

extern const Error ErrKIPProtocol;  // "kip protocol error"

struct KIPMessage {
  uint8_t Type = 0;
  std::vector<uint8_t> Payload;
};

// The 6-byte header and the payload as two writes (two records over a record connection).
awaitable<Result<void>> WriteKIPMessage(Conn* w, uint8_t type, std::span<const uint8_t> payload);
awaitable<Result<KIPMessage>> ReadKIPMessage(Conn* r);
// One frame from the front of b: its message, or nullopt while b is a strict prefix of one;
// *used gets the frame's length.
Result<std::optional<KIPMessage>> ParseKIPFrame(std::span<const uint8_t> b, size_t* used);

struct KIPClientHello {
  int64_t Timestamp = 0;  // Unix seconds
  std::array<uint8_t, 8> UserHash{};
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ClientPub{};
  uint32_t Features = 0;
  uint32_t TableHint = 0;
  bool HasTableHint = false;

  std::vector<uint8_t> EncodePayload() const;
};
struct KIPServerHello {
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ServerPub{};
  uint32_t SelectedFeats = 0;

  std::vector<uint8_t> EncodePayload() const;
};
Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> p);
Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> p);

std::array<uint8_t, 8> kipUserHashFromKey(std::string_view key);

using BaseKey = std::array<uint8_t, 32>;
struct DirectionalBases {
  BaseKey c2s{}, s2c{};
};
DirectionalBases derivePSKDirectionalBases(std::string_view seed);
Result<DirectionalBases> deriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                                       std::span<const uint8_t> nonce);

struct X25519KeyPair {
  std::array<uint8_t, 32> priv{}, pub{};
};
Result<X25519KeyPair> GenerateX25519();
Result<std::array<uint8_t, 32>> x25519SharedSecret(const X25519KeyPair* priv, std::span<const uint8_t> peer);

using ReplayClock = std::chrono::system_clock;
inline constexpr auto handshakeReplayWindow = std::chrono::seconds(60);

// Nonces of one user. A nonce is kept for twice the window (the clock skew a hello may
// have) and one second more, so a hello from a clock that runs ahead stays refused for as
// long as its timestamp passes the skew check.
class nonceSet {
 public:
  static constexpr size_t maxEntries = 4096;
  static std::chrono::seconds Retention(std::chrono::seconds window) { return 2 * window + std::chrono::seconds(1); }
  bool allow(ReplayClock::time_point now, std::chrono::seconds window, const std::array<uint8_t, 16>& nonce);
  size_t Size() const { return m_.size(); }
  // Whether a nonce is still unexpired: the one stored last expires last, and neither a
  // prune nor an overflow removes it while it lives.
  bool HasLive(ReplayClock::time_point now) const { return !m_.empty() && latest_ > now; }

 private:
  std::map<std::array<uint8_t, 16>, ReplayClock::time_point> m_;
  ReplayClock::time_point lastPrune_{};
  ReplayClock::time_point latest_{};
};

class handshakeReplayProtector {
 public:
  static constexpr size_t kMaxUsers = 1024;
  bool allow(std::string_view user_hash, ReplayClock::time_point now, const std::array<uint8_t, 16>& nonce);
  size_t Users() const { return users_.size(); }

 private:
  std::unordered_map<std::string, nonceSet> users_;
};

// The one guard of the process, shared by every server and both handshakes (loop-only).
handshakeReplayProtector& handshakeReplayGuard();

}  // namespace engine::transport::sudoku
