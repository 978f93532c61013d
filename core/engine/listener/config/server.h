#pragma once
// The settings records of the protocol servers and their text form: one JSON member per field
// in declaration order, maps with their keys in ascending order. The listener manager keeps a
// running legacy server exactly when this text is unchanged, and reports it (credentials
// emptied) in its port snapshot.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/structure/structure.h"

namespace engine::listener::config {

// TCP Brutal congestion control of multiplexed streams; rates as bandwidth text.
struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};

// The multiplex settings a protocol server hands to the shared inbound handler.
struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
};

// The rate limit of one direction of connections REALITY passes on to its destination.
struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};

// REALITY server settings; REALITY is in force when PrivateKey is not empty.
struct RealityServer {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDiff = 0;  // microseconds; 0: no check
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
};

// ---- the security layers a protocol server may stand behind ----

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
};

struct ShadowTLSHandshakeOptions {
  std::string Dest;   // "host:port" of the real TLS server
  std::string Proxy;  // proxy or group that reaches it; empty: the rules decide
};

struct ShadowTLS {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUser>> Users;  // absent stays absent
  ShadowTLSHandshakeOptions Handshake;
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;  // "all", "authed"; anything else: off
};

struct ResTLS {
  bool Enable = false;
  std::string Dest;
  std::string Password;
  std::string RestlsScript;
  int MinRecordLen = 0;
  uint64_t RateLimit = 0;
  std::string Proxy;
};

struct JLSUser {
  std::string Username;
  std::string Password;
};

struct JLSConfig {
  bool Enable = false;
  std::optional<std::vector<JLSUser>> Users;
  std::string SNI;
  std::string Dest;
  std::optional<std::vector<std::string>> ALPN;  // absent: the layer's own list
  std::string Proxy;
  uint64_t RateLimit = 0;
};

// The KCP tunnel's settings as an entry gives them; zero means the tunnel's default.
struct KcpTunConfig {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;
};

struct KcpTun {
  bool Enable = false;
  KcpTunConfig Config;
};

struct SimpleObfs {
  bool Enable = false;
  std::string Mode;  // "http" or "tls"
};

// ---- the carriers and the disguise only the VMess and VLESS servers have ----

// mKCP: reliable streams over UDP; zero values take the carrier's defaults.
struct MKCPConfig {
  bool Enable = false;
  uint32_t MTU = 0;
  uint32_t TTI = 0;
  uint32_t UplinkCapacity = 0;
  uint32_t DownlinkCapacity = 0;
  bool Congestion = false;
  uint32_t WriteBuffer = 0;
  uint32_t ReadBuffer = 0;
  std::string Seed;
  std::string Header;
};

// mekya: packets carried in HTTP requests.
struct MekyaConfig {
  bool Enable = false;
  std::string URL;
  int H2PoolSize = 0;
  int MaxWriteDelay = 0;
  int MaxRequestSize = 0;
  int PollingIntervalInitial = 0;
  int MaxWriteSize = 0;
  int MaxWriteDurationMs = 0;
  int MaxSimultaneousWriteConnection = 0;
  int PacketWritingBuffer = 0;
  MKCPConfig KCP;
};

// XHTTP (VLESS): on when Path, Host or Mode is set. Number settings are texts (ranges).
struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMaxEachPostBytes;
};

struct TLSMirrorTimeSpec {
  uint64_t BaseNanoseconds = 0;
  uint64_t UniformRandomMultiplierNanoseconds = 0;
};

struct TLSMirrorTransportLayerPadding {
  bool Enabled = false;
};

struct TLSMirrorConnectionEnrolment {
  std::string PrimaryIngressOutbound;
  std::string PrimaryEgressOutbound;
};

// The TLS mirror disguise (VMess); on when PrimaryKey is not empty.
struct TLSMirrorConfig {
  std::string PrimaryKey;
  std::string Dest;
  std::string Proxy;
  std::vector<uint16_t> ExplicitNonceCipherSuites;
  TLSMirrorTimeSpec DeferInstanceDerivedWriteTime;
  TLSMirrorTransportLayerPadding TransportLayerPadding;
  std::optional<TLSMirrorConnectionEnrolment> ConnectionEnrolment;  // absent stays absent
  bool SequenceWatermarkingEnabled = false;
};

// ---- the protocol servers ----

struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;  // addresses joined with ","
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  config::MuxOption MuxOption;
  config::ShadowTLS ShadowTLS;
  config::ResTLS ResTLS;
  config::JLSConfig JLSConfig;
  config::KcpTun KcpTun;
  config::SimpleObfs SimpleObfs;
  std::string String() const;
};

// The Snell server's settings (no Enable: the caller decides whether to build it).
struct SnellServer {
  std::string Listen;
  std::string Psk;
  int Version = 0;
  bool UDP = false;
  std::string ObfsMode;  // "", "tls" or "http"
  std::string ObfsHost;
  config::ShadowTLS ShadowTLS;
  config::ResTLS ResTLS;
  config::JLSConfig JLSConfig;
  std::string String() const;
};

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
};

struct VmessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::ShadowTLS ShadowTLS;
  config::ResTLS ResTLS;
  config::JLSConfig JLSConfig;
  RealityServer RealityConfig;
  config::TLSMirrorConfig TLSMirrorConfig;
  config::MuxOption MuxOption;
  config::MKCPConfig MKCPConfig;
  config::MekyaConfig MekyaConfig;
  std::string String() const;
};

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
};

