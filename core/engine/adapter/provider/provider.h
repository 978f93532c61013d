#pragma once
// The vocabulary every provider shares: content sources (vehicles), provider kinds, rule-set
// behaviours and formats, and the interfaces providers, vehicles and the tunnel implement.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/utils/callback.h"
#include "core/engine/common/utils/hash.h"
#include "core/engine/constant/adapters.h"

namespace engine::adapter::provider {

using common::utils::HashType;

enum class VehicleType : int { File = 0, HTTP = 1, Compatible = 2, Inline = 3 };
enum class ProviderType : int { Proxy = 0, Rule = 1 };
enum class RuleBehavior : int { Domain = 0, IPCIDR = 1, Classical = 2 };
enum class RuleFormat : int { YamlRule = 0, TextRule = 1, MrsRule = 2 };

// Display names; "Unknown" for values outside the enumerations.
std::string_view ToString(VehicleType t);
std::string_view ToString(ProviderType t);
std::string_view ToString(RuleBehavior b);
std::string_view ToString(RuleFormat f);
// The byte a binary rule set records its behaviour as: 0, 1, 2, else 255.
uint8_t Byte(RuleBehavior b);

// The configuration words, compared exactly: "domain", "ipcidr", "classical".
Result<RuleBehavior> ParseBehavior(std::string_view text);
// "yaml" or the empty text, "text", "mrs".
Result<RuleFormat> ParseRuleFormat(std::string_view text);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual awaitable<Result<void>> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  virtual awaitable<Result<void>> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

class ProxyProvider : public Provider {
 public:
  virtual int Count() const = 0;
  virtual awaitable<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  virtual std::vector<constant::ProxyPtr> Proxies() const = 0;
  virtual void RegisterHealthCheckTask(std::string url, common::utils::IntRanges<uint16_t> expected_status,
                                       std::string filter, unsigned interval) = 0;
  virtual void Touch() = 0;
  virtual uint32_t Version() const = 0;
  // Stops the health check (and the fetcher); a provider is closed once, also when its last
  // holder drops it without closing it.
  virtual Result<void> Close() = 0;
  // {"name","type","vehicleType","proxies","testUrl","expectedStatus","updatedAt"[,"subscriptionInfo"]}
  virtual Result<std::string> MarshalJSON() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;
using ProxyProviderMap = std::map<std::string, ProxyProviderPtr>;

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual int64_t Count() const = 0;
  virtual bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const = 0;
  // The provider's current matcher, for the configuration layer; none before a load.
  virtual std::shared_ptr<const void> Strategy() const = 0;
  virtual std::string MarshalJSON() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;
using RuleProviderMap = std::map<std::string, RuleProviderPtr>;

// The result of one fetch: no content (as opposed to empty content) means unchanged.
struct VehicleRead {
  std::optional<std::string> content;
  HashType hash;
};

class Vehicle {
 public:
  virtual ~Vehicle() = default;
  virtual std::string Path() const = 0;
  virtual std::string Proxy() const = 0;
  virtual awaitable<Result<VehicleRead>> Read(Context ctx, HashType old_hash) = 0;
  virtual VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  virtual Result<void> Write(std::string_view content) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

// What providers need of the tunnel: the current provider maps and the list of listeners
// told of every rule-provider update.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::shared_ptr<const ProxyProviderMap> Providers() const = 0;
  virtual std::shared_ptr<const RuleProviderMap> RuleProviders() const = 0;
  virtual common::utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

}  // namespace engine::adapter::provider
