// The record reader on chosen records: the input is a list of pieces (kind byte, 2-byte
// length, bytes). Kind 0 puts the bytes on the wire as they are; kind 1 seals them as a
// record whose epoch and sequence are the piece's first 12 bytes, so the position checks and
// the buffering see sequences a peer chooses.
//
// The input, written through our own record writer with the same keys in two pieces, reads
// back unchanged.

#include <cstdlib>
#include <cstring>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/sudoku/crypto/record.h"

namespace crypto = engine::transport::sudoku::crypto;

static int FuzzRecord(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> base(32, 0x42);
  if (size == 0) return 0;
  const std::string method = data[0] & 1 ? "aes-128-gcm" : "chacha20-poly1305";
  std::vector<uint8_t> wire;
  size_t pos = 1;
  while (pos + 3 <= size && wire.size() < 300000) {
    const uint8_t kind = data[pos];
    const size_t len = std::min<size_t>(size_t(data[pos + 1]) << 8 | data[pos + 2], size - pos - 3);
    const uint8_t* piece = data + pos + 3;
    pos += 3 + len;
    if (kind % 2 == 0 || len < 12) {
      wire.insert(wire.end(), piece, piece + len);
      continue;
    }
    uint32_t epoch = uint32_t(piece[0]) << 24 | uint32_t(piece[1]) << 16 | uint32_t(piece[2]) << 8 | piece[3];
    auto aead = crypto::EpochAEAD::New(method, base, epoch, true);
    if (!aead) continue;
    std::vector<uint8_t> rec(2 + len + 16);
    rec[0] = uint8_t((len + 16) >> 8);
    rec[1] = uint8_t(len + 16);
    std::memcpy(rec.data() + 2, piece, len);
    (*aead)->Seal(rec.data() + 2, rec.data() + 14, len - 12);
    wire.insert(wire.end(), rec.begin(), rec.end());
  }
  auto in = std::make_shared<engine::ScriptedConn>(std::move(wire));
  auto c = *crypto::RecordConn::New(in, method, base, base);
  engine::RunUntilComplete([c, bufsize = size_t(1 + data[0] % 200)]() -> engine::awaitable<void> {
    std::vector<uint8_t> b(bufsize);
    for (int i = 0; i < 100000; ++i) {
      auto n = co_await c->Read(b);
      if (!n) break;
    }
  });
  const std::span<const uint8_t> payload(data + 1, size - 1);
  auto sink = std::make_shared<engine::ScriptedConn>(std::vector<uint8_t>());
  auto w = *crypto::RecordConn::New(sink, method, base, base);
  std::vector<uint8_t> got;
  engine::RunUntilComplete([&]() -> engine::awaitable<void> {
    const size_t cut = payload.size() / 3;
    for (auto piece : {payload.first(cut), payload.subspan(cut)}) {
      auto n = co_await w->Write(piece);
      if (!n || *n != piece.size()) std::abort();
    }
    auto r = *crypto::RecordConn::New(std::make_shared<engine::ScriptedConn>(sink->output), method, base, base);
    std::vector<uint8_t> b(1 + data[0] % 200);
    for (;;) {
      auto n = co_await r->Read(b);
      if (!n) {
        if (!engine::Is(n.error(), engine::ErrEOF)) std::abort();
        break;
      }
      got.insert(got.end(), b.begin(), b.begin() + long(*n));
    }
  });
  if (!std::equal(got.begin(), got.end(), payload.begin(), payload.end())) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzRecord(data, size); }
