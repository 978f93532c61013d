#pragma once
// The GOST relay dialer: an engine dialer whose connections reach their target through a relay
// server (TLS to it, then one stream of its own smux session, when configured), each after one
// relay request and a success response.

#include <string>

#include "core/engine/constant/adapters.h"
#include "core/engine/transport/gost/relay.h"

namespace engine::transport::gost {

struct RelayOption {
  std::string Server;
  int Port = 0;
  bool Forward = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
};

class relayDialer final : public constant::Dialer {
 public:
  relayDialer(constant::DialerPtr base, RelayOption option) : base_(std::move(base)), option_(std::move(option)) {}

  awaitable<Result<engine::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  awaitable<Result<engine::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                        AddrPort rAddrPort) override;
  // The connection to the relay server for a target, TLS applied.
  awaitable<Result<engine::ConnPtr>> dialRelayServer(Context ctx, std::string target);
  std::string serverName(const std::string& dialAddr) const;
  const RelayOption& Option() const { return option_; }

 private:
  awaitable<Result<engine::ConnPtr>> withTLS(Context ctx, engine::ConnPtr c, std::string addr);
  constant::DialerPtr base_;
  RelayOption option_;
};

}  // namespace engine::transport::gost
