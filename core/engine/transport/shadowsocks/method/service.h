#pragma once
// The server half of the method library: a service for "none", the AEAD methods and the 2022
// methods that opens client streams and datagrams and hands each stream, and each client's
// datagram flow, to a handler.
//
//   auto s = NewService("aes-128-gcm", password, handler, {});
//   co_await (*s)->NewConnection(ctx, accepted, {"shadowsocks", accepted->RemoteAddr(), {}});
//   (*s)->NewPacket(ctx, socket, std::move(datagram), {"shadowsocks", sender, {}});
//
// Streams: salt and subkey, the target in the first chunk, then chunks both ways (2022: the
// request headers with their timestamp, and the response header tied to the request salt).
// Datagrams: one NAT session per client address and port, ended after the UDP timeout without
// traffic. Each opened datagram goes to the handler in the buffer it arrived in, with its
// session; replies written to the session are sealed in pooled buffers and sent from the
// socket the client used. A session is only its addresses, its 2022 ids and packet window and
// its last use: it holds no buffer and no task while idle, and the datagram keys live in the
// service (keyed again when the next datagram belongs to another session).
//
// Repeats are refused: AEAD salts (streams after their first chunk authenticated, datagrams
// after opening, and the salts this side sent; streams and datagrams apart) in two rotating
// generations of bounded size; 2022 request salts for 60 s; 2022 datagrams by a sliding window
// of packet ids per client session. A refused stream is closed with nothing written; a refused
// datagram is dropped.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/buf/buffer.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/shadowsocks/method/method.h"

namespace engine::transport::shadowsocks::method {

struct ServiceMetadata {
  std::string protocol;  // "shadowsocks"
  NetAddr source;        // the client
  NetAddr destination;   // the target the client named (set by the service)
};

// One client's NAT session as the handler sees it.
class PacketSession {
 public:
  virtual ~PacketSession() = default;
  // Seals b as a datagram from `from` and sends it to the client from the socket its datagrams
  // came in on; ErrNetClosing once the session has ended.
  virtual awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr from) = 0;
  // That socket's local address.
  virtual NetAddr LocalAddr() const = 0;
  virtual bool Closed() const = 0;
};
using PacketSessionPtr = std::shared_ptr<PacketSession>;

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // The opened stream to m.destination; runs until the stream is handed on.
  virtual awaitable<Result<void>> NewConnection(Context ctx, ConnPtr conn, ServiceMetadata m) = 0;
  // One opened datagram of a client's session: the payload is the buffer's content, its target
  // m.destination. Returns at once (a datagram it cannot take is dropped); replies go to the
  // session.
  virtual void NewPacket(Context ctx, PacketSessionPtr session, common::buf::Buffer payload, ServiceMetadata m) = 0;
};
using ServiceHandlerPtr = std::shared_ptr<ServiceHandler>;

// The NAT sessions' time source; tests install a fake one and call SweepIdle themselves.
using SteadyFunc = std::function<SteadyTime()>;

struct ServiceOptions {
  Duration udpTimeout = std::chrono::seconds(300);
  TimeFunc now;         // the 2022 timestamps' clock; none: the system clock
  SteadyFunc steadyNow;  // the sessions' idle clock; none: the runtime's
  // How often idle sessions are looked for (0: never by the service itself).
  Duration sweepEvery = std::chrono::seconds(5);
};

// The repeat filters' bounds.
inline constexpr size_t kSaltGeneration = 16384;  // AEAD salts per generation
inline constexpr auto kSalt2022Keep = std::chrono::seconds(60);
inline constexpr uint64_t kPacketWindow = 1024;  // 2022 packet ids behind the newest

class Service {
 public:
  virtual ~Service() = default;
  virtual const std::string& Method() const = 0;
  // Opens conn and hands it on; an error (bad key, repeat, unreadable target) leaves conn to
  // the caller to close. Nothing is written to a refused stream.
  virtual awaitable<Result<void>> NewConnection(Context ctx, ConnPtr conn, ServiceMetadata m) = 0;
  // One datagram from m.source, its bytes the packet's content; replies go out on socket.
  // A datagram that does not open, or repeats, is dropped.
  virtual void NewPacket(Context ctx, PacketConnPtr socket, common::buf::Buffer packet, ServiceMetadata m) = 0;
  // Room a reply buffer holds in front of the payload and behind it.
  virtual size_t FrontHeadroom() const = 0;
  virtual size_t RearHeadroom() const = 0;
  // Ends the sessions idle for the UDP timeout or longer.
  virtual void SweepIdle() = 0;
  virtual size_t Sessions() const = 0;
  // Ends every session and the sweeping.
  virtual void Close() = 0;
};
using ServicePtr = std::shared_ptr<Service>;

enum class MethodGroup { kNone, kAEAD, k2022, kOther };
// The group of a name, compared exactly: "none", the 22 AEAD names, the six 2022 names.
MethodGroup GroupOf(std::string_view name);

// Fails with "unsupported method: <name>" for a listed method this build lacks, "missing
// password" for an AEAD method without one (its key would be public), the 2022 key errors,
// and "unknown method: <name>" for any name outside the three groups.
Result<ServicePtr> NewService(std::string_view method, std::string_view password, ServiceHandlerPtr handler,
                              ServiceOptions options);

// ---- the repeat filters (for the service and its tests) ----

// Salts of one length (at most 32 bytes) in two generations of open-addressed slots: a full
// current generation becomes the previous one. Nothing is allocated after the first use.
class SaltFilter {
 public:
  explicit SaltFilter(size_t perGeneration = kSaltGeneration);
  ~SaltFilter();
  // False when the salt was seen (in either generation); otherwise it is added.
  bool Add(std::span<const uint8_t> salt);

 private:
  struct Generation;
  bool Find(const Generation& g, const std::array<uint8_t, 32>& key, uint64_t h) const;
  void Insert(Generation& g, const std::array<uint8_t, 32>& key, uint64_t h);
  size_t per_;
  uint64_t seed_;
  std::unique_ptr<Generation> cur_, prev_;
};

// The ids of one 2022 client session: the newest and a bitmap of the kPacketWindow ids before.
class PacketWindow {
 public:
  // False for an id seen before or older than the window; otherwise it is recorded.
  bool Accept(uint64_t id);

 private:
  bool any_ = false;
  uint64_t top_ = 0;
  std::array<uint64_t, kPacketWindow / 64> bits_{};
};

}  // namespace engine::transport::shadowsocks::method
