// The stream sniffers on a connection's first bytes: TLS records to the ClientHello's name,
// the HTTP/1 Host header, HTTP/2 frames behind the preface. The first byte picks the sniffer.

#include "core/engine/component/sniffer/sniffer.h"

namespace sn = engine::component::sniffer;

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)sn::SniffTLS(in);
      break;
    case 1:
      (void)sn::ReadClientHello(in);
      break;
    case 2:
      (void)sn::internal::sniffHTTP1(in);
      (void)sn::internal::parseHeaderHostH1(in);
      break;
    case 3: {
      // The HTTP sniffer takes the HTTP/2 path for data that begins with the preface.
      static const sn::HTTPSniffer http({});
      (void)http.SniffData(in);
      break;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
