#pragma once
// The protocol server kinds of the `listeners` section: the disguise sub-records several kinds
// embed under the same keys, each with the Build that turns it into the server-side record,
// and the one listener every server kind is: its server record built once by the constructor,
// Listen starting the protocol server with the entry's listen configuration and additions.
//
//   auto l = NewTrojan(option, trojan::New);   // built, nothing open
//   (*l)->Listen(tunnel);                      // the server opens every address

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/listener/config/server.h"
#include "core/engine/listener/kinds/kinds.h"

namespace engine::listener::kinds {

// ---- disguise layers ----

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
};

struct ShadowTLSHandshakeOptions {
  std::string Dest;  // required
  std::string Proxy;
};

struct ShadowTLS {
  bool Enable = false;  // required
  int Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUser>> Users;
  ShadowTLSHandshakeOptions Handshake;
  std::optional<std::map<std::string, ShadowTLSHandshakeOptions>> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  // The map is always made (empty when the key was absent); an absent user list stays absent.
  config::ShadowTLS Build() const;
};

struct ResTLS {
  bool Enable = false;   // required
  std::string Dest;      // required
  std::string Password;  // required
  std::string RestlsScript;
  int MinRecordLen = 0;
  uint64_t RateLimit = 0;
  std::string Proxy;
  config::ResTLS Build() const;
};

struct JLSUser {
  std::string Username;  // required
  std::string Password;  // required
};

struct JLSConfig {
  bool Enable = false;                         // required
  std::optional<std::vector<JLSUser>> Users;  // required
  std::string SNI;
  std::string Dest;  // required
  std::optional<std::vector<std::string>> ALPN;
  std::string Proxy;
  uint64_t RateLimit = 0;
  // An absent or empty ALPN list gives an absent one.
  config::JLSConfig Build() const;
};

struct KcpTun {
  bool Enable = false;  // required
  config::KcpTunConfig Settings;
  config::KcpTun Build() const;
};

struct SimpleObfs {
  bool Enable = false;
  std::string Mode;
  config::SimpleObfs Build() const;
};

// ---- trojan ----

struct TrojanUser {
  std::string Username;
  std::string Password;  // required
};

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
};

struct TrojanOption final : OptionConfig {
  BaseOption BaseOpt;
  std::vector<TrojanUser> Users;  // required
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  kinds::ShadowTLS ShadowTLS;
  kinds::ResTLS ResTLS;
  kinds::JLSConfig JLSConfig;
  kinds::RealityConfig RealityConfig;
  kinds::MuxOption MuxOption;
  kinds::TrojanSSOption SSOption;
  std::string_view Kind() const override { return "trojan"; }
  std::string JSONText() const override;
  const BaseOption& Base() const override { return BaseOpt; }
};

// ---- anytls ----

struct AnyTLSOption final : OptionConfig {
  BaseOption BaseOpt;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  kinds::ShadowTLS ShadowTLS;
  kinds::ResTLS ResTLS;
  kinds::JLSConfig JLSConfig;
  bool AllowInsecure = false;
  std::string PaddingScheme;
  std::string_view Kind() const override { return "anytls"; }
  std::string JSONText() const override;
  const BaseOption& Base() const override { return BaseOpt; }
};

// ---- shadowsocks and snell ----

struct ShadowSocksOption final : OptionConfig {
  BaseOption BaseOpt;
  std::string Password;  // required
  std::string Cipher;    // required
  bool Udp = false;      // the factory presets true
  kinds::MuxOption MuxOption;
  kinds::ShadowTLS ShadowTLS;
  kinds::ResTLS ResTLS;
  kinds::JLSConfig JLSConfig;
  kinds::KcpTun KcpTun;
  kinds::SimpleObfs SimpleObfs;
  std::string_view Kind() const override { return "shadowsocks"; }
  std::string JSONText() const override;
  const BaseOption& Base() const override { return BaseOpt; }
};

struct SnellObfsOption {
  std::string Mode;  // "", "tls" or "http"
  std::string Host;
};

struct SnellOption final : OptionConfig {
  BaseOption BaseOpt;
  std::string Psk;  // required
  int Version = 0;  // 0 (absent) is written back as 4
  bool UDP = false;  // the factory presets true
  SnellObfsOption ObfsOpts;
  kinds::ShadowTLS ShadowTLS;
  kinds::ResTLS ResTLS;
  kinds::JLSConfig JLSConfig;
  std::string_view Kind() const override { return "snell"; }
  std::string JSONText() const override;
  const BaseOption& Base() const override { return BaseOpt; }
};

