#pragma once
// A large configuration document, generated: thousands of proxies of the built kinds, proxy
// providers, groups of every type with filters, `use` and include-all, tens of thousands of
// rules of mixed kinds with rule sets, logic rules and sub-rule lists, hosts and DNS
// policies. Three proxies and two rules lead to real peers when their ports are given.

#include <cstdint>
#include <string>

namespace engine::config::largeprofile {

struct Options {
  int proxies = 3000;
  int providers = 3;
  int providerProxies = 20;  // each
  int groups = 60;
  int rules = 30000;
  int subRuleLists = 10;
  int hosts = 1000;
  // The peers: a Shadowsocks server (aes-256-gcm, password "large-pass"), a SOCKS5 server
  // without authentication, and two ports of one HTTP server. 0: an unused TEST-NET address.
  uint16_t ssPort = 0;
  uint16_t socksPort = 0;
  uint16_t httpSelectPort = 0;   // reached through the select group "route-select" (ss first)
  uint16_t httpUrlTestPort = 0;  // reached through the url-test group "route-urltest" (socks)
};

// The names the document's routing cases use.
inline constexpr const char* kSelectGroup = "route-select";
inline constexpr const char* kURLTestGroup = "route-urltest";
inline constexpr const char* kSSProxy = "peer-ss";
inline constexpr const char* kSocksProxy = "peer-socks";

std::string Generate(const Options& options = {});

}  // namespace engine::config::largeprofile
