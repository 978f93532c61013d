#pragma once
// What the adapters' own tests share: a server half's listener on a free loopback port, and
// the metadata of one connection or flow.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/common/socket/tcp.h"
#include "core/engine/constant/adapters.h"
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

// Four bytes through a proxied stream and back from the server half's echo; closes it.
inline awaitable<void> PingStream(Result<constant::ConnPtr> c) {
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) co_return;
  std::vector<uint8_t> ping = {1, 2, 3, 4};
  EXPECT_TRUE(co_await (*c)->Write(ping));
  std::vector<uint8_t> got(4);
  EXPECT_TRUE(co_await ReadFull(**c, got));
  EXPECT_EQ(got, ping);
  (void)(*c)->Close();
}

// Three bytes through a proxied flow to 192.0.2.53:53 and an answer of three bytes from there;
// closes it.
inline awaitable<void> PingFlow(Result<constant::PacketConnPtr> pc) {
  EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
  if (!pc) co_return;
  const NetAddr to("udp", AddrPort(IP::V4(192, 0, 2, 53), 53));
  std::vector<uint8_t> q = {9, 8, 7};
  EXPECT_TRUE(co_await (*pc)->WriteTo(q, to));
  std::vector<uint8_t> buf(65535);
  auto d = co_await (*pc)->ReadFrom(buf);
  EXPECT_TRUE(d) << (d ? "" : d.error().Message());
  if (d) {
    EXPECT_EQ(d->n, 3u);
    EXPECT_EQ(d->addr.String(), to.String());
  }
  (void)(*pc)->Close();
}

}  // namespace engine::adapter::outbound::loopback_test
