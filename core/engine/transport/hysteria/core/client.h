#pragma once
// The Hysteria (version 3) client: one QUIC connection to the server, authenticated once on
// a control stream that stays open; every proxied TCP connection is a stream of its own and
// every UDP flow a session whose packets travel as QUIC datagrams, fragmented only after the
// QUIC layer refuses one as too large. A dead connection is replaced at the next request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/transport/hysteria/core/protocol.h"
#include "core/engine/transport/hysteria/obfs/obfs.h"
#include "core/engine/transport/hysteria/transport/transport.h"
#include "core/engine/transport/hysteria/utils/utils.h"

namespace engine::transport::hysteria::core {

namespace quic = component::quic;

inline constexpr size_t kSessionQueueSize = 1024;

// The rate (bytes per second) the client may send at -> the connection's sender; null keeps
// the default.
using CongestionFactory = std::function<std::unique_ptr<quic::CongestionControl>(uint64_t refBPS)>;

// A UDP session.
class UDPConn {
 public:
  struct Message {
    std::vector<uint8_t> storage;   // the buffer data lies in (the datagram, or the joined fragments)
    std::span<const uint8_t> data;
    std::string addr;               // the source as "host:port", IPv6 hosts in brackets
  };
  virtual ~UDPConn() = default;
  // The next packet of the session: "closed" after Close; the read deadline ends the wait.
  virtual awaitable<Result<Message>> ReadFrom() = 0;
  virtual awaitable<Result<void>> WriteTo(std::span<const uint8_t> data, std::string addr) = 0;
  virtual Result<void> Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual Result<void> SetDeadline(SteadyTime t) = 0;
  virtual Result<void> SetReadDeadline(SteadyTime t) = 0;
  virtual Result<void> SetWriteDeadline(SteadyTime t) = 0;
};
using UDPConnPtr = std::shared_ptr<UDPConn>;

// Whether a stream-open error says the connection is still good (only out of stream credit).
bool IsTemporary(const Error& err);

// The rate handed to the congestion factory: the server's receive rate when it is above 0
// and at most ours, else our own send rate.
uint64_t CongestionRate(uint64_t sendBPS, uint64_t serverRecvBPS);

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Options {
    const transport::ClientTransport* transport = &transport::DefaultClientTransport;
    std::string serverAddr;
    std::string serverPorts;
    std::string protocol;
    uint64_t sendBPS = 0;
    uint64_t recvBPS = 0;
    std::vector<uint8_t> auth;
    CongestionFactory congestionFactory;
    obfs::ObfuscatorPtr obfuscator;
    std::shared_ptr<const component::tls::utls::Config> tlsConfig;
    quic::Config quicConfig;
    std::chrono::nanoseconds hopInterval = std::chrono::seconds(10);
    bool fastOpen = false;
  };
  explicit Client(Options o);
  ~Client();

  awaitable<Result<ConnPtr>> DialTCP(std::string host, uint16_t port, utils::PacketDialerPtr packetDialer);
  awaitable<Result<UDPConnPtr>> DialUDP(utils::PacketDialerPtr packetDialer);
  // Closes the connection with code 0; every later request fails with "closed".
  Result<void> Close();

  const Options& options() const { return o_; }
  // The current connection, for tests.
  quic::ConnectionPtr Session() const { return quicSession_; }
  // One received datagram through reassembly into its session's queue, as the connection's
  // reader hands it over; true when a message was queued.
  bool HandleDatagram(std::vector<uint8_t> datagram);

 private:
  using SessionQueue = Channel<heldMessage>;
  using SessionTable = std::unordered_map<uint32_t, std::shared_ptr<SessionQueue>>;
  struct Opened {
    quic::ConnectionPtr conn;
    quic::StreamPtr stream;
  };
  awaitable<Result<void>> connectToServer(utils::PacketDialerPtr packetDialer);
  awaitable<Result<Opened>> openStreamWithReconnect(utils::PacketDialerPtr packetDialer);
  awaitable<void> handleMessage(quic::ConnectionPtr conn, std::shared_ptr<SessionTable> table);
  bool deliver(SessionTable& table, std::vector<uint8_t> datagram);

  Options o_;
  quic::ConnectionPtr quicSession_;
  quic::StreamPtr controlStream_;
  AsyncMutex reconnectMutex_;
  bool closed_ = false;
  std::shared_ptr<SessionTable> udpSessionMap_;
  defragger udpDefragger_;
  friend class quicPktConn;
};

}  // namespace engine::transport::hysteria::core
