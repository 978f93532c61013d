#pragma once
// What the adapters' own tests share: a server half's listener on a free loopback port, and
// the metadata of one connection or flow.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/constant/metadata.h"

namespace engine::adapter::outbound::loopback_test {

struct Server {
  std::shared_ptr<TCPListener> l;
  uint16_t port = 0;
};

inline Server Listen() {
  auto tl = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(tl);
  Server s;
  if (!tl) return s;
  s.l = std::shared_ptr<TCPListener>(std::move(*tl));
  s.port = s.l->Addr().Port();
  return s;
}

inline constant::MetadataPtr Target(bool udp, std::string host, IP ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = udp ? constant::NetWork::UDP : constant::NetWork::TCP;
  m->Host = std::move(host);
  m->DstIP = ip;
  m->DstPort = port;
  return m;
}

}  // namespace engine::adapter::outbound::loopback_test
