// Certificate decompression: zlib, brotli and zstd, each bounded by the length the server
// announced, so a small message cannot expand without limit.

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include "core/engine/component/tls/utls/internal.h"

namespace engine::component::tls::utls::internal {

Result<std::vector<uint8_t>> Decompress(uint16_t algorithm, std::span<const uint8_t> in, size_t want) {
  std::vector<uint8_t> out(want);
  size_t got = 0;
  bool ok = false;
  switch (algorithm) {
    case CertCompressionZlib: {
      uLongf n = uLongf(want);
      ok = uncompress(out.data(), &n, in.data(), uLong(in.size())) == Z_OK;
      got = n;
      break;
    }
    case CertCompressionBrotli: {
      size_t n = want;
      ok = BrotliDecoderDecompress(in.size(), in.data(), &n, out.data()) == BROTLI_DECODER_RESULT_SUCCESS;
      got = n;
      break;
    }
    case CertCompressionZstd: {
      size_t n = ZSTD_decompress(out.data(), want, in.data(), in.size());
      ok = !ZSTD_isError(n);
      got = ok ? n : 0;
      break;
    }
    default:
      return NewError("tls: unknown certificate compression algorithm");
  }
  if (!ok || got != want) return NewError("tls: failed to decompress the certificate message");
  return out;
}

}  // namespace engine::component::tls::utls::internal
