#pragma once
// The "hysteria2" outbound: TCP connections and UDP flows through the Hysteria 2 client over
// one QUIC connection, opened through the dial hook (ECH on that dial's own TLS copy, the
// engine's QUIC dial over the adapter's dialer), with Salamander or Gecko obfuscation, port
// hopping, and BBR through the hook when the login leaves the rate open.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/ech.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/transport/hysteria2/client.h"

namespace engine::adapter::outbound {

struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
};

struct Hysteria2Option {
  BasicOption basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string HopInterval;
  std::string Up;
  std::string Down;
  std::string Password;
  std::string Obfs;
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::optional<std::vector<std::string>> ALPN;  // absent: none set here
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  int HandshakeTimeout = 0;
  Hysteria2RealmOption RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
};

const common::structure::Table<Hysteria2RealmOption>& StructureFields(const Hysteria2RealmOption*);
const common::structure::Table<Hysteria2Option>& StructureFields(const Hysteria2Option*);

class Hysteria2 final : public BaseAdapter {
 public:
  Hysteria2(Base base, Hysteria2Option option);
  ~Hysteria2() override;

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  // Closes the client with "proxy removed".
  Result<void> Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  const Hysteria2Option& Option() const { return option_; }
  const transport::hysteria2::ClientOptions& ClientOptions() const { return client_->Options(); }
  const transport::hysteria2::ClientPtr& Client() const { return client_; }

 private:
  friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option);
  Hysteria2Option option_;
  transport::hysteria2::ClientPtr client_;
};

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option);

}  // namespace engine::adapter::outbound
