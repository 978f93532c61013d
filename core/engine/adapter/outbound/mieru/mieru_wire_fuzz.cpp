// What a mieru peer sends that we parse: the datagram frames of a UDP association (read
// through the client's associate connection, which also decodes the SOCKS5 datagram inside,
// into a buffer of a size the input picks, from a stream split at sizes it picks), and the
// traffic-pattern text of a configuration. The first byte picks which.
//
// A datagram read, sent back through our own associate connection, reads again as the same
// payload from the same address.

#include <algorithm>
#include <cstdlib>

#include "core/engine/adapter/outbound/mieru/framing.h"
#include "core/engine/adapter/outbound/mieru/pattern.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "tests/fuzz/fuzz_conn.h"

using engine::awaitable;
namespace mieru = engine::adapter::outbound::mieru;

static int FuzzMieruWire(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  if (data[0] & 1) {
    auto p = mieru::DecodeTrafficPattern(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (p) {
      for (const auto& f : p->Fields) (void)p->Bytes(f);
    }
    (void)mieru::WalkRecord(std::span(data + 1, size - 1));
    return 0;
  }
  const size_t chunk = 1 + data[1];
  const size_t room = size_t(data[2]) * 16;
  auto conn = std::make_shared<engine::fuzzing::InputConn>(std::span(data + 3, size - 3), chunk);
  auto pc = std::make_shared<mieru::UDPAssociateConn>(std::make_shared<mieru::PacketOverStream>(conn));
  engine::RunUntilComplete([&]() -> awaitable<void> {
    std::vector<uint8_t> buf(room);
    for (int i = 0; i < 64; i++) {
      auto d = co_await pc->ReadFrom(buf);
      if (!d) break;
      const std::span<const uint8_t> got(buf.data(), d->n);
      auto sink = std::make_shared<engine::ScriptedConn>(std::vector<uint8_t>());
      mieru::UDPAssociateConn out(std::make_shared<mieru::PacketOverStream>(sink));
      if (!co_await out.WriteTo(got, d->addr)) continue;
      mieru::UDPAssociateConn back(
          std::make_shared<mieru::PacketOverStream>(std::make_shared<engine::ScriptedConn>(sink->output)));
      std::vector<uint8_t> again(sink->output.size());
      auto e = co_await back.ReadFrom(again);
      if (!e || e->n != d->n || !(e->addr == d->addr) || !std::equal(got.begin(), got.end(), again.begin())) {
        std::abort();
      }
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzMieruWire(data, size); }
