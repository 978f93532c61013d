#pragma once
// The EasyTier node's configuration: the structured form made from a proxy entry, its
// checks, the handling of peer URIs (a peer's public key rides in the URI's query) and the
// TOML text the node takes, with the pass that forces the two flags the engine needs (the
// node makes no TUN device and binds no device of its own).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::component::easytier {

// The public shared node of the EasyTier project, which the node would otherwise join when
// it has neither peers nor listeners. The engine never adds it.
inline constexpr std::string_view kPublicSharedNode = "public.easytier.top";
// The listener of a node that asks for one without naming it.
inline constexpr std::string_view kDefaultListener = "tcp://0.0.0.0:11010";

struct Peer {
  std::string URI;            // handed to the node
  std::string PeerPublicKey;  // empty when none
};

// An absent optional is not written; the node then keeps its own default.
struct Config {
  std::string NetworkName;
  std::string NetworkSecret;
  std::string Hostname;
  std::string IPv4;
  bool DHCP = false;
  std::vector<std::string> Peers;
  std::vector<std::string> Listeners;
  std::optional<bool> NoListener;
  std::vector<std::string> MappedListeners;
  std::vector<std::string> ExitNodes;
  std::vector<std::string> ProxyNetworks;
  std::string InstanceName;
  std::optional<bool> AcceptDNS;
  std::optional<bool> EnableExitNode;
  std::optional<bool> EnableEncryption;
  std::string EncryptionAlgorithm;
  std::optional<bool> PrivateMode;
  std::optional<bool> LatencyFirst;
  std::optional<bool> DisableP2P;
  std::optional<bool> EnableKCPProxy;
  std::optional<bool> DisableKCPInput;
  std::optional<bool> EnableQUICProxy;
  std::optional<bool> DisableQUICInput;
  int64_t MTU = 0;
  std::string TLDDNSZone;
  std::optional<bool> SecureMode;
  std::string LocalPrivateKey;
  std::string LocalPublicKey;
};

// The first broken rule: a missing network name, no-listener beside listeners, nothing to
// join (neither peers nor listeners), a bad peer URI, a public key without its private key,
// secure-mode material with secure-mode off.
Result<void> ValidateStructured(const Config& c);

// The listeners the node gets: none with no-listener true, the configured ones, the default
// listener with no-listener false, else none.
std::vector<std::string> listeners(const Config& c);

// One peer per entry, in order; "easytier: peers[i]: cause" for the first bad one.
Result<std::vector<Peer>> parsedPeers(const Config& c);

struct ParsedPeerURI {
  std::string uri;
  std::string peerPublicKey;
};
// The URI without its peer-public-key (or peer_public_key) parameter, and that key decoded.
// A URI without such a parameter comes back as written (trimmed).
Result<ParsedPeerURI> parsePeerURI(std::string_view text);

// Local keys or a peer's public key are set (false when the peers do not parse).
bool hasSecureModeMaterial(const Config& c);
// secure-mode when set, else whether there is material for it.
bool secureModeEnabled(const Config& c);

// The node's TOML text, after ValidateStructured.
Result<std::string> RenderTOML(const Config& c);

// The text with no_tun = true and bind_device = false in its flags section (added when
// missing, values replaced when present; a flags section is added when there is none).
std::string ApplyRequiredFlags(std::string_view text);

// A string as the JSON encoder writes it (HTML-safe escapes, U+FFFD for bad bytes): a TOML
// basic string that no value can break out of or across lines.
std::string quoteTOMLString(std::string_view s);
void writeTOMLStringField(std::string& b, std::string_view key, std::string_view value);
void writeTOMLStringArrayField(std::string& b, std::string_view key, const std::vector<std::string>& values);
void writeTOMLBoolField(std::string& b, std::string_view key, bool value);
void writeOptionalBoolField(std::string& b, std::string_view key, const std::optional<bool>& value);

// The flag pass's pieces, each over one line.
struct RequiredFlag {
  std::string_view key;
  bool value;
};
const std::vector<RequiredFlag>& requiredFlags();
bool isTOMLSection(std::string_view line);
std::string sectionName(std::string_view line);
std::string flagKey(std::string_view line);

}  // namespace engine::component::easytier