const common::structure::Table<ShadowSocksOption>& StructureFields(const ShadowSocksOption*);
const common::structure::Table<SnellObfsOption>& StructureFields(const SnellObfsOption*);
const common::structure::Table<SnellOption>& StructureFields(const SnellOption*);

const common::structure::Table<ShadowTLSUser>& StructureFields(const ShadowTLSUser*);
const common::structure::Table<ShadowTLSHandshakeOptions>& StructureFields(const ShadowTLSHandshakeOptions*);
const common::structure::Table<ShadowTLS>& StructureFields(const ShadowTLS*);
const common::structure::Table<ResTLS>& StructureFields(const ResTLS*);
const common::structure::Table<JLSUser>& StructureFields(const JLSUser*);
const common::structure::Table<JLSConfig>& StructureFields(const JLSConfig*);
const common::structure::Table<KcpTun>& StructureFields(const KcpTun*);
const common::structure::Table<SimpleObfs>& StructureFields(const SimpleObfs*);
const common::structure::Table<TrojanUser>& StructureFields(const TrojanUser*);
const common::structure::Table<TrojanSSOption>& StructureFields(const TrojanSSOption*);
const common::structure::Table<TrojanOption>& StructureFields(const TrojanOption*);
const common::structure::Table<AnyTLSOption>& StructureFields(const AnyTLSOption*);

// ---- vmess and vless ----

// The carrier and disguise sections of the two kinds: each holds the server-side record under
// the same keys, and Build copies every field (an absent `connection-enrolment` stays absent).
struct MKCPConfig {
  config::MKCPConfig Settings;
  config::MKCPConfig Build() const { return Settings; }
};
struct MekyaConfig {
  config::MekyaConfig Settings;
  config::MekyaConfig Build() const { return Settings; }
};
struct XHTTPConfig {
  config::XHTTPConfig Settings;
  config::XHTTPConfig Build() const { return Settings; }
};
struct TLSMirrorConfig {
  config::TLSMirrorConfig Settings;
  config::TLSMirrorConfig Build() const { return Settings; }
};

struct VmessUser {
  std::string Username;
  std::string UUID;  // required
  int AlterID = 0;
};

struct VlessUser {
  std::string Username;
  std::string UUID;  // required
  std::string Flow;
};

struct VmessOption final : OptionConfig {
  BaseOption BaseOpt;
  std::vector<VmessUser> Users;  // required
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  kinds::ShadowTLS ShadowTLS;
  kinds::ResTLS ResTLS;
  kinds::JLSConfig JLSConfig;
  kinds::RealityConfig RealityConfig;
  kinds::TLSMirrorConfig TLSMirrorConfig;
  kinds::MekyaConfig MekyaConfig;
  kinds::MKCPConfig MKCPConfig;
  kinds::MuxOption MuxOption;
  std::string_view Kind() const override { return "vmess"; }
  std::string JSONText() const override;
  const BaseOption& Base() const override { return BaseOpt; }
};

struct VlessOption final : OptionConfig {
  BaseOption BaseOpt;
  std::vector<VlessUser> Users;  // required
  std::string Decryption;
  std::string WsPath;
  kinds::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  kinds::ShadowTLS ShadowTLS;
  kinds::ResTLS ResTLS;
  kinds::JLSConfig JLSConfig;
  kinds::RealityConfig RealityConfig;
  kinds::MuxOption MuxOption;
  std::string_view Kind() const override { return "vless"; }
  std::string JSONText() const override;
  const BaseOption& Base() const override { return BaseOpt; }
};

const common::structure::Table<MKCPConfig>& StructureFields(const MKCPConfig*);
const common::structure::Table<MekyaConfig>& StructureFields(const MekyaConfig*);
const common::structure::Table<XHTTPConfig>& StructureFields(const XHTTPConfig*);
const common::structure::Table<TLSMirrorConfig>& StructureFields(const TLSMirrorConfig*);
const common::structure::Table<VmessUser>& StructureFields(const VmessUser*);
const common::structure::Table<VlessUser>& StructureFields(const VlessUser*);
const common::structure::Table<VmessOption>& StructureFields(const VmessOption*);
const common::structure::Table<VlessOption>& StructureFields(const VlessOption*);

