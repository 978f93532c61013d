#pragma once
// The VMess stream: the request header (sent at once or with the first write), the response
// header checked before the first byte is delivered, and the chunked body both ways.

#include <memory>
#include <vector>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/vmessproto/client.h"

namespace engine::transport::vmessproto {

class StreamConn final : public common::buf::WrapperConn<engine::Conn>,
                         public common::buf::EarlyConn,
                         public std::enable_shared_from_this<StreamConn> {
 public:
  StreamConn(ConnPtr c, std::vector<uint8_t> header, RequestKeys keys, bool aead, std::array<uint8_t, 16> respKey,
             std::array<uint8_t, 16> respIV, ChunkWriter w, ChunkReader r, NetAddr dest);

  // The server's side of a request: nothing to read before the body, and `response` (the
  // response header) goes out in front of the first chunk written.
  static std::shared_ptr<StreamConn> ServerSide(ConnPtr c, std::vector<uint8_t> response, RequestKeys keys,
                                                ChunkWriter w, ChunkReader r);

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  // An empty write sends the end chunk.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  NetAddr RemoteAddr() const override { return dest_; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  bool NeedHandshake() const override { return !header_.empty(); }

  awaitable<Result<void>> SendHeader();
  // One datagram per chunk.
  awaitable<Result<size_t>> ReadPacket(std::span<uint8_t> b);
  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b);

 private:
  awaitable<Result<void>> ReadResponseHeader();
  awaitable<Result<void>> WriteChunks(std::span<const uint8_t> b, size_t max);
  // Server bytes are read ahead in large pieces, so the small length fields of many short
  // chunks cost no read each.
  std::shared_ptr<engine::Conn> ahead_;
  std::vector<uint8_t> header_;
  RequestKeys keys_;
  bool aead_;
  std::array<uint8_t, 16> respKey_, respIV_;
  ChunkWriter w_;
  ChunkReader r_;
  NetAddr dest_;
  bool responded_ = false;
  Error rerr_, werr_;
  // The chunk being delivered, when the caller's buffer was too small for it.
  common::pool::Bytes rbuf_;
  std::span<uint8_t> pending_;
};

// A UDP flow over one VMess stream (the UDP command): the destination is fixed.
PacketConnPtr NewStreamPacketConn(std::shared_ptr<StreamConn> c, NetAddr dest);

}  // namespace engine::transport::vmessproto
