#pragma once
// Shared fixtures of the configuration tests: a private home directory with geo list files,
// inline rule providers visible to rule-set matchers, and a fake interface list.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/adapter/provider/provider.h"
#include "core/engine/component/geodata/geodata.h"
#include "core/engine/component/geodata/geodatatest/geodatatest.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/rules/parser.h"
#include "core/engine/rules/provider/provider.h"

namespace engine::config::config_test {

namespace P = adapter::provider;
namespace gt = component::geodata::geodatatest;

class Home {
 public:
  Home() { constant::Path().SetHomeDir(dir_.path()); }
  // Site lists by code, each a list of domain-suffix entries. The loader checks a file by its
  // "cn" list, so one is added when the lists have none.
  void WriteGeoSite(const std::vector<std::pair<std::string, std::vector<std::string>>>& given) {
    auto lists = given;
    bool has_cn = false;
    for (const auto& l : lists) has_cn = has_cn || l.first == "cn";
    if (!has_cn) lists.push_back({"cn", {"example.cn"}});
    std::vector<component::geodata::router::GeoSite> sites;
    for (const auto& [code, names] : lists) {
      component::geodata::router::GeoSite g{code, {}};
      for (const auto& n : names) g.domain.push_back(gt::D(component::geodata::router::DomainType::Domain, n));
      sites.push_back(std::move(g));
    }
    dir_.Write("GeoSite.dat", gt::EncodeGeoSiteList(sites));
    component::geodata::ClearGeoSiteCache();
  }
  const std::string& Path() const { return dir_.path(); }

 private:
  gt::TempDir dir_;
};

// One home for the test program: the engine's home directory is process-wide.
inline Home& GeoHome() {
  static Home* h = new Home();
  return *h;
}

class FakeTunnel final : public P::Tunnel {
 public:
  std::shared_ptr<const P::ProxyProviderMap> Providers() const override {
    return std::make_shared<const P::ProxyProviderMap>();
  }
  std::shared_ptr<const P::RuleProviderMap> RuleProviders() const override {
    std::lock_guard lk(mu_);
    return map_;
  }
  common::utils::Callback<P::RuleProviderPtr>& RuleUpdateCallback() override { return cb_; }
  void Set(P::RuleProviderMap m) {
    std::lock_guard lk(mu_);
    map_ = std::make_shared<const P::RuleProviderMap>(std::move(m));
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const P::RuleProviderMap> map_ = std::make_shared<const P::RuleProviderMap>();
  common::utils::Callback<P::RuleProviderPtr> cb_;
};

struct ProviderSpec {
  std::string name;
  P::RuleBehavior behavior;
  std::vector<std::string> payload;
};

// Inline providers, also made the tunnel's current table so rule-set matchers find them.
inline P::RuleProviderMap Providers(const std::vector<ProviderSpec>& specs) {
  static auto tunnel = std::make_shared<FakeTunnel>();
  P::RuleProviderMap m;
  for (const auto& s : specs) m[s.name] = rules::provider::NewInlineProvider(s.name, s.behavior, s.payload, rules::ParseRule);
  tunnel->Set(m);
  rules::provider::SetTunnel(tunnel);
  return m;
}

// An interface list of fixed addresses ("10.0.0.2/24"; a text without "/" is a bare address).
inline component::iface::Lister FakeInterfaces(std::vector<std::vector<std::string>> per_interface) {
  return [per_interface]() -> Result<std::vector<component::iface::RawInterface>> {
    std::vector<component::iface::RawInterface> out;
    int index = 1;
    for (const auto& addrs : per_interface) {
      component::iface::RawInterface nic;
      nic.Index = index;
      nic.Name = "eth" + std::to_string(index++);
      nic.Addresses.emplace();
      for (const auto& a : addrs) {
        component::iface::RawAddress ra;
        size_t slash = a.find('/');
        ra.ip = IP::MustParse(a.substr(0, slash));
        if (slash != std::string::npos) {
          int bits = std::stoi(a.substr(slash + 1));
          std::vector<uint8_t> mask(ra.ip.Is4() ? 4 : 16, 0);
          for (int i = 0; i < bits; i++) mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
          ra.mask = std::move(mask);
        }
        nic.Addresses->push_back(std::move(ra));
      }
      out.push_back(std::move(nic));
    }
    return out;
  };
}

inline component::iface::Lister FailingInterfaces() {
  return []() -> Result<std::vector<component::iface::RawInterface>> { return NewError("route ip+net: netlinkrib: denied"); };
}

}  // namespace engine::config::config_test
