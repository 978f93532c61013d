#pragma once
// The engine's Shadowsocks cipher table: a method name and a password (or a raw key) give a
// Cipher that wraps stream and packet connections.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"
#include "core/engine/transport/shadowsocks/shadowstream/stream.h"

namespace engine::transport::shadowsocks::core {

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual PacketConnPtr PacketConn(PacketConnPtr pc) const = 0;
  virtual ConnPtr StreamConn(ConnPtr c) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

class AeadCipher final : public Cipher {
 public:
  AeadCipher(shadowaead::CipherPtr c, std::vector<uint8_t> key) : cipher(std::move(c)), Key(std::move(key)) {}
  PacketConnPtr PacketConn(PacketConnPtr pc) const override;
  ConnPtr StreamConn(ConnPtr c) const override;
  shadowaead::CipherPtr cipher;
  std::vector<uint8_t> Key;
};

class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr c, std::vector<uint8_t> key) : cipher(std::move(c)), Key(std::move(key)) {}
  PacketConnPtr PacketConn(PacketConnPtr pc) const override;
  ConnPtr StreamConn(ConnPtr c) const override;
  shadowstream::CipherPtr cipher;
  std::vector<uint8_t> Key;
};

// Pass-through: connections come back unchanged.
class dummy final : public Cipher {
 public:
  PacketConnPtr PacketConn(PacketConnPtr pc) const override { return pc; }
  ConnPtr StreamConn(ConnPtr c) const override { return c; }
};

extern const Error ErrCipherNotSupported;  // "cipher not supported"

// name in any letter case; key may be empty, then the password is stretched with Kdf.
Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password);

// The MD5 bytes-to-key derivation: D1 = MD5(password), Di = MD5(D(i-1) || password).
std::vector<uint8_t> Kdf(std::string_view password, size_t keyLen);

}  // namespace engine::transport::shadowsocks::core
