#pragma once
// JLS over QUIC. The client's ClientHello carries the JLS proof in its random from the first
// Initial on; a ServerHello random that opens proves the server, anything else is checked as
// a browser checks a site and the dial fails "tls: jls authentication failed". The server
// judges each client's whole hello (reassembled across Initials) before anything is sent: a
// user gets a ServerHello random sealed for it and is known by name on the connection; a
// stranger gets nothing from us: its datagrams, the held ones first, go to the upstream site
// and the answers leave our socket, each way under a bit-rate limit.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/component/quic/server.h"
#include "core/engine/transport/jls/internal.h"
#include "core/engine/transport/jls/jls.h"

namespace engine::transport::shadowquic {

namespace quic = component::quic;
namespace utls = component::tls::utls;

// ---- client -----------------------------------------------------------------------------

// What the proof in a ClientHello is bound to: the message with its random zeroed, and a
// resuming hello's binders too (they are made over the random, after it).
Result<std::vector<uint8_t>> helloAuthData(std::span<const uint8_t> msg);
// The first user whose proof the hello carries.
std::optional<size_t> checkHello(std::span<const uint8_t> msg, const std::vector<jls::User>& users);

// The hello's random replaced by the proof (its first 16 bytes are the seed), in raw and in
// the fields a second hello would be made of.
Result<void> sealClientHello(utls::HandshakeState& hello, const jls::User& user, const jls::internal::RandomSource& rand);
// Ok for a proven server; for a real site the certificate's error, or errJLSAuthFailed once
// it verified for serverName.
Result<void> verifyServerHello(const utls::ServerHelloInfo& sh, const utls::ConnectionState& st, const jls::User& user,
                               const std::string& serverName);
// The QUIC settings of a JLS client (tls must skip the ordinary check: this one replaces it).
void EnableJLSClient(quic::Config& cfg, jls::User user, std::string serverName);

// ---- server -----------------------------------------------------------------------------

// A packet path to the upstream site: the connection and the address to write to.
using UpstreamDialFunc =
    std::function<Result<std::pair<PacketConnPtr, NetAddr>>(Context ctx, std::string network, std::string address)>;

struct JLSServerOption {
  std::vector<jls::User> Users;
  std::string UpstreamAddr;
  uint64_t RateLimit = 0;  // bits per second each way; 0: none
  UpstreamDialFunc Dial;
  // Bounds of the stranger path (the oldest flow ends beyond MaxFlows), and the hold of an
  // undecided client: so many datagrams, so long.
  size_t MaxFlows = 1024;
  std::chrono::nanoseconds FlowIdle = std::chrono::seconds(30);
  size_t HeldDatagrams = 4;
  std::chrono::nanoseconds HelloTimeout = std::chrono::seconds(1);
};

// Strangers' flows by source address, each with its own upstream socket.
class jlsForwarder : public std::enable_shared_from_this<jlsForwarder> {
 public:
  jlsForwarder(JLSServerOption option, PacketConnPtr socket);
  ~jlsForwarder();
  void Forward(std::span<const uint8_t> datagram, const NetAddr& from);
  size_t flows() const { return flows_.size(); }
  uint64_t flowsStarted() const { return started_; }
  void closeAll();

 private:
  struct Flow;
  using FlowPtr = std::shared_ptr<Flow>;
  void end(const FlowPtr& f);
  static awaitable<void> upstreamToClient(std::weak_ptr<jlsForwarder> self, FlowPtr f);
  static awaitable<void> clientToUpstream(FlowPtr f);
  static awaitable<void> idle(std::weak_ptr<jlsForwarder> self, FlowPtr f, int64_t limit);

  JLSServerOption option_;
  PacketConnPtr socket_;
  std::unordered_map<std::string, FlowPtr> flows_;
  std::list<FlowPtr> order_;  // oldest first
  uint64_t started_ = 0;
};

// The hello hook and bounds of a JLS server on socket (whose answers to strangers leave it).
std::shared_ptr<jlsForwarder> EnableJLSServer(quic::ListenerConfig& cfg, JLSServerOption option, PacketConnPtr socket);

}  // namespace engine::transport::shadowquic
