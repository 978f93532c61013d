/*
 * Checks a Config, renders it as the node's TOML text, and separately rewrites a TOML text so that
 * its flags section carries two fixed values. RenderTOML runs ValidateStructured before it writes
 * anything, then emits root keys, tables and flags in a fixed order. Peer URIs are parsed afresh
 * for the checks, the secure-mode test and the rendering, so these steps share no parsed state.
 * ApplyRequiredFlags works line by line on plain text and needs no Config.
 */
#include "core/engine/component/easytier/config.h"

#include <boost/url/parse.hpp>

#include "core/engine/common/structure/json.h"
#include "core/engine/common/utils/strings.h"

namespace engine::component::easytier {

namespace {

using common::utils::TrimSpace;

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Each end is stripped on its own and of either quote kind, so "flags" and 'flags' both give the
// bare word.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences only: a "+" stays a "+".
Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The length test comes first and guards both index reads: "%4" has size 2, so 0 + 2 >= 2
    // refuses it, while "%41" passes. The substr in the error text clamps at the end of the input.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return Errorf("invalid URL escape %q", std::string(s.substr(i, 3)));
    }
    // For "%2B" this is 2 << 4 | 11 = 43, a plus sign. The two digits are skipped below, the
    // percent sign by the loop itself.
    out.push_back(char(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// Must match what writeTOMLBoolField writes, less the line feed, or the flag pass would alter
// freshly rendered text.
std::string ForcedLine(const RequiredFlag& f) { return std::string(f.key) + " = " + (f.value ? "true" : "false"); }

}  // namespace

std::vector<std::string> listeners(const Config& c) {
  if (c.NoListener && *c.NoListener) return {};
  if (!c.Listeners.empty()) return c.Listeners;
  // Here the list is empty and NoListener is false or unset. Unset falls through to no listener,
  // which is the case where ValidateStructured insists on peers.
  if (c.NoListener && !*c.NoListener) return {std::string(kDefaultListener)};
  return {};
}

// The query is split off by hand (after the fragment is cut): the node takes the other
// parameters exactly as written, also escapes the URI grammar would refuse.
Result<ParsedPeerURI> parsePeerURI(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return NewError("uri is required");
  std::string_view rest = trimmed;
  std::string_view fragment;
  bool hasFragment = false;
  // The fragment goes first because a "?" behind the "#" belongs to it: "#f?peer-public-key=k" has
  // no query at all.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    hasFragment = true;
  }
  std::string_view raw;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    raw = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // A reference, not a full URI, is asked for, so a missing scheme or even an empty text passes
  // here; the empty one is refused further down, and only when a key was found.
  if (auto parsed = boost::urls::parse_uri_reference(rest); !parsed) {
    return Errorf("invalid uri: %w", NewError(parsed.error().message()));
  }
  if (raw.empty()) return ParsedPeerURI{std::string(trimmed), ""};
  std::vector<std::string_view> kept;
  std::string key;
  bool found = false;
  size_t start = 0;
  // The bound is inclusive so that a trailing "&" yields one last empty part. In "a=1&" (size 4)
  // start goes 0, 4, 5, and 5 ends the loop.
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    const std::string_view part = raw.substr(start, amp - start);
    start = amp + 1;
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    const std::string_view rawKey = part.substr(0, eq);
    const std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // Names are decoded before the comparison, so "peer%2Dpublic%2Dkey" is recognised too. A bad
    // escape in any parameter's name therefore fails the whole URI, while the values of other
    // parameters are never decoded.
    auto name = PercentDecode(rawKey);
    if (!name) return Errorf("invalid uri query: %w", name.error());
    if (*name == "peer-public-key" || *name == "peer_public_key") {
      auto value = PercentDecode(rawValue);
      if (!value) return Errorf("invalid peer-public-key: %w", value.error());
      // A repeated parameter overwrites the earlier one: the last key wins, and all of them leave
      // the URI.
      key = std::move(*value);
      found = true;
      continue;
    }
    kept.push_back(part);
  }
  // Tests the flag and not the key, since "peer-public-key=" has an empty value but must still be
  // taken out. Without the parameter the text goes back unsplit, which keeps empty parts such as
  // the one in "a=1&&b".
  if (!found) return ParsedPeerURI{std::string(trimmed), ""};
  // A key with nothing in front of the query binds to no peer.
  if (rest.empty()) return NewError("uri is required");
  std::string uri(rest);
  for (size_t i = 0; i < kept.size(); i++) {
    uri.push_back(i ? '&' : '?');
    uri.append(kept[i]);
  }
  if (hasFragment) uri.append("#").append(fragment);
  return ParsedPeerURI{std::move(uri), std::move(key)};
}

Result<std::vector<Peer>> parsedPeers(const Config& c) {
  std::vector<Peer> peers;
  peers.reserve(c.Peers.size());
  for (size_t i = 0; i < c.Peers.size(); i++) {
    auto p = parsePeerURI(c.Peers[i]);
    if (!p) return Errorf("easytier: peers[%d]: %w", i, p.error());
    peers.push_back(Peer{std::move(p->uri), std::move(p->peerPublicKey)});
  }
  return peers;
}

