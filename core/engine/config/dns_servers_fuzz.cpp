// DNS server texts, policy tables, hosts and authentication lines as a configuration
// document gives them. The first byte picks the input: server texts one per line, or a whole
// document whose dns, hosts and authentication parts are parsed (geo references are left
// out: they would load databases).

#include <string>
#include <string_view>
#include <vector>

#include "core/engine/config/hosts.h"
#include "core/engine/config/matchers.h"
#include "core/engine/config/nameserver.h"
#include "core/engine/config/raw.h"
#include "core/engine/config/sections.h"

namespace engine::config::dns_servers_fuzz {

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

Result<std::vector<component::iface::RawInterface>> NoInterfaces() {
  return std::vector<component::iface::RawInterface>{};
}

bool MentionsGeo(const std::string& key) {
  std::string lower = detail::LowerASCII(key);
  return lower.find("geosite") != std::string::npos || lower.find("rule-set") != std::string::npos;
}

void FuzzDocument(std::string_view text) {
  auto raw = UnmarshalRawConfig(text);
  if (!raw) return;
  (void)parseNameServer(raw->DNS.NameServer, raw->DNS.RespectRules, raw->DNS.PreferH3);
  (void)parseNameServer(raw->DNS.DefaultNameserver, false, false);
  NameServerPolicyMap plain;
  for (const auto& p : raw->DNS.NameServerPolicy)
    if (!MentionsGeo(p.Key)) plain.Set(p.Key, p.Value);
  (void)parseNameServerPolicy(plain, "dns.nameserver-policy", {}, false, false);
  (void)parseHosts(raw->Hosts, NoInterfaces);
  (void)parseAuthentication(raw->Authentication);
}

void FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    (void)parseNameServer(Lines(text), data[0] & 2, data[0] & 4);
  } else {
    FuzzDocument(text);
  }
}

}  // namespace engine::config::dns_servers_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::config::dns_servers_fuzz::FuzzOne(data, size);
  return 0;
}
