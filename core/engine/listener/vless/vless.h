#pragma once
// The VLESS server: on every connection that passed the frame's security layer and carrier,
// one VLESS request (version 0, user id, add-ons, command, destination), then a stream for the
// tunnel, UDP datagrams inside the stream, or a Mux.Cool session; with the user's Vision flow
// the stream runs through XTLS Vision over the outer TLS layer. With `decryption` every
// connection first runs the VLESS encryption handshake.
//
//   auto s = vless::New(lc, tunnel, additions, record);   // every address serving
//   vless::Install();                                      // the "vless" listener kind

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/listener/config/server.h"
#include "core/engine/listener/frame/frame.h"
#include "core/engine/listener/inboundhandler/inboundhandler.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "core/engine/transport/vless/vless.h"

namespace engine::listener::vless {

using constant::TunnelPtr;
using transport::vless::UUIDBytes;

inline constexpr std::string_view kUnprotected =
    "disallow using Vless without any certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure config";

// The flow's name in messages: "none" for the empty flow.
std::string flowName(std::string_view flow);

// Decodes VLESS requests and hands them to the shared handler. Users are kept by id, each with
// its own name and flow.
class Service {
 public:
  explicit Service(inboundhandler::ListenerHandlerPtr handler) : handler_(std::move(handler)) {}

  // Three lists of equal length; an id text that is no UUID stands for its name-based UUID. A
  // later user with the same id replaces the earlier one.
  void UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& ids,
                   const std::vector<std::string>& flows);

  // Reads one request from conn and hands it on; the error says why it was refused.
  awaitable<Result<void>> NewConnection(Context ctx, ConnPtr conn, inboundhandler::UpstreamMetadata m);

  struct User {
    std::string name;
    std::string flow;
  };
  // The user of an id, found by hash and confirmed in constant time.
  const User* UserOf(const UUIDBytes& id) const;

 private:
  struct IdHash {
    size_t operator()(const UUIDBytes& id) const;
  };
  inboundhandler::ListenerHandlerPtr handler_;
  std::unordered_map<UUIDBytes, User, IdHash> users_;
};

// The stream of a request: the 2-byte response header (version 0, no add-ons) goes in front of
// the first bytes written, through the buffer's front headroom or in one combined write.
class serverConn final : public common::buf::WrapperConn<common::buf::ExtendedConn>,
                         public common::buf::Headroom,
                         public common::buf::ReadDeadlineAware {
 public:
  explicit serverConn(common::buf::ExtendedConnPtr c) : WrapperConn(std::move(c)) {}

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Result<void>> WriteBuffer(common::buf::Buffer b) override;
  size_t FrontHeadroom() const override { return responseWritten_ ? 0 : 2; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return responseWritten_; }
  bool NeedAdditionalReadDeadline() const override { return true; }

 private:
  bool responseWritten_ = false;
};

class Listener final : public frame::Server {
 public:
  Listener(TunnelPtr tunnel, inbound::Additions additions, config::VlessServer config);
  ~Listener() override;
  // Also ends the encryption layer's ticket clean-up.
  Result<void> Close() override;

  // Serves one request; the connection is closed when it is refused.
  awaitable<void> HandleConn(ConnPtr conn, inbound::Additions additions) override;

  const config::VlessServer& Settings() const { return config_; }
  Service& service() { return *service_; }

 private:
  friend Result<std::shared_ptr<config::MultiAddrListener>> New(const inbound::ListenConfig&, TunnelPtr,
                                                                 inbound::Additions, config::VlessServer);
  config::VlessServer config_;
  std::shared_ptr<Service> service_;
  transport::vless::encryption::ServerInstancePtr decryption_;  // none without `decryption`
};

// Every address of config.Listen opened and serving.
Result<std::shared_ptr<config::MultiAddrListener>> New(const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                                       inbound::Additions additions, config::VlessServer config);

// Installs the "vless" kind of the `listeners` section.
void Install();

}  // namespace engine::listener::vless
