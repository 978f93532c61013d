#pragma once
// The packet connection of one UDP association, as both versions shape it: received Packet
// commands come through a bounded queue that the client session fills without waiting (a full
// queue drops), each write sends one datagram through the association either as QUIC datagrams
// (native) or as one unidirectional stream per datagram, and the close sends a Dissociate once.
// The versions supply the encodings, the size rules and the reassembly.
//
// On the server side there is no queue: the connection only writes replies and closes itself at
// the first write after the client dissociated.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/tuic/types/types.h"

namespace engine::transport::tuic::types {

// Received datagrams waiting for the association's reader.
inline constexpr size_t kInputQueueSize = 1024;

// The error the QUIC layer gives for a datagram that does not fit, naming the largest payload.
Error DatagramTooLarge(size_t maxPayload);

template <class Packet>
class RelayPacketConn : public PacketConn {
 public:
  using Queue = Channel<Packet>;
  struct Options {
    ConnectionPtr quicConn;
    std::shared_ptr<Queue> input;  // client side only
    UdpRelayMode mode = UdpRelayMode::Native;
    int maxUdpRelayPacketSize = 0;
    std::function<void(const ConnectionPtr&, const Error&)> deferQuicConnFn;  // client side only
    std::function<void()> closeDeferFn;                                       // client side only
    std::shared_ptr<bool> writeClosed;                                        // server side only
  };

  explicit RelayPacketConn(Options o) : o_(std::move(o)) {}
  ~RelayPacketConn() override { (void)Close(); }

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto p = co_await Next();
    if (!p) co_return p.error();
    auto data = DataOf(*p);
    size_t n = std::min(b.size(), data.size());
    if (n) std::memcpy(b.data(), data.data(), n);
    co_return Datagram{n, NetAddr("udp", AddressOf(*p).AddrPortValue())};
  }

  // The next complete datagram of the association.
  awaitable<Result<Packet>> Next() {
    for (;;) {
      auto input = o_.input;
      if (!input) co_return ErrNetClosing;
      auto [ctx, cancel] = readDeadline_ == SteadyTime() ? WithCancel(Context()) : WithDeadline(Context(), readDeadline_);
      readCancel_ = cancel;
      auto item = co_await input->Receive(ctx);
      readCancel_ = nullptr;
      if (!item) {
        if (!ctx.Done() || !o_.input) co_return ErrNetClosing;
        if (readDeadline_ != SteadyTime() && SteadyClock::now() >= readDeadline_) co_return ErrDeadlineExceeded;
        continue;  // the deadline moved
      }
      if (auto whole = Feed(std::move(*item))) co_return std::move(*whole);
    }
  }

  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    if (auto e = CheckSize(b.size())) co_return e;
    if (closed_) co_return ErrNetClosing;
    if (o_.writeClosed && *o_.writeClosed) {
      (void)Close();
      co_return ErrNetClosing;
    }
    auto conn = o_.quicConn;
    auto defer = o_.deferQuicConnFn;
    Result<void> r = co_await Send(b, std::move(addr));
    if (defer) defer(conn, r ? Error() : r.error());
    if (!r) co_return r.error();
    co_return b.size();
  }

  Result<void> Close() override {
    if (closed_) return closeErr_;
    closed_ = true;
    if (auto input = std::exchange(o_.input, nullptr)) {
      input->Close();
      if (readCancel_) readCancel_();
      std::vector<uint8_t> d;
      EncodeDissociate(d);
      auto s = o_.quicConn->OpenUniStream();
      if (!s) {
        closeErr_ = s.error();
      } else {
        Spawn(WriteStream(*s, std::move(d), o_.quicConn, o_.deferQuicConnFn));
      }
    }
    if (o_.deferQuicConnFn) o_.deferQuicConnFn(o_.quicConn, closeErr_ ? Error() : closeErr_.error());
    if (auto fn = std::exchange(o_.closeDeferFn, nullptr)) fn();
    return closeErr_;
  }

  NetAddr LocalAddr() const override { return o_.quicConn->LocalAddr(); }
  Result<void> SetDeadline(SteadyTime t) override {
    (void)t;
    return Ok();
  }
  Result<void> SetReadDeadline(SteadyTime t) override {
    if (!o_.input) return Ok();
    readDeadline_ = t;
    if (readCancel_) readCancel_();
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override {
    (void)t;
    return Ok();
  }

 protected:
  // The version's parts.
  virtual std::optional<Packet> Feed(Packet p) = 0;
  virtual std::span<const uint8_t> DataOf(const Packet& p) const = 0;
  virtual const Address& AddressOf(const Packet& p) const = 0;
  virtual Error CheckSize(size_t n) const = 0;
  virtual Result<void> SendNative(std::span<const uint8_t> b, const Address& addr) = 0;
  virtual void EncodePacket(std::vector<uint8_t>& out, const Address& addr, std::span<const uint8_t> b) = 0;
  virtual void EncodeDissociate(std::vector<uint8_t>& out) = 0;

  const Options& options() const { return o_; }

 private:
  awaitable<Result<void>> Send(std::span<const uint8_t> b, NetAddr to) {
    auto addr = NewAddressNetAddr(to);
    if (!addr) co_return addr.error();
    if (o_.mode == UdpRelayMode::Native) co_return SendNative(b, *addr);
    std::vector<uint8_t> enc;
    EncodePacket(enc, *addr, b);
    auto conn = o_.quicConn;
    auto s = co_await conn->OpenUniStreamSync(Context());
    if (!s) co_return s.error();
    auto w = co_await (*s)->Write(enc);
    auto c = (*s)->CloseWrite();
    if (!w) co_return w.error();
    co_return c;
  }

  static awaitable<void> WriteStream(StreamPtr s, std::vector<uint8_t> d, ConnectionPtr conn,
                                     std::function<void(const ConnectionPtr&, const Error&)> defer) {
    auto w = co_await s->Write(d);
    auto c = s->CloseWrite();
    Error err = !w ? w.error() : (!c ? c.error() : Error());
    if (defer && err) defer(conn, err);
  }

  Options o_;
  bool closed_ = false;
  Result<void> closeErr_;
  SteadyTime readDeadline_{};
  CancelFunc readCancel_;
};

// One datagram a server received, on its way to the engine; replies go out through pc.
template <class Packet>
class ServerUDPPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  ServerUDPPacket(PacketConnPtr pc, Packet packet, NetAddr rAddr, NetAddr inAddr)
      : pc_(std::move(pc)), packet_(std::move(packet)), rAddr_(std::move(rAddr)), inAddr_(std::move(inAddr)) {}
  std::span<const uint8_t> Data() const override { return packet_.DATA; }
  void Drop() override {
    packet_.DATA = {};
    packet_.storage = {};
  }
  NetAddr LocalAddr() const override { return rAddr_; }
  NetAddr InAddr() const override { return inAddr_; }
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr addr) override {
    return pc_->WriteTo(b, std::move(addr));
  }

 private:
  PacketConnPtr pc_;
  Packet packet_;
  NetAddr rAddr_, inAddr_;
};

}  // namespace engine::transport::tuic::types
