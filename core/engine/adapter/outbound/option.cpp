/*
 * Maps configuration keys to the members of the outbound option records, one table for each record
 * type. The decoder passes a typed pointer to StructureFields; the pointer only selects the
 * overload and its value is never read. Each overload builds its table on the first call, in a
 * function-local static, and returns a reference that stays valid for the rest of the program. An
 * entry pairs a key with a member pointer, so a wrong member fails to compile, while a misspelt
 * key does not. A new record needs its table here and a declaration in option.h.
 */
#include "core/engine/adapter/outbound/option.h"

namespace engine::adapter::outbound {

using structure::Embedded;
using structure::F;
using structure::Table;
using structure::TextField;

// The dial keys shared by the proxy records, which take them in through Embedded, so a key added
// here becomes available to each of them at once. ip-version is the one entry that is converted:
// its text goes through ParseDNSPrefer, whose error is passed on as the failure of that field. The
// lambda gives that function the signature that TextField is handed.
const Table<BasicOption>& StructureFields(const BasicOption*) {
  static const Table<BasicOption> t{
      "outbound.BasicOption",
      "proxy",
      {
          F("tfo,omitempty", &BasicOption::TFO),
          F("mptcp,omitempty", &BasicOption::MPTCP),
          F("interface-name,omitempty", &BasicOption::Interface),
          F("routing-mark,omitempty", &BasicOption::RoutingMark),
          TextField("ip-version,omitempty", &BasicOption::IPVersion, "string",
                    [](const std::string& s) -> Result<DNSPrefer> { return constant::ParseDNSPrefer(s); }),
          F("dialer-proxy,omitempty", &BasicOption::DialerProxy),
      }};
  // Returning a reference avoids copying the table on each decode; the static keeps it alive after
  // the call.
  return t;
}

namespace {
// Records that are only a name beside the dial keys.
template <class R>
Table<R> NamedRecord(std::string type_name) {
  // R must have a member basic and a member Name. The table is returned by value and becomes the
  // static of the calling overload, so each record type owns a separate table. The type name is
  // passed as text because a template cannot spell the name of its argument.
  return Table<R>{std::move(type_name), "proxy", {Embedded(&R::basic, "BasicOption"), F("name", &R::Name)}};
}
}  // namespace

// The static is initialized on the first call, and the language guarantees that this happens once
// even when several threads arrive together.
const Table<DirectOption>& StructureFields(const DirectOption*) {
  static const auto t = NamedRecord<DirectOption>("outbound.DirectOption");
  return t;
}
// Same keys as the direct record, but the member pointers belong to DnsOption, so the two tables
// cannot be shared.
const Table<DnsOption>& StructureFields(const DnsOption*) {
  static const auto t = NamedRecord<DnsOption>("outbound.DnsOption");
  return t;
}
const Table<RejectOption>& StructureFields(const RejectOption*) {
  static const auto t = NamedRecord<RejectOption>("outbound.RejectOption");
  return t;
}

// Both targets are marked omitempty, so the table accepts an entry with neither, and also one with
// both. It sets no rule between them.
const Table<RematchOption>& StructureFields(const RematchOption*) {
  static const Table<RematchOption> t{"outbound.RematchOption",
                                      "proxy",
                                      {
                                          Embedded(&RematchOption::basic, "BasicOption"),
                                          F("name", &RematchOption::Name),
                                          F("target-rematch-name,omitempty", &RematchOption::TargetRematchName),
                                          F("target-sub-rule,omitempty", &RematchOption::TargetSubRule),
                                      }};
  return t;
}

// name, server and port carry no omitempty mark, while the credentials and the TLS keys do. Weak
// typing applies to these fields, so a port written as '8080' in quotes still decodes to a number.
// The certificate and private-key entries are independent here: the table does not tie one to the
// other.
const Table<HttpOption>& StructureFields(const HttpOption*) {
  static const Table<HttpOption> t{"outbound.HttpOption",
                                   "proxy",
                                   {
                                       Embedded(&HttpOption::basic, "BasicOption"),
                                       F("name", &HttpOption::Name),
                                       F("server", &HttpOption::Server),
                                       F("port", &HttpOption::Port),
                                       F("username,omitempty", &HttpOption::UserName),
                                       F("password,omitempty", &HttpOption::Password),
                                       F("tls,omitempty", &HttpOption::TLS),
                                       F("sni,omitempty", &HttpOption::SNI),
                                       F("skip-cert-verify,omitempty", &HttpOption::SkipCertVerify),
                                       F("name-cert-verify,omitempty", &HttpOption::NameCertVerify),
                                       F("fingerprint,omitempty", &HttpOption::Fingerprint),
                                       F("certificate,omitempty", &HttpOption::Certificate),
                                       F("private-key,omitempty", &HttpOption::PrivateKey),
                                       F("headers,omitempty", &HttpOption::Headers),
                                   }};
  return t;
}

// Close to the HTTP table, with two differences that matter when copying a change across: udp is
// present here, and there is no entry for sni or headers.
const Table<Socks5Option>& StructureFields(const Socks5Option*) {
  static const Table<Socks5Option> t{"outbound.Socks5Option",
                                     "proxy",
                                     {
                                         Embedded(&Socks5Option::basic, "BasicOption"),
                                         F("name", &Socks5Option::Name),
                                         F("server", &Socks5Option::Server),
                                         F("port", &Socks5Option::Port),
                                         F("username,omitempty", &Socks5Option::UserName),
                                         F("password,omitempty", &Socks5Option::Password),
                                         F("tls,omitempty", &Socks5Option::TLS),
                                         F("udp,omitempty", &Socks5Option::UDP),
                                         F("skip-cert-verify,omitempty", &Socks5Option::SkipCertVerify),
                                         F("name-cert-verify,omitempty", &Socks5Option::NameCertVerify),
                                         F("fingerprint,omitempty", &Socks5Option::Fingerprint),
                                         F("certificate,omitempty", &Socks5Option::Certificate),
                                         F("private-key,omitempty", &Socks5Option::PrivateKey),
                                     }};
  return t;
}

// Unlike the HTTP and SOCKS5 tables, username carries no omitempty mark. Password and private-key
// both do, so the table itself does not insist on either way to log in. The passphrase is a
// separate key, and nothing here links it to private-key.
const Table<SshOption>& StructureFields(const SshOption*) {
  static const Table<SshOption> t{"outbound.SshOption",
                                  "proxy",
                                  {
                                      Embedded(&SshOption::basic, "BasicOption"),
                                      F("name", &SshOption::Name),
                                      F("server", &SshOption::Server),
                                      F("port", &SshOption::Port),
                                      F("username", &SshOption::UserName),
                                      F("password,omitempty", &SshOption::Password),
                                      F("private-key,omitempty", &SshOption::PrivateKey),
                                      F("private-key-passphrase,omitempty", &SshOption::PrivateKeyPassphrase),
                                      F("host-key,omitempty", &SshOption::HostKey),
                                      F("host-key-algorithms,omitempty", &SshOption::HostKeyAlgorithms),
                                  }};
  return t;
}

// password and cipher are unmarked, as name, server and port are. plugin and plugin-opts are two
// separate entries, so options given without a plugin name pass this table. udp-over-tcp and its
// version are likewise independent: a version may be given while the switch is absent.
const Table<ShadowSocksOption>& StructureFields(const ShadowSocksOption*) {
  static const Table<ShadowSocksOption> t{
      "outbound.ShadowSocksOption",
      "proxy",
      {
          Embedded(&ShadowSocksOption::basic, "BasicOption"),
          F("name", &ShadowSocksOption::Name),
          F("server", &ShadowSocksOption::Server),
          F("port", &ShadowSocksOption::Port),
          F("password", &ShadowSocksOption::Password),
          F("cipher", &ShadowSocksOption::Cipher),
          F("udp,omitempty", &ShadowSocksOption::UDP),
          F("plugin,omitempty", &ShadowSocksOption::Plugin),
          F("plugin-opts,omitempty", &ShadowSocksOption::PluginOpts),
          F("udp-over-tcp,omitempty", &ShadowSocksOption::UDPOverTCP),
          F("udp-over-tcp-version,omitempty", &ShadowSocksOption::UDPOverTCPVersion),
          F("client-fingerprint,omitempty", &ShadowSocksOption::ClientFingerprint),
      }};
  return t;
}

// Tagged "obfs" alone, where most tables here say "proxy", so this record belongs to plug-in
// options and not to a proxy mapping. Both keys may be absent, in which case mode and host keep
// the values the record started with.
const Table<simpleObfsOption>& StructureFields(const simpleObfsOption*) {
  static const Table<simpleObfsOption> t{
      "outbound.simpleObfsOption",
      "obfs",
      {F("mode,omitempty", &simpleObfsOption::Mode), F("host,omitempty", &simpleObfsOption::Host)}};
  return t;
}

// ECH keys are also read from plug-in options, under the "obfs" tag.
const Table<WSOptions>& StructureFields(const WSOptions*) {
  // This table carries the "proxy" tag only; the one that names both tags is ECHOptions further
  // down. The early data size and the header name are separate entries, and so are the upgrade
  // switch and its fast-open variant, so the table accepts one of a pair without the other.
  static const Table<WSOptions> t{"outbound.WSOptions",
                                  "proxy",
                                  {F("path,omitempty", &WSOptions::Path), F("headers,omitempty", &WSOptions::Headers),
                                   F("max-early-data,omitempty", &WSOptions::MaxEarlyData),
                                   F("early-data-header-name,omitempty", &WSOptions::EarlyDataHeaderName),
                                   F("v2ray-http-upgrade,omitempty", &WSOptions::V2rayHttpUpgrade),
                                   F("v2ray-http-upgrade-fast-open,omitempty", &WSOptions::V2rayHttpUpgradeFastOpen)}};
  return t;
}

// Holds only host and path. It is a different record from HTTPOptions below, and the names differ
// by a single digit, so check the overload when adding a key.
const Table<HTTP2Options>& StructureFields(const HTTP2Options*) {
  static const Table<HTTP2Options> t{
      "outbound.HTTP2Options", "proxy",
      {F("host,omitempty", &HTTP2Options::Host), F("path,omitempty", &HTTP2Options::Path)}};
  return t;
}

// Not to be confused with HttpOption above, which describes a whole proxy entry with name, server
// and port. This record has neither a name nor the dial keys.
const Table<HTTPOptions>& StructureFields(const HTTPOptions*) {
  static const Table<HTTPOptions> t{"outbound.HTTPOptions",
                                    "proxy",
                                    {F("method,omitempty", &HTTPOptions::Method), F("path,omitempty", &HTTPOptions::Path),
                                     F("headers,omitempty", &HTTPOptions::Headers)}};
  return t;
}

// The limits are read one by one and not compared, so a min-streams above max-streams passes the
// table. An absent number leaves the member as it was, which means that after decoding an omitted
// value looks the same as one written equal to the default.
const Table<GrpcOptions>& StructureFields(const GrpcOptions*) {
  static const Table<GrpcOptions> t{"outbound.GrpcOptions",
                                    "proxy",
                                    {F("grpc-service-name,omitempty", &GrpcOptions::GrpcServiceName),
                                     F("grpc-user-agent,omitempty", &GrpcOptions::GrpcUserAgent),
                                     F("ping-interval,omitempty", &GrpcOptions::PingInterval),
                                     F("max-connections,omitempty", &GrpcOptions::MaxConnections),
                                     F("min-streams,omitempty", &GrpcOptions::MinStreams),
                                     F("max-streams,omitempty", &GrpcOptions::MaxStreams)}};
  return t;
}

// The tag lists two names separated by a comma, because the same record is read both from proxy
// mappings and from plug-in options. Removing either name would cut off one of the two sources.
const Table<ECHOptions>& StructureFields(const ECHOptions*) {
  static const Table<ECHOptions> t{"outbound.ECHOptions",
                                   "proxy,obfs",
                                   {
                                       F("enable,omitempty", &ECHOptions::Enable),
                                       F("config,omitempty", &ECHOptions::Config),
                                       F("query-server-name,omitempty", &ECHOptions::QueryServerName),
                                   }};
  return t;
}

// public-key is the one entry without omitempty. It matters only once the block is being decoded,
// since the mark belongs to this nested table and not to the proxy entry that holds the block.
const Table<RealityOptions>& StructureFields(const RealityOptions*) {
  static const Table<RealityOptions> t{"outbound.RealityOptions",
                                       "proxy",
                                       {
                                           F("public-key", &RealityOptions::PublicKey),
                                           F("short-id,omitempty", &RealityOptions::ShortID),
                                           F("support-x25519mlkem768,omitempty", &RealityOptions::SupportX25519MLKEM768),
                                       }};
  return t;
}

// Even the password is marked omitempty, so an empty block decodes without an error and leaves the
// record at its initial values.
const Table<RestlsOptions>& StructureFields(const RestlsOptions*) {
  static const Table<RestlsOptions> t{"outbound.RestlsOptions",
                                      "proxy",
                                      {
                                          F("password,omitempty", &RestlsOptions::Password),
                                          F("version-hint,omitempty", &RestlsOptions::VersionHint),
                                          F("restls-script,omitempty", &RestlsOptions::RestlsScript),
                                      }};
  return t;
}

// As with restls, both keys may be left out. The version is stored as given: the table holds no
// range for it.
const Table<ShadowTLSOptions>& StructureFields(const ShadowTLSOptions*) {
  static const Table<ShadowTLSOptions> t{
      "outbound.ShadowTLSOptions",
      "proxy",
      {F("password,omitempty", &ShadowTLSOptions::Password), F("version,omitempty", &ShadowTLSOptions::Version)}};
  return t;
}

// Both keys are unmarked, in contrast to the two tables above, so a block with only one of them is
// not complete.
const Table<JLSOptions>& StructureFields(const JLSOptions*) {
  static const Table<JLSOptions> t{
      "outbound.JLSOptions", "proxy", {F("username", &JLSOptions::UserName), F("password", &JLSOptions::Password)}};
  return t;
}

// The unit is part of the key: a wait of one millisecond is written as 1000000. The two numbers
// are separate entries, so either may be given alone and the other keeps its initial value.
const Table<TLSMirrorTimeSpec>& StructureFields(const TLSMirrorTimeSpec*) {
  static const Table<TLSMirrorTimeSpec> t{
      "outbound.TLSMirrorTimeSpec",
      "proxy",
      {
          F("base-nanoseconds,omitempty", &TLSMirrorTimeSpec::BaseNanoseconds),
          F("uniform-random-multiplier-nanoseconds,omitempty", &TLSMirrorTimeSpec::UniformRandomMultiplierNanoseconds),
      }};
  return t;
}

// value and values are both optional and not exclusive here, so a header may arrive with one, both
// or neither. Code that reads the record has to allow for each of these cases.
const Table<TLSMirrorTrafficHeader>& StructureFields(const TLSMirrorTrafficHeader*) {
  static const Table<TLSMirrorTrafficHeader> t{"outbound.TLSMirrorTrafficHeader",
                                               "proxy",
                                               {
                                                   F("name,omitempty", &TLSMirrorTrafficHeader::Name),
                                                   F("value,omitempty", &TLSMirrorTrafficHeader::Value),
                                                   F("values,omitempty", &TLSMirrorTrafficHeader::Values),
                                               }};
  return t;
}

// The weight and the location are stored as they come. The table does not check that the location
// points to an existing step, nor that the weights of several candidates add up to anything.
const Table<TLSMirrorTrafficTransferCandidate>& StructureFields(const TLSMirrorTrafficTransferCandidate*) {
  static const Table<TLSMirrorTrafficTransferCandidate> t{
      "outbound.TLSMirrorTrafficTransferCandidate",
      "proxy",
      {
          F("weight,omitempty", &TLSMirrorTrafficTransferCandidate::Weight),
          F("goto-location,omitempty", &TLSMirrorTrafficTransferCandidate::GotoLocation),
      }};
  return t;
}

// Nested records among these members are decoded through their own StructureFields overloads,
// found by argument-dependent lookup, so changing a member to a new record type also calls for a
// table for that type. No key is unmarked, so an empty step is accepted.
const Table<TLSMirrorTrafficStep>& StructureFields(const TLSMirrorTrafficStep*) {
  static const Table<TLSMirrorTrafficStep> t{
      "outbound.TLSMirrorTrafficStep",
      "proxy",
      {
          F("name,omitempty", &TLSMirrorTrafficStep::Name),
          F("host,omitempty", &TLSMirrorTrafficStep::Host),
          F("path,omitempty", &TLSMirrorTrafficStep::Path),
          F("method,omitempty", &TLSMirrorTrafficStep::Method),
          F("headers,omitempty", &TLSMirrorTrafficStep::Headers),
          F("next-step,omitempty", &TLSMirrorTrafficStep::NextStep),
          F("connection-ready,omitempty", &TLSMirrorTrafficStep::ConnectionReady),
          F("connection-recall-exit,omitempty", &TLSMirrorTrafficStep::ConnectionRecallExit),
          F("wait-time,omitempty", &TLSMirrorTrafficStep::WaitTime),
          F("h2-do-not-wait-for-download-finish,omitempty", &TLSMirrorTrafficStep::H2DoNotWaitForDownloadFinish),
      }};
  return t;
}

// A wrapper with a single key, so that the list sits one level down, under steps, and not directly
// under the generator's key.
const Table<TLSMirrorTrafficGenerator>& StructureFields(const TLSMirrorTrafficGenerator*) {
  static const Table<TLSMirrorTrafficGenerator> t{
      "outbound.TLSMirrorTrafficGenerator", "proxy", {F("steps,omitempty", &TLSMirrorTrafficGenerator::Steps)}};
  return t;
}

// The two names are taken as plain entries. Whether outbounds of these names exist is not checked
// while decoding.
const Table<TLSMirrorConnectionEnrolment>& StructureFields(const TLSMirrorConnectionEnrolment*) {
  static const Table<TLSMirrorConnectionEnrolment> t{
      "outbound.TLSMirrorConnectionEnrolment",
      "proxy",
      {
          F("primary-ingress-outbound,omitempty", &TLSMirrorConnectionEnrolment::PrimaryIngressOutbound),
          F("primary-egress-outbound,omitempty", &TLSMirrorConnectionEnrolment::PrimaryEgressOutbound),
      }};
  return t;
}

// The record is nested inside TLSMirrorOptions, and argument-dependent lookup still finds this
// overload because the namespace of the enclosing class is searched. The type name in the table is
// a text of its own and differs from the C++ name, so renaming the struct does not change it.
const Table<TLSMirrorOptions::Padding>& StructureFields(const TLSMirrorOptions::Padding*) {
  static const Table<TLSMirrorOptions::Padding> t{
      "outbound.TLSMirrorTransportLayerPadding", "proxy", {F("enabled,omitempty", &TLSMirrorOptions::Padding::Enabled)}};
  return t;
}

// Top of the TLSMirror tables: padding, enrolment and traffic generator each sit under a key of
// their own, while the remaining switches and the key are read at this level. All entries are
// marked omitempty, including primary-key, so decoding alone does not prove that a key was given.
const Table<TLSMirrorOptions>& StructureFields(const TLSMirrorOptions*) {
  static const Table<TLSMirrorOptions> t{
      "outbound.TLSMirrorOptions",
      "proxy",
      {
          F("primary-key,omitempty", &TLSMirrorOptions::PrimaryKey),
          F("explicit-nonce-ciphersuites,omitempty", &TLSMirrorOptions::ExplicitNonceCiphersuites),
          F("defer-instance-derived-write-time,omitempty", &TLSMirrorOptions::DeferInstanceDerivedWriteTime),
          F("transport-layer-padding,omitempty", &TLSMirrorOptions::TransportLayerPadding),
          F("connection-enrolment,omitempty", &TLSMirrorOptions::ConnectionEnrolment),
          F("embedded-traffic-generator,omitempty", &TLSMirrorOptions::EmbeddedTrafficGenerator),
          F("sequence-watermarking-enabled,omitempty", &TLSMirrorOptions::SequenceWatermarkingEnabled),
      }};
  return t;
}

}  // namespace engine::adapter::outbound
