#pragma once
// The Hysteria 2 server inbound: one UDP socket and one Hysteria 2 server per listen address,
// every authenticated stream and UDP session handed to the tunnel through the shared inbound
// handler, everyone else answered by the masquerade (files, a reverse proxy, or 404).
//
//   auto l = hysteria2::New(lc, record, tunnel, additions);   // every address serving
//   hysteria2::Install();   // the "hysteria2" listener kind

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/listener/config/server.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/listener/kinds/kinds.h"
#include "core/engine/transport/hysteria2/realm/realm.h"
#include "core/engine/transport/hysteria2/server.h"

namespace engine::listener::hysteria2 {

using constant::TunnelPtr;

// Registration at a realm rendezvous server; every key optional.
struct RealmOption {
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
  std::string Proxy;
};

// The server record. Its text form writes enable, listen, certificate, private-key,
// mux-option and realm-opts always and every other key only when set.
struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;  // addresses separated by ","
  std::map<std::string, std::string> Users;  // user name -> password
  std::string Obfs;  // "", "salamander" or "gecko"
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0, ObfsMaxPacketSize = 0;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;  // milliseconds; 0: 30 s
  std::vector<std::string> ALPN;
  std::string Up, Down;  // bandwidth texts
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;  // file:///dir, http(s)://host/path?query, or empty
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;  // 0: 1197
  config::MuxOption MuxOption;
  RealmOption RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0, MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0, MaxConnectionReceiveWindow = 0;
  std::string String() const;
};
const common::structure::Table<RealmOption>& StructureFields(const RealmOption*);
const common::structure::Table<Hysteria2Server>& StructureFields(const Hysteria2Server*);

class Listener final : public config::MultiAddrListener {
 public:
  explicit Listener(Hysteria2Server config) : config_(std::move(config)) {}
  ~Listener() override;
  std::vector<std::string> AddrList() const override;
  // Every server first, then every socket; the last failure is the result.
  Result<void> Close() override;
  // The record as New received it, before any default.
  std::string Config() const override { return config_.String(); }

  const transport::hysteria2::ServerOptions& Options() const { return options_; }
  const std::vector<transport::hysteria2::ServerPtr>& Services() const { return services_; }
  // The registration at the realm server (none without realm-opts).
  const std::shared_ptr<transport::hysteria2::realm::Agent>& Realm() const { return realm_; }

 private:
  friend Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig&, Hysteria2Server, TunnelPtr,
                                              inbound::Additions);
  std::atomic<bool> closed_{false};
  Hysteria2Server config_;
  std::vector<PacketConnPtr> udpListeners_;
  std::vector<transport::hysteria2::ServerPtr> services_;
  transport::hysteria2::ServerOptions options_;
  std::shared_ptr<transport::hysteria2::realm::Agent> realm_;
};

// Fails, in this order, on the handler, the TLS loaders, the obfuscation ("missing obfs
// password" before "unknown obfs type: %s"), the masquerade URL, the realm settings, the
// server's own checks, and each listen item; sockets of earlier items are closed again.
Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig& lc, Hysteria2Server config, TunnelPtr tunnel,
                                     inbound::Additions additions = {});

// ---- the masquerade ----

// "file" URLs: the files below the URL's path; "http" and "https": a reverse proxy reaching
// the target through the tunnel. "parse masquerade URL: %s", "unknown masquerade URL scheme: %s".
Result<std::shared_ptr<transport::hysteria2::MasqueradeHandler>> NewMasquerade(std::string_view url,
                                                                              TunnelPtr tunnel);
// The outgoing path and query of the reverse proxy: one "/" between the two paths, the two
// queries joined by "&" (either alone when the other is empty).
std::string JoinPath(std::string_view target, std::string_view request);
std::string JoinQuery(std::string_view target, std::string_view request);

// ---- the "hysteria2" kind of the listeners section ----

// certificate and private-key must be written.
struct Hysteria2Option final : kinds::OptionConfig {
  kinds::BaseOption BaseOpt;
  std::map<std::string, std::string> Users;
  std::string Obfs;
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0, ObfsMaxPacketSize = 0;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up, Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  kinds::MuxOption MuxOption;
  RealmOption RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0, MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0, MaxConnectionReceiveWindow = 0;
  std::string_view Kind() const override { return "hysteria2"; }
  std::string JSONText() const override;
  const kinds::BaseOption& Base() const override { return BaseOpt; }
};
const common::structure::Table<Hysteria2Option>& StructureFields(const Hysteria2Option*);

// The server record of an entry: Enable set, Listen the base's addresses joined with ",",
// every key copied.
Hysteria2Server BuildHysteria2Server(const Hysteria2Option& option, const kinds::Base& base);
// Nothing open until Listen ("Hysteria2[%s] proxy listening at: %s").
Result<kinds::InboundListenerPtr> NewHysteria2(std::shared_ptr<Hysteria2Option> option);

// Installs the "hysteria2" listener kind.
void Install();

}  // namespace engine::listener::hysteria2
