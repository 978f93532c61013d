#pragma once
// The EasyTier node as the engine sees it. The node (its core runs as a WebAssembly module
// driven through a host library) is a platform component: this header is the whole of what
// the EasyTier outbound asks of it. A host is made over the node services (every socket and
// lookup of the node goes through them); an instance joins one network from its TOML text.
//
// No node library is packaged here, so the process starts with a stand-in factory whose hosts
// cannot be made: "easytier node is not available in this build". A program or test that has
// a node installs its factory with SetHostFactory.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/easytier/services.h"

namespace engine::adapter::outbound::easytier {

// "easytier node is not available in this build"
extern const Error ErrNodeNotAvailable;

struct Event {
  std::string kind;  // "peer_added", "peer_removed", ...
  std::string message;
};

struct NodeInfo {
  std::string hostname;
  std::string ipv4;  // an address, possibly with a prefix length
};

struct RouteEntry {
  std::string hostname;
  std::optional<uint32_t> ipv4;  // most significant byte first
};

class Instance {
 public:
  virtual ~Instance() = default;
  virtual std::string ID() const = 0;
  virtual awaitable<Result<void>> Start(Context ctx) = 0;
  virtual bool Running() const = 0;
  // The node's events, closed by the node when the instance ends; null when it has none.
  virtual Channel<Event>* Events() = 0;
  // Until the instance ends.
  virtual awaitable<Result<void>> Wait(Context ctx) = 0;
  // "tcp4", "host:port".
  virtual awaitable<Result<ConnPtr>> Dial(Context ctx, std::string network, std::string address) = 0;
  // "udp4", ":0".
  virtual awaitable<Result<PacketConnPtr>> ListenPacket(std::string network, std::string address) = 0;
  virtual awaitable<Result<NodeInfo>> Info(Context ctx) = 0;
  virtual awaitable<Result<std::vector<RouteEntry>>> Routes(Context ctx) = 0;
  virtual awaitable<Result<void>> Close(Context ctx) = 0;
};
using InstancePtr = std::shared_ptr<Instance>;

class Host {
 public:
  virtual ~Host() = default;
  // An empty id lets the node choose a new one; a malformed one is refused.
  virtual awaitable<Result<InstancePtr>> CreateInstance(Context ctx, std::string name, std::string id,
                                                        std::string toml) = 0;
  virtual awaitable<Result<void>> Close(Context ctx) = 0;
};
using HostPtr = std::shared_ptr<Host>;

using HostFactory = std::function<awaitable<Result<HostPtr>>(Context, component::easytier::NodeServices)>;

// The installed factory (the stand-in until one is installed); null restores the stand-in.
void SetHostFactory(HostFactory factory);
awaitable<Result<HostPtr>> NewHost(Context ctx, component::easytier::NodeServices services);

}  // namespace engine::adapter::outbound::easytier
