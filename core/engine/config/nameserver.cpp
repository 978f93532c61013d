/*
 * Turns the text of DNS server settings into NameServer records and per-domain policies.
 * parsePureDNSServer gives bare text a scheme, ParseServerURL splits the result, and
 * parseNameServer maps the scheme to a network kind and an address, taking a proxy name and
 * parameters from the fragment. parseNameServerPolicy runs each policy's servers through that
 * path, splits keys that name several domains and attaches matchers to geosite and rule-set keys.
 * The first error ends a call without a partial list. InitNameServerListParser has to run before
 * the dns side can use the registered parser.
 */
#include "core/engine/config/nameserver.h"

#include <algorithm>
#include <cctype>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/utils/slice.h"
#include "core/engine/component/trie/domain.h"
#include "core/engine/config/matchers.h"
#include "core/engine/rules/common/geo/geo.h"

namespace engine::config {
namespace detail {
namespace {

// The parts of a server URL, split as the engine's URL reader splits them; the host, user information
// and path stay as written, the fragment is unescaped.
struct ServerURL {
  std::string scheme;  // lower-cased
  // An empty user still matters: parseNameServer writes the "@" back whenever has_user is set.
  std::string user;    // without "@"; has_user tells an empty one from none
  bool has_user = false;
  // Keeps the port and the brackets of an IPv6 address; hostWithDefaultPort takes them apart
  // later.
  std::string host;
  std::string path;
  std::string fragment;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%20b" becomes "a b": 2 * 16 + 0 = 32, a space. The index then skips both digits. A "%" with
// fewer than two hex digits after it is an error, and the message quotes at most three characters
// from there.
Result<std::string> UnescapeURLPart(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return Errorf("invalid URL escape %q", std::string(s.substr(i, std::min<size_t>(3, s.size() - i))));
    }
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// Takes the port together with its colon. An empty text and a lone ":" pass, as does any run of
// digits; the numeric range is not checked.
bool ValidPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  return std::all_of(colon_port.begin() + 1, colon_port.end(), [](unsigned char c) { return std::isdigit(c); });
}

Result<ServerURL> ParseServerURL(const std::string& raw) {
  auto fail = [&](const Error& e) { return Errorf("parse %q: %s", raw, e.Message()); };
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return fail(NewError("net/url: invalid control character in URL"));
  ServerURL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = UnescapeURLPart(rest.substr(hash + 1));
    if (!frag) return fail(frag.error());
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or "."; anything else means none.
  size_t i = 0;
  bool scheme = false;
  for (; i < rest.size(); i++) {
    unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(NewError("missing protocol scheme"));
      scheme = true;
    }
    break;
  }
  if (scheme) {
    u.scheme = std::string(rest.substr(0, i));
    // Lower-casing here lets parseNameServer compare schemes exactly.
    std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    rest = rest.substr(i + 1);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // Without "//" there is no host: what remains is kept as the path and host stays empty.
  if (!rest.starts_with("//")) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    // A colon in the first segment is refused only when no scheme was found, since the text could
    // otherwise pass for a broken scheme.
    if (!scheme && colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return fail(NewError("first path segment in URL cannot contain colon"));
    u.path = std::string(rest);
    return u;
  }
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_user = true;
    u.user = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  // Inside brackets colons belong to the address, so a port is looked for only after the "]":
  // "[::1]:53" leaves ":53".
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(NewError("missing ']' in host"));
    std::string_view port = authority.substr(close + 1);
    if (!ValidPort(port)) return fail(Errorf("invalid port %q after host", std::string(port)));
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon);
    if (!ValidPort(port)) return fail(Errorf("invalid port %q after host", std::string(port)));
  }
  u.host = std::string(authority);
  return u;
}

// A matcher of the routing layer seen through the resolver's interface.
class PolicyMatcher final : public dns::DomainMatcher {
 public:
  explicit PolicyMatcher(std::shared_ptr<const constant::DomainMatcher> m) : m_(std::move(m)) {}
  bool MatchDomain(const std::string& domain) const override { return m_->MatchDomain(domain); }

 private:
  std::shared_ptr<const constant::DomainMatcher> m_;
};

// The comparison is exact and the host is not lower-cased, so "Success" is refused.
bool IsRCodeName(const std::string& s) {
  static const char* const kNames[] = {"success", "format_error", "server_failure", "name_error", "not_implemented",
                                       "refused"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return s == n; });
}

}  // namespace

