/*
 * Writes a complete proxy configuration as YAML text, appending one section after another to a
 * single string. Proxy adds one numbered proxy line and Target picks where a rule leads; Generate
 * uses both while it walks through the sections. Names of proxies and groups follow from their
 * indexes, so a group or rule refers to an entry by repeating the formula that named it, and a
 * change to a formula or count has to be made on both sides. The same Options give the same text.
 */
#include "core/engine/config/largeprofile/largeprofile.h"

#include <fmt/format.h>

#include <iterator>
#include <vector>

namespace engine::config::largeprofile {

namespace {

// Padding to four digits lets the first digit stand for the thousands, which the group filters in
// Generate depend on: 7 gives p0007, so "^p1" fits p1000 to p1999 but not proxy 1 or 10.
std::string ProxyName(int i) { return fmt::format("p{:04}", i); }
std::string GroupName(int i) { return fmt::format("g{:02}", i); }

void Proxy(std::string& out, int i) {
  auto it = std::back_inserter(out);
  // Hosts stay within 1 to 250 and ports within 10000 to 59999 for any i from 0 up; i = 250 gives
  // host 1 and port 10250.
  const int host = i % 250 + 1;
  const int port = 10000 + i % 50000;
  // i % 4 picks the type and the parity of i / 4 a variant of it: p0000 and p0004 are both ss with
  // different ciphers, and p0005 is the first socks5 entry with credentials. Doubled braces in the
  // formats come out as single ones.
  switch (i % 4) {
    case 0:
      fmt::format_to(it,
                     "  - {{name: {}, type: ss, server: 192.0.2.{}, port: {}, cipher: {}, password: \"pw-{}\", udp: "
                     "true}}\n",
                     ProxyName(i), host, port, (i / 4) % 2 ? "chacha20-ietf-poly1305" : "aes-128-gcm", i);
      break;
    case 1:
      fmt::format_to(it, "  - {{name: {}, type: socks5, server: 192.0.2.{}, port: {}{}, udp: true}}\n", ProxyName(i),
                     host, port, (i / 4) % 2 ? fmt::format(", username: u{}, password: s{}", i, i) : "");
      break;
    case 2:
      fmt::format_to(it,
                     "  - {{name: {}, type: http, server: proxy{}.example.test, port: {}, headers: {{X-Seq: \"{}\"}}}}\n",
                     ProxyName(i), host, port, i);
      break;
    default:
      fmt::format_to(it,
                     "  - {{name: {}, type: trojan, server: 192.0.2.{}, port: {}, password: \"tr-{}\", sni: "
                     "t{}.example.test, skip-cert-verify: true, udp: true}}\n",
                     ProxyName(i), host, port, i, i);
      break;
  }
}

// A rule target spread over proxies, groups and built-ins.
std::string Target(const Options& o, int r) {
  // Both divisors leave out the two peer entries, which have names of their own, so o.proxies and
  // o.groups must be above 2. With 60 groups, r = 62 gives 62 % 5 = 2 and 62 % 58 = 4, hence g04.
  switch (r % 5) {
    case 0:
      return "DIRECT";
    case 1:
      return "REJECT";
    case 2:
      return GroupName(r % (o.groups - 2));
    default:
      return ProxyName(r % (o.proxies - 2));
  }
}

}  // namespace

std::string Generate(const Options& o) {
  std::string out;
  // An estimate that spares reallocations: the defaults give 3000 * 150 + 30000 * 60 + 200000 =
  // 2450000 bytes. The casts keep the products out of int range limits.
  out.reserve(static_cast<size_t>(o.proxies) * 150 + static_cast<size_t>(o.rules) * 60 + 200000);
  // The iterator appends to the string and remembers no position, so format_to and += can be mixed
  // below, even after a reallocation.
  auto it = std::back_inserter(out);
  out +=
      "mixed-port: 0\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\nunified-delay: true\n"
      "tcp-concurrent: true\nfind-process-mode: off\nglobal-ua: large-profile/1\n"
      "profile:\n  store-selected: true\n";

  // Proxies, the two peers among them.
  out += "proxies:\n";
  fmt::format_to(it,
                 "  - {{name: {}, type: ss, server: {}, port: {}, cipher: aes-256-gcm, password: large-pass, udp: true}}\n",
                 kSSProxy, o.ssPort ? "127.0.0.1" : "192.0.2.254", o.ssPort ? o.ssPort : 1);
  fmt::format_to(it, "  - {{name: {}, type: socks5, server: {}, port: {}, udp: true}}\n", kSocksProxy,
                 o.socksPort ? "127.0.0.1" : "192.0.2.254", o.socksPort ? o.socksPort : 2);
  // The two peers count towards o.proxies, so 3000 yields p0000 to p2997.
  for (int i = 0; i < o.proxies - 2; i++) Proxy(out, i);

  out += "proxy-providers:\n";
  for (int k = 0; k < o.providers; k++) {
    fmt::format_to(it, "  prov{}:\n    type: inline\n    health-check: {{enable: false, url: \"http://127.0.0.1:9/\"}}\n"
                       "    payload:\n",
                   k);
    // Providers repeat the same servers and ports; only the name tells prov0-05 from prov1-05. j +
    // 1 is the last octet of the address, which limits providerProxies to 255.
    for (int j = 0; j < o.providerProxies; j++) {
      fmt::format_to(it, "      - {{name: prov{}-{:02}, type: ss, server: 198.51.100.{}, port: {}, cipher: aes-128-gcm, "
                         "password: pp{}}}\n",
                     k, j, j + 1, 20000 + j, j);
    }
  }

  // Groups in an order unlike their dependencies: each chain group lists groups defined after it.
  out += "proxy-groups:\n";
  static const char* const kTypes[] = {"select", "url-test", "fallback", "load-balance"};
  static const char* const kStrategies[] = {"consistent-hashing", "round-robin", "sticky-sessions"};
  const int plain = o.groups - 2;
  for (int i = 0; i < plain; i++) {
    const char* type = kTypes[i % 4];
    fmt::format_to(it, "  - name: {}\n    type: {}\n", GroupName(i), type);
    // The type repeats after 4 groups and the source of members after 5, so the first 20 numbered
    // groups cover every pairing once.
    switch (i % 5) {
      case 0:
        out += "    proxies: [";
        // Ten members 11 apart, starting 37 further on for each i: g05 takes p0185, p0196 and so
        // on up to p0284. They are distinct while there are more than 99 numbered proxies.
        for (int k = 0; k < 10; k++) fmt::format_to(it, "{}{}", k ? ", " : "", ProxyName((i * 37 + k * 11) % (o.proxies - 2)));
        out += "]\n";
        break;
      case 1:
        // The remainder keeps the reference on a provider written above: with three of them g06
        // uses prov0. o.providers must not be 0 when this case is reached.
        fmt::format_to(it, "    use: [prov{}]\n    filter: \"0$`5$\"\n", i % o.providers);
        break;
      case 2:
        out += "    include-all: true\n    filter: \"^p1\"\n    exclude-filter: \"9$\"\n";
        break;
      case 3:
        // References point only forwards, so no cycle can form, and the two groups named fall
        // under the default case and case 0, which name no groups themselves. The bound keeps both
        // names defined: with 5 numbered groups g03 would need g05, so it takes the built-ins.
        if (i + 2 < plain) {
          fmt::format_to(it, "    proxies: [{}, {}, DIRECT]\n", GroupName(i + 1), GroupName(i + 2));
        } else {
          out += "    proxies: [DIRECT, REJECT]\n";
        }
        break;
      default:
        // The excluded types are those with i % 4 of 2 or 3, so of p2000 to p2997 half remain, 500
        // proxies.
        out += "    include-all-proxies: true\n    exclude-type: \"Http|Trojan\"\n    filter: \"^p2\"\n";
        break;
    }
    // Remainders 1 and 2 are url-test and fallback, which get a probe URL; remainder 3 is
    // load-balance, where g03, g07 and g11 take the three strategies in turn.
    if (i % 4 == 1 || i % 4 == 2) out += "    url: \"http://127.0.0.1:9/generate_204\"\n    interval: 600\n    lazy: true\n";
    if (i % 4 == 3) fmt::format_to(it, "    strategy: {}\n", kStrategies[(i / 4) % 3]);
  }
  fmt::format_to(it, "  - {{name: {}, type: select, proxies: [{}, {}, DIRECT]}}\n", kSelectGroup, kSSProxy, kSocksProxy);
  fmt::format_to(it,
                 "  - {{name: {}, type: url-test, proxies: [{}], url: \"http://127.0.0.1:{}/\", interval: 600, "
                 "tolerance: 50}}\n",
                 kURLTestGroup, kSocksProxy, o.httpUrlTestPort ? o.httpUrlTestPort : 9);

  // Rule providers of the three behaviours.
  out += "rule-providers:\n";
  for (int k = 0; k < 3; k++) {
    fmt::format_to(it, "  rs-domain-{}:\n    type: inline\n    behavior: domain\n    payload:\n", k);
    for (int j = 0; j < 50; j++) fmt::format_to(it, "      - \"+.rsd{}-{}.test\"\n", k, j);
  }
  for (int k = 0; k < 2; k++) {
    fmt::format_to(it, "  rs-ip-{}:\n    type: inline\n    behavior: ipcidr\n    payload:\n", k);
    // Second octets 100 and 101 stay clear of the 0 to 99 of the IP-CIDR rules and the 200 to 202
    // of the hosts.
    for (int j = 0; j < 50; j++) fmt::format_to(it, "      - 10.{}.{}.0/24\n", 100 + k, j);
    fmt::format_to(it, "  rs-classical-{}:\n    type: inline\n    behavior: classical\n    payload:\n", k);
    for (int j = 0; j < 50; j++) fmt::format_to(it, "      - DOMAIN-SUFFIX,rc{}-{}.test\n", k, j);
  }
  // These names have to match what the two loops above write, because the RULE-SET rules refer to
  // providers through this table.
  static const char* const kSets[] = {"rs-domain-0", "rs-domain-1", "rs-domain-2", "rs-ip-0", "rs-ip-1",
                                      "rs-classical-0", "rs-classical-1"};

  // Sub-rule lists, each but the last leading into the next.
  out += "sub-rules:\n";
  for (int k = 0; k < o.subRuleLists; k++) {
    fmt::format_to(it, "  sub{}:\n", k);
    for (int j = 0; j < 30; j++) fmt::format_to(it, "    - DOMAIN-SUFFIX,s{}-{}.test,{}\n", k, j, Target(o, j + k));
    // The last list gets no link, which ends the chain instead of naming a list that is not
    // defined.
    if (k + 1 < o.subRuleLists) fmt::format_to(it, "    - SUB-RULE,(DOMAIN-SUFFIX,deep{}.test),sub{}\n", k, k + 1);
  }

  // Rules: the two peer routes halfway down, nothing before them matches a loopback address
  // without a host name on a port above 1000.
  out += "rules:\n";
  const int routesAt = o.rules / 2;
  for (int r = 0; r < o.rules - 1; r++) {
    if (r == routesAt) {
      fmt::format_to(it, "  - DST-PORT,{},{}\n", o.httpSelectPort ? o.httpSelectPort : 65001, kSelectGroup);
      fmt::format_to(it, "  - DST-PORT,{},{}\n", o.httpUrlTestPort ? o.httpUrlTestPort : 65002, kURLTestGroup);
      // Two rules were written, so two indexes are used up, one here and one by the loop: 15000 is
      // followed by 15002, and with the final MATCH the total stays at o.rules.
      r += 1;
      continue;
    }
    const std::string t = Target(o, r);
    // Since 20 is a multiple of 5, the kind also settles the sort of target: kind 10 gets DIRECT,
    // kind 12 a group and kind 14 a proxy.
    switch (r % 20) {
      case 0: case 1: case 2: case 3: case 4: case 5:
        fmt::format_to(it, "  - DOMAIN-SUFFIX,d{}.example{}.test,{}\n", r, r % 7, t);
        break;
      case 6: case 7: case 8:
        fmt::format_to(it, "  - DOMAIN,d{}.host.test,{}\n", r, t);
        break;
      case 9:
        fmt::format_to(it, "  - DOMAIN-KEYWORD,kw{},{}\n", r, t);
        break;
      case 10: case 11:
        fmt::format_to(it, "  - IP-CIDR,10.{}.{}.0/24,{},no-resolve\n", (r / 256) % 100, r % 256, t);
        break;
      case 12:
        fmt::format_to(it, "  - IP-CIDR6,fd00:{:x}::/48,{},no-resolve\n", r, t);
        break;
      case 13:
        // r % 1000 runs from 13 to 993 here, so the ports run from 14 to 994 and leave higher peer
        // ports to their own routes.
        fmt::format_to(it, "  - DST-PORT,{},{}\n", r % 1000 + 1, t);
        break;
      case 14:
        fmt::format_to(it, "  - RULE-SET,{},{}\n", kSets[(r / 20) % 7], t);
        break;
      case 15:
        fmt::format_to(it, "  - AND,((DOMAIN-SUFFIX,a{}.test),(NETWORK,tcp)),{}\n", r, t);
        break;
      case 16:
        fmt::format_to(it, "  - OR,((DOMAIN,o{}.test),(DOMAIN-KEYWORD,ok{})),{}\n", r, r, t);
        break;
      case 17:
        // The target is a list instead of t, as the list's entries name their own targets.
        // o.subRuleLists must be at least 1.
        fmt::format_to(it, "  - SUB-RULE,(DOMAIN-SUFFIX,sr{}.test),sub{}\n", r, r % o.subRuleLists);
        break;
      case 18:
        fmt::format_to(it, "  - AND,((NOT,((DOMAIN,n{}.test))),(DOMAIN-SUFFIX,nn{}.test)),{}\n", r, r, t);
        break;
      default:
        if ((r / 20) % 2) {
          fmt::format_to(it, "  - DOMAIN-REGEX,^re{}\\.test$,{}\n", r, t);
        } else {
          fmt::format_to(it, "  - DOMAIN-WILDCARD,*.w{}.test,{}\n", r, t);
        }
        break;
    }
  }
  // The catch-all has to stay last, since rules are tried in order.
  out += "  - MATCH,DIRECT\n";

  out += "hosts:\n";
  for (int i = 0; i < o.hosts; i++) {
    if (i % 10 == 9) {
      fmt::format_to(it, "  \"+.h{}.hosts.test\": [10.201.{}.{}, 10.202.{}.{}]\n", i, i / 256, i % 256, i / 256, i % 256);
    } else {
      fmt::format_to(it, "  h{}.hosts.test: 10.200.{}.{}\n", i, i / 256, i % 256);
    }
  }

  out +=
      "dns:\n  enable: true\n  ipv6: false\n  enhanced-mode: redir-host\n  listen: \"\"\n"
      "  default-nameserver: [192.0.2.53]\n  nameserver: [\"192.0.2.53\", \"tls://192.0.2.54:853\"]\n"
      "  proxy-server-nameserver: [\"192.0.2.55\"]\n  nameserver-policy:\n";
  // These entries continue the nameserver-policy key that ends the block above, so nothing may be
  // written in between.
  for (int i = 0; i < 100; i++) fmt::format_to(it, "    \"+.pol{}.test\": \"192.0.2.{}\"\n", i, i % 200 + 1);
  out += "    \"rule-set:rs-domain-0\": [\"tls://192.0.2.60:853\"]\n";

  out += "listeners:\n  - {name: in-mixed, type: mixed, port: 0}\n  - {name: in-socks, type: socks, port: 0, udp: false}\n";
  return out;
}

}  // namespace engine::config::largeprofile
