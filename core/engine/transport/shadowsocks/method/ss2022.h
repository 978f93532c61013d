#pragma once
// The Shadowsocks 2022 methods: BLAKE3-derived session subkeys, a fixed and a variable
// request header with a timestamp, response headers tied to the request salt, 64 KiB chunks,
// identity headers for several keys (AES methods), and the separate-header datagram form.
// The server side of the same framing is here too, for the inbounds and the tests.

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "core/engine/transport/shadowsocks/method/method.h"
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"

namespace engine::transport::shadowsocks::method {

struct Config2022 {
  std::string name;
  size_t keySize = 0;
  bool aes = false;
  bool ccm = false;
  bool chacha8 = false;
  // keys[0..n-2] are identity keys, the last is the user key.
  std::vector<std::vector<uint8_t>> keys;
  TimeFunc now;

  Result<shadowaead::AEADPtr> NewAEAD(std::span<const uint8_t> key) const;
  const std::vector<uint8_t>& UserKey() const { return keys.back(); }
  int64_t Unix() const;
};

// Parses the method name and the ":"-separated Base64 keys.
Result<std::shared_ptr<const Config2022>> Parse2022(std::string_view name, std::string_view password, TimeFunc now);
Result<MethodPtr> New2022Method(std::string_view name, std::string_view password, TimeFunc now);

// The request a server took from a client stream.
struct Accepted2022 {
  ConnPtr conn;  // reads give the client's payload, writes send the response
  socks5::Addr destination;
  std::vector<uint8_t> salt;  // the request salt, for the server's repeat check
};
// Reads and checks salt, identity headers, both request headers and the timestamp.
awaitable<Result<Accepted2022>> Accept2022(std::shared_ptr<const Config2022> cfg, ConnPtr c);

// One client datagram as a server opened it.
struct ServerPacket2022 {
  std::array<uint8_t, 8> clientSession{};
  uint64_t packetId = 0;
  NetAddr destination;
  std::span<uint8_t> payload;  // inside the packet buffer
};
Result<ServerPacket2022> OpenClientPacket2022(const Config2022& cfg, std::span<uint8_t> pkt);
// Seals a reply into out; returns the packet. The payload may already lie where the packet
// carries it (out + SealedPayloadOffset2022): then it is sealed in place.
Result<std::span<uint8_t>> SealServerPacket2022(const Config2022& cfg, std::span<uint8_t> out,
                                                const std::array<uint8_t, 8>& serverSession, uint64_t packetId,
                                                const std::array<uint8_t, 8>& clientSession, const NetAddr& source,
                                                std::span<const uint8_t> payload);
// What a server keeps between datagrams: the header block ciphers and the session AEADs of
// the client session it last opened and of the server session it last sealed for, keyed again
// in place (nothing allocated) when a session id changes, so a run of one session's datagrams
// costs no key set-up. OpenClientPacket2022 and SealServerPacket2022 are these with keys made
// for one call.
class PacketKeys2022 {
 public:
  explicit PacketKeys2022(const Config2022& cfg);  // cfg outlives the keys
  explicit PacketKeys2022(std::shared_ptr<const Config2022> cfg);
  ~PacketKeys2022();
  PacketKeys2022(const PacketKeys2022&) = delete;
  PacketKeys2022& operator=(const PacketKeys2022&) = delete;
  Result<ServerPacket2022> Open(std::span<uint8_t> pkt);
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> out, const std::array<uint8_t, 8>& serverSession,
                                  uint64_t packetId, const std::array<uint8_t, 8>& clientSession,
                                  const NetAddr& source, std::span<const uint8_t> payload);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where SealServerPacket2022 puts the payload for a reply from source.
size_t SealedPayloadOffset2022(const Config2022& cfg, const NetAddr& source);
// Room a reply needs in front of its payload (the largest address) and behind it.
size_t ServerPacketFront2022(const Config2022& cfg);
inline constexpr size_t kServerPacketRear2022 = shadowaead::kTagSize;

}  // namespace engine::transport::shadowsocks::method
