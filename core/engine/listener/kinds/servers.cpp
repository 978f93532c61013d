/*
 * Turns the parsed options of several proxy listeners into server config records and wraps each
 * record in a listener that can start it. A New function makes the base from the option, a Build
 * function copies option and address into a record, and a start function keeps that record
 * together with the server constructor. Nothing is started until Listen runs the start function;
 * the server it returns then backs Address and Close. The record must be built before the base is
 * moved into the listener. Separately, the field tables tie config keys to members and drive the
 * JSONText methods.
 */
#include "core/engine/listener/kinds/servers.h"

#include "core/engine/log/log.h"

namespace engine::listener::kinds {

namespace structure = common::structure;
using structure::Embedded;
using structure::F;
using structure::Table;

// ---- Build ----

config::ShadowTLS ShadowTLS::Build() const {
  // Copies the option block into the config type of the same name, member by member, because the
  // nested user and handshake types differ between the two sides.
  config::ShadowTLS s;
  s.Enable = Enable;
  s.Version = Version;
  s.Password = Password;
  // An unset list stays unset, while a list that is present but empty becomes a present, empty
  // one. The two cases remain distinguishable in the record.
  if (Users) {
    // The optional must be given a vector first; the reserve and push_back calls below go through
    // it.
    s.Users.emplace();
    s.Users->reserve(Users->size());
    for (const auto& u : *Users) s.Users->push_back({u.Name, u.Password});
  }
  s.Handshake = {Handshake.Dest, Handshake.Proxy};
  // The target is filled directly and has no unset state of its own here, so an unset map and an
  // empty one both add nothing. With one entry for example.com, the record gains one Dest and
  // Proxy pair under that name.
  if (HandshakeForServerName) {
    for (const auto& [name, h] : *HandshakeForServerName) s.HandshakeForServerName[name] = {h.Dest, h.Proxy};
  }
  s.StrictMode = StrictMode;
  s.WildcardSNI = WildcardSNI;
  return s;
}

config::ResTLS ResTLS::Build() const {
  // Filled by position, so this order has to match the member order of config::ResTLS. Swapping
  // two members of the same type there would still compile and put the values in the wrong places.
  return config::ResTLS{Enable, Dest, Password, RestlsScript, MinRecordLen, RateLimit, Proxy};
}

config::JLSConfig JLSConfig::Build() const {
  config::JLSConfig s;
  s.Enable = Enable;
  // Same rule as in ShadowTLS::Build: unset stays unset, and an empty list stays a present, empty
  // list.
  if (Users) {
    s.Users.emplace();
    s.Users->reserve(Users->size());
    for (const auto& u : *Users) s.Users->push_back({u.Username, u.Password});
  }
  s.SNI = SNI;
  s.Dest = Dest;
  // Unlike Users, an empty list is treated as unset: alpn given as [] leaves s.ALPN at its
  // default, while a list holding h2 is copied whole.
  if (ALPN && !ALPN->empty()) s.ALPN = *ALPN;
  s.Proxy = Proxy;
  s.RateLimit = RateLimit;
  return s;
}

// Settings is already in the form the config type takes, so it is passed on whole; a new setting
// inside it needs no change here.
config::KcpTun KcpTun::Build() const { return config::KcpTun{Enable, Settings}; }

// Positional like ResTLS::Build, so the order must follow the members of config::SimpleObfs.
config::SimpleObfs SimpleObfs::Build() const { return config::SimpleObfs{Enable, Mode}; }

// ---- field tables ----

const Table<ShadowTLSUser>& StructureFields(const ShadowTLSUser*) {
  using T = ShadowTLSUser;
  // These tables follow one pattern: a static built on first call, chosen by the type of the
  // unused pointer. The first string of F is the config key plus its options, and the last names
  // the field.
  static const Table<T> t{"inbound.ShadowTLSUser",
                          "inbound",
                          {F("name,omitempty", &T::Name, "Name"), F("password,omitempty", &T::Password, "Password")}};
  return t;
}

// Used for the single handshake block and matching the Dest and Proxy pair that ShadowTLS::Build
// copies for each server name.
const Table<ShadowTLSHandshakeOptions>& StructureFields(const ShadowTLSHandshakeOptions*) {
  using T = ShadowTLSHandshakeOptions;
  static const Table<T> t{"inbound.ShadowTLSHandshakeOptions",
                          "inbound",
                          {F("dest", &T::Dest, "Dest"), F("proxy,omitempty", &T::Proxy, "Proxy")}};
  return t;
}

// Adding a member takes two edits: an entry here for the key, and a line in ShadowTLS::Build,
// without which the value never reaches the server record.
const Table<ShadowTLS>& StructureFields(const ShadowTLS*) {
  using T = ShadowTLS;
  static const Table<T> t{"inbound.ShadowTLS",
                          "inbound",
                          {F("enable", &T::Enable, "Enable"), F("version,omitempty", &T::Version, "Version"),
                           F("password,omitempty", &T::Password, "Password"),
                           F("users,omitempty", &T::Users, "Users"),
                           F("handshake,omitempty", &T::Handshake, "Handshake"),
                           F("handshake-for-server-name,omitempty", &T::HandshakeForServerName,
                             "HandshakeForServerName"),
                           F("strict-mode,omitempty", &T::StrictMode, "StrictMode"),
                           F("wildcard-sni,omitempty", &T::WildcardSNI, "WildcardSNI")}};
  return t;
}

// The order of entries here is independent of the positional order in ResTLS::Build; only the
// latter is tied to the config type.
const Table<ResTLS>& StructureFields(const ResTLS*) {
  using T = ResTLS;
  static const Table<T> t{"inbound.ResTLS",
                          "inbound",
                          {F("enable", &T::Enable, "Enable"), F("dest", &T::Dest, "Dest"),
                           F("password", &T::Password, "Password"),
                           F("restls-script,omitempty", &T::RestlsScript, "RestlsScript"),
                           F("min-record-len,omitempty", &T::MinRecordLen, "MinRecordLen"),
                           F("rate-limit,omitempty", &T::RateLimit, "RateLimit"),
                           F("proxy,omitempty", &T::Proxy, "Proxy")}};
  return t;
}

// The key is username here but name in the ShadowTLSUser table, so the two user lists are not
// interchangeable in a config.
const Table<JLSUser>& StructureFields(const JLSUser*) {
  using T = JLSUser;
  static const Table<T> t{"inbound.JLSUser",
                          "inbound",
                          {F("username", &T::Username, "Username"), F("password", &T::Password, "Password")}};
  return t;
}

const Table<JLSConfig>& StructureFields(const JLSConfig*) {
  using T = JLSConfig;
  static const Table<T> t{"inbound.JLSConfig",
                          "inbound",
                          {F("enable", &T::Enable, "Enable"), F("users", &T::Users, "Users"),
                           F("sni,omitempty", &T::SNI, "SNI"), F("dest", &T::Dest, "Dest"),
                           F("alpn,omitempty", &T::ALPN, "ALPN"), F("proxy,omitempty", &T::Proxy, "Proxy"),
                           F("rate-limit,omitempty", &T::RateLimit, "RateLimit")}};
  return t;
}

// Settings is embedded and not given a key of its own, so enable is the only key this table itself
// declares; the rest belong to the settings type.
const Table<KcpTun>& StructureFields(const KcpTun*) {
  using T = KcpTun;
  static const Table<T> t{
      "inbound.KcpTun", "inbound", {F("enable", &T::Enable, "Enable"), Embedded(&T::Settings, "KcpTunConfig")}};
  return t;
}

const Table<SimpleObfs>& StructureFields(const SimpleObfs*) {
  using T = SimpleObfs;
  static const Table<T> t{"inbound.SimpleObfs",
                          "inbound",
                          {F("enable,omitempty", &T::Enable, "Enable"), F("mode,omitempty", &T::Mode, "Mode")}};
  return t;
}

const Table<TrojanUser>& StructureFields(const TrojanUser*) {
  using T = TrojanUser;
  static const Table<T> t{"inbound.TrojanUser",
                          "inbound",
                          {F("username,omitempty", &T::Username, "Username"), F("password", &T::Password, "Password")}};
  return t;
}

// The switch is spelled enabled here, whereas the ShadowTLS, ResTLS, JLSConfig, KcpTun and
// SimpleObfs tables use enable.
const Table<TrojanSSOption>& StructureFields(const TrojanSSOption*) {
  using T = TrojanSSOption;
  static const Table<T> t{"inbound.TrojanSSOption",
                          "inbound",
                          {F("enabled,omitempty", &T::Enabled, "Enabled"), F("method,omitempty", &T::Method, "Method"),
                           F("password,omitempty", &T::Password, "Password")}};
  return t;
}

// The member SSOption is listed under the field name TrojanSSOption, which is also the name of the
// member it fills in config::TrojanServer. The key users see is ss-option.
const Table<TrojanOption>& StructureFields(const TrojanOption*) {
  using T = TrojanOption;
  static const Table<T> t{"inbound.TrojanOption",
                          "inbound",
                          {Embedded(&T::BaseOpt, "BaseOption"), F("users", &T::Users, "Users"),
                           F("ws-path,omitempty", &T::WsPath, "WsPath"),
                           F("grpc-service-name,omitempty", &T::GrpcServiceName, "GrpcServiceName"),
                           F("certificate,omitempty", &T::Certificate, "Certificate"),
                           F("private-key,omitempty", &T::PrivateKey, "PrivateKey"),
                           F("client-auth-type,omitempty", &T::ClientAuthType, "ClientAuthType"),
                           F("client-auth-cert,omitempty", &T::ClientAuthCert, "ClientAuthCert"),
                           F("ech-key,omitempty", &T::EchKey, "EchKey"),
                           F("allow-insecure,omitempty", &T::AllowInsecure, "AllowInsecure"),
                           F("shadow-tls,omitempty", &T::ShadowTLS, "ShadowTLS"),
                           F("res-tls,omitempty", &T::ResTLS, "ResTLS"),
                           F("jls-config,omitempty", &T::JLSConfig, "JLSConfig"),
                           F("reality-config,omitempty", &T::RealityConfig, "RealityConfig"),
                           F("mux-option,omitempty", &T::MuxOption, "MuxOption"),
                           F("ss-option,omitempty", &T::SSOption, "TrojanSSOption")}};
  return t;
}

// Writes the option itself and not the server record, so the text reflects the keys in the table
// above. If the writer reports a failure, the result is an empty string and not partial text.
std::string TrojanOption::JSONText() const {
  structure::JSONWriter w;
  structure::WriteRecordJSON(w, *this, StructureFields(this));
  if (w.Failure()) return std::string();
  return w.Take();
}

// users carries omitempty here, unlike in the Trojan, Vmess and Vless tables.
const Table<AnyTLSOption>& StructureFields(const AnyTLSOption*) {
  using T = AnyTLSOption;
  static const Table<T> t{"inbound.AnyTLSOption",
                          "inbound",
                          {Embedded(&T::BaseOpt, "BaseOption"), F("users,omitempty", &T::Users, "Users"),
                           F("certificate,omitempty", &T::Certificate, "Certificate"),
                           F("private-key,omitempty", &T::PrivateKey, "PrivateKey"),
                           F("client-auth-type,omitempty", &T::ClientAuthType, "ClientAuthType"),
                           F("client-auth-cert,omitempty", &T::ClientAuthCert, "ClientAuthCert"),
                           F("ech-key,omitempty", &T::EchKey, "EchKey"),
                           F("shadow-tls,omitempty", &T::ShadowTLS, "ShadowTLS"),
                           F("res-tls,omitempty", &T::ResTLS, "ResTLS"),
                           F("jls-config,omitempty", &T::JLSConfig, "JLSConfig"),
                           F("allow-insecure,omitempty", &T::AllowInsecure, "AllowInsecure"),
                           F("padding-scheme,omitempty", &T::PaddingScheme, "PaddingScheme")}};
  return t;
}

// As with TrojanOption, an empty result means the writer failed, since even a record with no keys
// has some JSON text.
std::string AnyTLSOption::JSONText() const {
  structure::JSONWriter w;
  structure::WriteRecordJSON(w, *this, StructureFields(this));
  if (w.Failure()) return std::string();
  return w.Take();
}

// A wrapper with no keys of its own: the one entry embeds the settings. The Mekya, XHTTP and
// TLSMirror tables below have the same shape.
const Table<MKCPConfig>& StructureFields(const MKCPConfig*) {
  using T = MKCPConfig;
  static const Table<T> t{"inbound.MKCPConfig", "inbound", {Embedded(&T::Settings, "MKCPConfig")}};
  return t;
}

const Table<MekyaConfig>& StructureFields(const MekyaConfig*) {
  using T = MekyaConfig;
  static const Table<T> t{"inbound.MekyaConfig", "inbound", {Embedded(&T::Settings, "MekyaConfig")}};
  return t;
}

const Table<XHTTPConfig>& StructureFields(const XHTTPConfig*) {
  using T = XHTTPConfig;
  static const Table<T> t{"inbound.XHTTPConfig", "inbound", {Embedded(&T::Settings, "XHTTPConfig")}};
  return t;
}

const Table<TLSMirrorConfig>& StructureFields(const TLSMirrorConfig*) {
  using T = TLSMirrorConfig;
  static const Table<T> t{"inbound.TLSMirrorConfig", "inbound", {Embedded(&T::Settings, "TLSMirrorConfig")}};
  return t;
}

// alterId is in camel case, unlike the hyphenated keys of the surrounding tables. The entry order
// is free, but BuildVmessServer copies these members by position.
const Table<VmessUser>& StructureFields(const VmessUser*) {
  using T = VmessUser;
  static const Table<T> t{"inbound.VmessUser",
                          "inbound",
                          {F("username,omitempty", &T::Username, "Username"), F("uuid", &T::UUID, "UUID"),
                           F("alterId,omitempty", &T::AlterID, "AlterID")}};
  return t;
}

// Differs from VmessUser in the last member: flow takes the place of alterId, so the two user
// types need separate tables and separate copying.
const Table<VlessUser>& StructureFields(const VlessUser*) {
  using T = VlessUser;
  static const Table<T> t{"inbound.VlessUser",
                          "inbound",
                          {F("username,omitempty", &T::Username, "Username"), F("uuid", &T::UUID, "UUID"),
                           F("flow,omitempty", &T::Flow, "Flow")}};
  return t;
}

// The transport blocks tlsmirror-config, mekya-config and mkcp-config appear in this table and not
// in the Vless one. Each has its own Build call in BuildVmessServer.
const Table<VmessOption>& StructureFields(const VmessOption*) {
  using T = VmessOption;
  static const Table<T> t{"inbound.VmessOption",
                          "inbound",
                          {Embedded(&T::BaseOpt, "BaseOption"), F("users", &T::Users, "Users"),
                           F("ws-path,omitempty", &T::WsPath, "WsPath"),
                           F("grpc-service-name,omitempty", &T::GrpcServiceName, "GrpcServiceName"),
                           F("certificate,omitempty", &T::Certificate, "Certificate"),
                           F("private-key,omitempty", &T::PrivateKey, "PrivateKey"),
                           F("client-auth-type,omitempty", &T::ClientAuthType, "ClientAuthType"),
                           F("client-auth-cert,omitempty", &T::ClientAuthCert, "ClientAuthCert"),
                           F("ech-key,omitempty", &T::EchKey, "EchKey"),
                           F("shadow-tls,omitempty", &T::ShadowTLS, "ShadowTLS"),
                           F("res-tls,omitempty", &T::ResTLS, "ResTLS"),
                           F("jls-config,omitempty", &T::JLSConfig, "JLSConfig"),
                           F("reality-config,omitempty", &T::RealityConfig, "RealityConfig"),
                           F("tlsmirror-config,omitempty", &T::TLSMirrorConfig, "TLSMirrorConfig"),
                           F("mekya-config,omitempty", &T::MekyaConfig, "MekyaConfig"),
                           F("mkcp-config,omitempty", &T::MKCPConfig, "MKCPConfig"),
                           F("mux-option,omitempty", &T::MuxOption, "MuxOption")}};
  return t;
}

// decryption and xhttp-config are particular to this kind among the tables here; BuildVlessServer
// has to copy both.
const Table<VlessOption>& StructureFields(const VlessOption*) {
  using T = VlessOption;
  static const Table<T> t{"inbound.VlessOption",
                          "inbound",
                          {Embedded(&T::BaseOpt, "BaseOption"), F("users", &T::Users, "Users"),
                           F("decryption,omitempty", &T::Decryption, "Decryption"),
                           F("ws-path,omitempty", &T::WsPath, "WsPath"),
                           F("xhttp-config,omitempty", &T::XHTTPConfig, "XHTTPConfig"),
                           F("grpc-service-name,omitempty", &T::GrpcServiceName, "GrpcServiceName"),
                           F("certificate,omitempty", &T::Certificate, "Certificate"),
                           F("private-key,omitempty", &T::PrivateKey, "PrivateKey"),
                           F("client-auth-type,omitempty", &T::ClientAuthType, "ClientAuthType"),
                           F("client-auth-cert,omitempty", &T::ClientAuthCert, "ClientAuthCert"),
                           F("ech-key,omitempty", &T::EchKey, "EchKey"),
                           F("allow-insecure,omitempty", &T::AllowInsecure, "AllowInsecure"),
                           F("shadow-tls,omitempty", &T::ShadowTLS, "ShadowTLS"),
                           F("res-tls,omitempty", &T::ResTLS, "ResTLS"),
                           F("jls-config,omitempty", &T::JLSConfig, "JLSConfig"),
                           F("reality-config,omitempty", &T::RealityConfig, "RealityConfig"),
                           F("mux-option,omitempty", &T::MuxOption, "MuxOption")}};
  return t;
}

std::string VmessOption::JSONText() const {
  structure::JSONWriter w;
  structure::WriteRecordJSON(w, *this, StructureFields(this));
  if (w.Failure()) return std::string();
  return w.Take();
}

// this has the static type VlessOption, which is what selects the right table; the same body in
// another option type would pick that type's table.
std::string VlessOption::JSONText() const {
  structure::JSONWriter w;
  structure::WriteRecordJSON(w, *this, StructureFields(this));
  if (w.Failure()) return std::string();
  return w.Take();
}

// ---- the server kind ----

namespace {

// One listener class for all kinds built here; what differs between them sits in start_ and the
// started_ text. server_ is null until a Listen succeeds, and Address and Close both depend on
// that.
class ServerKindListener final : public Listener {
 public:
  ServerKindListener(BasePtr base, std::string started, ServerStart start)
      : Listener(std::move(base)), started_(std::move(started)), start_(std::move(start)) {}

