// The version-4 frame reader on chosen plaintext: the input is a list of pieces (one byte
// kind, two bytes length, then bytes), each sealed as a peer would seal it with the key of a
// fixed salt, so the reader's checks of headers, lengths and padding see what a peer chooses.
// kind 0: a 7-byte-or-other header; kind 1: padding bytes in the clear; kind 2: a payload.

#include <array>

#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/snell/snell.h"
#include "core/engine/common/runtime/loop.h"

namespace snell = engine::transport::snell;
namespace aead = engine::transport::shadowsocks::shadowaead;
using Bytes = std::vector<uint8_t>;

static int FuzzSnellV4(const uint8_t* data, size_t size) {
  static const Bytes psk = {'f', 'u', 'z', 'z'};
  static const Bytes salt(16, 7);
  static const auto key = *snell::DeriveKey(psk, salt);
  auto sealer = *aead::NewAESGCM(std::span(key.data(), 16));
  Bytes wire(salt);
  uint8_t nonce[12] = {};
  size_t pos = 0;
  while (pos + 3 <= size && wire.size() < 200000) {
    const uint8_t kind = data[pos];
    const size_t len = std::min<size_t>(size_t(data[pos + 1]) << 8 | data[pos + 2], size - pos - 3);
    std::span<const uint8_t> piece(data + pos + 3, len);
    pos += 3 + len;
    if (kind % 3 == 1) {
      wire.insert(wire.end(), piece.begin(), piece.end());
      continue;
    }
    Bytes sealed(piece.begin(), piece.end());
    sealed.resize(len + aead::kTagSize);
    (void)sealer->Seal(nonce, sealed.data(), len);
    aead::Increment(nonce, 12);
    wire.insert(wire.end(), sealed.begin(), sealed.end());
  }
  auto in = std::make_shared<engine::ScriptedConn>(std::move(wire));
  auto c = std::make_shared<snell::V4Conn>(in, psk);
  engine::RunUntilComplete([c]() -> engine::awaitable<void> {
    Bytes b(4096);
    for (int i = 0; i < 64; ++i) {
      auto n = co_await c->Read(b);
      if (!n) break;
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzSnellV4(data, size); }
