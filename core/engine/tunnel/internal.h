#pragma once
// What the tunnel's own files share.

#include "core/engine/tunnel/tunnel.h"

namespace engine::tunnel::internal {

// How long one dial of a connection or a UDP flow may take.
inline constexpr auto kDialTimeout = std::chrono::seconds(5);

using ResolveFn = std::function<awaitable<Result<IP>>(std::string host)>;
std::shared_ptr<const ResolveFn> ResolveHook();
Result<component::process::ProcessOwner> FindProcess(const std::string& network, const IP& ip, uint16_t port);

// The installed dispatcher while sniffing is on and it is enabled, else none.
std::shared_ptr<SnifferDispatcher> ActiveSniffer();

// How long a UDP flow may stay silent (60 s; tests shorten it).
void SetUDPIdleTimeout(SteadyClock::duration d);
// How long a relayed TCP pair may stay silent (30 min), and once one side has finished
// sending, how long the other may (60 s); tests shorten them.
void SetTCPRelayTimeouts(SteadyClock::duration idle, SteadyClock::duration half_close);

std::string ChainText(const constant::Chain& c);
void LogMetadata(const constant::Metadata& m, const RulePtr& rule, const constant::Connection& conn);
void LogMetadataErr(const constant::Metadata& m, const RulePtr& rule, const ProxyPtr& proxy, const Error& err);

}  // namespace engine::tunnel::internal
