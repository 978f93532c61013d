#pragma once
// The mieru server inbound. A mieru server library (a platform component; see
// adapter/outbound/mieru/library.h for the client side) accepts and authenticates clients and
// hands over each request: a TCP connect or a UDP association on a mieru stream. This package
// builds the library's server configuration from a `listeners` entry, drives its start,
// accept loop and stop, and serves each request (Handle).
//
//   auto l = NewMieru(option);   // configuration stored in the library's server, not started
//   (*l)->Listen(tunnel);        // started; every accepted request served in its own task
//
// No server library is packaged here: the stand-in keeps the configuration and its Start
// fails with "mieru is not available in this build", so Listen fails with
// "failed to start mieru server: mieru is not available in this build".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/mieru/framing.h"
#include "core/engine/adapter/outbound/mieru/library.h"
#include "core/engine/common/buf/buffer.h"
#include "core/engine/listener/kinds/kinds.h"

namespace engine::listener::mieru {

namespace lib = adapter::outbound::mieru;
using constant::TunnelPtr;

// ---- the server library ----

struct AdvancedSettings {
  bool UserHintIsMandatory = false;
};

struct ServerConfig {
  std::vector<lib::PortBinding> PortBindings;
  std::vector<lib::User> Users;
  lib::TrafficPattern Pattern;
  std::optional<AdvancedSettings> Advanced;
  std::string ListenAddress;  // an IP literal
  // The stream and packet listeners of the library are opened through this.
  inbound::ListenConfig ListenConfig;
};

// A request as the library hands it over; the commands are SOCKS5's.
struct Request {
  uint8_t Command = 0;
  struct {
    std::string FQDN;         // may be empty
    std::vector<uint8_t> IP;  // 4 or 16 bytes, may be empty
    uint16_t Port = 0;
  } DstAddr;
};

struct Accepted {
  ConnPtr Conn;
  mieru::Request Request;
  std::string User;  // the name the library authenticated
};

class ServerLibrary {
 public:
  virtual ~ServerLibrary() = default;
  virtual Result<void> Store(ServerConfig config) = 0;
  virtual Result<ServerConfig> Load() = 0;
  virtual bool IsRunning() const = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
  // The next authenticated request; fails once the server stops.
  virtual awaitable<Result<Accepted>> Accept() = 0;
};
using ServerLibraryPtr = std::shared_ptr<ServerLibrary>;

// Installed by a program or test that has a library; an empty function restores the stand-in.
void SetServerFactory(std::function<ServerLibraryPtr()> make);
ServerLibraryPtr NewServer();

// ---- the `mieru` entry ----

struct MieruOption final : kinds::OptionConfig {
  kinds::BaseOption BaseOpt;
  std::string Transport;                      // required: "TCP" or "UDP"
  std::map<std::string, std::string> Users;   // required: name -> password
  std::string TrafficPattern;
  bool UserHintIsMandatory = false;
  std::string_view Kind() const override { return "mieru"; }
  std::string JSONText() const override;
  const kinds::BaseOption& Base() const override { return BaseOpt; }
};
const common::structure::Table<MieruOption>& StructureFields(const MieruOption*);

Result<void> validateMieruOption(const MieruOption& option);
// The library's configuration: one binding per port range of the entry (a single port as its
// number, a range as "first-last"), every user, the pattern, the user hint when mandatory.
Result<ServerConfig> buildMieruServerConfig(const MieruOption& option,
                                            const common::utils::IntRanges<uint16_t>& ports);

class Mieru final : public kinds::Listener, public std::enable_shared_from_this<Mieru> {
 public:
  Mieru(kinds::BasePtr base, std::shared_ptr<const MieruOption> option, ServerLibraryPtr server)
      : kinds::Listener(std::move(base)), option_(std::move(option)), server_(std::move(server)) {}

  std::string Address() const override { return base_->RawAddress(); }
  Result<void> Listen(TunnelPtr tunnel) override;
  Result<void> Close() override;
  const ServerLibraryPtr& Server() const { return server_; }

 private:
  static awaitable<void> acceptLoop(ServerLibraryPtr server, TunnelPtr tunnel, inbound::Additions additions);

  std::shared_ptr<const MieruOption> option_;
  ServerLibraryPtr server_;
  std::mutex mu_;  // Listen and Close, one caller at a time; never held across a wait
};

Result<kinds::InboundListenerPtr> NewMieru(std::shared_ptr<MieruOption> option);

// ---- one request ----

// The reply that opens every served request: success, bound address 0.0.0.0:0.
inline constexpr uint8_t kReplySuccess[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
// The reply to a command this server does not serve: "command not supported".
inline constexpr uint8_t kReplyNotSupported[10] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};

// Serves one accepted request until it ends: a connect goes to the tunnel, a UDP association
// reads datagrams until its stream ends or breaks, any other command is refused and closed.
awaitable<void> Handle(ConnPtr conn, TunnelPtr tunnel, Request request, std::string user,
                       inbound::Additions additions);

// One datagram of a UDP association.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<lib::PacketOverStream> pc, NetAddr addr, common::buf::Buffer buffer, std::span<const uint8_t> payload)
      : pc_(std::move(pc)), addr_(std::move(addr)), buffer_(std::move(buffer)), payload_(payload) {}
  ~packet() override { Drop(); }

  std::span<const uint8_t> Data() const override { return payload_; }
  // The reply as a SOCKS5 UDP datagram naming addr (a host name as type 3), in one frame.
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr addr) override;
  NetAddr LocalAddr() const override { return addr_; }
  void Drop() override;
  NetAddr InAddr() const override { return pc_->LocalAddr(); }

 private:
  std::shared_ptr<lib::PacketOverStream> pc_;
  NetAddr addr_;
  common::buf::Buffer buffer_;
  std::span<const uint8_t> payload_;
  bool dropped_ = false;
};

// Installs the "mieru" kind of the `listeners` section.
void Install();

}  // namespace engine::listener::mieru