bool hasSecureModeMaterial(const Config& c) {
  if (!c.LocalPrivateKey.empty() || !c.LocalPublicKey.empty()) return true;
  auto peers = parsedPeers(c);
  if (!peers) return false;
  for (const auto& p : *peers) {
    if (!p.PeerPublicKey.empty()) return true;
  }
  return false;
}

bool secureModeEnabled(const Config& c) { return c.SecureMode ? *c.SecureMode : hasSecureModeMaterial(c); }

Result<void> ValidateStructured(const Config& c) {
  if (TrimSpace(c.NetworkName).empty()) return NewError("easytier: network-name is required");
  if (c.NoListener && *c.NoListener && !c.Listeners.empty()) {
    return NewError("easytier: no-listener cannot be combined with listeners");
  }
  if (c.Peers.empty() && listeners(c).empty()) {
    return NewError(Sprintf("easytier: peers is required when listeners are empty; implicit %s is disabled",
                            kPublicSharedNode));
  }
  // Parsing comes before the key checks: hasSecureModeMaterial answers false for peers that do not
  // parse, which below would pass for having no keys.
  if (auto peers = parsedPeers(c); !peers) return peers.error();
  if (!c.LocalPublicKey.empty() && c.LocalPrivateKey.empty()) {
    return NewError("easytier: local-public-key requires local-private-key");
  }
  if (c.SecureMode && !*c.SecureMode && hasSecureModeMaterial(c)) {
    return NewError("easytier: local keys and peer-public-key require secure-mode");
  }
  return Ok();
}

std::string quoteTOMLString(std::string_view s) {
  std::string out;
  common::structure::AppendJSONString(out, s);
  return out;
}

// The key goes in bare, without quoting or escaping, so callers must pass a valid TOML bare key.
void writeTOMLStringField(std::string& b, std::string_view key, std::string_view value) {
  b.append(key).append(" = ").append(quoteTOMLString(value)).push_back('\n');
}

void writeTOMLStringArrayField(std::string& b, std::string_view key, const std::vector<std::string>& values) {
  b.append(key).append(" = [");
  for (size_t i = 0; i < values.size(); i++) {
    if (i) b.append(", ");
    b.append(quoteTOMLString(values[i]));
  }
  b.append("]\n");
}

void writeTOMLBoolField(std::string& b, std::string_view key, bool value) {
  b.append(key).append(value ? " = true\n" : " = false\n");
}

void writeOptionalBoolField(std::string& b, std::string_view key, const std::optional<bool>& value) {
  if (value) writeTOMLBoolField(b, key, *value);
}

Result<std::string> RenderTOML(const Config& c) {
  if (auto ok = ValidateStructured(c); !ok) return ok.error();
  std::string b;
  if (!c.InstanceName.empty()) writeTOMLStringField(b, "instance_name", c.InstanceName);
  if (!c.Hostname.empty()) writeTOMLStringField(b, "hostname", c.Hostname);
  // Blankness is judged on the trimmed text but the value is written untrimmed. The dhcp line
  // appears when it was asked for or when there is no address, and is never written as false.
  const bool noIPv4 = Blank(c.IPv4);
  if (!noIPv4) writeTOMLStringField(b, "ipv4", c.IPv4);
  if (c.DHCP || noIPv4) writeTOMLBoolField(b, "dhcp", true);
  writeTOMLStringArrayField(b, "listeners", listeners(c));
  if (!c.MappedListeners.empty()) writeTOMLStringArrayField(b, "mapped_listeners", c.MappedListeners);
  if (!c.ExitNodes.empty()) writeTOMLStringArrayField(b, "exit_nodes", c.ExitNodes);

  // TOML assigns a key to the nearest header above it, so every root key has to be written before
  // this point.
  b.append("\n[network_identity]\n");
  writeTOMLStringField(b, "network_name", c.NetworkName);
  writeTOMLStringField(b, "network_secret", c.NetworkSecret);

  // Validation kept none of its parsed peers, so they are parsed again from the same strings.
  auto peers = parsedPeers(c);
  if (!peers) return peers.error();
  if (secureModeEnabled(c)) {
    b.append("\n[secure_mode]\n");
    writeTOMLBoolField(b, "enabled", true);
    if (!c.LocalPrivateKey.empty()) writeTOMLStringField(b, "local_private_key", c.LocalPrivateKey);
    if (!c.LocalPublicKey.empty()) writeTOMLStringField(b, "local_public_key", c.LocalPublicKey);
  }
  for (const auto& p : *peers) {
    b.append("\n[[peer]]\n");
    writeTOMLStringField(b, "uri", p.URI);
    if (!p.PeerPublicKey.empty()) writeTOMLStringField(b, "peer_public_key", p.PeerPublicKey);
  }
  for (const auto& cidr : c.ProxyNetworks) {
    b.append("\n[[proxy_network]]\n");
    writeTOMLStringField(b, "cidr", cidr);
  }

  b.append("\n[flags]\n");
  // Both required flags are already in the form the flag pass produces, so ApplyRequiredFlags
  // leaves this text as it is.
  writeTOMLBoolField(b, "no_tun", true);
  writeTOMLBoolField(b, "bind_device", false);
  writeOptionalBoolField(b, "accept_dns", c.AcceptDNS);
  writeOptionalBoolField(b, "enable_exit_node", c.EnableExitNode);
  writeOptionalBoolField(b, "enable_encryption", c.EnableEncryption);
  if (!c.EncryptionAlgorithm.empty()) writeTOMLStringField(b, "encryption_algorithm", c.EncryptionAlgorithm);
  writeOptionalBoolField(b, "private_mode", c.PrivateMode);
  writeOptionalBoolField(b, "latency_first", c.LatencyFirst);
  writeOptionalBoolField(b, "disable_p2p", c.DisableP2P);
  writeOptionalBoolField(b, "enable_kcp_proxy", c.EnableKCPProxy);
  writeOptionalBoolField(b, "disable_kcp_input", c.DisableKCPInput);
  writeOptionalBoolField(b, "enable_quic_proxy", c.EnableQUICProxy);
  writeOptionalBoolField(b, "disable_quic_input", c.DisableQUICInput);
  if (c.MTU > 0) b.append(Sprintf("mtu = %d\n", c.MTU));
  if (!c.TLDDNSZone.empty()) writeTOMLStringField(b, "tld_dns_zone", c.TLDDNSZone);
  return b;
}

