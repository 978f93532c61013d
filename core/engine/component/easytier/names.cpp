/*
 * Brings overlay host names and reverse-lookup names into one comparable form and matches them
 * against a list of nodes. Names go through NormalizeDNSName before they are compared, and
 * InsideZone relies on that because it compares bytes exactly. Forward and reverse lookups both
 * take a node's names from OverlayNames, so they agree on what a node is called. No state is kept:
 * a lookup scans the node list in order and the first match wins.
 */
#include "core/engine/component/easytier/names.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <charconv>

#include "core/engine/common/utils/strings.h"

namespace engine::component::easytier {

namespace {

std::string LowerCase(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  // ASCII text, the empty string included, skips ICU, so past this block s has at least one byte.
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8WithSub(nullptr, 0, &units, s.data(), int32_t(s.size()), 0xFFFD, nullptr, &status);
  std::u16string wide(size_t(units), u'\0');
  // The measuring call had no room to write and leaves a buffer-overflow status. ICU functions
  // return at once when handed a failed status, hence the reset.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), units, nullptr, s.data(), int32_t(s.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(s);
  // Full case mapping may lengthen the text (U+0130 becomes two code points).
  std::u16string lower(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(lower.data(), int32_t(lower.size()), wide.data(), int32_t(wide.size()), "", &status);
  if (U_FAILURE(status)) return std::string(s);
  lower.resize(size_t(n));
  // A UTF-16 unit needs at most 3 bytes in UTF-8 (a surrogate pair takes 4 bytes for 2 units), so
  // this size suffices without a measuring call.
  std::string out(size_t(n) * 3, '\0');
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), int32_t(out.size()), &bytes, lower.data(), n, &status);
  if (U_FAILURE(status)) return std::string(s);
  out.resize(size_t(bytes));
  return out;
}

// Needs both arguments normalised. The dot check keeps to label borders: for zone "lab", "x.lab"
// has '.' at index 5 - 3 - 1 = 1 and is inside, while "xlab" has 'x' at index 0 and is not.
bool InsideZone(std::string_view n, std::string_view zone) {
  return n == zone || (n.size() > zone.size() && n.ends_with(zone) && n[n.size() - zone.size() - 1] == '.');
}

}  // namespace

std::string NormalizeDNSName(std::string_view name) {
  name = common::utils::TrimSpace(name);
  if (name.ends_with('.')) name.remove_suffix(1);
  return LowerCase(name);
}

std::string NormalizeZone(std::string_view zone) {
  std::string z = NormalizeDNSName(zone);
  // A zone of just "." is empty once normalised and takes the default too.
  return z.empty() ? NormalizeDNSName(kDefaultZone) : z;
}

std::vector<std::string> OverlayNames(std::string_view hostname, std::string_view zone) {
  std::string h = NormalizeDNSName(hostname);
  if (h.empty()) return {};
  const std::string z = NormalizeZone(zone);
  // The order matters: the bare hostname comes first, so LookupOverlayPTR can take the last entry
  // as the name in the zone.
  std::vector<std::string> names{h};
  if (!InsideZone(h, z)) names.push_back(h + "." + z);
  return names;
}

bool IsMagicDNS(std::string_view name, std::string_view zone) {
  const std::string n = NormalizeDNSName(name);
  return !n.empty() && InsideZone(n, NormalizeZone(zone));
}

std::optional<IP> LookupOverlayHost(std::string_view name, std::string_view zone, const std::vector<Node>& nodes) {
  const std::string n = NormalizeDNSName(name);
  if (n.empty()) return std::nullopt;
  for (const auto& node : nodes) {
    if (!node.IPv4.IsValid() || !node.IPv4.Is4()) continue;
    for (const auto& candidate : OverlayNames(node.Hostname, zone)) {
      if (candidate == n) return node.IPv4;
    }
  }
  return std::nullopt;
}

std::optional<std::string> LookupOverlayPTR(const IP& address, std::string_view zone, const std::vector<Node>& nodes) {
  if (!address.IsValid() || !address.Is4()) return std::nullopt;
  for (const auto& node : nodes) {
    if (node.IPv4 != address) continue;
    auto names = OverlayNames(node.Hostname, zone);
    // A nameless node does not end the scan, since a later node may hold the same address.
    if (names.empty()) continue;
    return names.back() + ".";
  }
  return std::nullopt;
}

Result<IP> ParseNodeIPv4(std::string_view text) {
  text = common::utils::TrimSpace(text);
  if (text.empty()) return NewError("easytier: empty overlay IPv4 address");
  std::optional<IP> ip;
  if (auto prefix = Prefix::Parse(text); prefix && prefix->Addr().IsValid()) {
    ip = prefix->Addr();
  } else {
    ip = IP::Parse(text);
  }
  if (!ip) return Errorf("easytier: invalid overlay IPv4 address %q", std::string(text));
  return ip->Unmap();
}

std::optional<IP> ParsePTRIPv4(std::string_view name) {
  const std::string n = NormalizeDNSName(name);
  constexpr std::string_view kSuffix = ".in-addr.arpa";
  if (!std::string_view(n).ends_with(kSuffix)) return std::nullopt;
  std::string_view labels = std::string_view(n).substr(0, n.size() - kSuffix.size());
  uint8_t octets[4];
  for (int i = 0; i < 4; i++) {
    const size_t dot = labels.find('.');
    const std::string_view label = i < 3 ? labels.substr(0, dot) : labels;
    if ((i < 3 && dot == std::string_view::npos) || (i == 3 && labels.find('.') != std::string_view::npos)) {
      return std::nullopt;
    }
    unsigned v = 0;
    auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), v);
    // The range is checked while v is still wide, as 256 would become 0 in a uint8_t. Parsing into
    // an unsigned type refuses "-1", and the end check refuses trailing characters.
    if (label.empty() || ec != std::errc() || end != label.data() + label.size() || v > 255) return std::nullopt;
    octets[3 - i] = uint8_t(v);
    if (i < 3) labels.remove_prefix(dot + 1);
  }
  return IP::V4(octets[0], octets[1], octets[2], octets[3]);
}

IP IPv4FromUint32(uint32_t v) { return IP::V4(uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)); }

}  // namespace engine::component::easytier
