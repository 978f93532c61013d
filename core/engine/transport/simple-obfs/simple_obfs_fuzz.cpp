// simple-obfs from the other side: a server's HTTP response head and TLS disguise records at
// the client, and a client's request and ClientHello at the server. The first byte picks the
// mode and the read size.

#include "core/engine/transport/simple-obfs/obfs.h"
#include "tests/fuzz/fuzz_conn.h"

namespace obfs = engine::transport::simpleobfs;
using engine::awaitable;

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  auto raw = std::make_shared<engine::fuzzing::InputConn>(in, 1 + (data[0] >> 2) * 16);
  engine::ConnPtr c;
  switch (data[0] & 3) {
    case 0: c = obfs::NewHTTPObfs(raw, "bing.com", "80"); break;
    case 1: c = obfs::NewHTTPObfsServer(raw); break;
    case 2: c = obfs::NewTLSObfs(raw, "bing.com"); break;
    case 3: c = obfs::NewTLSObfsServer(raw); break;
  }
  engine::RunUntilComplete([&]() -> awaitable<void> {
    // A client speaks first; a server answers once it has read.
    if ((data[0] & 1) == 0) {
      const uint8_t hello[] = "hello";
      if (!co_await c->Write(hello)) co_return;
    }
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < 256; i++) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (i == 0 && (data[0] & 1)) (void)co_await c->Write(std::span<const uint8_t>(buf.data(), *n));
    }
  });
  (void)c->Close();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
