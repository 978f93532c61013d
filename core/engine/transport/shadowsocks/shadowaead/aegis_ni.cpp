// AEGIS on the processor's AES instructions; compiled with them enabled, called only where
// the processor reports them.

#include <wmmintrin.h>

#include "core/engine/transport/shadowsocks/shadowaead/aegis_impl.h"

namespace engine::transport::shadowsocks::shadowaead::aegis {

namespace {

struct NiBlock {
  __m128i v;
  static NiBlock Load(const uint8_t* p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }
  static void Store(uint8_t* p, NiBlock b) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b.v); }
  static NiBlock Round(NiBlock in, NiBlock key) { return {_mm_aesenc_si128(in.v, key.v)}; }
  friend NiBlock Xor(NiBlock a, NiBlock b) { return {_mm_xor_si128(a.v, b.v)}; }
  friend NiBlock And(NiBlock a, NiBlock b) { return {_mm_and_si128(a.v, b.v)}; }
};

}  // namespace

const Impl& NiImpl() {
  static const Impl impl{SealMessage<State128L<NiBlock>>, OpenMessage<State128L<NiBlock>>,
                         SealMessage<State256<NiBlock>>, OpenMessage<State256<NiBlock>>};
  return impl;
}

}  // namespace engine::transport::shadowsocks::shadowaead::aegis
