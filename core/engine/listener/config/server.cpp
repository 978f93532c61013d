#include "core/engine/listener/config/server.h"

namespace engine::listener::config {

using common::structure::F;
using common::structure::Table;

// The server tables are written for the JSON form only ("omitjson" marks the members left
// out when empty); the multiplex records are also read from `listeners` entries.
const Table<BrutalOptions>& StructureFields(const BrutalOptions*) {
  using T = BrutalOptions;
  static const Table<T> t{"LC.BrutalOptions",
                          "json,inbound",
                          {F("enabled,omitempty", &T::Enabled), F("up,omitempty,omitjson", &T::Up),
                           F("down,omitempty,omitjson", &T::Down)}};
  return t;
}

const Table<MuxOption>& StructureFields(const MuxOption*) {
  using T = MuxOption;
  static const Table<T> t{"LC.MuxOption",
                          "json,inbound",
                          {F("padding,omitempty,omitjson", &T::Padding), F("brutal,omitempty", &T::Brutal)}};
  return t;
}

const Table<ShadowsocksServer>& StructureFields(const ShadowsocksServer*) {
  using T = ShadowsocksServer;
  static const Table<T> t{"LC.ShadowsocksServer",
                          "json",
                          {F("Enable", &T::Enable), F("Listen", &T::Listen), F("Password", &T::Password),
                           F("Cipher", &T::Cipher), F("Udp", &T::Udp), F("mux-option", &T::MuxOption)}};
  return t;
}

const Table<VmessUser>& StructureFields(const VmessUser*) {
  using T = VmessUser;
  static const Table<T> t{
      "LC.VmessUser", "json", {F("Username", &T::Username), F("UUID", &T::UUID), F("AlterID", &T::AlterID)}};
  return t;
}

const Table<VmessServer>& StructureFields(const VmessServer*) {
  using T = VmessServer;
  static const Table<T> t{"LC.VmessServer",
                          "json",
                          {F("Enable", &T::Enable), F("Listen", &T::Listen), F("Users", &T::Users),
                           F("WsPath", &T::WsPath), F("GrpcServiceName", &T::GrpcServiceName),
                           F("Certificate", &T::Certificate), F("PrivateKey", &T::PrivateKey),
                           F("ClientAuthType", &T::ClientAuthType), F("ClientAuthCert", &T::ClientAuthCert),
                           F("EchKey", &T::EchKey), F("mux-option", &T::MuxOption)}};
  return t;
}

const Table<TuicServer>& StructureFields(const TuicServer*) {
  using T = TuicServer;
  static const Table<T> t{"LC.TuicServer",
                          "json",
                          {F("enable", &T::Enable),
                           F("listen", &T::Listen),
                           F("token,omitjson", &T::Token),
                           F("users,omitjson", &T::Users),
                           F("certificate", &T::Certificate),
                           F("private-key", &T::PrivateKey),
                           F("client-auth-type,omitjson", &T::ClientAuthType),
                           F("client-auth-cert,omitjson", &T::ClientAuthCert),
                           F("ech-key", &T::EchKey),
                           F("congestion-controller,omitjson", &T::CongestionController),
                           F("max-idle-time,omitjson", &T::MaxIdleTime),
                           F("authentication-timeout,omitjson", &T::AuthenticationTimeout),
                           F("alpn,omitjson", &T::ALPN),
                           F("max-udp-relay-packet-size,omitjson", &T::MaxUdpRelayPacketSize),
                           F("max-datagram-frame-size,omitjson", &T::MaxDatagramFrameSize),
                           F("cwnd,omitjson", &T::CWND),
                           F("bbr-profile,omitjson", &T::BBRProfile),
                           F("mux-option", &T::MuxOption)}};
  return t;
}

std::string ShadowsocksServer::String() const { return RecordString(*this); }
std::string VmessServer::String() const { return RecordString(*this); }
std::string TuicServer::String() const { return RecordString(*this); }

namespace {

// Member names are compared without case, "-" and "_", so "private-key", "PrivateKey" and
// "private_key" are one name.
bool IsCredentialName(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    n += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (n == "uuid" || n == "id" || n == "userid" || n == "psk" || n == "token") return true;
  if (n.find("password") != std::string::npos) return true;
  return n.size() >= 3 && n.compare(n.size() - 3, 3, "key") == 0;
}

common::structure::Value Scrub(const common::structure::Value& v) {
  using common::structure::Value;
  if (v.IsMap()) {
    common::structure::Map out;
    for (const auto& [k, e] : v.AsMap()) {
      if (IsCredentialName(k)) {
        out.Set(k, Value(std::string()));
      } else {
        out.Set(k, Scrub(e));
      }
    }
    return Value(std::move(out));
  }
  if (v.IsList()) {
    common::structure::List out;
    for (const auto& e : v.AsList()) out.push_back(Scrub(e));
    return Value(std::move(out));
  }
  return v;
}

}  // namespace

std::string WithoutCredentials(std::string_view json) {
  auto v = common::structure::LoadJSON(json);
  if (!v || !v->IsMap()) return std::string();
  auto text = common::structure::ToJSON(Scrub(*v));
  if (!text) return std::string();
  return *text;
}

}  // namespace engine::listener::config
