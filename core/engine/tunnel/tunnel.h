#pragma once
// The single entry through which inbound streams pass to an outbound: process-wide status,
// mode and routing tables, rule matching, and the TCP path with dial retry and relay.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/provider/provider.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/component/nat/nat.h"
#include "core/engine/component/process/process.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/component/slowdown/backoff.h"
#include "core/engine/rules/common/parse.h"

namespace engine::component::sniffer {
class Dispatcher;
}

namespace engine::tunnel {

using constant::MetadataPtr;
using constant::ProxyPtr;
using constant::RulePtr;

enum class TunnelStatus : int32_t { Suspend = 0, Inner = 1, Running = 2 };
std::string_view ToString(TunnelStatus s);

class TunnelMode {
 public:
  enum Value : int32_t { Global = 0, Rule = 1, Direct = 2 };
  constexpr TunnelMode(Value v = Rule) : v_(v) {}  // NOLINT
  static TunnelMode FromRaw(int32_t v) {
    TunnelMode m;
    m.v_ = v;
    return m;
  }
  std::string String() const;  // "global", "rule", "direct", else "Unknown"
  std::string MarshalText() const { return String(); }
  Result<void> UnmarshalText(std::string_view text);  // "invalid mode"
  int32_t Raw() const { return v_; }
  friend bool operator==(TunnelMode a, TunnelMode b) { return a.v_ == b.v_; }

 private:
  int32_t v_;
};

using ProxyTable = std::map<std::string, ProxyPtr>;

namespace internal {
class RuleIndex;
}

// The routing tables as one immutable snapshot. Writers publish a new snapshot with an atomic
// swap; a match keeps the snapshot it started with, so a nested match (a DNS lookup routed by
// the rules) never waits on a writer.
struct Tables {
  std::shared_ptr<const ProxyTable> proxies = std::make_shared<ProxyTable>();
  std::shared_ptr<const std::vector<RulePtr>> rules = std::make_shared<std::vector<RulePtr>>();
  rules::common::SubRuleTablePtr sub_rules;
  // Indexes over the lists above (none where a list has no run worth indexing).
  std::shared_ptr<const internal::RuleIndex> index;
  std::map<std::string, std::shared_ptr<const internal::RuleIndex>> sub_index;
  std::shared_ptr<const adapter::provider::ProxyProviderMap> providers =
      std::make_shared<adapter::provider::ProxyProviderMap>();
  std::shared_ptr<const adapter::provider::RuleProviderMap> rule_providers =
      std::make_shared<adapter::provider::RuleProviderMap>();
};
std::shared_ptr<const Tables> CurrentTables();

void UpdateProxies(std::shared_ptr<const ProxyTable> proxies,
                   std::shared_ptr<const adapter::provider::ProxyProviderMap> providers = nullptr);
void UpdateRules(std::shared_ptr<const std::vector<RulePtr>> rules, rules::common::SubRuleTablePtr sub_rules,
                 std::shared_ptr<const adapter::provider::RuleProviderMap> rule_providers = nullptr);
// Rule-set providers announce an update through it.
common::utils::Callback<adapter::provider::RuleProviderPtr>& RuleUpdateCallback();

void SetMode(TunnelMode m);
TunnelMode Mode();
void SetFindProcessMode(component::process::FindProcessMode m);
component::process::FindProcessMode FindProcessMode();
void OnSuspend();
void OnInnerLoading();
void OnRunning();
TunnelStatus Status();

// Seams filled by the DNS wiring: how a rule's lazy lookup resolves a host, and which errors end
// the dial retry at once ("couldn't find ip", "ip version error", "ipv6 disabled", "reject
// loopback connection").
void SetResolveHook(std::function<awaitable<Result<IP>>(std::string host)> hook);
void RegisterStopRetryError(Error err);
// How the owner of a source socket is found (the system lookup unless a test replaces it).
void SetFindProcessHook(std::function<Result<component::process::ProcessOwner>(std::string network, IP, uint16_t)>);

struct Resolved {
  ProxyPtr proxy;
  RulePtr rule;
};
// Chooses the outbound for a record: special proxy, mode, or the rules.
awaitable<Result<Resolved>> ResolveMetadata(MetadataPtr metadata);

bool ShouldStopRetry(const Error& err);

// The dial back-off: at most 10 attempts, waits from 10 ms doubling up to 1 s with jitter,
// ending early when the context ends or the error is one that retrying cannot mend.
template <class T>
using Attempt = std::function<awaitable<Result<T>>(Context)>;
template <class T>
awaitable<Result<T>> Retry(Context ctx, Attempt<T> attempt, std::function<void(const Error&)> on_error) {
  component::slowdown::Backoff b;
  b.Factor = 2;
  b.Jitter = true;
  b.Min = std::chrono::milliseconds(10);
  b.Max = std::chrono::seconds(1);
  Result<T> last = NewError("no attempt");
  for (int i = 0; i < 10; i++) {
    last = co_await attempt(ctx);
    if (last) co_return last;
    if (on_error) on_error(last.error());
    if (ShouldStopRetry(last.error())) co_return last;
    if (!co_await Sleep(ctx, b.Duration())) co_return last;
  }
  co_return last;
}
inline awaitable<Result<constant::ConnPtr>> RetryDial(Context ctx, Attempt<constant::ConnPtr> attempt,
                                                      std::function<void(const Error&)> on_error) {
  return Retry<constant::ConnPtr>(std::move(ctx), std::move(attempt), std::move(on_error));
}

bool IsHandle(constant::Type t);
void FixMetadata(constant::Metadata& m);
// Maps fake and remembered addresses back to names and applies the hosts table.
Result<void> PreHandleMetadata(constant::Metadata& m);

// The sniffer dispatcher as the tunnel calls it.
class SnifferDispatcher {
 public:
  virtual ~SnifferDispatcher() = default;
  virtual bool Enable() const = 0;
  // True when it found a domain and put it into the record. Peeked bytes stay in the stream.
  virtual awaitable<bool> TCPSniff(common::net::BufferedConnPtr conn, MetadataPtr metadata) = 0;
  // Wraps a new flow's sender so the flow's first datagrams are looked at.
  virtual constant::PacketSenderPtr UDPSniff(constant::PacketAdapterPtr packet, constant::PacketSenderPtr sender) = 0;
};
// Installs the dispatcher (or none) and sets sniffing to its enable flag.
void UpdateSniffer(std::shared_ptr<SnifferDispatcher> dispatcher);
// Installs the configuration's sniffer dispatcher (or none).
void InstallDispatcher(std::shared_ptr<component::sniffer::Dispatcher> d);
// Changes the switch only while an enabled dispatcher is installed.
void SetSniffing(bool on);
bool IsSniffing();

// The stream is always closed when it returns.
awaitable<void> HandleTCPConn(std::shared_ptr<engine::Conn> conn, MetadataPtr metadata);
// The same in a task of its own that ends once the pair is handed to its relay, so a
// connection that waits holds no task of the set-up (the listeners' path).
void StartTCPConn(std::shared_ptr<engine::Conn> conn, MetadataPtr metadata);

// Queues a datagram for its flow's worker; never waits, a full queue drops it.
void HandleUDPPacket(constant::UDPPacketPtr packet, MetadataPtr metadata);
// max(4, processors): one flow always lands on the same worker.
size_t UDPWorkerCount(unsigned processors);
std::shared_ptr<component::nat::Table> NatTable();

// The tunnel as listeners see it, and as providers see it (the same object).
constant::TunnelPtr DefaultTunnel();
adapter::provider::TunnelPtr ProviderTunnel();

}  // namespace engine::tunnel
