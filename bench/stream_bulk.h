#pragma once
// The bulk service of the stream benchmarks that compare a disguise with plain TLS: both sides
// of one run serve the same commands over their stream, so the ratios compare the layers only.
//   'U' n: the server takes n bytes and answers one; 'D' n: it sends n bytes; 'E': it echoes
//   one byte (a first byte for dial timings).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/common/socket/conn.h"

namespace zup::bench {

inline constexpr uint64_t kBulkBytes = 256ull << 20;
inline constexpr size_t kBulkChunk = 64 * 1024;

inline engine::awaitable<void> ServeBulk(engine::ConnPtr c) {
  std::vector<uint8_t> buf(kBulkChunk);
  for (;;) {
    uint8_t cmd[9];
    if (!co_await engine::ReadFull(*c, cmd)) break;
    uint64_t n = 0;
    for (int i = 1; i < 9; i++) n = n << 8 | cmd[i];
    if (cmd[0] == 'U') {
      while (n > 0) {
        auto r = co_await c->Read(std::span(buf).first(std::min<uint64_t>(n, buf.size())));
        if (!r) co_return;
        n -= *r;
      }
      if (!co_await c->Write(std::span(buf).first(1))) break;
    } else if (cmd[0] == 'D') {
      while (n > 0) {
        const size_t k = std::min<uint64_t>(n, buf.size());
        if (!co_await c->Write(std::span(buf).first(k))) co_return;
        n -= k;
      }
    } else {
      if (!co_await c->Write(std::span(cmd).first(1))) break;
    }
  }
  (void)c->Close();
}

inline engine::awaitable<bool> BulkCommand(engine::Conn& c, uint8_t cmd, uint64_t n) {
  uint8_t h[9] = {cmd};
  for (int i = 8; i >= 1; i--, n >>= 8) h[i] = uint8_t(n);
  co_return bool(co_await c.Write(h));
}

// Seconds for kBulkBytes up and kBulkBytes down; 0 on a failure.
inline engine::awaitable<double> BulkSeconds(engine::Conn& c) {
  std::vector<uint8_t> buf(kBulkChunk, 0x5a);
  auto start = std::chrono::steady_clock::now();
  if (!co_await BulkCommand(c, 'U', kBulkBytes)) co_return 0;
  for (uint64_t left = kBulkBytes; left > 0;) {
    const size_t k = std::min<uint64_t>(left, buf.size());
    if (!co_await c.Write(std::span(buf).first(k))) co_return 0;
    left -= k;
  }
  if (!co_await engine::ReadFull(c, std::span(buf).first(1))) co_return 0;
  if (!co_await BulkCommand(c, 'D', kBulkBytes)) co_return 0;
  for (uint64_t left = kBulkBytes; left > 0;) {
    auto r = co_await c.Read(std::span(buf).first(std::min<uint64_t>(left, buf.size())));
    if (!r) co_return 0;
    left -= *r;
  }
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Megabytes per second of one BulkSeconds run (both directions).
inline double BulkMBs(double secs) { return secs > 0 ? 2.0 * double(kBulkBytes) / secs / 1e6 : 0; }

}  // namespace zup::bench
