#pragma once
// The Hysteria 2 client: one QUIC connection to the server, authenticated by one HTTP/3
// request (accepted only on status 233), then every proxied TCP connection a QUIC stream of
// its own and every UDP flow a session whose packets are QUIC datagrams, fragmented at the
// UDP MTU. The server's answer sets the sender: Brutal at the negotiated rate, else the BBR
// hook. The connection is opened on demand through a dial hook and replaced when it dies.
//
//   auto c = hysteria2::NewClient({.serverAddr = "example.com:443", .password = "pw", ...});
//   auto conn = co_await (*c)->DialConn(ctx, "example.org:80");
//
// Everything runs on the engine loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/transport/hysteria/obfs/obfs.h"
#include "core/engine/transport/hysteria2/protocol.h"
#include "core/engine/transport/hysteria2/realm/options.h"

namespace engine::transport::http3 {
class ClientConn;
}

namespace engine::transport::hysteria2 {

namespace quic = component::quic;
namespace utls = component::tls::utls;

inline constexpr size_t kDefaultUDPMTU = 1197;
inline constexpr size_t kSessionQueueSize = 1024;

// Opens the QUIC connection: (context, server address text, the packet dialer, TLS and QUIC
// settings, early data) -> the packet connection and the QUIC connection over it.
using QuicDialFunc = std::function<awaitable<Result<std::pair<PacketConnPtr, quic::ConnectionPtr>>>(
    Context ctx, std::string addr, constant::DialerPtr packetDialer, std::shared_ptr<const utls::Config> tls,
    quic::Config cfg, bool early)>;
// Installs BBR on a connection whose rate the exchange left open.
using BBRFunc = std::function<void(quic::Connection&)>;
struct ClientOptions {
  QuicDialFunc quicDialer;
  constant::DialerPtr packetDialer;
  std::string serverAddr;              // host:port; the port may be 0 with serverPorts
  std::vector<uint16_t> serverPorts;   // port hopping over these, in this order
  std::chrono::nanoseconds hopInterval = std::chrono::seconds(30), hopIntervalMax = std::chrono::seconds(30);
  uint64_t sendBPS = 0, recvBPS = 0;   // bytes per second; 0: unknown (BBR)
  std::string salamanderPassword;
  std::string geckoPassword;
  int geckoMinPacketSize = 0, geckoMaxPacketSize = 0;
  std::string password;
  std::shared_ptr<const utls::Config> tls;  // ALPN "h3" when it names none; TLS 1.3
  quic::Config quic;                        // windows of 0 take the defaults below
  bool disableUDP = false;
  std::optional<RealmClientOptions> realm;
  BBRFunc setBBR;
  size_t udpMTU = kDefaultUDPMTU;           // 0: 1197
  std::chrono::seconds handshakeTimeout{0};  // 0: 10 s
  // Tests: the random source of the hop intervals ([min, max] -> a value).
  std::function<std::chrono::nanoseconds(std::chrono::nanoseconds, std::chrono::nanoseconds)> drawInterval;
};

// The packet obfuscator the options ask for (none for neither password); Gecko's range rule.
Result<hysteria::obfs::ObfuscatorPtr> MakeObfuscator(const std::string& salamanderPassword,
                                                     const std::string& geckoPassword, int geckoMin, int geckoMax);

// A hop interval drawn uniformly in [lo, hi] (millisecond steps); lo when hi is not above it.
std::chrono::nanoseconds DrawHopInterval(std::chrono::nanoseconds lo, std::chrono::nanoseconds hi);

// Sends one UDP message as datagrams, both halves: whole when it fits mtu and the
// connection's limit, else in fragments of a fresh packet id at the smaller of the two. buf
// (65535 bytes) holds each datagram as it goes.
Result<void> SendUDPMessage(quic::Connection& c, UDPMessage m, size_t mtu, std::span<uint8_t> buf);

// What the server said when it accepted us.
struct AuthInfo {
  bool udpEnabled = false;
  std::optional<uint64_t> brutalBPS;  // none: BBR
};

class ClientSession;

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Private {};
  Client(Private, ClientOptions o, hysteria::obfs::ObfuscatorPtr obfs);
  ~Client();

  // A stream to addr ("host:port") after the server's answer; a refusal is an error with the
  // server's message.
  awaitable<Result<ConnPtr>> DialConn(Context ctx, std::string addr);
  // A UDP session; "UDP not enabled" when the server relays none.
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx);
  // Closes the connection (H3_NO_ERROR); every later call fails with err.
  Result<void> CloseWithError(const Error& err);

  const ClientOptions& Options() const { return o_; }
  // The connection now and what its authentication gave, for tests.
  quic::ConnectionPtr Connection() const;
  std::optional<AuthInfo> Auth() const;

 private:
  awaitable<Result<std::shared_ptr<ClientSession>>> session(Context ctx);
  awaitable<Result<std::shared_ptr<ClientSession>>> connect(Context ctx);

  ClientOptions o_;
  hysteria::obfs::ObfuscatorPtr obfs_;
  std::shared_ptr<ClientSession> current_;
  AsyncMutex connectMu_;
  std::optional<Error> closed_;
};
using ClientPtr = std::shared_ptr<Client>;

// The options checked and completed (windows, ALPN, MTU, obfuscation); the client opens no
// connection yet.
Result<ClientPtr> NewClient(ClientOptions o);

// The defaults both halves give zero windows.
inline constexpr uint64_t kDefaultStreamWindow = 8'388'608;
inline constexpr uint64_t kDefaultConnWindow = 20'971'520;
// The QUIC settings as they go to the dial: windows of 0 at the defaults, idle 30 s and
// keep-alive 10 s when unset, datagrams unless UDP is off.
quic::Config CompleteQuicConfig(quic::Config c, bool disableUDP, bool server);

}  // namespace engine::transport::hysteria2
