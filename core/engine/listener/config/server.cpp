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
                           F("Cipher", &T::Cipher), F("Udp", &T::Udp), F("mux-option", &T::MuxOption),
                           F("shadow-tls", &T::ShadowTLS), F("res-tls", &T::ResTLS), F("jls-config", &T::JLSConfig),
                           F("kcp-tun", &T::KcpTun), F("simple-obfs", &T::SimpleObfs)}};
  return t;
}

// The fallback limits are also read from `reality-config` entries, under these keys.
const Table<RealityLimitFallback>& StructureFields(const RealityLimitFallback*) {
  using T = RealityLimitFallback;
  static const Table<T> t{"inbound.RealityLimitFallback",
                          "inbound",
                          {F("after-bytes,omitempty", &T::AfterBytes, "AfterBytes"),
                           F("bytes-per-sec,omitempty", &T::BytesPerSec, "BytesPerSec"),
                           F("burst-bytes-per-sec,omitempty", &T::BurstBytesPerSec, "BurstBytesPerSec")}};
  return t;
}

const Table<RealityServer>& StructureFields(const RealityServer*) {
  using T = RealityServer;
  static const Table<T> t{"LC.RealityConfig",
                          "json",
                          {F("Dest", &T::Dest), F("PrivateKey", &T::PrivateKey), F("ShortID", &T::ShortID),
                           F("ServerNames", &T::ServerNames), F("MaxTimeDifference", &T::MaxTimeDiff),
                           F("Proxy", &T::Proxy), F("LimitFallbackUpload", &T::LimitFallbackUpload),
                           F("LimitFallbackDownload", &T::LimitFallbackDownload)}};
  return t;
}

const Table<ShadowTLSUser>& StructureFields(const ShadowTLSUser*) {
  using T = ShadowTLSUser;
  static const Table<T> t{"LC.ShadowTLSUser", "json", {F("Name", &T::Name), F("Password", &T::Password)}};
  return t;
}

const Table<ShadowTLSHandshakeOptions>& StructureFields(const ShadowTLSHandshakeOptions*) {
  using T = ShadowTLSHandshakeOptions;
  static const Table<T> t{"LC.ShadowTLSHandshakeOptions", "json", {F("Dest", &T::Dest), F("Proxy", &T::Proxy)}};
  return t;
}

const Table<ShadowTLS>& StructureFields(const ShadowTLS*) {
  using T = ShadowTLS;
  static const Table<T> t{"LC.ShadowTLS",
                          "json",
                          {F("Enable", &T::Enable), F("Version", &T::Version), F("Password", &T::Password),
                           F("Users", &T::Users), F("Handshake", &T::Handshake),
                           F("HandshakeForServerName", &T::HandshakeForServerName), F("StrictMode", &T::StrictMode),
                           F("WildcardSNI", &T::WildcardSNI)}};
  return t;
}

const Table<ResTLS>& StructureFields(const ResTLS*) {
  using T = ResTLS;
  static const Table<T> t{"LC.ResTLS",
                          "json",
                          {F("Enable", &T::Enable), F("Dest", &T::Dest), F("Password", &T::Password),
                           F("RestlsScript", &T::RestlsScript), F("MinRecordLen", &T::MinRecordLen),
                           F("RateLimit", &T::RateLimit), F("Proxy", &T::Proxy)}};
  return t;
}

const Table<JLSUser>& StructureFields(const JLSUser*) {
  using T = JLSUser;
  static const Table<T> t{"LC.JLSUser", "json", {F("Username", &T::Username), F("Password", &T::Password)}};
  return t;
}

const Table<JLSConfig>& StructureFields(const JLSConfig*) {
  using T = JLSConfig;
  static const Table<T> t{"LC.JLSConfig",
                          "json",
                          {F("Enable", &T::Enable), F("Users", &T::Users), F("SNI", &T::SNI), F("Dest", &T::Dest),
                           F("ALPN", &T::ALPN), F("Proxy", &T::Proxy), F("RateLimit", &T::RateLimit)}};
  return t;
}