  std::string Address() const override {
    // Before a successful Listen there is no server to ask, so the address is empty.
    if (!server_) return std::string();
    std::string out;
    for (const auto& a : server_->AddrList()) {
      if (!out.empty()) out += ',';
      out += a;
    }
    return out;
  }

  Result<void> Listen(TunnelPtr tunnel) override {
    // start_ is called and not consumed, so the listener can be started again with the same
    // record. Listen settings and additions are read from the base on each call.
    auto s = start_(base_->ListenConfig(), std::move(tunnel), base_->Additions());
    // On failure server_ is left as it was, so after a failed first Listen, Address stays empty
    // and Close does nothing.
    if (!s) return s.error();
    server_ = std::move(*s);
    // Has to follow the assignment to server_, because Address reads the addresses from it.
    // started_ is the format: its first %s takes the name, the second the joined addresses.
    log::Infoln(started_, Name(), Address());
    return Ok();
  }

  Result<void> Close() override {
    // Closing a listener that never started counts as success.
    if (!server_) return Ok();
    // server_ is kept after closing, so Address still asks it and a further Close is passed on to
    // it again.
    return server_->Close();
  }

 private:
  // Must contain exactly two %s places, for the name and then the address.
  std::string started_;
  // Carries the finished server record and its constructor, so later changes to the option do not
  // reach the server.
  ServerStart start_;
  MultiAddrListenerPtr server_;
};

}  // namespace

// The concrete class stays private to this file; the kinds, including those in proxies.cpp, get
// their listener through this function.
InboundListenerPtr NewServerKind(BasePtr base, std::string started, ServerStart start) {
  return std::make_shared<ServerKindListener>(std::move(base), std::move(started), std::move(start));
}

// Reads the address from base and everything else from the option, leaving both unchanged.
config::TrojanServer BuildTrojanServer(const TrojanOption& o, const Base& base) {
  config::TrojanServer s;
  s.Enable = true;
  s.Listen = base.RawAddress();
  s.Users.reserve(o.Users.size());
  // Filled by position as user name, then password. An empty user list gives an empty list in the
  // record and is not rejected here.
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.Password});
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.AllowInsecure = o.AllowInsecure;
  s.ShadowTLS = o.ShadowTLS.Build();
  s.ResTLS = o.ResTLS.Build();
  s.JLSConfig = o.JLSConfig.Build();
  s.RealityConfig = o.RealityConfig.Build();
  s.MuxOption = o.MuxOption;
  // Also positional: enabled, method, password. Reordering the members of the config type would
  // need the same change here.
  s.TrojanSSOption = {o.SSOption.Enabled, o.SSOption.Method, o.SSOption.Password};
  return s;
}

