#pragma once
// Connections that tell their owner about one moment of their life without owning it: the
// result of the first write (the real verdict on a proxy whose handshake rides on the first
// data), or the close.

#include <functional>
#include <memory>

#include "core/engine/common/buf/extended.h"

namespace engine::common::callback {

class firstWriteCallBackConn final : public buf::ExtendedConn {
 public:
  firstWriteCallBackConn(buf::ExtendedConnPtr c, std::function<void(Error)> cb)
      : c_(std::move(c)), callback(std::move(cb)) {}

  // The callback runs in the writing task, after the first write and before its result is
  // returned; the error reaches both unchanged.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Result<void>> WriteBuffer(buf::Buffer b) override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<void>> ReadBuffer(buf::Buffer* b) override { return c_->ReadBuffer(b); }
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
  // Once the callback has fired, a copy may write to the inner connection directly.
  bool WriterReplaceable() const override { return written; }

 private:
  void Fire(const Error& e);
  buf::ExtendedConnPtr c_;
  std::function<void(Error)> callback;
  bool written = false;
};

class closeCallbackConn final : public buf::ExtendedConn {
 public:
  closeCallbackConn(buf::ExtendedConnPtr c, std::function<void()> f) : c_(std::move(c)), closeFunc(std::move(f)) {}
  // Runs the function on the first Close; every Close then closes the inner connection.
  Result<void> Close() override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  awaitable<Result<void>> ReadBuffer(buf::Buffer* b) override { return c_->ReadBuffer(b); }
  awaitable<Result<void>> WriteBuffer(buf::Buffer b) override { return c_->WriteBuffer(std::move(b)); }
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

 private:
  buf::ExtendedConnPtr c_;
  std::function<void()> closeFunc;
  bool closeOnce = false;
};

class closeCallbackPacketConn final : public PacketConn {
 public:
  closeCallbackPacketConn(PacketConnPtr pc, std::function<void()> f) : pc_(std::move(pc)), closeFunc(std::move(f)) {}
  Result<void> Close() override;

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override { return pc_->ReadFrom(b); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr a) override {
    return pc_->WriteTo(b, std::move(a));
  }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return pc_->SetWriteDeadline(t); }
  PacketConnPtr Upstream() const override { return pc_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  PacketConnPtr pc_;
  std::function<void()> closeFunc;
  bool closeOnce = false;
};

ConnPtr NewFirstWriteCallBackConn(ConnPtr c, std::function<void(Error)> callback);
ConnPtr NewCloseCallbackConn(ConnPtr c, std::function<void()> f);
PacketConnPtr NewCloseCallbackPacketConn(PacketConnPtr pc, std::function<void()> f);

}  // namespace engine::common::callback
