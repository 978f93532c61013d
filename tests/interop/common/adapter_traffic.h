#pragma once
// The traffic of the adapters' interop tests: an adapter made from its YAML mapping, and
// streams and datagrams through it to local echoes, checked byte for byte.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/interop/echo.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/common/structure/yaml.h"

namespace zup::interop::carriers {

// Decoded into Option and built by make; null (with the failure recorded) when either refuses.
template <class Option, class Make>
auto AdapterFromYAML(const std::string& yaml, Make make) -> typename decltype(make(Option{}))::value_type {
  auto v = engine::common::structure::LoadYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  if (!v) return nullptr;
  auto o = engine::adapter::outbound::option::DecodeProxyOption<Option>(*v);
  EXPECT_TRUE(o) << yaml << ": " << (o ? "" : o.error().Message());
  if (!o) return nullptr;
  auto a = make(std::move(*o));
  EXPECT_TRUE(a) << yaml << ": " << (a ? "" : a.error().Message());
  return a ? *a : nullptr;
}

// n streams opened through a to a local TCP echo, then each a checked 256 KiB transfer.
inline engine::awaitable<void> EchoStreams(std::shared_ptr<engine::constant::ProxyAdapter> a, int n) {
  namespace echo = engine::adapter::outbound::interop;
  auto tl = engine::ListenTCP(engine::AddrPort(engine::IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(tl);
  if (!tl) co_return;
  std::shared_ptr<engine::TCPListener> tcp(std::move(*tl));
  engine::Spawn(echo::EchoTCP(tcp));
  std::vector<engine::constant::ConnPtr> conns;
  for (int i = 0; i < n; i++) {
    auto c = co_await a->DialContext(engine::Context(), echo::Target(tcp->Addr().Port()));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (c) conns.push_back(*c);
  }
  for (auto& c : conns) {
    EXPECT_TRUE(co_await echo::Transfer(*c));
    (void)c->Close();
  }
  (void)tcp->Close();
}

// One flow through a to a local UDP echo: a datagram of each size, each back whole from the
// echo's address.
inline engine::awaitable<void> EchoDatagrams(std::shared_ptr<engine::constant::ProxyAdapter> a,
                                             std::vector<size_t> sizes) {
  using namespace std::chrono_literals;
  namespace echo = engine::adapter::outbound::interop;
  auto ul = engine::ListenUDP(engine::AddrPort(engine::IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(ul);
  if (!ul) co_return;
  engine::UDPConnPtr peer = *ul;
  engine::Spawn(echo::EchoUDP(peer));
  const uint16_t port = peer->LocalAddr().Port();
  auto pc = co_await a->ListenPacketContext(engine::Context(), echo::Target(port, true));
  EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
  if (pc) {
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 15s);
    const engine::NetAddr to("udp", engine::AddrPort(engine::IP::V4(127, 0, 0, 1), port));
    std::vector<uint8_t> buf(65535);
    for (size_t size : sizes) {
      std::vector<uint8_t> payload(size);
      for (size_t i = 0; i < size; i++) payload[i] = uint8_t(i * 13 + size);
      EXPECT_TRUE(co_await (*pc)->WriteTo(payload, to));
      auto d = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(d) << (d ? "" : d.error().Message());
      if (!d) break;
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(d->n)), payload) << size;
      EXPECT_EQ(d->addr.String(), to.String());
    }
    (void)(*pc)->Close();
  }
  (void)peer->Close();
}

}  // namespace zup::interop::carriers
