/*
 * Gives a test two loopback peers that send back whatever they receive, so it can compare bytes
 * after a round trip. StartEchoes binds both sockets to port 0, reads back the ports the system
 * picked and spawns the loops, which end when an accept or a receive fails.
 */
#pragma once
// A TCP and a UDP echo server on loopback for the inbound's end-to-end tests.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/engine/common/socket/tcp.h"

namespace engine::listener::hysteria2::echo {

struct Echoes {
  std::unique_ptr<TCPListener> tcp;
  UDPConnPtr udp;
  uint16_t tcpPort = 0, udpPort = 0;
};

inline Echoes StartEchoes() {
  Echoes e;
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(l);
  e.tcp = std::move(*l);
  e.tcpPort = e.tcp->Addr().Port();
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(u);
  e.udp = *u;
  e.udpPort = e.udp->LocalAddr().Port();
  // The accept loop borrows the listener by raw pointer, so the returned struct has to outlive it.
  Spawn([](TCPListener* l) -> awaitable<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      Spawn([](ConnPtr c) -> awaitable<void> {
        std::vector<uint8_t> b(32 * 1024);
        for (;;) {
          auto r = co_await c->Read(b);
          if (!r) break;
          if (!co_await c->Write(std::span<const uint8_t>(b.data(), *r))) break;
        }
        (void)c->Close();
      }(*c));
    }
  }(e.tcp.get()));
  Spawn([](UDPConnPtr u) -> awaitable<void> {
    // Larger than the biggest UDP datagram, so nothing is cut off.
    std::vector<uint8_t> b(70000);
    for (;;) {
      auto r = co_await u->ReadFrom(b);
      if (!r) co_return;
      (void)co_await u->WriteTo(std::span<const uint8_t>(b.data(), r->n), r->addr);
    }
  }(e.udp));
  return e;
}

}  // namespace engine::listener::hysteria2::echo