// Also the keys of a `kcp-tun` entry (every one optional); the JSON form uses the field names.
const Table<KcpTunConfig>& StructureFields(const KcpTunConfig*) {
  using T = KcpTunConfig;
  static const Table<T> t{"LC.KcpTunConfig",
                          "json,inbound",
                          {
                              F("key,omitempty,jsonkey=Key", &T::Key, "Key"),
                              F("crypt,omitempty,jsonkey=Crypt", &T::Crypt, "Crypt"),
                              F("mode,omitempty,jsonkey=Mode", &T::Mode, "Mode"),
                              F("conn,omitempty,jsonkey=Conn", &T::Conn, "Conn"),
                              F("autoexpire,omitempty,jsonkey=AutoExpire", &T::AutoExpire, "AutoExpire"),
                              F("scavengettl,omitempty,jsonkey=ScavengeTTL", &T::ScavengeTTL, "ScavengeTTL"),
                              F("mtu,omitempty,jsonkey=MTU", &T::MTU, "MTU"),
                              F("ratelimit,omitempty,jsonkey=RateLimit", &T::RateLimit, "RateLimit"),
                              F("sndwnd,omitempty,jsonkey=SndWnd", &T::SndWnd, "SndWnd"),
                              F("rcvwnd,omitempty,jsonkey=RcvWnd", &T::RcvWnd, "RcvWnd"),
                              F("datashard,omitempty,jsonkey=DataShard", &T::DataShard, "DataShard"),
                              F("parityshard,omitempty,jsonkey=ParityShard", &T::ParityShard, "ParityShard"),
                              F("dscp,omitempty,jsonkey=DSCP", &T::DSCP, "DSCP"),
                              F("nocomp,omitempty,jsonkey=NoComp", &T::NoComp, "NoComp"),
                              F("acknodelay,omitempty,jsonkey=AckNodelay", &T::AckNodelay, "AckNodelay"),
                              F("nodelay,omitempty,jsonkey=NoDelay", &T::NoDelay, "NoDelay"),
                              F("interval,omitempty,jsonkey=Interval", &T::Interval, "Interval"),
                              F("resend,omitempty,jsonkey=Resend", &T::Resend, "Resend"),
                              F("nc,omitempty,jsonkey=NoCongestion", &T::NoCongestion, "NoCongestion"),
                              F("sockbuf,omitempty,jsonkey=SockBuf", &T::SockBuf, "SockBuf"),
                              F("smuxver,omitempty,jsonkey=SmuxVer", &T::SmuxVer, "SmuxVer"),
                              F("smuxbuf,omitempty,jsonkey=SmuxBuf", &T::SmuxBuf, "SmuxBuf"),
                              F("framesize,omitempty,jsonkey=FrameSize", &T::FrameSize, "FrameSize"),
                              F("streambuf,omitempty,jsonkey=StreamBuf", &T::StreamBuf, "StreamBuf"),
                              F("keepalive,omitempty,jsonkey=KeepAlive", &T::KeepAlive, "KeepAlive")}};
  return t;
}

const Table<KcpTun>& StructureFields(const KcpTun*) {
  using T = KcpTun;
  static const Table<T> t{"LC.KcpTun", "json", {F("Enable", &T::Enable), F("Config", &T::Config)}};
  return t;
}

const Table<SimpleObfs>& StructureFields(const SimpleObfs*) {
  using T = SimpleObfs;
  static const Table<T> t{"LC.SimpleObfs", "json", {F("Enable", &T::Enable), F("Mode", &T::Mode)}};
  return t;
}

// The carrier sections: also the keys of `listeners` entries, the same in the JSON form
// (XHTTP's JSON form uses the field names).
const Table<MKCPConfig>& StructureFields(const MKCPConfig*) {
  using T = MKCPConfig;
  static const Table<T> t{"LC.MKCPConfig",
                          "json,inbound",
                          {F("enable,omitempty", &T::Enable, "Enable"), F("mtu,omitempty", &T::MTU, "MTU"),
                           F("tti,omitempty", &T::TTI, "TTI"),
                           F("uplink-capacity,omitempty", &T::UplinkCapacity, "UplinkCapacity"),
                           F("downlink-capacity,omitempty", &T::DownlinkCapacity, "DownlinkCapacity"),
                           F("congestion,omitempty", &T::Congestion, "Congestion"),
                           F("write-buffer,omitempty", &T::WriteBuffer, "WriteBuffer"),
                           F("read-buffer,omitempty", &T::ReadBuffer, "ReadBuffer"),
                           F("seed,omitempty", &T::Seed, "Seed"), F("header,omitempty", &T::Header, "Header")}};
  return t;
}

