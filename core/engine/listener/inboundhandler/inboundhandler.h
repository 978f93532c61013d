#pragma once
// The shared inbound handler: where protocol servers and the TUN stack hand over what they
// accepted. Each stream, UDP session and single datagram becomes a `Metadata` for the tunnel;
// streams to the reserved protocol names (UDP-over-TCP, multiplex) are unpacked instead of
// routed, and every UDP session gets a source key of its own so the tunnel's NAT table keeps
// the sessions of different clients apart.

#include <memory>
#include <string>
#include <string_view>

#include "core/engine/common/buf/buffer.h"
#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/listener/inbound/inbound.h"

namespace engine::listener::inboundhandler {

struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};
struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
};

struct ListenerConfig {
  constant::TunnelPtr Tunnel;
  constant::Type Type = constant::Type::HTTP;
  inbound::Additions Additions;
  Duration UDPTimeout{};  // carried only
  inboundhandler::MuxOption MuxOption;
};

// A socket address of the protocol libraries: an IP and port, or a name and port.
struct Socksaddr {
  IP Addr;
  uint16_t Port = 0;
  std::string Fqdn;
  bool IsFqdn() const { return !Fqdn.empty() && !IP::Parse(Fqdn).has_value(); }
  static Socksaddr From(const NetAddr& a);
  std::string String() const;
};
struct UpstreamMetadata {
  std::string Protocol;
  Socksaddr Source;
  Socksaddr Destination;
};

// Where replies of a datagram flow go: the stack's reply builder or a session's connection.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // Sends b to the client as a datagram coming from `from`.
  virtual awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, NetAddr from) = 0;
  // Room the writer wants in front of and behind a payload it is handed in a buffer.
  virtual size_t FrontHeadroom() const { return 0; }
  virtual size_t RearHeadroom() const { return 0; }
  // Where the datagrams arrived; absent when the writer does not know.
  virtual NetAddr LocalAddr() const { return {}; }
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;
// Gives the writer for replies to one source.
using PacketWriterFactory = std::function<PacketWriterPtr()>;

// The reserved destination names, compared whole and case-sensitively.
inline constexpr std::string_view kMuxDestination = "sp.mux.sing-box.arpa";
inline constexpr std::string_view kVmessMuxDestination = "v1.mux.cool";
bool IsSpecialFqdn(std::string_view name);

// Context values a server attaches to a connection before handing it over.
extern const ContextKey<inbound::Additions> kAdditionsKey;
extern const ContextKey<NetAddr> kInAddrKey;
extern const ContextKey<std::string> kUserKey;  // the authenticated user's name
Context WithAdditions(Context ctx, inbound::Additions additions);
Context WithInAddr(Context ctx, NetAddr addr);
Context WithUser(Context ctx, std::string user);

// Whether a UDP session's read error is a normal end (time-out, close, cancellation).
bool ShouldIgnorePacketError(const Error& err);

class ListenerHandler : public std::enable_shared_from_this<ListenerHandler> {
 public:
  explicit ListenerHandler(ListenerConfig config);
  virtual ~ListenerHandler() = default;

  const ListenerConfig& Config() const { return config_; }
  const common::utils::UUID& HandlerId() const { return handlerId_; }

  // Runs until the tunnel has the stream (the tunnel owns it from then on).
  virtual awaitable<Result<void>> NewConnection(Context ctx, ConnPtr conn, UpstreamMetadata m);
  // Runs until the session's read fails.
  virtual awaitable<Result<void>> NewPacketConnection(Context ctx, PacketConnPtr conn, UpstreamMetadata m);
  // One datagram from `source`; the buffer passes to the tunnel with its packet.
  virtual void NewPacket(Context ctx, AddrPort source, common::buf::Buffer buffer, PacketWriterFactory writer,
                         UpstreamMetadata m);
  void NewError(Context ctx, const Error& err) const;
  awaitable<void> HandleSocket(std::vector<uint8_t> target, ConnPtr conn, inbound::Additions additions);
  awaitable<Result<void>> ParseSpecialFqdn(Context ctx, ConnPtr conn, UpstreamMetadata m);
  // A copy reporting `type` that shares everything else.
  std::shared_ptr<ListenerHandler> TypeMutation(constant::Type type) const;

 protected:
  struct MuxServices;
  void handlePacket(const Context& ctx, constant::UDPPacketPtr packet, const Socksaddr& source,
                    const Socksaddr& destination);
  ListenerConfig config_;
  common::utils::UUID handlerId_;
  // The multiplex services, shared by the handler's type mutations.
  std::shared_ptr<MuxServices> mux_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig config);

UpstreamMetadata ConvertMetadata(const constant::Metadata& m);
// Source and destination only.
UpstreamMetadata UpstreamMetadataOf(const UpstreamMetadata& m);

}  // namespace engine::listener::inboundhandler
