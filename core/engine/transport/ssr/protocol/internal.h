#pragma once
// The protocol types behind PickProtocol, open to the package's tests, fuzz targets and the
// test server half, which check their padding rules and frames piece by piece.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/transport/shadowsocks/shadowstream/stream.h"
#include "core/engine/transport/ssr/protocol/protocol.h"
#include "core/engine/transport/ssr/tools/tools.h"

namespace engine::transport::ssr::protocol {

// The padding block: r + 1 and r bytes, or 0xFF, r + 3 in two bytes and r bytes.
void packRandData(Bytes& out, size_t r, bool bigEndian);
// Where the payload of a frame starts, read from its padding block at offset 4.
size_t payloadStart(std::span<const uint8_t> frame, bool bigEndian);

class origin final : public Protocol {
 public:
  Result<void> Decode(Bytes& decoded, Bytes& undecoded) override;
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override { return b; }
  Result<void> Encode(Bytes& out, std::span<const uint8_t> data) override {
    out.Append(data);
    return Ok();
  }
  Result<void> EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    out.Append(data);
    return Ok();
  }
  PacketConnPtr PacketConn(PacketConnPtr pc) override { return pc; }
  ConnPtr StreamConn(ConnPtr c, std::span<const uint8_t>) override { return c; }
};

class authSHA1V4 final : public Protocol {
 public:
  authSHA1V4(BasePtr base, std::shared_ptr<SharedAuth> shared) : base_(std::move(base)), shared_(std::move(shared)) {}
  Result<void> Decode(Bytes& decoded, Bytes& undecoded) override;
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override { return b; }
  Result<void> Encode(Bytes& out, std::span<const uint8_t> data) override;
  Result<void> EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    out.Append(data);
    return Ok();
  }
  PacketConnPtr PacketConn(PacketConnPtr pc) override { return pc; }
  ConnPtr StreamConn(ConnPtr c, std::span<const uint8_t> iv) override;

  static size_t getRandDataLength(size_t n);
  void packData(Bytes& out, std::span<const uint8_t> data);
  void packAuthData(Bytes& out, std::span<const uint8_t> data);
  const authData& Auth() const { return auth_; }

 private:
  BasePtr base_;
  std::shared_ptr<SharedAuth> shared_;
  authData auth_;
  std::vector<uint8_t> iv_;
  bool hasSentHeader_ = false;
};

// The user identity of auth_aes128 and auth_chain, parsed once from "id:password".
struct userData {
  std::vector<uint8_t> userKey;
  uint8_t userID[4] = {0, 0, 0, 0};
};
// digest: the variant's hash of the password, or none for the raw password (auth_chain).
userData initUserData(const Base& base, std::string_view name, tools::DigestFunc digest);

struct authAES128Function {
  std::string salt;
  tools::HmacFunc hmac;
  tools::DigestFunc hashDigest;
};

class authAES128 final : public Protocol {
 public:
  authAES128(BasePtr base, std::shared_ptr<SharedAuth> shared, const authAES128Function* f,
             std::shared_ptr<const userData> user)
      : base_(std::move(base)), shared_(std::move(shared)), f_(f), user_(std::move(user)) {}
  Result<void> Decode(Bytes& decoded, Bytes& undecoded) override;
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override;
  Result<void> Encode(Bytes& out, std::span<const uint8_t> data) override;
  Result<void> EncodePacket(Bytes& out, std::span<const uint8_t> data) override;
  PacketConnPtr PacketConn(PacketConnPtr pc) override;
  ConnPtr StreamConn(ConnPtr c, std::span<const uint8_t> iv) override;

  size_t getRandDataLengthForPackData(size_t n, size_t full) const;
  static int64_t trapezoidRandom(int64_t m, double d);
  void packData(Bytes& out, std::span<const uint8_t> data, size_t full);
  Result<void> packAuthData(Bytes& out, std::span<const uint8_t> data);
  const userData& User() const { return *user_; }
  const authData& Auth() const { return auth_; }

 private:
  BasePtr base_;
  std::shared_ptr<SharedAuth> shared_;
  const authAES128Function* f_;
  std::shared_ptr<const userData> user_;
  authData auth_;
  std::vector<uint8_t> iv_;
  bool hasSentHeader_ = false;
  uint32_t packID_ = 1, recvID_ = 1;
};

// The size lists of auth_chain_b, the same for every connection of one key.
struct dataSizeLists {
  std::vector<int> list, list2;
};
dataSizeLists initDataSize(std::span<const uint8_t> key);

class authChainA final : public Protocol {
 public:
  authChainA(BasePtr base, std::shared_ptr<SharedAuth> shared, std::string salt, std::shared_ptr<const userData> user,
             std::shared_ptr<const dataSizeLists> sizes)
      : base_(std::move(base)),
        shared_(std::move(shared)),
        salt_(std::move(salt)),
        user_(std::move(user)),
        sizes_(std::move(sizes)) {}
  Result<void> Decode(Bytes& decoded, Bytes& undecoded) override;
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) override;
  Result<void> Encode(Bytes& out, std::span<const uint8_t> data) override;
  Result<void> EncodePacket(Bytes& out, std::span<const uint8_t> data) override;
  PacketConnPtr PacketConn(PacketConnPtr pc) override;
  ConnPtr StreamConn(ConnPtr c, std::span<const uint8_t> iv) override;

  // The padding length rule of the protocol (auth_chain_b when size lists are set).
  int64_t randDataLength(size_t n, const uint8_t hash[16], tools::XorShift128Plus& g) const;
  static int64_t tierRandom(size_t n, tools::XorShift128Plus& g);
  void packData(Bytes& out, std::span<const uint8_t> data);
  Result<void> packAuthData(Bytes& out, std::span<const uint8_t> data);
  const userData& User() const { return *user_; }
  const authData& Auth() const { return auth_; }
  bool IsB() const { return sizes_ != nullptr; }
  const dataSizeLists* Sizes() const { return sizes_.get(); }

 private:
  BasePtr base_;
  std::shared_ptr<SharedAuth> shared_;
  std::string salt_;
  std::shared_ptr<const userData> user_;
  std::shared_ptr<const dataSizeLists> sizes_;
  authData auth_;
  std::vector<uint8_t> iv_;
  bool hasSentHeader_ = false;
  uint8_t lastClientHash_[16] = {}, lastServerHash_[16] = {};
  std::unique_ptr<shadowsocks::shadowstream::RC4> encrypter_, decrypter_;
  tools::XorShift128Plus randomClient_, randomServer_;
  uint32_t packID_ = 1, recvID_ = 1;
};

// RC4 keyed with Kdf(Base64(userKey) || Base64(hash), 16), as auth_chain keys its streams.
shadowsocks::shadowstream::RC4 chainRC4(std::span<const uint8_t> userKey, std::span<const uint8_t> hash);

}  // namespace engine::transport::ssr::protocol
