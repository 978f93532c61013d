#pragma once
// The "ssr" outbound: each TCP request is a connection to the server wrapped, from the bottom
// up, in the obfuscation plug-in, a stream cipher (or none) and the ShadowsocksR protocol,
// after which the target's SOCKS address is written. UDP datagrams go to the server through
// the cipher and the protocol, each led by its target address; the plug-in is TCP only.

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/ssr/obfs/obfs.h"
#include "core/engine/transport/ssr/protocol/protocol.h"

namespace engine::adapter::outbound {

struct ShadowSocksROption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
};

const common::structure::Table<ShadowSocksROption>& StructureFields(const ShadowSocksROption*);

class ShadowSocksR final : public BaseAdapter {
 public:
  ShadowSocksR(Base base, ShadowSocksROption option, transport::shadowsocks::core::CipherPtr cipher,
               transport::ssr::obfs::ObfsPtr obfs, transport::ssr::protocol::ProtocolPtr protocol)
      : BaseAdapter(std::move(base)),
        option_(std::move(option)),
        cipher_(std::move(cipher)),
        obfs_(std::move(obfs)),
        protocol_(std::move(protocol)) {}

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  // The layers above a TCP connection to the server, ending with the target's address.
  awaitable<Result<ConnPtr>> StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata);
  constant::ProxyInfo ProxyInfo() const override;

  const ShadowSocksROption& Option() const { return option_; }
  const transport::shadowsocks::core::CipherPtr& Cipher() const { return cipher_; }
  const transport::ssr::protocol::ProtocolPtr& Protocol() const { return protocol_; }
  const transport::ssr::obfs::ObfsPtr& Obfs() const { return obfs_; }

 private:
  ShadowSocksROption option_;
  transport::shadowsocks::core::CipherPtr cipher_;
  transport::ssr::obfs::ObfsPtr obfs_;
  transport::ssr::protocol::ProtocolPtr protocol_;
};

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption option);

// The adapter's datagrams: the target's SOCKS address and the payload, to the server.
class ssrPacketConn final : public common::net::packet::EnhancePacketConn {
 public:
  ssrPacketConn(PacketConnPtr pc, NetAddr rAddr);
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override;
  awaitable<Result<common::net::packet::Packet>> WaitReadFrom() override;
  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return pc_->SetWriteDeadline(t); }
  PacketConnPtr Upstream() const override { return pc_; }

 private:
  PacketConnPtr pc_;
  common::net::packet::EnhancePacketConnPtr enhanced_;
  NetAddr rAddr_;
};

// "parse addr error"
extern const Error ErrSSRParseAddr;

}  // namespace engine::adapter::outbound