config::AnyTLSServer BuildAnyTLSServer(const AnyTLSOption& o, const Base& base) {
  config::AnyTLSServer s;
  s.Enable = true;
  s.Listen = base.RawAddress();
  // Assigned whole, without the per-user conversion that Trojan, Vmess and Vless need, because the
  // option already holds the type the record takes.
  s.Users = o.Users;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.ShadowTLS = o.ShadowTLS.Build();
  s.ResTLS = o.ResTLS.Build();
  s.JLSConfig = o.JLSConfig.Build();
  s.AllowInsecure = o.AllowInsecure;
  s.PaddingScheme = o.PaddingScheme;
  return s;
}

Result<InboundListenerPtr> NewAnyTLS(std::shared_ptr<AnyTLSOption> option,
                                     ServerConstructor<config::AnyTLSServer> server) {
  auto base = NewBase(option->BaseOpt, option);
  // A base that cannot be made ends the construction here, before any record is built, and its
  // error goes to the caller unchanged.
  if (!base) return base.error();
  config::AnyTLSServer record = BuildAnyTLSServer(*option, **base);
  // The start owns its copy of the record and constructor. Since the lambda is not mutable, record
  // stays const and is passed without a move, which keeps it intact for another Listen.
  ServerStart start = [record = std::move(record), server = std::move(server)](
                          const inbound::ListenConfig& lc, TunnelPtr tunnel, inbound::Additions additions) {
    return server(lc, std::move(tunnel), std::move(additions), record);
  };
  // The base is given away only now, after BuildAnyTLSServer has read the address from it.
  return NewServerKind(std::move(*base), "AnyTLS[%s] proxy listening at: %s", std::move(start));
}

