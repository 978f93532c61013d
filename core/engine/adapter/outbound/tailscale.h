#pragma once
// The "tailscale" outbound: TCP connections and UDP sockets through a Tailscale node embedded
// in the process (see tailscale/node.h). Construction configures the node and registers the
// adapter's DNS transport under its name; the node starts once, at the first dial, packet
// listen or DNS exchange, and callers wait until its backend reports a first state. The node
// opens its own sockets, looks names up and logs through the adapter's hooks.

#include <memory>
#include <optional>
#include <string>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/tailscale/node.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/dns/resolver.h"

namespace engine::adapter::outbound {

struct TailscaleOption {
  BasicOption basic;
  std::string Name;
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  std::string StateDir;  // "tailscale" when empty
  bool Ephemeral = false;
  bool UDP = false;
  std::optional<bool> AcceptRoutes;
  // An address or a peer name, or "auto:" and an automatic-selection expression.
  std::string ExitNode;
  std::optional<bool> ExitNodeAllowLANAccess;
};

const common::structure::Table<TailscaleOption>& StructureFields(const TailscaleOption*);

// The preference edit made at the start; none when the options set nothing.
std::optional<tailscale::MaskedPrefs> buildTailscaleMaskedPrefs(const TailscaleOption& option);
// Whether the exit node must be looked up in the node's status once it runs: for an address,
// a peer name or a bare "auto:".
bool tailscaleExitNodeNeedsStatus(const TailscaleOption& option);

// The local address a stack dial to remote is bound to: the node's IPv6 address for an IPv6
// destination (an IPv4-mapped one included), else its IPv4 address.
IP tailscaleDialLocalAddr(const IP& remote, const IP& v4, const IP& v6);

// The text the host-information hook puts in the IPN version field.
std::string tailscaleIPNVersion(std::string_view libraryVersion, std::string_view engineVersion);
// The two process-wide settings of a library, made once for each library installed.
void initTailscaleLibrary(const tailscale::LibraryPtr& library);

// "tailscale outbound closed"
extern const Error ErrTailscaleClosed;

class Tailscale final : public BaseAdapter {
 public:
  Tailscale(Base base, TailscaleOption option);
  ~Tailscale() override;

  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  awaitable<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  Result<void> Close() override;

  // The DNS exchange of the adapter's transport.
  awaitable<Result<dns::Msg>> exchangeDNS(Context ctx, dns::Msg m);

  const tailscale::ServerPtr& Server() const { return server_; }
  const dns::DNSResolverPtr& DNSResolver() const { return dnsResolver_; }
  const TailscaleOption& Option() const { return option_; }

 private:
  friend Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option);
  class StateDirClaim;

  awaitable<void> start();
  awaitable<Result<void>> ensureStarted(Context ctx);
  static awaitable<void> watchBackendState(std::shared_ptr<Tailscale> self);
  void setBackendInitialized(Error err);
  awaitable<Result<void>> waitBackendInitialized(Context ctx);
  awaitable<Result<void>> applyPrefs(Context ctx);
  awaitable<Result<void>> applyExitNodePrefs(Context ctx);
  tailscale::ServerSettings nodeSettings(const std::string& stateDir);

  tailscale::LibraryPtr library_;
  tailscale::ServerPtr server_;
  dns::DNSResolverPtr dnsResolver_;
  TailscaleOption option_;
  Context ctx_;
  CancelFunc cancel_;
  OnceGuard startOnce_;
  bool startNeverRuns_ = false;
  Error startErr_;
  bool backendInitDone_ = false;
  Error backendInitErr_;
  WaitQueue backendInitCh_;
  bool serverStarted_ = false;
  bool serverClosed_ = false;
  dns::Unregister unregisterDNSResolver_;
  std::unique_ptr<StateDirClaim> stateDir_;
};

// Refused when another adapter of another name holds the same resolved state directory.
Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option);

}  // namespace engine::adapter::outbound