const Table<MekyaConfig>& StructureFields(const MekyaConfig*) {
  using T = MekyaConfig;
  static const Table<T> t{
      "LC.MekyaConfig",
      "json,inbound",
      {F("enable,omitempty", &T::Enable, "Enable"), F("url,omitempty", &T::URL, "URL"),
       F("h2-pool-size,omitempty", &T::H2PoolSize, "H2PoolSize"),
       F("max-write-delay,omitempty", &T::MaxWriteDelay, "MaxWriteDelay"),
       F("max-request-size,omitempty", &T::MaxRequestSize, "MaxRequestSize"),
       F("polling-interval-initial,omitempty", &T::PollingIntervalInitial, "PollingIntervalInitial"),
       F("max-write-size,omitempty", &T::MaxWriteSize, "MaxWriteSize"),
       F("max-write-duration-ms,omitempty", &T::MaxWriteDurationMs, "MaxWriteDurationMs"),
       F("max-simultaneous-write-connection,omitempty", &T::MaxSimultaneousWriteConnection,
         "MaxSimultaneousWriteConnection"),
       F("packet-writing-buffer,omitempty", &T::PacketWritingBuffer, "PacketWritingBuffer"),
       F("kcp,omitempty", &T::KCP, "KCP")}};
  return t;
}

const Table<XHTTPConfig>& StructureFields(const XHTTPConfig*) {
  using T = XHTTPConfig;
  static const Table<T> t{
      "LC.XHTTPConfig",
      "json,inbound",
      {F("path,omitempty,jsonkey=Path", &T::Path, "Path"), F("host,omitempty,jsonkey=Host", &T::Host, "Host"),
       F("mode,omitempty,jsonkey=Mode", &T::Mode, "Mode"),
       F("x-padding-bytes,omitempty,jsonkey=XPaddingBytes", &T::XPaddingBytes, "XPaddingBytes"),
       F("x-padding-obfs-mode,omitempty,jsonkey=XPaddingObfsMode", &T::XPaddingObfsMode, "XPaddingObfsMode"),
       F("x-padding-key,omitempty,jsonkey=XPaddingKey", &T::XPaddingKey, "XPaddingKey"),
       F("x-padding-header,omitempty,jsonkey=XPaddingHeader", &T::XPaddingHeader, "XPaddingHeader"),
       F("x-padding-placement,omitempty,jsonkey=XPaddingPlacement", &T::XPaddingPlacement, "XPaddingPlacement"),
       F("x-padding-method,omitempty,jsonkey=XPaddingMethod", &T::XPaddingMethod, "XPaddingMethod"),
       F("uplink-http-method,omitempty,jsonkey=UplinkHTTPMethod", &T::UplinkHTTPMethod, "UplinkHTTPMethod"),
       F("session-placement,omitempty,jsonkey=SessionPlacement", &T::SessionPlacement, "SessionPlacement"),
       F("session-key,omitempty,jsonkey=SessionKey", &T::SessionKey, "SessionKey"),
       F("seq-placement,omitempty,jsonkey=SeqPlacement", &T::SeqPlacement, "SeqPlacement"),
       F("seq-key,omitempty,jsonkey=SeqKey", &T::SeqKey, "SeqKey"),
       F("uplink-data-placement,omitempty,jsonkey=UplinkDataPlacement", &T::UplinkDataPlacement,
         "UplinkDataPlacement"),
       F("uplink-data-key,omitempty,jsonkey=UplinkDataKey", &T::UplinkDataKey, "UplinkDataKey"),
       F("uplink-chunk-size,omitempty,jsonkey=UplinkChunkSize", &T::UplinkChunkSize, "UplinkChunkSize"),
       F("no-sse-header,omitempty,jsonkey=NoSSEHeader", &T::NoSSEHeader, "NoSSEHeader"),
       F("sc-stream-up-server-secs,omitempty,jsonkey=ScStreamUpServerSecs", &T::ScStreamUpServerSecs,
         "ScStreamUpServerSecs"),
       F("sc-max-buffered-posts,omitempty,jsonkey=ScMaxBufferedPosts", &T::ScMaxBufferedPosts, "ScMaxBufferedPosts"),
       F("sc-max-each-post-bytes,omitempty,jsonkey=ScMaxEachPostBytes", &T::ScMaxEachPostBytes,
         "ScMaxEachPostBytes")}};
  return t;
}