Result<InboundListenerPtr> NewTrojan(std::shared_ptr<TrojanOption> option,
                                     ServerConstructor<config::TrojanServer> server) {
  auto base = NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  // The double star first opens the Result and then the base pointer; the reference is used during
  // this call only.
  config::TrojanServer record = BuildTrojanServer(*option, **base);
  // Only tunnel and additions are moved, as they arrive fresh with each call; record has to
  // survive for the next one.
  ServerStart start = [record = std::move(record), server = std::move(server)](
                          const inbound::ListenConfig& lc, TunnelPtr tunnel, inbound::Additions additions) {
    return server(lc, std::move(tunnel), std::move(additions), record);
  };
  return NewServerKind(std::move(*base), "Trojan[%s] proxy listening at: %s", std::move(start));
}

}  // namespace engine::listener::kinds

namespace engine::listener::kinds {

namespace {

// Starts the record the constructor built, again on every Listen.
template <class Record>
ServerStart StartOf(Record record, ServerConstructor<Record> server) {
  // Does for any record type what NewAnyTLS and NewTrojan spell out by hand. Both parameters must
  // agree on Record, so pairing a record with another kind's constructor does not compile.
  return [record = std::move(record), server = std::move(server)](const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                                                  inbound::Additions additions) {
    return server(lc, std::move(tunnel), std::move(additions), record);
  };
}

}  // namespace

// Each nested block is converted by its own Build, while MuxOption is assigned as it is.
config::VmessServer BuildVmessServer(const VmessOption& o, const Base& base) {
  config::VmessServer s;
  s.Enable = true;
  s.Listen = base.RawAddress();
  s.Users.reserve(o.Users.size());
  // Positional: user name, UUID, alter ID. The UUID is copied as given, with no check of its form
  // at this point.
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.UUID, u.AlterID});
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.ShadowTLS = o.ShadowTLS.Build();
  s.ResTLS = o.ResTLS.Build();
  s.JLSConfig = o.JLSConfig.Build();
  s.RealityConfig = o.RealityConfig.Build();
  s.TLSMirrorConfig = o.TLSMirrorConfig.Build();
  s.MuxOption = o.MuxOption;
  s.MKCPConfig = o.MKCPConfig.Build();
  s.MekyaConfig = o.MekyaConfig.Build();
  return s;
}

