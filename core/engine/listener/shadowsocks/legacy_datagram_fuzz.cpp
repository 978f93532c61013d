// The legacy server's datagrams once the cipher has opened them: the SOCKS address is split
// off and the rest goes to the tunnel, which reads the payload it was handed and drops it.

#include "core/engine/common/buf/buffer.h"
#include "core/engine/listener/shadowsocks/legacy.h"

namespace {

class TouchingTunnel final : public engine::constant::Tunnel {
 public:
  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, engine::constant::MetadataPtr) override { (void)conn->Close(); }
  void HandleUDPPacket(engine::constant::UDPPacketPtr p, engine::constant::MetadataPtr m) override {
    for (uint8_t c : p->Data()) sum += c;
    sum += m->DstPort;
    p->Drop();
  }
  std::shared_ptr<engine::constant::NatTable> NatTable() override { return nullptr; }
  unsigned sum = 0;
};

// The server's socket: nothing to read, replies discarded.
class SilentSocket final : public engine::common::net::packet::EnhancePacketConn {
 public:
  engine::awaitable<engine::Result<engine::Datagram>> ReadFrom(std::span<uint8_t>) override { co_return engine::ErrEOF; }
  engine::awaitable<engine::Result<engine::common::net::packet::Packet>> WaitReadFrom() override {
    co_return engine::ErrEOF;
  }
  engine::awaitable<engine::Result<size_t>> WriteTo(std::span<const uint8_t> b, engine::NetAddr) override {
    co_return b.size();
  }
  engine::Result<void> Close() override { return engine::Ok(); }
  engine::NetAddr LocalAddr() const override {
    return engine::NetAddr("udp", engine::AddrPort(engine::IP::V4(127, 0, 0, 1), 8388));
  }
  engine::Result<void> SetReadDeadline(engine::SteadyTime) override { return engine::Ok(); }
  engine::Result<void> SetWriteDeadline(engine::SteadyTime) override { return engine::Ok(); }
};

}  // namespace

static int FuzzLegacyDatagram(const uint8_t* data, size_t size) {
  static const auto tunnel = std::make_shared<TouchingTunnel>();
  static const auto socket = std::make_shared<SilentSocket>();
  auto b = engine::common::buf::NewSize(size ? size : 1);
  b.Write(std::span<const uint8_t>(data, size));
  engine::listener::shadowsocks::legacy::handleSocksUDP(
      socket, tunnel, std::move(b), engine::NetAddr("udp", engine::AddrPort(engine::IP::V4(127, 0, 0, 1), 4000)), {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzLegacyDatagram(data, size); }
