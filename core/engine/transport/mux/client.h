#pragma once
// The multiplexing client: streams and packet streams to destinations, carried as streams
// of sessions over carrier connections that it dials through the given dialer to the
// reserved carrier destination. Loop-only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/mux/protocol.h"
#include "core/engine/transport/mux/session.h"

namespace engine::transport::mux {

struct BrutalOptions {
  bool enabled = false;
  uint64_t send_bps = 0, receive_bps = 0;
};

using CarrierDialer = std::function<awaitable<Result<ConnPtr>>(Context, NetAddr)>;

// Puts the carrier's TCP socket in the Brutal congestion mode at send_bps.
Result<void> SetBrutalOptions(ConnPtr carrier, uint64_t send_bps);
using BrutalSetter = std::function<Result<void>(ConnPtr carrier, uint64_t send_bps)>;

struct ClientOptions {
  CarrierDialer dialer;
  std::string protocol;
  int max_connections = 0, min_streams = 0, max_streams = 0;
  bool padding = false;
  BrutalOptions brutal;
  Duration idle_timeout = std::chrono::seconds(60);
  uint64_t first_stream_id = 0;  // test hook, passed to every session
  BrutalSetter set_brutal = SetBrutalOptions;  // test hook
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientOptions opts, Protocol protocol);

  // A stream to `destination` ("tcp" network); the stream request goes with the first write
  // and the server's status is read before the first read.
  awaitable<Result<ConnPtr>> DialContext(Context ctx, NetAddr destination);
  // A packet stream to `destination`: each datagram carries its address.
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, NetAddr destination);
  // Closes every carrier and with it every stream.
  void Reset();

  const ClientOptions& Options() const { return opts_; }
  Protocol ProtocolValue() const { return protocol_; }
  size_t NumCarriers() const;

 private:
  awaitable<Result<ConnPtr>> OpenStream(Context ctx);
  awaitable<Result<SessionPtr>> Offer(Context ctx);
  awaitable<Result<SessionPtr>> OfferNew(Context ctx);
  awaitable<Result<void>> ExchangeBrutal(SessionPtr session, ConnPtr carrier);

  ClientOptions opts_;
  Protocol protocol_;
  AsyncMutex mu_;
  std::vector<SessionPtr> sessions_;
};

// The session of a protocol over a carrier whose preface has been exchanged (h2mux: the
// client side only).
Result<SessionPtr> NewSession(Protocol protocol, ConnPtr carrier, SessionOptions opts);

// Checks the options: "unknown protocol: ..."; min_streams becomes 8 when neither maximum
// is set.
Result<std::shared_ptr<Client>> NewClient(ClientOptions opts);

}  // namespace engine::transport::mux
