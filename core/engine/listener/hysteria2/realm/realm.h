#pragma once
// The realm rendezvous server: HTTP/1.1 (over TLS when a certificate and its key are given)
// on every listen address, the API of api.h over one registry, and the reaper.
//
//   auto l = hysteria2_realm::New(lc, record);   // every address serving
//   hysteria2_realm::Install();                   // the "hysteria2-realm" listener kind
//

#include <memory>
#include <string>
#include <vector>

#include "core/engine/listener/config/server.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/listener/hysteria2/realm/api.h"
#include "core/engine/listener/kinds/kinds.h"

namespace engine::listener::hysteria2_realm {

using constant::TunnelPtr;

struct Hysteria2RealmServer {
  bool Enable = false;
  std::string Listen;  // addresses separated by ","
  std::string Token;
  int MaxRealms = 0;       // 0 or less: no limit
  int MaxRealmsPerIP = 0;  // 0 or less: no limit
  std::string TrustedProxyHeader;
  std::string RealmNamePattern;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> ALPN;  // carried only: the TLS side offers no protocol
  std::string String() const;
};
const common::structure::Table<Hysteria2RealmServer>& StructureFields(const Hysteria2RealmServer*);

class Listener final : public frame::Server {
 public:
  Listener(Hysteria2RealmServer config, RegistryPtr registry, APIOptions api);
  ~Listener() override;
  awaitable<void> HandleConn(ConnPtr conn, inbound::Additions additions) override;
  // The listeners, then the reaper; sessions and requests in progress go on.
  Result<void> Close() override;
  const RegistryPtr& Registry() const { return registry_; }

 private:
  friend Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig&, Hysteria2RealmServer, TunnelPtr,
                                              inbound::Additions, APIOptions, NowFunc);
  Hysteria2RealmServer config_;
  RegistryPtr registry_;
  APIOptions api_;
  component::httpserver::Handler routes_;
  CancelFunc cancel_;
};

// "invalid realm name pattern %q: %v", the TLS loaders' errors, each listen item's error (the
// listeners already opened are closed again). api and now are for tests.
Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig& lc, Hysteria2RealmServer config,
                                     TunnelPtr tunnel = nullptr, inbound::Additions additions = {},
                                     APIOptions api = {}, NowFunc now = {});

// ---- the "hysteria2-realm" kind ----

struct Hysteria2RealmServerOption final : kinds::OptionConfig {
  kinds::BaseOption BaseOpt;
  std::string Token;  // required
  int MaxRealms = 0;
  int MaxRealmsPerIP = 0;
  std::string TrustedProxyHeader;
  std::string RealmNamePattern;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> ALPN;
  std::string_view Kind() const override { return "hysteria2-realm"; }
  std::string JSONText() const override;
  const kinds::BaseOption& Base() const override { return BaseOpt; }
};
const common::structure::Table<Hysteria2RealmServerOption>& StructureFields(const Hysteria2RealmServerOption*);

// The option record with the kind's four defaults.
Hysteria2RealmServerOption DefaultHysteria2RealmServerOption();
Hysteria2RealmServer BuildHysteria2RealmServer(const Hysteria2RealmServerOption& option, const kinds::Base& base);
// Nothing open until Listen ("Hysteria2_Realm[%s] proxy listening at: %s").
Result<kinds::InboundListenerPtr> NewHysteria2RealmServer(std::shared_ptr<Hysteria2RealmServerOption> option);

void Install();

}  // namespace engine::listener::hysteria2_realm
