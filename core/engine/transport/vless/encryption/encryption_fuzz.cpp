// The server's view of peer bytes: the hello (relay elements, hash chain, length block, the
// 0-RTT ticket path and its noise), and the record reader (headers, bodies, the hidden
// headers of mode "random") over a connection with fixed keys. The first byte picks the
// part, the mode and the read size; the settings parsers get the rest as text.
//
// The record part also writes the input through our own record writer with the same keys
// (and the same header masking) and reads it back unchanged.

#include <algorithm>
#include <cstdlib>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "tests/fuzz/fuzz_conn.h"

using engine::awaitable;
namespace enc = engine::transport::vless::encryption;

static const enc::ServerInstancePtr& FuzzServer(int mode) {
  static enc::ServerInstancePtr servers[3];
  if (!servers[mode]) {
    static const char* texts[3] = {
        "mlkem768x25519plus.native.600s.100-35-35.AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA",
        "mlkem768x25519plus.xorpub.600s.100-35-35.AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA",
        "mlkem768x25519plus.random.600s.100-35-35.AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"};
    servers[mode] = *enc::NewServer(texts[mode]);
  }
  return servers[mode];
}

static void EncFuzzRun(const uint8_t* data, size_t size) {
  const uint8_t sel = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (sel & 3) {
    case 0: {
      (void)enc::NewClient(text);
      (void)enc::NewServer(text);
      (void)enc::ParsePadding(text);
      return;
    }
    case 1: {
      engine::RunUntilComplete([&]() -> awaitable<void> {
        const auto& server = FuzzServer((sel >> 2) % 3);
        auto conn = std::make_shared<engine::fuzzing::InputConn>(in, 1 + (sel >> 4) * 97);
        auto c = co_await server->Handshake({}, conn);
        if (!c) co_return;
        std::vector<uint8_t> buf(512);
        for (int i = 0; i < 32; i++)
          if (!co_await (*c)->Read(buf)) break;
      });
      return;
    }
    default: {
      engine::RunUntilComplete([&]() -> awaitable<void> {
        static const uint8_t kKey[96] = {1, 2, 3};
        static const uint8_t kIV[16] = {4, 5, 6};
        auto carrier = std::make_shared<engine::fuzzing::InputConn>(in, 1 + (sel >> 4) * 211);
        engine::ConnPtr under = carrier;
        if (sel & 4) {
          auto xc = std::make_shared<enc::XorConn>(carrier);
          xc->PeerCTR = enc::NewCTR(kKey, kIV);
          xc->CTRStream = enc::NewCTR(kKey, kIV);
          under = xc;
        }
        auto c = std::make_shared<enc::CommonConn>(under, (sel & 8) != 0);
        c->UnitedKey.assign(kKey, kKey + 96);
        c->Aead = enc::NewAEAD(kIV, c->UnitedKey, c->UseAES);
        c->PeerAead = enc::NewAEAD(kIV, c->UnitedKey, c->UseAES);
        std::vector<uint8_t> buf((sel & 0x20) ? 100 : 9000);
        for (int i = 0; i < 64; i++)
          if (!co_await c->Read(buf)) break;

        auto keyed = [&](engine::ConnPtr carrier, bool writer) -> std::shared_ptr<enc::CommonConn> {
          engine::ConnPtr u = carrier;
          if (sel & 4) {
            auto xc = std::make_shared<enc::XorConn>(carrier);
            xc->PeerCTR = enc::NewCTR(kKey, kIV);
            xc->CTRStream = enc::NewCTR(kKey, kIV);
            u = xc;
          }
          auto k = std::make_shared<enc::CommonConn>(u, (sel & 8) != 0);
          k->UnitedKey.assign(kKey, kKey + 96);
          (writer ? k->Aead : k->PeerAead) = enc::NewAEAD(kIV, k->UnitedKey, k->UseAES);
          return k;
        };
        auto sink = std::make_shared<engine::ScriptedConn>(std::vector<uint8_t>());
        auto w = keyed(sink, true);
        const size_t cut = in.size() / 2;
        for (auto piece : {in.first(cut), in.subspan(cut)}) {
          auto n = co_await w->Write(piece);
          if (!n || *n != piece.size()) std::abort();
        }
        auto r = keyed(std::make_shared<engine::ScriptedConn>(sink->output), false);
        std::vector<uint8_t> got;
        for (;;) {
          auto n = co_await r->Read(buf);
          if (!n) {
            if (!engine::Is(n.error(), engine::ErrEOF)) std::abort();
            break;
          }
          got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
        }
        if (!std::equal(got.begin(), got.end(), in.begin(), in.end())) std::abort();
      });
      return;
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 1) EncFuzzRun(data, size);
  return 0;
}
