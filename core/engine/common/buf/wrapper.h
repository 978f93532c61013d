#pragma once
// Bases of the wrapper layers that change one or two calls of a connection and pass the rest
// through to the connection they own. A wrapper derives from one, overrides what it changes,
// and keeps the wrapper protocol: Upstream names the inner connection, so copies, byte
// counters and searches down the stack see through the layer.
//
// By default the layer adds nothing in either direction (reader and writer replaceable); a
// layer that transforms or holds back bytes must say otherwise.

#include <memory>
#include <type_traits>

#include "core/engine/common/buf/extended.h"

namespace engine::common::buf {

// The calls every stream has. Base is the interface the layer implements (Conn or an
// extension of it, whose own calls the layer leaves to derive).
template <class Inner, class Base>
class ForwardingConn : public Base {
  static_assert(std::is_base_of_v<Conn, Inner> && std::is_base_of_v<Conn, Base>);

 public:
  explicit ForwardingConn(std::shared_ptr<Inner> c) : c_(std::move(c)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
  Result<void> CloseRead() override { return c_->CloseRead(); }
  ConnPtr Upstream() const override { return c_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  std::shared_ptr<Inner> c_;
};

// An ExtendedConn layer. Inner is Conn or ExtendedConn: over a plain Conn the buffer calls
// are the plain reads and writes of ExtendedConn; over an ExtendedConn they go to the inner
// layer's own.
template <class Inner = ExtendedConn>
class WrapperConn : public ForwardingConn<Inner, ExtendedConn> {
 public:
  using ForwardingConn<Inner, ExtendedConn>::ForwardingConn;

  awaitable<Result<void>> ReadBuffer(Buffer* b) override {
    if constexpr (std::is_base_of_v<ExtendedConn, Inner>) {
      return this->c_->ReadBuffer(b);
    } else {
      return ExtendedConn::ReadBuffer(b);
    }
  }
  awaitable<Result<void>> WriteBuffer(Buffer b) override {
    if constexpr (std::is_base_of_v<ExtendedConn, Inner>) {
      return this->c_->WriteBuffer(std::move(b));
    } else {
      return ExtendedConn::WriteBuffer(std::move(b));
    }
  }
};

// Base is PacketConn or an extension of it whose own calls the wrapper leaves to derive.
template <class Inner = PacketConn, class Base = PacketConn>
class WrapperPacketConn : public Base {
  static_assert(std::is_base_of_v<PacketConn, Inner> && std::is_base_of_v<PacketConn, Base>);

 public:
  explicit WrapperPacketConn(std::shared_ptr<Inner> pc) : pc_(std::move(pc)) {}

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override { return pc_->ReadFrom(b); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr a) override {
    return pc_->WriteTo(b, std::move(a));
  }
  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return pc_->SetWriteDeadline(t); }
  PacketConnPtr Upstream() const override { return pc_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  std::shared_ptr<Inner> pc_;
};

}  // namespace engine::common::buf
