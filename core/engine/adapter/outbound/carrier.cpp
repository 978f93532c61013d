/*
 * Turns the carrier option blocks into the values a transport needs, filling defaults and
 * rejecting a security mode without TLS. The functions are independent and keep no state.
 */
#include "core/engine/adapter/outbound/carrier.h"

#include "core/engine/common/netip/netip.h"

namespace engine::adapter::outbound {

std::vector<std::string> H2Hosts(const HTTP2Options& o) {
  if (o.Host.empty()) return {std::string(kH2PlaceholderHost)};
  return o.Host;
}

namespace {
std::string CarrierCanonicalKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
    // A letter after a hyphen starts a new word: "user-AGENT" becomes "User-Agent".
    upper = c == '-';
  }
  return out;
}
}  // namespace

std::map<std::string, std::vector<std::string>> WSHeaders(const WSOptions& o) {
  std::map<std::string, std::vector<std::string>> h;
  // Names differing only in case share one entry, and the last in map order wins: "host" replaces
  // "Host".
  for (const auto& [k, v] : o.Headers) h[CarrierCanonicalKey(k)] = {v};
  return h;
}

Result<void> CheckSecurityRequiresTLS(bool tls, bool shadowTLS, bool restls, bool jls, bool reality, bool tlsMirror) {
  if (tls) return Ok();
  const std::pair<bool, const char*> modes[] = {
      {shadowTLS, "ShadowTLS"}, {restls, "Restls"}, {jls, "JLS"}, {reality, "REALITY"}, {tlsMirror, "TLSMirror"}};
  for (const auto& [on, name] : modes)
    if (on) return Errorf("%s requires TLS", name);
  return Ok();
}

GunPoolLimits GunPool(const GrpcOptions& o) {
  GunPoolLimits l{o.MaxConnections, o.MinStreams, o.MaxStreams};
  // The default applies only when all three are zero; {0, 0, 8} stays as given.
  if (l.MaxConnections == 0 && l.MinStreams == 0 && l.MaxStreams == 0) l.MaxConnections = 1;
  return l;
}

std::string GunHost(std::string_view servername, std::string_view host, uint16_t port) {
  if (!servername.empty()) return std::string(servername);
  // For example, "::1" and 443 give "[::1]:443".
  return JoinHostPort(host, std::to_string(port));
}

}  // namespace engine::adapter::outbound
