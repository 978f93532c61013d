/*
 * Supplies the version 4 parts of two shared base classes. clientImpl gives Session its reaction
 * to a new connection, its packet parser and its shutdown of input queues, while
 * quicStreamPacketConn gives RelayPacketConn the encoding of one association's commands. The
 * server side uses quicStreamPacketConn too, to send its replies.
 */
#pragma once
// The version 4 client session and UDP relay: a static token, a Response to every Connect,
// 32-bit association ids and no fragments.

#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/engine/transport/tuic/types/session.h"
#include "core/engine/transport/tuic/v4/protocol.h"

namespace engine::transport::tuic::v4 {

extern const Error ErrConnectFailed;  // "connect failed"

struct ClientOption {
  // Sent as it stands in the Authenticate command; GenTKN makes such a value from a token text.
  std::array<uint8_t, 32> Token{};
  types::UdpRelayMode UdpRelayMode = types::UdpRelayMode::Native;
  Duration RequestTimeout{};  // 0 or less: no limit
  // Largest payload in Native mode, not counting the command header and address.
  int MaxUdpRelayPacketSize = 1252;
  // When set, DialContext returns before the Response has come, so a refusal by the server does
  // not fail the dial itself.
  bool FastOpen = false;
  int64_t MaxOpenStreams = 100;
};

class quicStreamPacketConn final : public types::RelayPacketConn<Packet> {
 public:
  quicStreamPacketConn(uint32_t connId, Options o) : RelayPacketConn(std::move(o)), connId_(connId) {}
  // Close is called here, not left to the base destructor, so that a virtual hook it reaches still
  // resolves to this class.
  ~quicStreamPacketConn() override { (void)Close(); }
  uint32_t ConnId() const { return connId_; }

 protected:
  // Each Packet is complete by itself, so one goes in and the same one comes out, with nothing
  // held back for reassembly.
  std::optional<Packet> Feed(Packet p) override { return p; }
  // The span points into the bytes p was parsed from, normally p.storage, and must not outlive
  // them.
  std::span<const uint8_t> DataOf(const Packet& p) const override { return p.DATA; }
  const Address& AddressOf(const Packet& p) const override { return p.ADDR; }
  // Native relay refuses data over the relay size; the length field refuses data over 65535.
  Error CheckSize(size_t n) const override;
  Result<void> SendNative(std::span<const uint8_t> b, const Address& addr) override;
  void EncodePacket(std::vector<uint8_t>& out, const Address& addr, std::span<const uint8_t> b) override {
    WritePacket(out, connId_, addr, b);
  }
  void EncodeDissociate(std::vector<uint8_t>& out) override { WriteDissociate(out, connId_); }

 private:
  uint32_t connId_;
};

class clientImpl final : public types::Session {
 public:
  // option must not be null. The base is initialised first and reads MaxOpenStreams before option
  // is moved into option_.
  clientImpl(std::shared_ptr<const ClientOption> option, bool udp, types::DialFunc dialFn)
      : Session(std::move(dialFn), udp, option->MaxOpenStreams), option_(std::move(option)) {}

  awaitable<Result<ConnPtr>> DialContext(Context ctx, constant::Metadata metadata);
  awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, constant::Metadata metadata);

 protected:
  void OnNewConn(const ConnectionPtr& conn) override;
  void CloseInputs() override;
  std::string_view Name() const override { return "TuicV4"; }

 private:
  void onPacketBytes(const ConnectionPtr& conn, std::vector<uint8_t> bytes, types::UdpRelayMode mode) override;

 private:
  // Static with self as a parameter: the coroutine frame then owns a reference to the session,
  // which a plain this would not give.
  static awaitable<void> sendAuthentication(std::shared_ptr<clientImpl> self, ConnectionPtr conn);

  std::shared_ptr<const ClientOption> option_;
  // Input queue of each association by ASSOC_ID. onPacketBytes drops packets whose id is absent
  // here.
  std::unordered_map<uint32_t, std::shared_ptr<quicStreamPacketConn::Queue>> udpInputMap_;
};

using Client = types::ClientHandle<clientImpl>;

std::shared_ptr<Client> NewClient(std::shared_ptr<const ClientOption> option, bool udp, types::DialFunc dialFn);

}  // namespace engine::transport::tuic::v4
