#pragma once
// Local echo services and a checked transfer, the far end of every proxied test connection.

#include <memory>
#include <vector>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/constant/adapters.h"

namespace engine::adapter::outbound::interop {

// Echoes every accepted stream until the listener closes. The servers hold their sockets,
// so a task resumed after its test ended finds them alive.
inline awaitable<void> EchoTCP(std::shared_ptr<TCPListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    Spawn([](TCPConnPtr c) -> awaitable<void> {
      std::vector<uint8_t> buf(32 * 1024);
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) break;
        if (!co_await c->Write(std::span<const uint8_t>(buf.data(), *n))) break;
      }
      (void)c->Close();
    }(*c));
  }
}

inline awaitable<void> EchoUDP(UDPConnPtr u) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = co_await u->ReadFrom(buf);
    if (!r) co_return;
    (void)co_await u->WriteTo(std::span<const uint8_t>(buf.data(), r->n), r->addr);
  }
}

// `size` bytes through the stream to an echo service and back, compared byte for byte.
inline awaitable<bool> Transfer(engine::Conn& c, size_t size = 256 * 1024) {
  auto out = std::make_shared<std::vector<uint8_t>>(size);
  std::vector<uint8_t> in(size);
  for (size_t i = 0; i < size; ++i) (*out)[i] = static_cast<uint8_t>(i * 7 + 3);
  auto wrote = std::make_shared<int>(0);
  Spawn([](engine::Conn* c, std::shared_ptr<std::vector<uint8_t>> out, std::shared_ptr<int> wrote) -> awaitable<void> {
    *wrote = (co_await c->Write(*out)) ? 1 : -1;
  }(&c, out, wrote));
  auto r = co_await ReadFull(c, in);
  while (*wrote == 0) co_await Yield();
  co_return r && *wrote == 1 && in == *out;
}

// A destination on this host's IPv4 loopback.
inline constant::MetadataPtr Target(uint16_t port, bool udp = false) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = udp ? constant::NetWork::UDP : constant::NetWork::TCP;
  m->DstIP = IP::MustParse("127.0.0.1");
  m->DstPort = port;
  return m;
}

}  // namespace engine::adapter::outbound::interop
