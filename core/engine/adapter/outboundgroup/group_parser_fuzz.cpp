// A proxy-groups entry as a configuration file carries it: read as YAML and parsed against a
// fixed proxy map and provider map; a group that comes out lists its members, answers its
// JSON form and chooses a member, so filters and exclusions from the input run too.

#include <string_view>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/direct.h"
#include "core/engine/adapter/outboundgroup/parser.h"
#include "core/engine/adapter/provider/healthcheck.h"
#include "core/engine/adapter/provider/proxy_provider.h"
#include "core/engine/common/structure/yaml.h"

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzGroupParser(const uint8_t* data, size_t size) {
  using namespace engine;
  using namespace engine::adapter;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = common::structure::LoadYAML(text);
  if (!v || !v->IsMap()) return 0;

  outboundgroup::ProxyMap proxies;
  std::vector<std::string> all;
  for (const char* n : {"HK-1", "JP-1", "US-1", "DIRECT"}) {
    outbound::DirectOption o;
    o.Name = n;
    proxies[n] = NewProxy(outbound::NewDirectWithOption(o));
    if (std::string_view(n) != "DIRECT") all.push_back(n);
  }
  proxies["COMPATIBLE"] = NewProxy(outbound::NewCompatible());
  provider::ProxyProviderMap providers;
  std::vector<constant::ProxyPtr> subList{proxies["HK-1"], proxies["US-1"]};
  auto sub = provider::NewCompatibleProvider("sub", subList, provider::NewHealthCheck(subList, "", 0, 0, true, {}));
  if (sub) providers["sub-own"] = *sub;

  auto g = outboundgroup::ParseProxyGroup(v->AsMap(), proxies, providers, all, {"sub-own"});
  if (g && *g) {
    (void)(*g)->Proxies();
    (void)(*g)->MarshalJSON();
    (void)(*g)->Unwrap(constant::Metadata(), false);
  }
  for (auto& [_, p] : providers) (void)p->Close();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzGroupParser(data, size); }
