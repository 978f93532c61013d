// AEGIS, Deoxys and AEZ on the processor's AES instructions; compiled with them (and SSSE3's byte
// shuffle) enabled, called only where the processor reports them.

#include <tmmintrin.h>
#include <wmmintrin.h>

#include "core/engine/transport/shadowsocks/shadowaead/aegis_impl.h"
#include "core/engine/transport/shadowsocks/shadowaead/aez_impl.h"
#include "core/engine/transport/shadowsocks/shadowaead/deoxys_impl.h"

namespace engine::transport::shadowsocks::shadowaead {

namespace aesni {

struct NiBlock {
  __m128i v;
  static NiBlock Load(const uint8_t* p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }
  static void Store(uint8_t* p, NiBlock b) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b.v); }
  static NiBlock Round(NiBlock in, NiBlock key) { return {_mm_aesenc_si128(in.v, key.v)}; }
  static NiBlock Shuffle(NiBlock b, const uint8_t (&from)[16]) {
    return {_mm_shuffle_epi8(b.v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)))};
  }
  friend NiBlock Xor(NiBlock a, NiBlock b) { return {_mm_xor_si128(a.v, b.v)}; }
  friend NiBlock And(NiBlock a, NiBlock b) { return {_mm_and_si128(a.v, b.v)}; }
};

}  // namespace aesni

namespace aegis {
using aesni::NiBlock;
const Impl& NiImpl() {
  static const Impl impl{SealMessage<State128L<NiBlock>>, OpenMessage<State128L<NiBlock>>,
                         SealMessage<State256<NiBlock>>, OpenMessage<State256<NiBlock>>};
  return impl;
}

}  // namespace aegis

namespace deoxys {
const Impl& NiImpl() {
  static const Impl impl{Seal<aesni::NiBlock>, Open<aesni::NiBlock>};
  return impl;
}
}  // namespace deoxys

namespace aez {
const Impl& NiImpl() {
  static const Impl impl{HashWith<aesni::NiBlock>, PrfWith<aesni::NiBlock>, EncipherWith<aesni::NiBlock>};
  return impl;
}
}  // namespace aez

}  // namespace engine::transport::shadowsocks::shadowaead
