/*
 * Chooses QUIC versions by walking our own list in order, so our preference decides and the peer's
 * list only filters. A client starts with FirstVersion, may move on with VersionAfterNegotiation,
 * and later has CheckServerVersionInformation repeat the choice against the server's own list.
 * Nothing is stored here: the caller keeps the version in use and must pass the same list for that
 * check to mean anything.
 */
#include "core/engine/component/quic/versions.h"

#include <algorithm>

#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/wire.h"

namespace engine::component::quic {

namespace {
bool Has(std::span<const uint32_t> list, uint32_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }
Error VersionError(std::string reason) {
  return NewTransportError(code::kVersionNegotiationError, false, std::move(reason));
}
}  // namespace

// Entries are not filtered here; FirstVersion and the later choices pass over unsupported ones.
std::vector<uint32_t> OfferedVersions(std::span<const uint32_t> configured) {
  if (configured.empty()) return {kVersion1};
  return {configured.begin(), configured.end()};
}

uint32_t FirstVersion(std::span<const uint32_t> ours) {
  for (size_t i = 0; i < ours.size(); i++) {
    if (VersionSupported(ours[i])) return ours[i];
    // Only at the front: {0x1a2a3a4a, 1} starts with 0x1a2a3a4a, while {0xff00001d, 0x1a2a3a4a}
    // gives 0.
    if (i == 0 && ReservedVersion(ours[i])) return ours[i];
  }
  return 0;
}

uint32_t VersionAfterNegotiation(std::span<const uint32_t> ours, uint32_t in_use, std::span<const uint32_t> offered) {
  if (Has(offered, in_use)) return 0;
  for (uint32_t v : ours) {
    if (v != in_use && VersionSupported(v) && Has(offered, v)) return v;
  }
  return 0;
}

VersionInformation ClientVersionInformation(std::span<const uint32_t> ours, uint32_t chosen) {
  VersionInformation vi;
  vi.chosen = chosen;
  for (uint32_t v : ours) {
    // Duplicates and reserved versions in our list are not announced.
    if (VersionSupported(v) && !Has(vi.available, v)) vi.available.push_back(v);
  }
  return vi;
}

Result<void> CheckServerVersionInformation(std::span<const uint32_t> ours, uint32_t in_use, bool negotiated,
                                           const std::optional<VersionInformation>& server) {
  if (!server) return Ok();
  if (server->chosen != in_use) {
    return VersionError(Sprintf("the server chose version %#x, the connection runs %#x", server->chosen, in_use));
  }
  if (negotiated && !server->available.empty()) {
    // What we would have picked had we known the server's versions at the start.
    for (uint32_t v : ours) {
      if (!VersionSupported(v) || !Has(server->available, v)) continue;
      // With ours {2, 1} and a server holding both, a negotiated move to 1 fails here, as 2 is met
      // first; with {1, 2} the loop stops at 1.
      if (v != in_use) return VersionError(Sprintf("downgrade to %#x though the server has %#x", in_use, v));
      break;
    }
  }
  return Ok();
}

uint32_t CompatibleVersion(std::span<const uint32_t> ours, uint32_t in_use, std::span<const uint32_t> theirs) {
  auto compatible = [&](uint32_t v) {
    return v == in_use || ((v == kVersion1 || v == kVersion2) && (in_use == kVersion1 || in_use == kVersion2));
  };
  for (uint32_t v : ours) {
    if (VersionSupported(v) && Has(theirs, v) && compatible(v)) return v;
  }
  return in_use;
}

}  // namespace engine::component::quic
