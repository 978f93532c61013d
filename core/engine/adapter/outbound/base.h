#pragma once
// What every outbound adapter stands on: the shared Base record, the dial settings every
// option record carries, the proxied stream and packet wrappers that carry the chain of
// adapters, and the wrapper that closes an adapter once nothing uses it any more.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/common/utils/uuid.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/constant/types.h"

namespace engine::adapter::outbound {

using constant::AdapterType;
using constant::DNSPrefer;
using constant::Metadata;
using constant::MetadataPtr;

// One dial setting of an adapter, in the order they are applied.
struct DialOption {
  enum class Kind { Interface, RoutingMark, OnlySingleStack, PreferIPv4, PreferIPv6, TFO, MPTCP };
  Kind kind;
  std::string text{};  // Interface
  int value = 0;     // RoutingMark; OnlySingleStack: 4 or 6
  friend bool operator==(const DialOption&, const DialOption&) = default;
};
using DialOptions = std::vector<DialOption>;

// The keys every proxy mapping may carry besides its own.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  DNSPrefer IPVersion = DNSPrefer::DualStack;
  std::string DialerProxy;
  constant::DialerPtr DialerForAPI;   // filled by the caller, never from the configuration
  constant::TunnelPtr TunnelForAPI;
  std::string ProviderName;

  // The dialer the adapter reaches its server through: the caller's, else the named proxy
  // (options then do not apply), else the system dialer with the options.
  constant::DialerPtr NewDialer(const DialOptions& opts) const;
};

class Base {
 public:
  Base(std::string name, std::string addr, AdapterType tp, std::string pdName, bool udp, bool xudp, bool tfo,
       bool mptcp, std::string iface, int rmark, DNSPrefer prefer);

  const std::string& Name() const { return name_; }
  const std::string& Addr() const { return addr_; }
  AdapterType Type() const { return tp_; }
  std::string Id() const { return id_.String(); }
  const common::utils::UUID& UUID() const { return id_; }
  bool SupportUDP() const { return udp_; }
  DNSPrefer Prefer() const { return prefer_; }
  const std::string& ProviderName() const { return pdName_; }
  constant::ProxyInfo ProxyInfo() const;
  std::string MarshalJSON() const;  // {"id":"...","type":"Direct"}
  DialOptions GetDialOptions() const;
  // Resolves a destination given only by name through the default resolver.
  awaitable<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) const;

  // Set once by the constructor of an adapter that dials a server.
  constant::DialerPtr dialer;

 private:
  std::string name_, addr_;
  AdapterType tp_;
  std::string pdName_;
  bool udp_, xudp_, tfo_, mpTcp_;
  std::string iface_;
  int rmark_;
  DNSPrefer prefer_;
  common::utils::UUID id_;
};

// The adapter interface of this package: the engine's one with UDP resolution and dial options.
class ProxyAdapter : public constant::ProxyAdapter {
 public:
  virtual DialOptions DialOptionsList() const = 0;
  virtual awaitable<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// The operations of Base as adapter operations; adapters replace what they do differently.
class BaseAdapter : public ProxyAdapter, public std::enable_shared_from_this<BaseAdapter> {
 public:
  explicit BaseAdapter(Base base) : base_(std::move(base)) {}
  std::string Addr() const override { return base_.Addr(); }
  Result<void> Close() override { return Ok(); }
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const Metadata&) const override { return false; }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override { return base_.MarshalJSON(); }
  std::string Name() const override { return base_.Name(); }
  constant::ProxyInfo ProxyInfo() const override { return base_.ProxyInfo(); }
  bool SupportUDP() const override { return base_.SupportUDP(); }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return base_.Type(); }
  constant::ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
  DialOptions DialOptionsList() const override { return base_.GetDialOptions(); }
  awaitable<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override {
    return base_.ResolveUDP(std::move(ctx), std::move(metadata));
  }
  const Base& base() const { return base_; }

 protected:
  // Turns a stream to the server into a stream to the destination (the adapter's handshake).
  using StreamHandshake = std::function<awaitable<Result<ConnPtr>>(Context, ConnPtr, const Metadata&)>;
  // Dials the server, runs the handshake over the new stream (closed when the handshake
  // fails) and gives the proxied stream.
  awaitable<Result<constant::ConnPtr>> DialStream(Context ctx, MetadataPtr metadata, StreamHandshake handshake);

  Base base_;
};

// Keeps another object alive as long as a connection lives.
class AddRef {
 public:
  virtual ~AddRef() = default;
  virtual void AddReference(std::shared_ptr<const void> object) = 0;
};

// A packet flow that hands out datagrams in its own buffers, without a copy.
class PacketWaitReader {
 public:
  virtual ~PacketWaitReader() = default;
  virtual awaitable<Result<constant::PacketConn::Packet>> WaitReadFrom() = 0;
};

// "no support"
extern const Error ErrNoSupport;

// The proxied stream every adapter hands back; its chain starts with the adapter.
constant::ConnPtr NewConn(ConnPtr stream, const constant::ProxyAdapter& adapter);
// The proxied packet flow; it keeps the adapter for ResolveUDP.
constant::PacketConnPtr NewPacketConn(PacketConnPtr pc, std::shared_ptr<ProxyAdapter> adapter);

// Runs the wrapped adapter's Close once, when the last owner or connection is gone, or at
// the first explicit Close.
class AutoCloseProxyAdapter final : public ProxyAdapter, public std::enable_shared_from_this<AutoCloseProxyAdapter> {
 public:
  explicit AutoCloseProxyAdapter(ProxyAdapterPtr inner) : inner_(std::move(inner)) {}
  ~AutoCloseProxyAdapter() override { (void)Close(); }
  std::string Addr() const override { return inner_->Addr(); }
  Result<void> Close() override;
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const Metadata& m) const override { return inner_->IsL3Protocol(m); }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return inner_->ProxyInfo(); }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  AdapterType Type() const override { return inner_->Type(); }
  constant::ProxyPtr Unwrap(const Metadata& m, bool touch) override { return inner_->Unwrap(m, touch); }
  DialOptions DialOptionsList() const override { return inner_->DialOptionsList(); }
  awaitable<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override {
    return inner_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  const ProxyAdapterPtr& Inner() const { return inner_; }

 private:
  ProxyAdapterPtr inner_;
  std::once_flag once_;
  Result<void> closeErr_;
};
// The form the proxy parser hands out: owners hold the wrapper, connections hold it through
// AddRef, and the wrapped adapter closes when the last of them goes.
std::shared_ptr<AutoCloseProxyAdapter> NewAutoCloseProxyAdapter(ProxyAdapterPtr inner);

}  // namespace engine::adapter::outbound