struct VlessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VlessUser> Users;
  std::string Decryption;
  config::XHTTPConfig XHTTPConfig;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  config::ShadowTLS ShadowTLS;
  config::ResTLS ResTLS;
  config::JLSConfig JLSConfig;
  RealityServer RealityConfig;
  config::MuxOption MuxOption;
  std::string String() const;
};

struct TrojanUser {
  std::string Username;
  std::string Password;
};

// A Shadowsocks AEAD layer inside every Trojan connection.
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;  // "AES-128-GCM" when empty
  std::string Password;
};

struct TrojanServer {
  bool Enable = false;
  std::string Listen;
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  config::ShadowTLS ShadowTLS;
  config::ResTLS ResTLS;
  config::JLSConfig JLSConfig;
  RealityServer RealityConfig;
  config::MuxOption MuxOption;
  config::TrojanSSOption TrojanSSOption;
  std::string String() const;
};

struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;  // user name -> password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::ShadowTLS ShadowTLS;
  config::ResTLS ResTLS;
  config::JLSConfig JLSConfig;
  bool AllowInsecure = false;
  std::string PaddingScheme;  // empty: the built-in scheme
  std::string String() const;
};

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::optional<std::vector<std::string>> Token;
  std::optional<std::map<std::string, std::string>> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int MaxIdleTime = 0;
  int AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0;
  int MaxDatagramFrameSize = 0;
  int CWND = 0;
  std::string BBRProfile;
  config::MuxOption MuxOption;
  std::string String() const;
};

const common::structure::Table<BrutalOptions>& StructureFields(const BrutalOptions*);
const common::structure::Table<MuxOption>& StructureFields(const MuxOption*);
const common::structure::Table<ShadowsocksServer>& StructureFields(const ShadowsocksServer*);
const common::structure::Table<RealityLimitFallback>& StructureFields(const RealityLimitFallback*);
const common::structure::Table<RealityServer>& StructureFields(const RealityServer*);
const common::structure::Table<ShadowTLSUser>& StructureFields(const ShadowTLSUser*);
const common::structure::Table<ShadowTLSHandshakeOptions>& StructureFields(const ShadowTLSHandshakeOptions*);
const common::structure::Table<ShadowTLS>& StructureFields(const ShadowTLS*);
const common::structure::Table<ResTLS>& StructureFields(const ResTLS*);
const common::structure::Table<JLSUser>& StructureFields(const JLSUser*);
const common::structure::Table<JLSConfig>& StructureFields(const JLSConfig*);
const common::structure::Table<KcpTunConfig>& StructureFields(const KcpTunConfig*);
const common::structure::Table<KcpTun>& StructureFields(const KcpTun*);
const common::structure::Table<SimpleObfs>& StructureFields(const SimpleObfs*);
const common::structure::Table<MKCPConfig>& StructureFields(const MKCPConfig*);
const common::structure::Table<MekyaConfig>& StructureFields(const MekyaConfig*);
const common::structure::Table<XHTTPConfig>& StructureFields(const XHTTPConfig*);
const common::structure::Table<TLSMirrorTimeSpec>& StructureFields(const TLSMirrorTimeSpec*);
const common::structure::Table<TLSMirrorTransportLayerPadding>& StructureFields(const TLSMirrorTransportLayerPadding*);
const common::structure::Table<TLSMirrorConnectionEnrolment>& StructureFields(const TLSMirrorConnectionEnrolment*);
const common::structure::Table<TLSMirrorConfig>& StructureFields(const TLSMirrorConfig*);
const common::structure::Table<SnellServer>& StructureFields(const SnellServer*);
const common::structure::Table<VmessUser>& StructureFields(const VmessUser*);
const common::structure::Table<VmessServer>& StructureFields(const VmessServer*);
const common::structure::Table<VlessUser>& StructureFields(const VlessUser*);
const common::structure::Table<VlessServer>& StructureFields(const VlessServer*);
const common::structure::Table<TrojanUser>& StructureFields(const TrojanUser*);
const common::structure::Table<TrojanSSOption>& StructureFields(const TrojanSSOption*);
const common::structure::Table<TrojanServer>& StructureFields(const TrojanServer*);
const common::structure::Table<AnyTLSServer>& StructureFields(const AnyTLSServer*);
const common::structure::Table<TuicServer>& StructureFields(const TuicServer*);

// The text form every server record shares: its JSON by its table; the empty text when the
// writer fails.
template <class R>
std::string RecordString(const R& r) {
  common::structure::JSONWriter w;
  common::structure::WriteRecordJSON(w, r, StructureFields(&r));
  if (w.Failure()) return std::string();
  return w.Take();
}

// A running protocol server: the addresses it bound (stream listeners first, then packet
// sockets), Close of all of them, and the text form of the settings it runs with.
class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<std::string> AddrList() const = 0;
  virtual Result<void> Close() = 0;
  virtual std::string Config() const = 0;
};

// The text with every password, key and user-id member (at any depth) given as the empty
// text, so a snapshot of a server's settings carries no credentials. A text that is no JSON
// object gives the empty text.
std::string WithoutCredentials(std::string_view json);

}  // namespace engine::listener::config
