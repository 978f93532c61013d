#pragma once
// The interfaces through which outbounds, connections, rules, listeners and the tunnel meet.
// Operations are listed in a fixed order so implementations read alike.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/constant/metadata.h"

namespace engine::constant {

class Proxy;
class ProxyAdapter;
using ProxyPtr = std::shared_ptr<Proxy>;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// The part common to proxied streams and packet flows: which outbounds carried it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Appends the outbound's name, and its provider's name, in one step.
  virtual void AppendToChains(const ProxyAdapter& a) = 0;
  virtual const Chain& Chains() const = 0;
  virtual const Chain& ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
};

// A proxied stream returned by DialContext.
class Conn : public engine::Conn, public Connection {};
using ConnPtr = std::shared_ptr<Conn>;

// A proxied packet flow returned by ListenPacketContext.
class PacketConn : public engine::PacketConn, public Connection {
 public:
  // Turns the metadata's host into its destination IP the way this flow's outbound resolves.
  virtual awaitable<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) = 0;
  struct Packet {
    std::span<const uint8_t> data;
    std::function<void()> release;  // may be empty; call once when done with data
    NetAddr addr;
  };
  // The next datagram in a buffer owned by the flow.
  virtual awaitable<Result<Packet>> WaitReadFrom() = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  virtual std::string Addr() const = 0;
  virtual Result<void> Close() = 0;
  virtual awaitable<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) = 0;
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  virtual awaitable<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) = 0;
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  virtual bool SupportUDP() const = 0;
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group, the member that would serve this metadata now; none for other outbounds.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};

// Every outbound and group is kept in a Proxy: the adapter plus delay bookkeeping.
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;
  virtual bool AliveForTestUrl(const std::string& url) const = 0;
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // 65535 when there is no usable record for the URL.
  virtual uint16_t LastDelayForTestUrl(const std::string& url) const = 0;
  virtual awaitable<Result<uint16_t>> URLTest(Context ctx, std::string url,
                                              common::utils::IntRanges<uint16_t> expected) = 0;
};

struct RuleMatchHelper {
  std::function<void()> ResolveIP;
  std::function<void()> FindProcess;
  std::function<bool(const std::string&)> CheckPassRule;
};

struct MatchResult {
  bool matched = false;
  std::string adapter;
};

class Rule {
 public:
  virtual ~Rule() = default;
  virtual std::string Adapter() const = 0;
  virtual MatchResult Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  virtual std::string Payload() const = 0;
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

class RuleWrapper : public Rule {
 public:
  virtual SystemTime HitAt() const = 0;
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual SystemTime MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual RulePtr Unwrap() const = 0;
};

class RuleGroup : public Rule {
 public:
  virtual int GetRecodeSize() const = 0;
};

class WriteBack {
 public:
  virtual ~WriteBack() = default;
  virtual awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr addr) = 0;
};
using WriteBackPtr = std::shared_ptr<WriteBack>;

// One datagram received by an inbound; Drop ends its life exactly once.
class UDPPacket : public WriteBack {
 public:
  virtual std::span<const uint8_t> Data() const = 0;
  virtual void Drop() = 0;
  virtual NetAddr LocalAddr() const = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  virtual NetAddr InAddr() const = 0;
};

class PacketAdapter : public UDPPacket {
 public:
  virtual const std::string& Key() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// Wraps an inbound packet with its metadata; the key is the packet's local address text.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

class WriteBackProxy : public WriteBack {
 public:
  virtual void UpdateWriteBack(WriteBackPtr wb) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

class PacketSender {
 public:
  virtual ~PacketSender() = default;
  virtual void AddMapping(const Metadata& original, const Metadata& dialed) = 0;
  virtual void Close() = 0;
  // May wait (a sniffer collecting the flow's first datagrams) before the flow is dialled.
  virtual awaitable<Result<void>> DoSniff(MetadataPtr metadata) = 0;
  virtual awaitable<void> Process(PacketConnPtr conn, WriteBackProxyPtr wb) = 0;
  virtual IP RestoreReadFrom(const IP& ip) const = 0;
  // Waits while the flow's queue is full; a closed sender drops the packet.
  virtual awaitable<void> Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

class NatTable {
 public:
  virtual ~NatTable() = default;
  virtual bool AddForLocalConn(const std::string& local, const std::string& remote, PacketConnPtr conn) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteForLocalConn(const std::string& local, const std::string& remote) = 0;
  virtual void DeleteLockForLocalConn(const std::string& local, const std::string& remote) = 0;
  virtual PacketConnPtr GetForLocalConn(const std::string& local, const std::string& remote) = 0;
  // The maker runs at most once per key even when several tasks ask at once.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                                       const std::function<PacketSenderPtr()>& maker) = 0;
  virtual void RangeForLocalConn(const std::string& local,
                                 const std::function<bool(const std::string&, const PacketConnPtr&)>& visit) = 0;
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Takes ownership of the connection.
  virtual void HandleTCPConn(std::shared_ptr<engine::Conn> conn, MetadataPtr metadata) = 0;
  // Never blocks: a packet that cannot be queued is dropped.
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
  virtual std::shared_ptr<constant::NatTable> NatTable() = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};

class InboundListener {
 public:
  virtual ~InboundListener() = default;
  virtual std::string Address() const = 0;
  virtual Result<void> Close() = 0;
  virtual std::shared_ptr<const InboundConfig> Config() const = 0;
  virtual Result<void> Listen(TunnelPtr tunnel) = 0;
  virtual std::string Name() const = 0;
  virtual std::string RawAddress() const = 0;
};

class ConnContext {
 public:
  virtual ~ConnContext() = default;
  virtual std::shared_ptr<engine::Conn> Conn() const = 0;
  virtual const common::utils::UUID& ID() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};

// How components open outbound sockets: the plain dialer and the proxy dialers.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual awaitable<Result<engine::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) = 0;
  virtual awaitable<Result<engine::PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                                std::string address, AddrPort rAddrPort) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const IP& ip) const = 0;
};

}  // namespace engine::constant
