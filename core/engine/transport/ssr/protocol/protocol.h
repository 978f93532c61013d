#pragma once
// The ShadowsocksR protocol layer: framing and authentication above the stream cipher and
// below the proxied bytes. PickProtocol chooses one by name; every TCP connection to the
// server is wrapped with its StreamConn (given the cipher's write IV), every UDP socket with
// its PacketConn. The first write through a wrapped stream is the target's SOCKS address.
//
//   protocol::Base base{key, obfsOverhead, param};
//   auto p = protocol::PickProtocol("auth_chain_a", base);   // base.Overhead grows by 4
//   ConnPtr c = (*p)->StreamConn(cipherConn, writeIV);
//
// Decoding errors are sticky: once a frame fails its checks the connection reports that
// error on every later read and never passes unchecked bytes on.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/packet/packet.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::ssr::protocol {

struct Base {
  std::vector<uint8_t> Key;
  int Overhead = 0;
  std::string Param;
};
using BasePtr = std::shared_ptr<const Base>;

// A growable byte buffer read from the front; the storage stays with it when drained.
class Bytes {
 public:
  std::span<const uint8_t> Data() const { return {v_.data() + off_, v_.size() - off_}; }
  uint8_t* MutableData() { return v_.data() + off_; }
  size_t Size() const { return v_.size() - off_; }
  bool Empty() const { return Size() == 0; }
  void Append(std::span<const uint8_t> b) { v_.insert(v_.end(), b.begin(), b.end()); }
  void Append(uint8_t c) { v_.push_back(c); }
  // n more bytes at the end, for the caller to fill.
  uint8_t* Grow(size_t n) {
    size_t at = v_.size();
    v_.resize(at + n);
    return v_.data() + at;
  }
  void Drop(size_t n);
  void Clear() {
    v_.clear();
    off_ = 0;
  }
  // Copies up to p.size() bytes out and drops them.
  size_t ReadInto(std::span<uint8_t> p);

 private:
  std::vector<uint8_t> v_;
  size_t off_ = 0;
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Moves complete frames of undecoded into decoded.
  virtual Result<void> Decode(Bytes& decoded, Bytes& undecoded) = 0;
  // The payload of one datagram (a view into b, which may be changed in place).
  virtual Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) = 0;
  virtual Result<void> Encode(Bytes& out, std::span<const uint8_t> data) = 0;
  virtual Result<void> EncodePacket(Bytes& out, std::span<const uint8_t> data) = 0;
  virtual PacketConnPtr PacketConn(PacketConnPtr pc) = 0;
  virtual ConnPtr StreamConn(ConnPtr c, std::span<const uint8_t> iv) = 0;
};
using ProtocolPtr = std::shared_ptr<Protocol>;

// "protocol %s not supported" for a name not registered (exact case); adds the protocol's
// overhead to base.Overhead.
Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base);

// The connection identity: a client id and a counter of connections opened under it.
struct authData {
  uint8_t clientID[4] = {0, 0, 0, 0};
  uint32_t connectionID = 0;
};

// The adapter's identity record, from which every connection takes its own copy.
class SharedAuth {
 public:
  authData next();
  // Tests: sets the counter as it stands before the next connection.
  void SetForTest(authData d) {
    std::lock_guard l(mu_);
    d_ = d;
  }

 private:
  std::mutex mu_;
  authData d_;
};

// Bytes of a first write that travel inside the authentication packet.
size_t getDataLength(std::span<const uint8_t> data);
// The 12-byte plain identity block: time, client id, connection id (little-endian).
void putAuthData(Bytes& out, const authData& d);
// The 16-byte AES-128 identity block of auth_aes128 and auth_chain.
Result<void> putEncryptedData(Bytes& out, const authData& d, std::span<const uint8_t> userKey,
                              std::string_view salt, uint32_t first, uint32_t second);

// The stream wrapper: reads whole frames through Decode, writes each call as one Encode.
class Conn final : public common::buf::WrapperConn<engine::Conn> {
 public:
  Conn(ConnPtr c, ProtocolPtr p) : WrapperConn(std::move(c)), p_(std::move(p)) {}
  // At least one byte or an error: a read that completes no frame reads on.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  const ProtocolPtr& Protocol() const { return p_; }

 private:
  ProtocolPtr p_;
  Bytes decoded_, undecoded_, out_;
  Error err_;  // the first decoding failure, returned by every later read
};

// The packet wrapper: one datagram in, one datagram out.
class PacketConn final : public common::buf::WrapperPacketConn<engine::PacketConn, common::net::packet::EnhancePacketConn> {
 public:
  PacketConn(PacketConnPtr pc, ProtocolPtr p);
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  awaitable<Result<common::net::packet::Packet>> WaitReadFrom() override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  common::net::packet::EnhancePacketConnPtr enhanced_;
  ProtocolPtr p_;
  std::mutex mu_;  // guards out_ for concurrent senders
  Bytes out_;
};

// Error texts the decoders give.
extern const Error ErrSHA1WrongCRC;      // "auth_sha1_v4 decode data wrong crc32"
extern const Error ErrSHA1WrongLength;   // "auth_sha1_v4 decode data wrong length"
extern const Error ErrSHA1WrongAdler;    // "auth_sha1_v4 decode data wrong adler32"
extern const Error ErrAESWrongMac;       // "auth_aes128 decode data wrong mac"
extern const Error ErrAESWrongLength;    // "auth_aes128 decode data wrong length"
extern const Error ErrAESWrongChecksum;  // "auth_aes128 decode data wrong checksum"
extern const Error ErrChainWrongLength;  // "auth_chain decode data wrong length"
extern const Error ErrChainWrongChecksum;  // "auth_chain decode data wrong checksum"
extern const Error ErrCrashingBlocked;   // "ssr crashing blocked"

}  // namespace engine::transport::ssr::protocol