// ---- the server kind ----

using MultiAddrListenerPtr = std::shared_ptr<config::MultiAddrListener>;
// A protocol server's constructor: it opens every address of the record's Listen text.
template <class Server>
using ServerConstructor = std::function<Result<MultiAddrListenerPtr>(const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                                                     inbound::Additions additions, Server server)>;
// Starts the server the kind's constructor prepared.
using ServerStart =
    std::function<Result<MultiAddrListenerPtr>(const inbound::ListenConfig& lc, TunnelPtr tunnel, inbound::Additions)>;

// The listener of every server kind. Listen passes the base's listen configuration and its three
// additions (name, rule, proxy) to start and logs `started` (the entry's name, then the
// addresses); Address joins the running server's addresses with "," (empty without one);
// Close closes the server, doing nothing without one.
InboundListenerPtr NewServerKind(BasePtr base, std::string started, ServerStart start);
// NewServerKind over a server record and the package's New(lc, record, tunnel, additions), which
// returns its own listener type: each Listen starts a server from a copy of the record.
template <class Record, class Make>
InboundListenerPtr NewRecordServerKind(BasePtr base, std::string started, Record record, Make make) {
  ServerStart start = [record = std::move(record), make](const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                                         inbound::Additions additions) -> Result<MultiAddrListenerPtr> {
    auto l = make(lc, record, std::move(tunnel), std::move(additions));
    if (!l) return l.error();
    return MultiAddrListenerPtr(*l);
  };
  return NewServerKind(std::move(base), std::move(started), std::move(start));
}

// The trojan kind: the server record with Listen from the base's addresses, Enable set, the
// users in order and every sub-record built.
config::TrojanServer BuildTrojanServer(const TrojanOption& option, const Base& base);
Result<InboundListenerPtr> NewTrojan(std::shared_ptr<TrojanOption> option,
                                     ServerConstructor<config::TrojanServer> server);

// The anytls kind: Listen from the base's addresses, Enable set, every key copied and the
// sub-records built. "AnyTLS[%s] proxy listening at: %s".
config::AnyTLSServer BuildAnyTLSServer(const AnyTLSOption& option, const Base& base);
Result<InboundListenerPtr> NewAnyTLS(std::shared_ptr<AnyTLSOption> option,
                                     ServerConstructor<config::AnyTLSServer> server);

// The vmess and vless kinds: the server record with Listen from the base's addresses, Enable
// set, the users copied in order and every sub-record built.
config::VmessServer BuildVmessServer(const VmessOption& option, const Base& base);
config::VlessServer BuildVlessServer(const VlessOption& option, const Base& base);
Result<InboundListenerPtr> NewVmess(std::shared_ptr<VmessOption> option, ServerConstructor<config::VmessServer> server);
Result<InboundListenerPtr> NewVless(std::shared_ptr<VlessOption> option, ServerConstructor<config::VlessServer> server);
// The shadowsocks kind: Listen from the base's addresses, Enable set, every key copied and the
// sub-records built. "ShadowSocks[%s] proxy listening at: %s".
config::ShadowsocksServer BuildShadowsocksServer(const ShadowSocksOption& option, const Base& base);
Result<InboundListenerPtr> NewShadowSocks(std::shared_ptr<ShadowSocksOption> option,
                                          ServerConstructor<config::ShadowsocksServer> server);

// The snell kind: a version of 0 becomes 4 in the option record itself, then a version outside
// 1 to 5 fails with "snell inbound version %d is not supported". Listen starts the server the
// snell slot holds ("snell server is not available in this build" until one is installed).
config::SnellServer BuildSnellServer(const SnellOption& option, const Base& base);
Result<InboundListenerPtr> NewSnell(std::shared_ptr<SnellOption> option);
void SetSnellConstructor(ServerConstructor<config::SnellServer> make);
Result<MultiAddrListenerPtr> NewSnellServer(const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                            inbound::Additions additions, config::SnellServer server);

// Decodes a whole entry (already holding the kind's defaults) into a new option record.
template <class Option>
Result<std::shared_ptr<Option>> DecodeOption(const common::structure::Map& entry) {
  auto option = std::make_shared<Option>();
  common::structure::Decoder d(common::structure::InboundSettings());
  if (auto r = d.Decode(entry, option.get()); !r) return r.error();
  return option;
}

}  // namespace engine::listener::kinds