const Table<TLSMirrorTimeSpec>& StructureFields(const TLSMirrorTimeSpec*) {
  using T = TLSMirrorTimeSpec;
  static const Table<T> t{"LC.TLSMirrorTimeSpec",
                          "json,inbound",
                          {F("base-nanoseconds,omitempty", &T::BaseNanoseconds, "BaseNanoseconds"),
                           F("uniform-random-multiplier-nanoseconds,omitempty", &T::UniformRandomMultiplierNanoseconds,
                             "UniformRandomMultiplierNanoseconds")}};
  return t;
}

const Table<TLSMirrorTransportLayerPadding>& StructureFields(const TLSMirrorTransportLayerPadding*) {
  using T = TLSMirrorTransportLayerPadding;
  static const Table<T> t{
      "LC.TLSMirrorTransportLayerPadding", "json,inbound", {F("enabled,omitempty", &T::Enabled, "Enabled")}};
  return t;
}

const Table<TLSMirrorConnectionEnrolment>& StructureFields(const TLSMirrorConnectionEnrolment*) {
  using T = TLSMirrorConnectionEnrolment;
  static const Table<T> t{
      "LC.TLSMirrorConnectionEnrolment",
      "json,inbound",
      {F("primary-ingress-outbound,omitempty", &T::PrimaryIngressOutbound, "PrimaryIngressOutbound"),
       F("primary-egress-outbound,omitempty", &T::PrimaryEgressOutbound, "PrimaryEgressOutbound")}};
  return t;
}

const Table<TLSMirrorConfig>& StructureFields(const TLSMirrorConfig*) {
  using T = TLSMirrorConfig;
  static const Table<T> t{
      "LC.TLSMirrorConfig",
      "json,inbound",
      {F("primary-key,omitempty", &T::PrimaryKey, "PrimaryKey"), F("dest,omitempty", &T::Dest, "Dest"),
       F("proxy,omitempty", &T::Proxy, "Proxy"),
       F("explicit-nonce-ciphersuites,omitempty", &T::ExplicitNonceCipherSuites, "ExplicitNonceCipherSuites"),
       F("defer-instance-derived-write-time,omitempty", &T::DeferInstanceDerivedWriteTime,
         "DeferInstanceDerivedWriteTime"),
       F("transport-layer-padding,omitempty", &T::TransportLayerPadding, "TransportLayerPadding"),
       F("connection-enrolment,omitempty", &T::ConnectionEnrolment, "ConnectionEnrolment"),
       F("sequence-watermarking-enabled,omitempty", &T::SequenceWatermarkingEnabled, "SequenceWatermarkingEnabled")}};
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
                           F("EchKey", &T::EchKey), F("shadow-tls", &T::ShadowTLS), F("res-tls", &T::ResTLS),
                           F("jls-config", &T::JLSConfig), F("reality-config", &T::RealityConfig),
                           F("tlsmirror-config", &T::TLSMirrorConfig), F("mux-option", &T::MuxOption),
                           F("mkcp-config", &T::MKCPConfig), F("mekya-config", &T::MekyaConfig)}};
  return t;
}

const Table<VlessUser>& StructureFields(const VlessUser*) {
  using T = VlessUser;
  static const Table<T> t{
      "LC.VlessUser", "json", {F("Username", &T::Username), F("UUID", &T::UUID), F("Flow", &T::Flow)}};
  return t;
}

