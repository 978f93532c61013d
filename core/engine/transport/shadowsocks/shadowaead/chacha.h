#pragma once
// A ChaCha key stream with a chosen round count, for the forms the crypto libraries do not
// offer: ChaCha8, and ChaCha20 that goes on past the end of its block counter.

#include <cstddef>
#include <cstdint>
#include <span>

namespace engine::transport::shadowsocks::chacha {

class Stream {
 public:
  // nonce: 8 bytes (64-bit counter in words 12-13) or 12 bytes (32-bit counter in word 12;
  // the counter carries into word 13 rather than stopping).
  Stream(std::span<const uint8_t, 32> key, std::span<const uint8_t> nonce, int rounds, uint64_t counter = 0);
  // XORs the next len(src) key-stream bytes into dst (dst may be src).
  void XOR(uint8_t* dst, const uint8_t* src, size_t n);
  // The next full 64-byte block, discarding any partial block in progress.
  void Block(uint8_t out[64]);

 private:
  void Next();
  uint32_t state_[16];
  uint8_t ks_[64];
  size_t used_ = 64;
  int rounds_;
};

// HChaCha20 of a key and a 16-byte input: the subkey of XChaCha20.
void HChaCha20(uint8_t out[32], std::span<const uint8_t, 32> key, const uint8_t in[16]);

}  // namespace engine::transport::shadowsocks::chacha
