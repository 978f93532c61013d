#pragma once
// What both TUIC versions share: the byte reader their command decoders run over, the target
// address form, the client and server-handler interfaces the pool and the server frame drive,
// the UDP relay mode, the stream connection over one bidirectional QUIC stream, and the
// errors of the client sessions.
//
// Everything here runs on the engine loop; nothing locks.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/listener/inbound/inbound.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::transport::tuic::types {

using component::quic::ConnectionPtr;
using component::quic::StreamPtr;

// ---- reading and writing commands ----

// A cursor over bytes at hand (a datagram, a whole unidirectional stream, a peeked head).
// A read past the end fails with ErrEOF before the first byte, ErrUnexpectedEOF after it.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  Result<uint8_t> Byte();
  Result<uint16_t> U16();
  Result<uint32_t> U32();
  // n bytes in place; the view lives as long as the reader's bytes.
  Result<std::span<const uint8_t>> Take(size_t n);
  size_t Offset() const { return off_; }
  std::span<const uint8_t> Rest() const { return b_.subspan(off_); }

 private:
  Error Short() const { return off_ == 0 ? ErrEOF : ErrUnexpectedEOF; }
  std::span<const uint8_t> b_;
  size_t off_ = 0;
};

// Big-endian appends.
inline void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  PutU16(out, uint16_t(v >> 16));
  PutU16(out, uint16_t(v));
}

// ---- addresses ----

inline constexpr uint8_t kAddrDomain = 0x00, kAddrIPv4 = 0x01, kAddrIPv6 = 0x02, kAddrNone = 0xff;

// The target or source of a command. ADDR holds the address bytes exactly as on the wire: for
// a domain its length byte first. The none form (0xff) exists only in version 5.
struct Address {
  uint8_t TYPE = kAddrNone;
  std::vector<uint8_t> ADDR;
  uint16_t PORT = 0;

  // "name:port" (the name bracketed when it holds a ':'), "1.2.3.4:port", "[v6]:port"; the
  // text of an invalid address for any other length.
  std::string String() const;
  // The SOCKS5 form: type byte (domain 0x03, IPv4 0x01, IPv6 0x04, anything else 0x00), ADDR,
  // the port.
  socks5::Addr SocksAddr() const;
  // ADDR taken as an IP address with PORT (the source of a received datagram); invalid for a
  // domain.
  AddrPort AddrPortValue() const;
  size_t WireSize() const { return TYPE == kAddrNone ? 1 : 1 + ADDR.size() + 2; }
  // Writes TYPE, ADDR, PORT; the none form is TYPE alone (our version 4 never writes it).
  void WriteTo(std::vector<uint8_t>& out) const;
};

// Reads one address: 0x00 a length byte and that many name bytes, 0x01 four bytes, 0x02
// sixteen, any other type no address bytes; then the port, except for the none form of
// version 5.
Result<Address> ReadAddress(Reader& r, bool noneForm);

// The address of an outgoing connection from the target: the host name, else the IPv4 or
// IPv6 destination, else an empty name. A name over 255 bytes has no wire form and fails.
Result<Address> NewAddress(const constant::Metadata& m);
// IPv4 (a mapped address too) as type 0x01, anything else as 0x02.
Address NewAddressAddrPort(const AddrPort& ap);
// An IP-and-port address directly; a host name as an IP when it is one, else as a domain; the
// split error of a text without a port.
Result<Address> NewAddressNetAddr(const NetAddr& a);
// The none form of version 5.
Address NoneAddress();

// ---- shared client and server definitions ----

// 0 relays UDP over unidirectional streams ("quic"), 1 as QUIC datagrams (native).
enum class UdpRelayMode : uint8_t { Quic = 0, Native = 1 };

extern const Error ErrClientClosed;        // "tuic: client closed"
extern const Error ErrTooManyOpenStreams;  // "tuic: too many open streams"

// The application close codes of TUIC connections.
inline constexpr uint64_t kForcedClose = 0xfffffff0;
inline constexpr uint64_t kAuthenticationFailed = 0xfffffff1;
inline constexpr uint64_t kAuthenticationTimeout = 0xfffffff2;
inline constexpr std::string_view kAuthenticationFailedReason = "AuthenticationFailed";
inline constexpr std::string_view kAuthenticationTimeoutReason = "AuthenticationTimeout";

// Opens a new QUIC connection to the server.
using DialFunc = std::function<awaitable<Result<ConnectionPtr>>(Context ctx)>;