// Built on first use and kept for the life of the program. The order here is the order in which
// missing flags are added.
const std::vector<RequiredFlag>& requiredFlags() {
  static const std::vector<RequiredFlag> flags = {{"no_tun", true}, {"bind_device", false}};
  return flags;
}

bool isTOMLSection(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty() || line.front() != '[') return false;
  size_t close;
  if (line.starts_with("[[")) {
    close = line.find("]]", 2);
    if (close == std::string_view::npos) return false;
    close += 2;
  } else {
    close = line.find(']', 1);
    if (close == std::string_view::npos) return false;
    close += 1;
  }
  // Only blanks or a comment may follow the closing bracket, so "[a] x" is no header.
  const std::string_view rest = TrimSpace(line.substr(close));
  return rest.empty() || rest.front() == '#';
}

std::string sectionName(std::string_view line) {
  line = TrimSpace(line);
  std::string_view inner;
  if (line.starts_with("[[") && line.find("]]", 2) != std::string_view::npos) {
    inner = line.substr(2, line.find("]]", 2) - 2);
  } else if (line.starts_with("[") && line.find(']', 1) != std::string_view::npos) {
    inner = line.substr(1, line.find(']', 1) - 1);
  }
  return std::string(TrimQuotes(inner));
}

// Cut at the first "=". A commented-out "# no_tun = true" gives "# no_tun" and a line without "="
// gives an empty key; neither equals a required key, so the pass copies such lines through.
std::string flagKey(std::string_view line) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "";
  return std::string(TrimQuotes(TrimSpace(line.substr(0, eq))));
}

std::string ApplyRequiredFlags(std::string_view text) {
  const auto& flags = requiredFlags();
  std::vector<std::string> out;
  // Unset until the first header, which keeps root-level keys apart from those of a section.
  std::optional<std::string> current;
  std::vector<bool> seen(flags.size(), false);
  bool flagsExist = false;
  auto closeFlags = [&] {
    for (size_t i = 0; i < flags.size(); i++) {
      if (!seen[i]) out.push_back(ForcedLine(flags[i]));
    }
    flagsExist = true;
  };
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (isTOMLSection(line)) {
      // The missing lines must go out before the new header, or they would land in the next
      // section, and before seen is reset, or flags already present would be added twice.
      if (current && *current == "flags") closeFlags();
      seen.assign(flags.size(), false);
      current = sectionName(line);
      out.emplace_back(line);
    } else if (current && *current == "flags") {
      const std::string key = flagKey(line);
      size_t i = 0;
      while (i < flags.size() && flags[i].key != key) i++;
      if (i < flags.size()) {
        // The whole line is replaced, so indentation, quotes and a trailing comment go with the
        // old value.
        out.push_back(ForcedLine(flags[i]));
        seen[i] = true;
      } else {
        out.emplace_back(line);
      }
    } else {
      out.emplace_back(line);
    }
    // Tested after the line is handled, so a last line without a line feed is processed and an
    // empty text counts as one empty line.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // No header follows the last section, so it is closed here.
  if (current && *current == "flags") closeFlags();
  if (!flagsExist) {
    if (!out.empty() && !Blank(out.back())) out.emplace_back();
    out.emplace_back("[flags]");
    for (const auto& f : flags) out.push_back(ForcedLine(f));
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); i++) {
    if (i) joined.push_back('\n');
    joined.append(out[i]);
  }
  // Trimming both ends and adding one line feed gives a second pass the same ending to work from,
  // so it changes nothing.
  std::string result(TrimSpace(joined));
  result.push_back('\n');
  return result;
}

}  // namespace engine::component::easytier
