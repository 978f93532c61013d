// The QUIC Initial sniffer on a UDP session's first datagrams. Datagrams come raw from the
// input (pieces with a 2-byte length), or, with the first byte odd, their frames are sealed
// here as a client would seal an Initial, so the frame reader and the CRYPTO reassembly see
// inputs past the packet protection.

#include "core/engine/component/sniffer/quic.h"
#include "core/engine/component/sniffer/testutil_test.h"
#include "tests/fuzz/fuzz_conn.h"

namespace sn = engine::component::sniffer;

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool seal = data[0] & 1;
  const auto& versions = sn::QUICVersions();
  const auto& version = versions[(data[0] >> 1) % versions.size()];
  auto pieces = engine::fuzzing::SplitPieces(std::span<const uint8_t>(data + 1, size - 1), 16);
  auto owner = std::make_shared<sn::quicPacketSender>(nullptr, [](engine::constant::Metadata&, const std::string&) {});
  auto& sender = *owner;
  for (auto& p : pieces) {
    std::vector<uint8_t> datagram;
    if (seal) {
      sn::testutil::InitialSpec spec;
      spec.s = &version;
      spec.dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
      spec.pn = p.empty() ? 0 : p[0];
      spec.frames.assign(p.begin() + (p.empty() ? 0 : 1), p.end());
      spec.payload_len = 20;
      datagram = sn::testutil::SealInitial(spec);
    } else {
      datagram = std::move(p);
    }
    if (!sender.readQUICData(datagram)) break;
  }
  (void)sender.Sniffed();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