// A client session as the pool sees it.
class Client {
 public:
  virtual ~Client() = default;
  virtual void Close() = 0;
  virtual awaitable<Result<ConnPtr>> DialContext(Context ctx, constant::Metadata metadata) = 0;
  virtual std::chrono::system_clock::time_point LastVisited() const = 0;
  virtual awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, constant::Metadata metadata) = 0;
  virtual int64_t OpenStreams() const = 0;
  virtual void SetLastVisited(std::chrono::system_clock::time_point t) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// The server's hand-over callbacks.
using HandleTcpFn = std::function<Result<void>(ConnPtr conn, socks5::Addr target, listener::inbound::Additions)>;
using HandleUdpFn =
    std::function<Result<void>(socks5::Addr target, constant::UDPPacketPtr packet, listener::inbound::Additions)>;

// The server side of one version on one connection.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual bool AuthOk() const = 0;
  // Whether authentication has been decided (commands no longer wait).
  virtual bool Decided() const = 0;
  virtual awaitable<Result<void>> HandleMessage(std::vector<uint8_t> datagram) = 0;
  // conn: a buffered connection over the stream; its first byte was peeked, not consumed.
  virtual awaitable<Result<void>> HandleStream(std::shared_ptr<common::net::BufferedConn> conn) = 0;
  virtual void HandleTimeout() = 0;
  // The whole unidirectional stream: one command.
  virtual awaitable<Result<void>> HandleUniStream(std::vector<uint8_t> stream) = 0;
  // Decides as refused without closing the connection (the client authenticated with the
  // other version, or the connection ended): commands waiting for the decision are released.
  virtual void Release() = 0;
};
using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

// The authentication decision of one version on one connection, taken once. Refusing with a
// close code closes the connection; every waiter is released by the decision.
class AuthGate {
 public:
  bool Decided() const { return decided_; }
  bool Ok() const { return ok_; }
  void Decide(const ConnectionPtr& conn, bool ok, uint64_t code, std::string_view reason, bool close);
  // The decision, once taken; false when the wait was cancelled.
  awaitable<bool> Wait();
  void OnAccepted(std::function<void()> fn) { onAccepted_ = std::move(fn); }

 private:
  bool decided_ = false;
  bool ok_ = false;
  WaitQueue waiters_;
  std::function<void()> onAccepted_;
};

// Whether an error is one of the network's (time-outs, the QUIC idle and handshake time-outs,
// a stateless reset, socket errors), which make a client session dial anew.
bool IsNetworkError(const Error& err);

// ---- the stream connection ----

// A byte stream over one bidirectional QUIC stream. Close runs once: the write deadline is set
// to now so that a write in progress returns, the reading side is cancelled with code 0 and the
// sending side finished (after that write, when one is in progress); then closeDeferFn runs.
class quicStreamConn final : public Conn {
 public:
  quicStreamConn(StreamPtr stream, NetAddr lAddr, NetAddr rAddr, std::function<void()> closeDeferFn)
      : stream_(std::move(stream)), lAddr_(std::move(lAddr)), rAddr_(std::move(rAddr)),
        closeDeferFn_(std::move(closeDeferFn)) {}
  ~quicStreamConn() override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return stream_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override { return stream_->CloseWrite(); }
  NetAddr LocalAddr() const override { return lAddr_; }
  NetAddr RemoteAddr() const override { return rAddr_; }
  Result<void> SetReadDeadline(SteadyTime t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return stream_->SetWriteDeadline(t); }
  const StreamPtr& Stream() const { return stream_; }

 private:
  StreamPtr stream_;
  NetAddr lAddr_, rAddr_;
  std::function<void()> closeDeferFn_;
  bool closed_ = false;
  Result<void> closeErr_;
  int writing_ = 0;
  bool finPending_ = false;
};

// Reads a whole unidirectional stream of at most limit bytes (a longer one fails).
awaitable<Result<std::vector<uint8_t>>> ReadUniStream(component::quic::Stream& s, size_t limit);

// Reads one command from the head of a buffered stream with decode, which is given the bytes
// buffered so far and fails with ErrUnexpectedEOF (or ErrEOF) while they are too few; the
// command's bytes are consumed, what follows stays buffered. At most limit bytes are looked at.
awaitable<Result<size_t>> PeekCommand(common::net::BufferedConn& c, std::function<Result<void>(Reader&)> decode,
                                      size_t limit);

// The source address of a datagram of association `id` on a server connection: network
// "tuic", host "tuic-<connection id>-<id>", the client's address as the raw address.
NetAddr ServerSourceAddr(const std::string& connectionId, uint64_t id, const NetAddr& remote);

}  // namespace engine::transport::tuic::types
