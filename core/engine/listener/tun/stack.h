#pragma once
// The IP stack over the adapter: it terminates the TCP connections, UDP datagrams and ICMP
// echoes that come through it and hands them to a connection handler. "system" is built
// here; the user-space stacks are entered through SetStackConstructor.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/common/buf/buffer.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/listener/inboundhandler/inboundhandler.h"
#include "core/engine/listener/tun/device.h"

namespace engine::listener::tun {

// A direct path for ICMP echoes: sends a request's payload and hands back each reply.
class DirectRouteDestination {
 public:
  virtual ~DirectRouteDestination() = default;
  // Forwards one echo request (a whole IP packet); replies come back through the sink the
  // path was made with.
  virtual void WritePacket(std::span<const uint8_t> packet) = 0;
  virtual Result<void> Close() = 0;
};
using DirectRouteDestinationPtr = std::shared_ptr<DirectRouteDestination>;

using PacketSink = std::function<void(std::span<const uint8_t>)>;

// What the stack calls for each flow.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // For "icmp": a direct path, or none when the stack answers the echo itself.
  // `reply` writes a whole IP packet back into the adapter.
  virtual Result<DirectRouteDestinationPtr> PrepareConnection(std::string_view network, AddrPort source,
                                                              AddrPort destination, PacketSink reply) = 0;
  virtual awaitable<Result<void>> NewConnection(Context ctx, ConnPtr conn, inboundhandler::UpstreamMetadata m) = 0;
  virtual void NewPacket(Context ctx, AddrPort key, common::buf::Buffer buffer,
                         inboundhandler::PacketWriterFactory writer, inboundhandler::UpstreamMetadata m) = 0;
  virtual void NewError(Context ctx, const Error& err) = 0;
};
using ConnectionHandlerPtr = std::shared_ptr<ConnectionHandler>;

struct StackOptions {
  DevicePtr Device;
  DeviceOptions TunOptions;
  bool EndpointIndependentNat = false;
  Duration UDPTimeout{};
  Duration ICMPTimeout{};
  ConnectionHandlerPtr Handler;
  bool ForwarderBindInterface = false;
  std::string CongestionController;
  bool EnforceBind = false;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Result<void> Start() = 0;
  virtual Result<void> Close() = 0;
};
using StackPtr = std::shared_ptr<Stack>;

// The stack names as the stack writes them ("gVisor", "System", "Mixed", "Mips").
std::string_view StackDisplayName(std::string_view lower);

// "system" here; "gvisor", "mixed" and "mips" when their package installed them, else
// "<name> stack is not available in this build"; any other name "unknown stack: <name>".
Result<StackPtr> NewStack(std::string_view name, StackOptions options);
using StackConstructor = std::function<Result<StackPtr>(StackOptions)>;
void SetStackConstructor(std::string name, StackConstructor make);

Result<StackPtr> NewSystemStack(StackOptions options);
// The system stack's TCP with every other packet handed to `other` (the packet as the content
// of a pooled buffer, which `other` may take) instead of its own UDP and ICMP.
using PacketHook = std::function<void(common::buf::Buffer&)>;
Result<StackPtr> NewSystemStack(StackOptions options, PacketHook other);

}  // namespace engine::listener::tun
