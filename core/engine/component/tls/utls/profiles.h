#pragma once
// Browser ClientHello profiles. A ClientHelloID names one; SpecFor gives its HelloSpec.
//
// The Chrome and Firefox shapes come from real captures (testdata/capture_browsers.sh,
// dissected fields in testdata/captures.txt): "Chrome 156" and "Firefox 153" are those
// captures as they are; the older versions of the same families differ from them only
// where those versions are known to (post-quantum group, signature algorithms, ALPS code
// point, shuffling, PSK). Safari, iOS, Android, Edge, 360 and QQ shapes are written from
// the browsers' published ClientHellos; no capture of them can be made here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/component/tls/utls/utls.h"

namespace engine::component::tls::utls {

// Chances used by the randomized profile, each between 0 and 1.
struct Weights {
  double tls_vers_max_tls13 = 0.4;          // TLS 1.3 as the highest version offered
  double first_key_share_p256 = 0.25;       // P-256 (instead of X25519) as the first key share
  double second_key_share = 0.25;           // a second key share
  double alpn_h2 = 0.7;                     // "h2" offered before "http/1.1"
  double padding = 0.5;                     // a padding extension
  double status_request = 0.7;
  double sct = 0.5;
  double session_ticket = 0.6;
  double grease = 0.6;
  double compress_certificate = 0.5;
  double chacha_first = 0.3;
  double shuffle_extensions = 0.5;
};
const Weights& DefaultWeights();

struct ClientHelloID {
  std::string client;   // "Chrome", "Firefox", ...; empty: no profile
  std::string version;  // "133", "100_PSK", ...
  std::optional<std::array<uint8_t, 32>> seed = std::nullopt;  // randomized profiles
  std::optional<Weights> weights = std::nullopt;
  bool IsZero() const { return client.empty(); }
  std::string Str() const { return client + "-" + version; }
};

// The spec of a profile; an error for an unknown one.
Result<HelloSpec> SpecFor(const ClientHelloID& id);

// The profiles the library holds, for listing and tests.
std::vector<ClientHelloID> KnownProfiles();

}  // namespace engine::component::tls::utls
