// The hint-spelling reader on arbitrary raw input, under the entropy, ASCII and a custom
// layout; the first byte picks the table and the caller's buffer size.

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
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzGrid(data, size); }