// Returns the host as written, with port and brackets; it is empty for text without "//".
Result<std::string> ServerURLHost(const std::string& text) {
  auto u = ParseServerURL(text);
  if (!u) return u.error();
  return u->host;
}

}  // namespace detail

std::string parsePureDNSServer(const std::string& text) {
  if (text == "system") return "system://";
  if (auto ip = IP::Parse(text)) {
    if (ip->Is4()) return "udp://" + text;
    return "udp://[" + text + "]";
  }
  if (text.find("://") != std::string::npos) return text;
  return "udp://" + text;
}

Result<std::string> hostWithDefaultPort(const std::string& host, const std::string& default_port) {
  auto split = SplitHostPort(host);
  if (!split) {
    // Only the error for an absent port leads to a second try with the default one. The test reads
    // the message text, so rewording it in SplitHostPort would turn off default ports.
    if (split.error().Message().find("missing port in address") == std::string::npos) return split.error();
    split = SplitHostPort(host + ":" + default_port);
    if (!split) return split.error();
  }
  const auto& [name, port] = *split;
  // A colon in the name means an IPv6 address, which needs its brackets back: "[2001:db8::1]" with
  // default 53 ends as "[2001:db8::1]:53".
  if (name.find(':') != std::string::npos) return "[" + name + "]:" + port;
  return name + ":" + port;
}

Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respect_rules,
                                                     bool prefer_h3) {
  std::vector<dns::NameServer> out;
  for (size_t idx = 0; idx < servers.size(); idx++) {
    std::string server = parsePureDNSServer(servers[idx]);
    auto u = detail::ParseServerURL(server);
    if (!u) return Errorf("DNS NameServer[%d] format error: %s", idx, u.error().Message());

    std::string proxy_name;
    std::map<std::string, std::string> params;
    if (!u->fragment.empty()) {
      std::string_view frag = u->fragment;
      while (true) {
        size_t amp = frag.find('&');
        std::string_view item = frag.substr(0, amp);
        // An item without "=" is the proxy name, and a later one replaces an earlier one. Others
        // split at the first "=", so "a=b=c" stores "b=c" under a.
        if (size_t eq = item.find('='); eq == std::string_view::npos) {
          proxy_name = std::string(item);
        } else {
          params[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        frag = frag.substr(amp + 1);
      }
    }

    std::string net, addr;
    Error err;
    // Failure is left in err and an empty string returned, so the branches below need no error
    // handling of their own; the check after the chain reports it.
    auto with_port = [&](const char* port) {
      auto h = hostWithDefaultPort(u->host, port);
      if (!h) {
        err = h.error();
        return std::string();
      }
      return *h;
    };
    const std::string& scheme = u->scheme;
    if (scheme == "udp") {
      // net stays empty for plain UDP.
      addr = with_port("53");
    } else if (scheme == "tcp") {
      addr = with_port("53");
      net = "tcp";
    } else if (scheme == "tls") {
      addr = with_port("853");
      net = "tls";
    } else if (scheme == "https" || scheme == "http") {
      // Both schemes end up with net "https"; the scheme kept at the front of addr is what tells
      // them apart.
      std::string host = with_port(scheme == "https" ? "443" : "80");
      if (!err) {
        addr = scheme + "://" + (u->has_user ? u->user + "@" : std::string()) + host + u->path;
        net = "https";
      }
    } else if (scheme == "quic") {
      addr = with_port("853");
      net = "quic";
    } else if (scheme == "dhcp") {
      std::string after = server.substr(server.find("://") + 3);
      if (after == "system") {
        net = "system";
      } else {
        net = "dhcp";
        addr = std::move(after);
      }
    } else if (scheme == "system") {
      net = "system";
    } else if (scheme == "rcode") {
      net = "rcode";
      addr = u->host;
      if (!detail::IsRCodeName(addr)) err = Errorf("unsupported RCode type: %s", addr);
    } else if (scheme == "et" || scheme == "easytier") {
      net = "easytier";
      addr = u->host;
      if (addr.empty()) err = NewError("missing EasyTier proxy name");
    } else if (scheme == "ts" || scheme == "tailscale") {
      net = "tailscale";
      addr = u->host;
      if (addr.empty()) err = NewError("missing Tailscale proxy name");
    } else {
      return Errorf("DNS NameServer[%d] unsupport scheme: %s", idx, scheme);
    }
    if (err) return Errorf("DNS NameServer[%d] format error: %s", idx, err.Message());

    // A proxy named in the fragment wins; the setting fills only an empty name.
    if (respect_rules && proxy_name.empty()) proxy_name = "RULES";
    dns::NameServer ns;
    ns.Net = std::move(net);
    ns.Addr = std::move(addr);
    ns.ProxyName = std::move(proxy_name);
    ns.Params = std::move(params);
    ns.PreferH3 = prefer_h3;
    bool seen = std::any_of(out.begin(), out.end(), [&](const dns::NameServer& o) { return o.Equal(ns); });
    if (!seen) out.push_back(std::move(ns));
  }
  return out;
}

// Works in two passes: the first expands keys into one policy per name, the second turns geosite
// and rule-set names into matchers and checks plain domains. Policies keep the order of the keys.
Result<std::vector<dns::Policy>> parseNameServerPolicy(const NameServerPolicyMap& policies, const std::string& label,
                                                       const adapter::provider::RuleProviderMap& providers,
                                                       bool respect_rules, bool prefer_h3) {
  std::vector<dns::Policy> expanded;
  for (const auto& pair : policies) {
    const std::string& key = pair.Key;
    auto texts = common::utils::ToStringSlice(pair.Value);
    if (!texts) return texts.error();
    auto servers = parseNameServer(*texts, respect_rules, prefer_h3);
    if (!servers) return servers.error();
    std::string lower = detail::LowerASCII(key);
    // The servers are parsed once per key and copied into every policy made from it.
    auto add = [&](std::string domain) { expanded.push_back(dns::Policy{std::move(domain), nullptr, *servers}); };
    if (key.find(',') != std::string::npos) {
      if (lower.starts_with("geosite:")) {
        // The prefix is written back in lower case, so the second pass can test Domain directly:
        // "GEOSITE:cn,private" becomes "geosite:cn" and "geosite:private".
        for (const auto& name : detail::EntryNames(key)) add("geosite:" + name);
      } else if (lower.starts_with("rule-set:")) {
        for (const auto& name : detail::EntryNames(key)) add("rule-set:" + name);
      } else {
        size_t start = 0;
        while (true) {
          size_t comma = key.find(',', start);
          add(key.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    } else if (lower.starts_with("geosite:")) {
      // 8 is the length of "geosite:" and, below, 9 that of "rule-set:".
      add("geosite:" + key.substr(8));
    } else if (lower.starts_with("rule-set:")) {
      add("rule-set:" + key.substr(9));
    } else {
      add(key);
    }
  }

  for (size_t j = 0; j < expanded.size(); j++) {
    dns::Policy& p = expanded[j];
    if (p.Domain.starts_with("rule-set:")) {
      auto m = parseDomainRuleSet(p.Domain.substr(9), label, providers);
      if (!m) return m.error();
      p.Matcher = std::make_shared<detail::PolicyMatcher>(std::move(*m));
      // A policy leaves this loop with either a matcher and an empty Domain or a domain and a null
      // Matcher. The name was copied out above, before the clearing.
      p.Domain.clear();
    } else if (p.Domain.starts_with("geosite:")) {
      auto m = rules::common::NewGEOSITE(p.Domain.substr(8), label);
      if (!m) return m.error();
      p.Matcher = std::make_shared<detail::PolicyMatcher>(std::move(*m));
      p.Domain.clear();
    } else if (auto r = component::trie::ValidAndSplitDomain(p.Domain); !r) {
      // j counts expanded policies, not keys: after a key "a.test,b.test", a bad next key is
      // reported as [2].
      return Errorf("%s[%d]: %w", label, j, r.error());
    }
  }
  return expanded;
}

// Both flags are false for lists parsed through this hook, so servers without a proxy name keep it
// empty and PreferH3 stays off.
void InitNameServerListParser() {
  dns::SetNameServerListParser(
      [](const std::vector<std::string>& servers) { return parseNameServer(servers, false, false); });
}

}  // namespace engine::config
