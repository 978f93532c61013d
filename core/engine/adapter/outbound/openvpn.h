#pragma once
// The OpenVPN outbound: the engine's connections as sockets of a user-space IP stack built on
// the addresses an OpenVPN server pushes, its packets carried by one OpenVPN client session
// over a UDP or TCP link. Nothing is sent at construction; the first dial, listen or UDP
// resolution starts a session, and the next one after a session ended starts a new one.
// Loop-only.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/ipstack/lazystart.h"
#include "core/engine/adapter/outbound/ipstack/option.h"
#include "core/engine/adapter/outbound/stack_backed.h"
#include "core/engine/dns/client.h"
#include "core/engine/transport/openvpn/client.h"
#include "core/engine/transport/openvpn/config.h"

namespace engine::adapter::outbound {

struct OpenVPNOption {
  BasicOption basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Proto;
  std::string Dev;
  std::string Cipher;
  std::vector<std::string> DataCiphers;
  std::string DataCiphersFallback;
  std::string Auth;
  std::string CompLZO;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string TLSAuth;
  std::string KeyDirection;
  std::string TLSCrypt;
  std::string TLSCryptV2;
  std::string Username;
  std::string Password;
  std::map<std::string, std::string> PeerInfo;
  int Ping = 0;
  int PingRestart = 0;
  std::optional<int64_t> TranWindow;
  int HandshakeTimeout = 0;
  int MTU = 0;
  bool UDP = false;
  ipstack::IPStackOption IPStack;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
};

const common::structure::Table<OpenVPNOption>& StructureFields(const OpenVPNOption*);

class OpenVPN final : public StackBackedAdapter {
 public:
  OpenVPN(Base base, std::string dialer_proxy) : StackBackedAdapter(std::move(base), std::move(dialer_proxy)) {}
  ~OpenVPN() override;
  Result<void> Close() override;
  awaitable<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;

  // Starts the session unless one runs.
  awaitable<Result<void>> run(Context ctx);

  // Tests: the running session's client (null when idle) and how many sessions started.
  transport::openvpn::ClientPtr ClientForTest() const { return client; }
  int SessionsForTest() const { return sessions_; }
  const transport::openvpn::ClientConfig& ConfigForTest() const { return *config; }

  OpenVPNOption option;
  std::shared_ptr<const transport::openvpn::ClientConfig> config;
  std::shared_ptr<ipstack::Stack> tunDevice;
  transport::openvpn::ClientPtr client;
  component::resolver::ResolverPtr resolver;
  std::vector<dns::NameServer> dns;
  bool running = false;
  // Recoverable UDP: the link is the system's own socket (no dialer-proxy in between).
  bool systemSocket = true;

 protected:
  awaitable<Result<void>> EnsureStarted(Context ctx) override { return run(std::move(ctx)); }
  std::shared_ptr<ipstack::Stack> CurrentStack() override { return tunDevice; }
  component::resolver::ResolverPtr TunnelResolver() override { return resolver; }

 private:
  struct Session;
  awaitable<Result<void>> startLocked(Context ctx);
  awaitable<Result<transport::openvpn::PacketIOPtr>> openPacketIO(Context ctx);
  void startPacketLoops();
  static awaitable<void> stackToTunnel(std::shared_ptr<Session> s);
  static awaitable<void> tunnelToStack(std::shared_ptr<Session> s);
  static awaitable<void> pingLoop(std::shared_ptr<Session> s);
  static awaitable<void> watchdogLoop(std::shared_ptr<Session> s);

  ipstack::LazyStart lazy_;
  int sessions_ = 0;
  bool closed_ = false;
};

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption option);

}  // namespace engine::adapter::outbound
