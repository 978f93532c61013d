#include "core/engine/transport/hysteria/conns/wechat/wechat.h"

#include <openssl/rand.h>

#include "core/engine/log/log.h"

namespace engine::transport::hysteria::conns::wechat {

ObfsWeChatUDPConn::ObfsWeChatUDPConn(PacketConnPtr orig, obfs::ObfuscatorPtr obfs, uint32_t sn)
    : orig_(std::move(orig)),
      obfs_(std::move(obfs)),
      readBuf_(std::make_unique<std::array<uint8_t, kBufferSize>>()),
      writeBuf_(std::make_unique<std::array<uint8_t, kBufferSize>>()),
      sn_(sn) {}

awaitable<Result<Datagram>> ObfsWeChatUDPConn::ReadFrom(std::span<uint8_t> p) {
  auto guard = co_await readMutex_.Lock();
  for (;;) {
    auto r = co_await orig_->ReadFrom(*readBuf_);
    if (!r) co_return r.error();
    if (r->n <= kHeaderSize) co_return Datagram{0, r->addr};
    const size_t n =
        obfs_->Deobfuscate(std::span<const uint8_t>(readBuf_->data() + kHeaderSize, r->n - kHeaderSize), p);
    if (n > 0) co_return Datagram{n, r->addr};
  }
}

awaitable<Result<size_t>> ObfsWeChatUDPConn::WriteTo(std::span<const uint8_t> p, NetAddr addr) {
  auto guard = co_await writeMutex_.Lock();
  uint8_t* h = writeBuf_->data();
  h[0] = 0xa1;
  h[1] = 0x08;
  // Big-endian: 0x00012345 goes out as 00 01 23 45.
  h[2] = uint8_t(sn_ >> 24);
  h[3] = uint8_t(sn_ >> 16);
  h[4] = uint8_t(sn_ >> 8);
  h[5] = uint8_t(sn_);
  h[6] = 0x00;
  h[7] = 0x10;
  h[8] = 0x11;
  h[9] = 0x18;
  h[10] = 0x30;
  h[11] = 0x22;
  h[12] = 0x30;
  sn_++;
  const size_t n = obfs_->Obfuscate(p, std::span<uint8_t>(writeBuf_->data() + kHeaderSize, kBufferSize - kHeaderSize));
  // An empty payload may give 0 bytes; for a non-empty one, 0 means failure.
  if (n == 0 && !p.empty()) co_return NewError("hysteria: packet too large to obfuscate");
  auto w = co_await orig_->WriteTo(std::span<const uint8_t>(writeBuf_->data(), kHeaderSize + n), std::move(addr));
  if (!w) co_return w.error();
  co_return p.size();
}

std::shared_ptr<ObfsWeChatUDPConn> NewObfsWeChatUDPConn(PacketConnPtr orig, obfs::ObfuscatorPtr obfs) {
  log::Infoln("new wechat");
  uint32_t r = 0;
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r) != 1) r = 0;
  return std::make_shared<ObfsWeChatUDPConn>(std::move(orig), std::move(obfs), r & 0xffff);
}

}  // namespace engine::transport::hysteria::conns::wechat
