#pragma once
// A test tunnel behind the multiplex server, and a listener that hands every accepted carrier
// to the service: "source.example:N" streams get N MiB of zeros and end, any other destination
// is refused through the stream's reporter (as the tunnel does after a failed dial), and
// packet streams are echoed with each datagram's address. The interop tests and the
// servers_mux benchmark share it.

#include <algorithm>
#include <memory>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/mux/server.h"

namespace engine::transport::mux::interop {

class SourceTunnel final : public ServerHandler {
 public:
  int streams = 0;

  awaitable<void> NewConnection(ConnPtr conn, NetAddr dest) override {
    ++streams;
    if (!dest.IsHost() || dest.HostName() != "source.example") {
      if (auto r = common::net::FindUpstream<common::net::HandshakeReporter>(conn)) {
        r->HandshakeFailure(Errorf("dial %s: refused by the test tunnel", dest.String()));
      }
      (void)conn->Close();
      co_return;
    }
    static const std::vector<uint8_t> zeros(64 << 10);
    size_t left = size_t(dest.Port()) << 20;
    while (left > 0) {
      const size_t n = std::min(left, zeros.size());
      auto w = co_await conn->Write(std::span<const uint8_t>(zeros.data(), n));
      if (!w) break;
      left -= n;
    }
    (void)conn->Close();
  }
  awaitable<void> NewPacketConnection(PacketConnPtr conn, NetAddr) override {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto d = co_await conn->ReadFrom(buf);
      if (!d) break;
      auto w = co_await conn->WriteTo(std::span<const uint8_t>(buf.data(), d->n), d->addr);
      if (!w) break;
    }
  }
};

// Serves every carrier the listener accepts until it is closed.
inline awaitable<void> ServeCarriers(std::shared_ptr<TCPListener> ln, ServerOptions opts, ServerHandlerPtr tunnel) {
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    Spawn([](ConnPtr c, ServerOptions o, ServerHandlerPtr t) -> awaitable<void> {
      auto r = co_await ServeCarrier(c, o, t);
      (void)r;
    }(ConnPtr(*c), opts, tunnel));
  }
}

}  // namespace engine::transport::mux::interop
