// The hint-spelling reader on arbitrary raw input, under the entropy, ASCII and a custom
// layout; the first byte picks the table and the caller's buffer size.
//
// The same bytes, written by our own writer of that table with padding in two pieces, read back
// as they were.

#include <cstdlib>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/sudoku/obfs/sudoku/conn.h"

namespace obfs = engine::transport::sudoku::obfs;

static int FuzzGrid(const uint8_t* data, size_t size) {
  static const obfs::TablePtr tables[3] = {*obfs::NewTableWithCustom("fuzz", "prefer_entropy", ""),
                                           *obfs::NewTableWithCustom("fuzz", "prefer_ascii", ""),
                                           *obfs::NewTableWithCustom("fuzz", "prefer_entropy", "xpxvvpvv")};
  if (size == 0) return 0;
  const obfs::TablePtr& t = tables[data[0] % 3];
  const size_t bufsize = 1 + data[0] / 3 % 64;
  auto in = std::make_shared<engine::ScriptedConn>(std::vector<uint8_t>(data + 1, data + size));
  auto c = std::make_shared<obfs::Conn>(in, t, 0, 0, true);
  engine::RunUntilComplete([c, bufsize]() -> engine::awaitable<void> {
    std::vector<uint8_t> b(bufsize);
    for (int i = 0; i < 100000; ++i) {
      auto n = co_await c->Read(b);
      if (!n) break;
    }
  });
  const std::vector<uint8_t> payload(data + 1, data + size);
  auto sink = std::make_shared<engine::ScriptedConn>(std::vector<uint8_t>());
  auto w = std::make_shared<obfs::Conn>(sink, t, 5, 40, false);
  const size_t cut = payload.size() / 3;
  engine::RunUntilComplete([&]() -> engine::awaitable<void> {
    auto a = co_await w->Write(std::span(payload).first(cut));
    auto b = co_await w->Write(std::span(payload).subspan(cut));
    if (!a || *a != cut || !b || *b != payload.size() - cut) std::abort();
  });
  auto back = std::make_shared<obfs::Conn>(std::make_shared<engine::ScriptedConn>(sink->output), t, 0, 0, false);
  std::vector<uint8_t> got;
  engine::RunUntilComplete([&]() -> engine::awaitable<void> {
    std::vector<uint8_t> b(bufsize);
    for (;;) {
      auto n = co_await back->Read(b);
      if (!n) {
        if (!engine::Is(n.error(), engine::ErrEOF)) std::abort();
        break;
      }
      got.insert(got.end(), b.begin(), b.begin() + long(*n));
    }
  });
  if (got != payload) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzGrid(data, size); }
