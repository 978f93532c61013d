#pragma once
// VLESS over "xhttp": the xhttp-opts block, its reuse and download settings, and the XHTTP
// client the adapter dials its tunnels through. The client's transports dial the server
// through the adapter's dialer and put the adapter's TLS layer under HTTP themselves.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/carrier_chain.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/transport/xhttp/client.h"

namespace engine::adapter::outbound {

struct XHTTPReuseSettings {
  std::string MaxConcurrency, MaxConnections, CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
  int HKeepAlivePeriod = 0;  // seconds; 0 the transport default, negative off
};

struct XHTTPDownloadSettings {
  std::optional<std::string> Path, Host;
  std::optional<std::map<std::string, std::string>> Headers;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<std::string> Server;
  std::optional<uint16_t> Port;
  std::optional<bool> TLS;
  std::optional<std::vector<std::string>> ALPN;
  std::optional<ECHOptions> ECHOpts;
  std::optional<ShadowTLSOptions> ShadowTLSOpts;
  std::optional<RestlsOptions> RestlsOpts;
  std::optional<JLSOptions> JLSOpts;
  std::optional<RealityOptions> RealityOpts;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> NameCertVerify, Fingerprint, Certificate, PrivateKey, ServerName, ClientFingerprint;
};

struct XHTTPOptions {
  std::string Path, Host, Mode;
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod, UplinkHTTPMethod;
  std::string SessionPlacement, SessionKey, SessionTable, SessionLength, SeqPlacement, SeqKey;
  std::string UplinkDataPlacement, UplinkDataKey, UplinkChunkSize, ScMaxEachPostBytes, ScMinPostsIntervalMs;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<XHTTPDownloadSettings> DownloadSettings;
};

const common::structure::Table<XHTTPReuseSettings>& StructureFields(const XHTTPReuseSettings*);
const common::structure::Table<XHTTPDownloadSettings>& StructureFields(const XHTTPDownloadSettings*);
const common::structure::Table<XHTTPOptions>& StructureFields(const XHTTPOptions*);

// What the XHTTP set-up needs of the adapter's option (the VLESS option fills it).
struct XHTTPSetup {
  XHTTPOptions opts;
  std::string server;
  uint16_t port = 0;
  std::string addr;  // "host:port"
  bool tls = false;
  std::optional<std::vector<std::string>> alpn;
  std::string serverName;
  // The main TLS layer as the adapter built it, and its unparsed security blocks.
  CarrierTLS carrierTLS;
  ECHOptions ech;
  ShadowTLSOptions shadowTLS;
  RestlsOptions restls;
  JLSOptions jls;
  RealityOptions reality;
  bool skipCertVerify = false;
  std::string nameCertVerify, fingerprint, certificate, privateKey, clientFingerprint;
  // The adapter's dial options, for the QUIC connections of HTTP/3.
  std::vector<component::dialer::Option> dialOptions;
};

// The XHTTP client of one proxy entry.
Result<std::shared_ptr<transport::xhttp::Client>> NewXHTTPClient(const XHTTPSetup& s, constant::DialerPtr dialer);

// The request host: the given host, else servername, else server (an IPv6 literal in brackets).
std::string XHTTPHost(const std::string& host, const std::string& serverName, const std::string& server);

}  // namespace engine::adapter::outbound