// Follows BuildVmessServer, but with Decryption, XHTTPConfig and AllowInsecure in place of the
// TLSMirror, MKCP and Mekya blocks.
config::VlessServer BuildVlessServer(const VlessOption& o, const Base& base) {
  config::VlessServer s;
  s.Enable = true;
  s.Listen = base.RawAddress();
  s.Users.reserve(o.Users.size());
  // The third value is the flow, where BuildVmessServer has the alter ID.
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.UUID, u.Flow});
  s.Decryption = o.Decryption;
  s.XHTTPConfig = o.XHTTPConfig.Build();
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.AllowInsecure = o.AllowInsecure;
  s.ShadowTLS = o.ShadowTLS.Build();
  s.ResTLS = o.ResTLS.Build();
  s.JLSConfig = o.JLSConfig.Build();
  s.RealityConfig = o.RealityConfig.Build();
  s.MuxOption = o.MuxOption;
  return s;
}

Result<InboundListenerPtr> NewVmess(std::shared_ptr<VmessOption> option, ServerConstructor<config::VmessServer> server) {
  auto base = NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  // The record is a temporary that moves straight into the start function, so no second copy
  // remains here. It must be made before the next line moves the base.
  auto start = StartOf(BuildVmessServer(*option, **base), std::move(server));
  return NewServerKind(std::move(*base), "Vmess[%s] proxy listening at: %s", std::move(start));
}

// Returns a listener that is ready but not listening; failures of the server constructor show up
// later, from Listen.
Result<InboundListenerPtr> NewVless(std::shared_ptr<VlessOption> option, ServerConstructor<config::VlessServer> server) {
  auto base = NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  auto start = StartOf(BuildVlessServer(*option, **base), std::move(server));
  // Name and address are filled into this text only after a successful start, when the address is
  // known.
  return NewServerKind(std::move(*base), "Vless[%s] proxy listening at: %s", std::move(start));
}

}  // namespace engine::listener::kinds
