#include "core/engine/component/tls/utls/profiles.h"

#include <algorithm>
#include <random>

namespace engine::component::tls::utls {

namespace {

constexpr uint16_t G = kGrease;

Ext E(uint16_t type) { return Ext{.type = type}; }
Ext L(uint16_t type, std::vector<uint16_t> list) { return Ext{.type = type, .list = std::move(list)}; }
Ext P(uint16_t type, std::vector<std::string> protos) { return Ext{.type = type, .protos = std::move(protos)}; }
Ext R(uint16_t type, std::vector<uint8_t> data) { return Ext{.type = type, .raw = true, .data = std::move(data)}; }
Ext Grease(std::vector<uint8_t> data = {}) { return Ext{.type = kGrease, .data = std::move(data)}; }
Ext Ech(uint16_t payload) { return Ext{.type = kExtECH, .ech_payload_len = payload}; }

// Chrome's TLS 1.3 + 1.2 cipher list (unchanged since Chrome 83).
const std::vector<uint16_t> kChromeCiphers = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                              0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

// Chromium 156 as captured: trust anchor ids (0xca34) as sent.
const std::vector<uint8_t> kTrustAnchors = {
    0x00, 0xb8, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x01, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x06, 0x05, 0x82, 0xdf, 0x13, 0x02,
    0x0d, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0e, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0f, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x12,
    0x05, 0x82, 0xdf, 0x13, 0x02, 0x13, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x14, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d,
    0x01, 0x07, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x08, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01,
    0x09, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0a, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0b,
    0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0c, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0d, 0x08,
    0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x12, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x13, 0x04, 0xd6,
    0x79, 0x09, 0x01, 0x04, 0xd6, 0x79, 0x09, 0x04, 0x04, 0xd6, 0x79, 0x09, 0x05, 0x04, 0xd6, 0x79, 0x09, 0x06, 0x04,
    0xd6, 0x79, 0x09, 0x07, 0x04, 0xd6, 0x79, 0x09, 0x08, 0x04, 0xd6, 0x79, 0x09, 0x0a, 0x04, 0xd6, 0x79, 0x09, 0x0b,
    0x04, 0xd6, 0x79, 0x09, 0x0c, 0x04, 0xd6, 0x79, 0x09, 0x0d, 0x04, 0xd6, 0x79, 0x09, 0x0f};

// The shuffled Chrome hello (106 and later). `pq` adds X25519MLKEM768 in groups and key
// shares, `alps` is the ALPS code point, `ech` adds GREASE ECH, `psk` a pre_shared_key.
HelloSpec ChromeShuffled(bool pq, uint16_t alps, bool ech, bool psk, bool padding) {
  HelloSpec s;
  s.cipher_suites = kChromeCiphers;
  s.shuffle_extensions = true;
  std::vector<uint16_t> groups = pq ? std::vector<uint16_t>{G, X25519MLKEM768, X25519, CurveP256, CurveP384}
                                    : std::vector<uint16_t>{G, X25519, CurveP256, CurveP384};
  std::vector<uint16_t> shares = pq ? std::vector<uint16_t>{G, X25519MLKEM768, X25519} : std::vector<uint16_t>{G, X25519};
  s.extensions = {Grease(),
                  E(kExtServerName),
                  E(kExtExtendedMasterSecret),
                  E(kExtRenegotiationInfo),
                  L(kExtSupportedGroups, groups),
                  E(kExtECPointFormats),
                  E(kExtSessionTicket),
                  P(kExtALPN, {"h2", "http/1.1"}),
                  E(kExtStatusRequest),
                  L(kExtSignatureAlgorithms, kChromeSigalgs),
                  E(kExtSCT),
                  L(kExtKeyShare, shares),
                  E(kExtPSKModes),
                  L(kExtSupportedVersions, {G, VersionTLS13, VersionTLS12}),
                  L(kExtCompressCertificate, {CertCompressionBrotli}),
                  P(alps, {"h2"})};
  if (ech) s.extensions.push_back(Ech(240));
  s.extensions.push_back(Grease({0}));
  if (padding) s.extensions.push_back(E(kExtPadding));
  if (psk) s.extensions.push_back(E(kExtPreSharedKey));
  return s;
}

// Chrome before the shuffle (83 to 105), in its fixed order.
HelloSpec ChromeFixed(bool psk, bool tls13_only_versions) {
  HelloSpec s;
  s.cipher_suites = kChromeCiphers;
  s.extensions = {Grease(),
                  E(kExtServerName),
                  E(kExtExtendedMasterSecret),
                  E(kExtRenegotiationInfo),
                  L(kExtSupportedGroups, {G, X25519, CurveP256, CurveP384}),
                  E(kExtECPointFormats),
                  E(kExtSessionTicket),
                  P(kExtALPN, {"h2", "http/1.1"}),
                  E(kExtStatusRequest),
                  L(kExtSignatureAlgorithms, kChromeSigalgs),
                  E(kExtSCT),
                  L(kExtKeyShare, {G, X25519}),
                  E(kExtPSKModes),
                  L(kExtSupportedVersions, tls13_only_versions ? std::vector<uint16_t>{G, VersionTLS13, VersionTLS12}
                                                               : std::vector<uint16_t>{G, VersionTLS13, VersionTLS12,
                                                                                       VersionTLS11, VersionTLS10}),
                  L(kExtCompressCertificate, {CertCompressionBrotli}),
                  P(kExtALPSOld, {"h2"}),
                  Grease({0}),
                  E(kExtPadding)};
  if (psk) s.extensions.push_back(E(kExtPreSharedKey));
  return s;
}

HelloSpec Chrome156() {
  HelloSpec s = ChromeShuffled(true, kExtALPS, true, false, false);
  for (auto& e : s.extensions) {
    if (e.type == kExtSignatureAlgorithms) {
      e.list = {G, 0x0904, 0x0905, 0x0906};
      e.list.insert(e.list.end(), kChromeSigalgs.begin(), kChromeSigalgs.end());
    }
  }
  s.extensions.insert(s.extensions.end() - 1, R(0xca34, kTrustAnchors));
  return s;
}

// Firefox as captured (153); `pq` and `compress` fall away for the older version.
HelloSpec Firefox(bool pq, bool compress) {
  HelloSpec s;
  s.cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                     0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  std::vector<uint16_t> groups = {X25519, CurveP256, CurveP384, CurveP521, 0x0100, 0x0101};
  std::vector<uint16_t> shares = {X25519, CurveP256};
  if (pq) {
    groups.insert(groups.begin(), X25519MLKEM768);
    shares.insert(shares.begin(), X25519MLKEM768);
  }
  s.extensions = {E(kExtServerName),
                  E(kExtExtendedMasterSecret),
                  E(kExtRenegotiationInfo),
                  L(kExtSupportedGroups, groups),
                  E(kExtECPointFormats),
                  E(kExtSessionTicket),
                  P(kExtALPN, {"h2", "http/1.1"}),
                  E(kExtStatusRequest),
                  L(kExtDelegatedCredentials, {0x0403, 0x0503, 0x0603, 0x0203}),
                  E(kExtSCT),
                  L(kExtKeyShare, shares),
                  L(kExtSupportedVersions, {VersionTLS13, VersionTLS12}),
                  L(kExtSignatureAlgorithms,
                    {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}),
                  E(kExtPSKModes),
                  Ext{.type = kExtRecordSizeLimit, .record_size_limit = 0x4001}};
  if (compress) {
    s.extensions.push_back(
        L(kExtCompressCertificate, {CertCompressionZlib, CertCompressionBrotli, CertCompressionZstd}));
  }
  s.extensions.push_back(Ech(239));
  s.extensions.push_back(E(kExtPreSharedKey));
  return s;
}

// Safari 16 and iOS 14 share their extensions; iOS 14 has more CBC suites and no
// certificate compression.
HelloSpec Apple(std::vector<uint16_t> ciphers, bool compress) {
  HelloSpec s;
  s.cipher_suites = std::move(ciphers);
  s.extensions = {Grease(),
                  E(kExtServerName),
                  E(kExtExtendedMasterSecret),
                  E(kExtRenegotiationInfo),
                  L(kExtSupportedGroups, {G, X25519, CurveP256, CurveP384, CurveP521}),
                  E(kExtECPointFormats),
                  P(kExtALPN, {"h2", "http/1.1"}),
                  E(kExtStatusRequest),
                  L(kExtSignatureAlgorithms,
                    {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}),
                  E(kExtSCT),
                  L(kExtKeyShare, {G, X25519}),
                  E(kExtPSKModes),
                  L(kExtSupportedVersions, {G, VersionTLS13, VersionTLS12, VersionTLS11, VersionTLS10})};
  if (compress) s.extensions.push_back(L(kExtCompressCertificate, {CertCompressionZlib}));
  s.extensions.push_back(Grease({0}));
  s.extensions.push_back(E(kExtPadding));
  return s;
}

HelloSpec Safari16() {
  return Apple({G, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014,
                0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
               true);
}

HelloSpec IOS14() {
  return Apple({G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8,
                0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013, 0x009d, 0x009c,
                0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
               false);
}

HelloSpec Android11() {
  HelloSpec s;
  s.cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f,
                     0xc030, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {E(kExtServerName),
                  E(kExtExtendedMasterSecret),
                  E(kExtRenegotiationInfo),
                  L(kExtSupportedGroups, {X25519, CurveP256, CurveP384}),
                  E(kExtECPointFormats),
                  E(kExtSessionTicket),
                  P(kExtALPN, {"h2", "http/1.1"}),
                  E(kExtStatusRequest),
                  L(kExtSignatureAlgorithms, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}),
                  L(kExtKeyShare, {X25519}),
                  E(kExtPSKModes),
                  L(kExtSupportedVersions, {VersionTLS13, VersionTLS12}),
                  E(kExtPadding)};
  return s;
}

HelloSpec Browser360() {
  HelloSpec s;
  s.cipher_suites = {G,      0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xcc14,
                     0xcc13, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x000a};
  s.extensions = {Grease(),
                  E(kExtRenegotiationInfo),
                  E(kExtServerName),
                  E(kExtExtendedMasterSecret),
                  E(kExtSessionTicket),
                  L(kExtSignatureAlgorithms, {0x0601, 0x0603, 0x0501, 0x0503, 0x0401, 0x0403, 0x0201, 0x0203}),
                  E(kExtStatusRequest),
                  E(kExtSCT),
                  P(kExtALPN, {"h2", "http/1.1"}),
                  R(30032, {}),  // channel id
                  E(kExtECPointFormats),
                  L(kExtSupportedGroups, {G, X25519, CurveP256, CurveP384}),
                  Grease({0}),
                  E(kExtPadding)};
  return s;
}

HelloSpec QQ11() {
  HelloSpec s = ChromeFixed(false, true);
  return s;
}

HelloSpec Edge85() { return ChromeFixed(false, false); }

// A random shape drawn from the seed: the same seed gives the same shape.
HelloSpec Randomized(const std::array<uint8_t, 32>& seed, const Weights& w) {
  std::seed_seq seq(seed.begin(), seed.end());
  std::mt19937_64 rng(seq);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  HelloSpec s;
  bool grease = chance(w.grease);
  bool tls13 = chance(w.tls_vers_max_tls13);
  std::vector<uint16_t> tls12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
  if (chance(w.chacha_first)) std::rotate(tls12.begin(), tls12.begin() + 4, tls12.end());
  std::vector<uint16_t> tls13s = {0x1301, 0x1302, 0x1303};
  std::shuffle(tls13s.begin(), tls13s.end(), rng);
  if (grease) s.cipher_suites.push_back(G);
  if (tls13) s.cipher_suites.insert(s.cipher_suites.end(), tls13s.begin(), tls13s.end());
  for (auto c : tls12) {
    if (chance(0.85)) s.cipher_suites.push_back(c);
  }
  if (s.cipher_suites.size() < 2) s.cipher_suites.push_back(0xc02f);
  std::vector<uint16_t> groups = {X25519, CurveP256, CurveP384};
  bool p256_first = chance(w.first_key_share_p256);
  if (p256_first) std::swap(groups[0], groups[1]);
  std::vector<uint16_t> shares = {groups[0]};
  if (chance(w.second_key_share)) shares.push_back(groups[1]);
  if (grease) {
    groups.insert(groups.begin(), G);
    shares.insert(shares.begin(), G);
  }
  if (grease) s.extensions.push_back(Grease());
  s.extensions.push_back(E(kExtServerName));
  s.extensions.push_back(E(kExtExtendedMasterSecret));
  s.extensions.push_back(E(kExtRenegotiationInfo));
  s.extensions.push_back(L(kExtSupportedGroups, groups));
  s.extensions.push_back(E(kExtECPointFormats));
  if (chance(w.session_ticket)) s.extensions.push_back(E(kExtSessionTicket));
  s.extensions.push_back(P(kExtALPN, chance(w.alpn_h2) ? std::vector<std::string>{"h2", "http/1.1"}
                                                       : std::vector<std::string>{"http/1.1"}));
  if (chance(w.status_request)) s.extensions.push_back(E(kExtStatusRequest));
  s.extensions.push_back(L(kExtSignatureAlgorithms, kChromeSigalgs));
  if (chance(w.sct)) s.extensions.push_back(E(kExtSCT));
  if (tls13) {
    s.extensions.push_back(L(kExtKeyShare, shares));
    s.extensions.push_back(E(kExtPSKModes));
    std::vector<uint16_t> vers = {VersionTLS13, VersionTLS12};
    if (grease) vers.insert(vers.begin(), G);
    s.extensions.push_back(L(kExtSupportedVersions, vers));
    if (chance(w.compress_certificate)) s.extensions.push_back(L(kExtCompressCertificate, {CertCompressionBrotli}));
  }
  if (grease) s.extensions.push_back(Grease({0}));
  if (chance(w.padding)) s.extensions.push_back(E(kExtPadding));
  s.shuffle_extensions = chance(w.shuffle_extensions);
  return s;
}

}  // namespace

const Weights& DefaultWeights() {
  static const Weights w;
  return w;
}

Result<HelloSpec> SpecFor(const ClientHelloID& id) {
  const std::string& c = id.client;
  const std::string& v = id.version;
  if (c == "Chrome") {
    if (v == "156") return Chrome156();
    if (v == "133") return ChromeShuffled(true, kExtALPS, true, false, false);
    if (v == "131") return ChromeShuffled(true, kExtALPSOld, true, false, false);
    if (v == "120") return ChromeShuffled(false, kExtALPSOld, true, false, true);
    if (v == "115_PQ") return ChromeShuffled(true, kExtALPSOld, false, false, true);
    if (v == "115_PQ_PSK") return ChromeShuffled(true, kExtALPSOld, false, true, true);
    if (v == "114_PSK") return ChromeShuffled(false, kExtALPSOld, false, true, true);
    if (v == "106") return ChromeShuffled(false, kExtALPSOld, false, false, true);
    if (v == "100_PSK") return ChromeFixed(true, true);
    if (v == "100") return ChromeFixed(false, true);
  } else if (c == "Firefox") {
    if (v == "153") return Firefox(true, true);
    if (v == "120") return Firefox(false, false);
  } else if (c == "Safari" && v == "16.0") {
    return Safari16();
  } else if (c == "iOS" && v == "14") {
    return IOS14();
  } else if (c == "Android" && v == "11") {
    return Android11();
  } else if (c == "Edge" && v == "85") {
    return Edge85();
  } else if (c == "360Browser" && v == "7.5") {
    return Browser360();
  } else if (c == "QQBrowser" && v == "11.1") {
    return QQ11();
  } else if (c == "Randomized") {
    if (!id.seed) return NewError("tls: a randomized profile needs a seed");
    return Randomized(*id.seed, id.weights ? *id.weights : DefaultWeights());
  }
  return Errorf("tls: unknown ClientHello profile %s", id.Str());
}

std::vector<ClientHelloID> KnownProfiles() {
  return {{"Chrome", "156"},     {"Chrome", "133"},        {"Chrome", "131"},       {"Chrome", "120"},
          {"Chrome", "115_PQ"},  {"Chrome", "115_PQ_PSK"}, {"Chrome", "114_PSK"},   {"Chrome", "106"},
          {"Chrome", "100_PSK"}, {"Chrome", "100"},        {"Firefox", "153"},      {"Firefox", "120"},
          {"Safari", "16.0"},    {"iOS", "14"},            {"Android", "11"},       {"Edge", "85"},
          {"360Browser", "7.5"}, {"QQBrowser", "11.1"}};
}

}  // namespace engine::component::tls::utls
