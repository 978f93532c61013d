// Datagrams from a peer: the crypt header's check, then the FEC header and Reed-Solomon
// recovery, then the KCP segments of a session (the first byte picks the crypt and whether
// the rest is one datagram or many, each prefixed by a length byte).

#include "core/engine/transport/kcptun/crypt.h"
#include "core/engine/transport/kcptun/fec.h"
#include "core/engine/transport/kcptun/kcp.h"

namespace kt = engine::transport::kcptun;

static int FuzzKcptunDatagram(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static uint8_t key[32] = {1, 2, 3};
  static auto aes = [] {
    std::string n = "aes";
    return kt::MakeBlockCrypt(n, std::span<const uint8_t, 32>(key, 32));
  }();
  static auto none = [] {
    std::string n = "none";
    return kt::MakeBlockCrypt(n, std::span<const uint8_t, 32>(key, 32));
  }();
  kt::BlockCrypt& block = (data[0] & 1) ? *none : *aes;
  kt::FecDecoder dec(3, 2);
  kt::Kcp kcp(0x01020304, [](std::span<const uint8_t>) {});
  kcp.SetStreamMode(true);
  auto feed = [&](std::span<const uint8_t> d) {
    std::vector<uint8_t> b(d.begin(), d.end());
    auto payload = (data[0] & 4) ? std::span<uint8_t>(b) : kt::OpenDatagram(block, b);
    if (payload.empty()) return;
    dec.Decode(payload, [&](std::span<const uint8_t> r) { kcp.Input(r, 0, true); });
    if (payload.size() > kt::kFecHeaderSizePlus2) kcp.Input(payload.subspan(kt::kFecHeaderSizePlus2), 0, false);
  };
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 2) {
    while (!rest.empty()) {
      size_t n = std::min<size_t>(rest[0], rest.size() - 1);
      feed(rest.subspan(1, n));
      rest = rest.subspan(1 + n);
    }
  } else {
    feed(rest);
  }
  std::vector<uint8_t> out(4096);
  while (kcp.Recv(out) > 0) {
  }
  kcp.Flush(100);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzKcptunDatagram(data, size); }
