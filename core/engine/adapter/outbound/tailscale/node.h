#pragma once
// The Tailscale node as the engine sees it. The node itself (its control-plane client, its
// state files, its local API and its user-space network stack) belongs to a platform
// library; this header is the whole of what the "tailscale" outbound asks of it: the server
// with its start, local API client, stack, own addresses, packet listen and close; the
// masked preferences and the library's exit-node setter; and the process-wide host-
// information hooks, environment setter and version text.
//
// No such library is packaged here, so the process starts with a stand-in library: it keeps
// the hooks and sets the environment for real, and every node it makes fails to start with
// "tailscale node library is not available in this build". A program or test that has a
// library installs it with SetLibrary.
//
//   auto node = tailscale::CurrentLibrary()->NewServer(settings);  // configured, not started
//   co_await node->Start();                                         // the stand-in: fails

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/tls/stdtls/x509.h"

namespace engine::adapter::outbound::tailscale {

// "tailscale node library is not available in this build"
extern const Error ErrNodeNotAvailable;

// The backend states the outbound reads; the library has more between them.
inline constexpr int kStateNoState = 0;
inline constexpr int kStateRunning = 6;
// The watch option that sends the current state as the first notification.
inline constexpr uint64_t kWatchInitialState = 2;

// One message of the notification bus; most carry no backend state.
struct Notify {
  std::optional<int> State;
};

class BusWatcher {
 public:
  virtual ~BusWatcher() = default;
  // The next notification; an error once the bus or the watch's context ends.
  virtual awaitable<Result<Notify>> Next() = 0;
  virtual Result<void> Close() = 0;
};
using BusWatcherPtr = std::shared_ptr<BusWatcher>;

// A preference edit: only the fields marked as set are changed.
struct MaskedPrefs {
  bool RouteAll = false;  // accept routes advertised by peers
  bool RouteAllSet = false;
  std::string AutoExitNode;  // the automatic exit-node expression
  bool AutoExitNodeSet = false;
  bool ExitNodeAllowLANAccess = false;
  bool ExitNodeAllowLANAccessSet = false;
  IP ExitNodeIP;
  bool ExitNodeIPSet = false;
  friend bool operator==(const MaskedPrefs&, const MaskedPrefs&) = default;
};

struct PeerStatus {
  std::string HostName;
  std::string DNSName;
  std::vector<IP> TailscaleIPs;
  bool ExitNodeOption = false;
};

struct Status {
  std::string BackendState;
  std::vector<PeerStatus> Peers;
};

// The node's local API.
class LocalClient {
 public:
  virtual ~LocalClient() = default;
  virtual awaitable<Result<BusWatcherPtr>> WatchIPNBus(Context ctx, uint64_t options) = 0;
  virtual awaitable<Result<void>> EditPrefs(Context ctx, MaskedPrefs prefs) = 0;
  virtual awaitable<Result<Status>> GetStatus(Context ctx) = 0;
  // The raw response of the node's DNS to name (as asked) and the type's mnemonic.
  virtual awaitable<Result<std::vector<uint8_t>>> QueryDNS(Context ctx, std::string name, std::string type) = 0;
};
using LocalClientPtr = std::shared_ptr<LocalClient>;

// The node's user-space network stack.
class Stack {
 public:
  virtual ~Stack() = default;
  // A TCP connection from the node's own local address to remote.
  virtual awaitable<Result<ConnPtr>> DialContextTCPWithBind(Context ctx, IP local, AddrPort remote) = 0;
};
using StackPtr = std::shared_ptr<Stack>;

// The hooks the node opens its own sockets, looks up names and writes its logs through.
// They run on the node's tasks, at any time while it lives.
using SystemDialer = std::function<awaitable<Result<ConnPtr>>(Context ctx, std::string network, std::string address)>;
using SystemPacketListener =
    std::function<awaitable<Result<PacketConnPtr>>(Context ctx, std::string network, std::string address)>;
using LookupHook = std::function<awaitable<Result<std::vector<IP>>>(Context ctx, std::string host)>;
// The node formats its message before it hands it over.
using LogFunc = std::function<void(std::string_view message)>;

// What a node is made with; nothing starts when it is made.
struct ServerSettings {
  std::string Dir;  // the state directory
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  bool Ephemeral = false;
  SystemDialer Dialer;
  SystemPacketListener PacketListener;
  std::shared_ptr<component::tls::stdtls::CertPool> ExtraRootCAs;
  LookupHook Lookup;
  LogFunc UserLogf;
  LogFunc Logf;
};

class Server {
 public:
  virtual ~Server() = default;
  // Starts once; later calls give the first call's result.
  virtual awaitable<Result<void>> Start() = 0;
  virtual Result<LocalClientPtr> LocalClient() = 0;
  virtual awaitable<Result<StackPtr>> GetStack(Context ctx) = 0;
  // The node's own overlay addresses: one IPv4 and one IPv6 (invalid while it has none).
  virtual std::pair<IP, IP> TailscaleIPs() = 0;
  virtual awaitable<Result<PacketConnPtr>> ListenPacket(std::string network, std::string address) = 0;
  virtual Result<void> Close() = 0;
};
using ServerPtr = std::shared_ptr<Server>;

// The description a node builds of itself; the hooks may change it before it is sent.
struct Hostinfo {
  std::string IPNVersion;
  std::string Hostname;
  std::string OS;
};
using HostinfoHook = std::function<void(Hostinfo&)>;

// The process-wide side of the library.
class Library {
 public:
  virtual ~Library() = default;
  virtual ServerPtr NewServer(ServerSettings settings) = 0;
  // Fills the exit-node IP of prefs from an address or a peer name found in status.
  virtual Result<void> SetExitNodeIP(MaskedPrefs& prefs, std::string_view text, const Status& status) = 0;
  virtual void AddHostinfoHook(HostinfoHook hook) = 0;
  // The host information a node of this process reports, after every hook ran.
  virtual Hostinfo NewHostinfo() = 0;
  virtual Result<void> Setenv(std::string_view key, std::string_view value) = 0;
  // The library's version text, possibly with white space around it.
  virtual std::string Version() const = 0;
};
using LibraryPtr = std::shared_ptr<Library>;

// The engine's version text, as the build sets it ("1.10.0" without a setting); the
// host-information hook reports it.
std::string_view EngineVersion();

// Installs a library for the whole process; none restores the stand-in.
void SetLibrary(LibraryPtr library);
LibraryPtr CurrentLibrary();
// The stand-in: hooks are kept (and applied to the host information it reports), the
// environment is set with setenv(3), its version text is "none", and its servers never
// start; the exit-node setter refuses every text.
LibraryPtr NewStandInLibrary();

}  // namespace engine::adapter::outbound::tailscale
