#pragma once
// Hole punching on the socket QUIC is served or dialled on. A punch datagram opens the NAT
// mapping towards the peer and proves to it that it came from the holder of the attempt's
// key: 16 random bytes, then the first 16 bytes of HMAC-SHA256 keyed by the attempt's
// 32-byte key over "hysteria2 realm punch", the 16-byte nonce and those random bytes, then
// 0 to 31 random bytes of padding.
//
// PunchConn sits between the socket and whatever reads it (the QUIC listener, the QUIC
// client, or the realm's own reader before QUIC starts): STUN answers to its own
// transactions and punches of the attempts it knows are taken out of the stream; everything
// else passes unchanged, without a copy.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/hysteria2/realm/stun.h"

namespace engine::transport::hysteria2::realm {

using PunchKey = std::array<uint8_t, 32>;
using PunchNonce = std::array<uint8_t, 16>;
inline constexpr size_t kPunchMinSize = 32;
inline constexpr size_t kPunchMaxSize = 63;

// out needs kPunchMaxSize bytes; the datagram's length.
size_t BuildPunch(const PunchKey& key, const PunchNonce& nonce, std::span<uint8_t> out);
// A punch of that attempt: its length in range and its tag right (compared in constant time).
bool IsPunch(std::span<const uint8_t> b, const PunchKey& key, const PunchNonce& nonce);

// Hex texts of the API and their bytes.
std::string HexText(std::span<const uint8_t> b);
template <size_t N>
std::optional<std::array<uint8_t, N>> FromHex(std::string_view s);

class PunchConn final : public PacketConn, public std::enable_shared_from_this<PunchConn> {
 public:
  explicit PunchConn(PacketConnPtr inner) : inner_(std::move(inner)) {}

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    return inner_->WriteTo(b, std::move(addr));
  }
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<PacketConn> Upstream() const override { return inner_; }

  // The mapped address a STUN server reports for this socket; someone must be reading the
  // socket meanwhile. Requests are resent at 250 ms, 500 ms, 1 s ... until ctx ends.
  awaitable<Result<AddrPort>> Binding(Context ctx, AddrPort server);
  // Punches of this attempt are recognised from now on (and dropped); each sender's address
  // is queued for WaitPunch.
  void Expect(const PunchKey& key, const PunchNonce& nonce);
  void Forget(const PunchNonce& nonce);
  // The first address a punch of the attempt came from.
  awaitable<Result<NetAddr>> WaitPunch(Context ctx, const PunchNonce& nonce);
  // rounds bursts, interval apart, one punch to each address per burst.
  awaitable<void> Punch(Context ctx, PunchKey key, PunchNonce nonce, std::vector<AddrPort> to, int rounds,
                        Duration interval);

  const PacketConnPtr& Inner() const { return inner_; }

 private:
  struct attempt {
    PunchKey key;
    std::shared_ptr<Channel<NetAddr>> from = std::make_shared<Channel<NetAddr>>(8);
  };
  // True when the datagram was the realm's and is taken out.
  bool take(std::span<const uint8_t> p, const NetAddr& from);

  PacketConnPtr inner_;
  std::map<TxID, std::shared_ptr<Channel<AddrPort>>> stun_;
  std::map<PunchNonce, attempt> attempts_;
  bool closed_ = false;
};
using PunchConnPtr = std::shared_ptr<PunchConn>;

}  // namespace engine::transport::hysteria2::realm