const Table<VlessServer>& StructureFields(const VlessServer*) {
  using T = VlessServer;
  static const Table<T> t{"LC.VlessServer",
                          "json",
                          {F("Enable", &T::Enable), F("Listen", &T::Listen), F("Users", &T::Users),
                           F("Decryption", &T::Decryption), F("xhttp-config", &T::XHTTPConfig),
                           F("WsPath", &T::WsPath),
                           F("GrpcServiceName", &T::GrpcServiceName), F("Certificate", &T::Certificate),
                           F("PrivateKey", &T::PrivateKey), F("ClientAuthType", &T::ClientAuthType),
                           F("ClientAuthCert", &T::ClientAuthCert), F("EchKey", &T::EchKey),
                           F("AllowInsecure", &T::AllowInsecure), F("shadow-tls", &T::ShadowTLS),
                           F("res-tls", &T::ResTLS), F("jls-config", &T::JLSConfig),
                           F("reality-config", &T::RealityConfig), F("mux-option", &T::MuxOption)}};
  return t;
}

const Table<TrojanUser>& StructureFields(const TrojanUser*) {
  using T = TrojanUser;
  static const Table<T> t{"LC.TrojanUser", "json", {F("Username", &T::Username), F("Password", &T::Password)}};
  return t;
}

const Table<TrojanSSOption>& StructureFields(const TrojanSSOption*) {
  using T = TrojanSSOption;
  static const Table<T> t{"LC.TrojanSSOption",
                          "json",
                          {F("Enabled", &T::Enabled), F("Method", &T::Method), F("Password", &T::Password)}};
  return t;
}

const Table<SnellServer>& StructureFields(const SnellServer*) {
  using T = SnellServer;
  static const Table<T> t{"LC.SnellServer",
                          "json",
                          {F("Listen", &T::Listen), F("Psk", &T::Psk), F("Version", &T::Version), F("UDP", &T::UDP),
                           F("ObfsMode", &T::ObfsMode), F("ObfsHost", &T::ObfsHost), F("shadow-tls", &T::ShadowTLS),
                           F("res-tls", &T::ResTLS), F("jls-config", &T::JLSConfig)}};
  return t;
}

const Table<TrojanServer>& StructureFields(const TrojanServer*) {
  using T = TrojanServer;
  static const Table<T> t{"LC.TrojanServer",
                          "json",
                          {F("Enable", &T::Enable), F("Listen", &T::Listen), F("Users", &T::Users),
                           F("WsPath", &T::WsPath), F("GrpcServiceName", &T::GrpcServiceName),
                           F("Certificate", &T::Certificate), F("PrivateKey", &T::PrivateKey),
                           F("ClientAuthType", &T::ClientAuthType), F("ClientAuthCert", &T::ClientAuthCert),
                           F("EchKey", &T::EchKey), F("AllowInsecure", &T::AllowInsecure),
                           F("shadow-tls", &T::ShadowTLS), F("res-tls", &T::ResTLS), F("jls-config", &T::JLSConfig),
                           F("reality-config", &T::RealityConfig), F("mux-option", &T::MuxOption),
                           F("ss-option", &T::TrojanSSOption)}};
  return t;
}

const Table<AnyTLSServer>& StructureFields(const AnyTLSServer*) {
  using T = AnyTLSServer;
  static const Table<T> t{"LC.AnyTLSServer",
                          "json",
                          {F("Enable", &T::Enable), F("Listen", &T::Listen), F("Users", &T::Users),
                           F("Certificate", &T::Certificate), F("PrivateKey", &T::PrivateKey),
                           F("ClientAuthType", &T::ClientAuthType), F("ClientAuthCert", &T::ClientAuthCert),
                           F("EchKey", &T::EchKey), F("shadow-tls", &T::ShadowTLS), F("res-tls", &T::ResTLS),
                           F("jls-config", &T::JLSConfig), F("AllowInsecure", &T::AllowInsecure),
                           F("PaddingScheme", &T::PaddingScheme)}};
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
std::string VlessServer::String() const { return RecordString(*this); }
std::string TrojanServer::String() const { return RecordString(*this); }
std::string AnyTLSServer::String() const { return RecordString(*this); }
std::string SnellServer::String() const { return RecordString(*this); }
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
