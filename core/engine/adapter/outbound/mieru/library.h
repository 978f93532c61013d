#pragma once
// The mieru client library as the engine sees it. The protocol itself (sessions, handshake,
// encryption, multiplexing, traffic patterns) belongs to a platform library; this header is
// the whole of what the adapter and the server inbound ask of it: the client profile and
// configuration records, the client's life cycle and dial, the name tables of multiplexing
// levels and handshake modes, and the library's judgement of a traffic pattern.
//
// No such library is packaged here, so the process starts with a stand-in: it keeps what is
// stored in it and every Start fails with "mieru is not available in this build". A program
// or test that has a library installs its factory with SetClientFactory.
//
//   auto c = mieru::NewClient();   // the installed factory's client
//   c->Store(config);              // kept, not started
//   co_await c->Start();           // the stand-in: "mieru is not available in this build"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/adapter/outbound/mieru/pattern.h"
#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/constant/adapters.h"

namespace engine::adapter::outbound::mieru {

// "mieru is not available in this build"
extern const Error ErrNotAvailable;

enum class TransportProtocol : uint8_t { TCP = 1, UDP = 2 };

// The value of a multiplexing level name ("MULTIPLEXING_DEFAULT" 0 ... "MULTIPLEXING_HIGH" 4)
// or of a handshake mode name ("HANDSHAKE_DEFAULT" 0 ... "HANDSHAKE_NO_WAIT" 2); none for
// any other text, lower case included.
std::optional<int> MultiplexingLevelValue(std::string_view name);
std::optional<int> HandshakeModeValue(std::string_view name);

// One port or one range ("2000-2010") of a server, with the protocol spoken there.
struct PortBinding {
  int Port = 0;           // used when PortRange is empty
  std::string PortRange;  // "begin-end"
  TransportProtocol Protocol = TransportProtocol::TCP;
  friend bool operator==(const PortBinding&, const PortBinding&) = default;
};

struct User {
  std::string Name;
  std::string Password;
  friend bool operator==(const User&, const User&) = default;
};

struct ServerEndpoint {
  std::string IPAddress;   // set when the server is an IP literal
  std::string DomainName;  // set otherwise
  std::vector<PortBinding> PortBindings;
};

struct ClientProfile {
  std::string ProfileName;
  mieru::User User;
  std::vector<ServerEndpoint> Servers;
  std::optional<int> Multiplexing;
  std::optional<int> HandshakeMode;
  std::optional<TrafficPattern> Pattern;
};

// The packet side of the dialer the library reaches its servers through.
class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  virtual awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address) = 0;
  // raddr is the server's "ip:port" text.
  virtual awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string laddr,
                                                        std::string raddr) = 0;
};

// The name lookups of the library (server domain names).
class DNSResolver {
 public:
  virtual ~DNSResolver() = default;
  virtual awaitable<Result<std::vector<IP>>> LookupIP(Context ctx, std::string network, std::string host) = 0;
};

struct ClientConfig {
  ClientProfile Profile;
  constant::DialerPtr Dialer;
  std::shared_ptr<mieru::PacketDialer> PacketDialer;
  std::shared_ptr<DNSResolver> Resolver;
  // The library resolves server names with Resolver, never through the dialer.
  bool BypassDialerDNS = false;
};

// A destination of a client dial: a host name or an IP, a port, and the network the
// stream carries ("tcp", "udp", "all").
struct NetAddrSpec {
  std::string FQDN;
  IP Addr;  // invalid when none
  uint16_t Port = 0;
  std::string Net;
  // "host:port" ("[v6]:port"); the host name when set, else the IP.
  std::string String() const;
};

class ClientLibrary {
 public:
  virtual ~ClientLibrary() = default;
  virtual Result<void> Store(ClientConfig config) = 0;
  virtual Result<ClientConfig> Load() = 0;
  virtual bool IsRunning() const = 0;
  virtual awaitable<Result<void>> Start() = 0;
  virtual Result<void> Stop() = 0;
  // A stream to the destination through a running client.
  virtual awaitable<Result<ConnPtr>> DialContext(Context ctx, NetAddrSpec destination) = 0;
};
using ClientLibraryPtr = std::shared_ptr<ClientLibrary>;

using ClientFactory = std::function<ClientLibraryPtr()>;
// The library's check of a decoded pattern's meaning; none: every well-formed pattern passes.
using PatternValidator = std::function<Result<void>(const TrafficPattern&)>;

// Installed by a program or test that has a library; an empty function restores the stand-in.
void SetClientFactory(ClientFactory make);
void SetPatternValidator(PatternValidator validate);
ClientLibraryPtr NewClient();
Result<void> ValidateTrafficPattern(const TrafficPattern& pattern);

// The stand-in client: Store and Load keep one configuration, nothing runs.
ClientLibraryPtr NewStandInClient();

}  // namespace engine::adapter::outbound::mieru
