#pragma once
// UDP over a Sudoku stream: each datagram is one frame (address length, payload length, the
// address, the payload), in both directions.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::sudoku {

// Header, address and payload as three writes; the caller keeps a frame's writes together.
awaitable<Result<void>> WriteDatagram(Conn* w, std::string address, std::span<const uint8_t> payload);
struct DatagramHeader {
  std::string address;
  size_t length = 0;
};
awaitable<Result<DatagramHeader>> readDatagramHeaderAndAddress(Conn* r);
struct Datagram2 {
  std::string address;
  std::vector<uint8_t> payload;
};
awaitable<Result<Datagram2>> ReadDatagram(Conn* r);

// The stream as a packet connection; writes from any number of tasks, one reader.
class UoTPacketConn final : public PacketConn {
 public:
  explicit UoTPacketConn(ConnPtr conn) : conn_(std::move(conn)) {}
  awaitable<Result<engine::Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  Result<void> Close() override { return conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return conn_->SetWriteDeadline(t); }
  const ConnPtr& conn() const { return conn_; }

 private:
  ConnPtr conn_;
  AsyncMutex writeMu_;
};

}  // namespace engine::transport::sudoku
