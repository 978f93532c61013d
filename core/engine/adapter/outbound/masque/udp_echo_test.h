#pragma once
// The outbound tests' UDP probe: one datagram through the outbound to an echo, and its answer.

#include <string>

#include "core/engine/adapter/outbound/masque.h"

namespace engine::adapter::outbound::masque_testing {

// The echo's answer to text sent to `to`; a few tries, since a datagram may be lost while the
// tunnel opens.
inline awaitable<Result<std::string>> UdpEcho(Masque& m, AddrPort to, const std::string& text) {
  using namespace std::chrono_literals;
  auto md = std::make_shared<Metadata>();
  md->NetWork = constant::NetWork::UDP;
  md->DstIP = to.Addr();
  md->DstPort = to.Port();
  auto [ctx, cancel] = WithTimeout(Context(), 60s);
  auto pc = co_await m.ListenPacketContext(ctx, md);
  if (!pc) co_return pc.error();
  std::vector<uint8_t> buf(2048);
  for (int i = 0; i < 30; i++) {
    auto w = co_await (*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                     NetAddr("udp", to));
    if (!w) co_return w.error();
    (void)(*pc)->SetReadDeadline(SteadyClock::now() + 1s);
    auto d = co_await (*pc)->ReadFrom(buf);
    if (d) {
      (void)(*pc)->Close();
      co_return std::string(buf.begin(), buf.begin() + d->n);
    }
  }
  (void)(*pc)->Close();
  co_return NewError("no echo");
}

}  // namespace engine::adapter::outbound::masque_testing
