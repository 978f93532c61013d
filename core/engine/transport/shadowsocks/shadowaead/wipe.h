#pragma once
// What an in-place open does when the tag does not match: the buffer, which may already hold
// unauthenticated plaintext, is wiped before the failure is returned.

#include <sodium.h>

#include "core/engine/transport/shadowsocks/shadowaead/aead.h"

namespace engine::transport::shadowsocks::shadowaead {

inline Error WipeAndFail(uint8_t* buf, size_t n) {
  if (n > 0) sodium_memzero(buf, n);
  return ErrOpen;
}

}  // namespace engine::transport::shadowsocks::shadowaead
