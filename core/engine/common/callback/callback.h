#pragma once
// Connections that tell their owner about one moment of their life without owning it: the
// result of the first write (the real verdict on a proxy whose handshake rides on the first
// data), or the close.

#include <functional>
#include <memory>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/buf/wrapper.h"

namespace engine::common::callback {

class firstWriteCallBackConn final : public buf::WrapperConn<> {
 public:
  firstWriteCallBackConn(buf::ExtendedConnPtr c, std::function<void(Error)> cb)
      : WrapperConn(std::move(c)), callback(std::move(cb)) {}

  // The callback runs in the writing task, after the first write and before its result is
  // returned; the error reaches both unchanged.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Result<void>> WriteBuffer(buf::Buffer b) override;
  // Once the callback has fired, a copy may write to the inner connection directly.
  bool WriterReplaceable() const override { return written; }

 private:
  void Fire(const Error& e);
  std::function<void(Error)> callback;
  bool written = false;
};

class closeCallbackConn final : public buf::WrapperConn<> {
 public:
  closeCallbackConn(buf::ExtendedConnPtr c, std::function<void()> f) : WrapperConn(std::move(c)), closeFunc(std::move(f)) {}
  // Runs the function on the first Close; every Close then closes the inner connection.
  Result<void> Close() override;

 private:
  std::function<void()> closeFunc;
  bool closeOnce = false;
};

class closeCallbackPacketConn final : public buf::WrapperPacketConn<> {
 public:
  closeCallbackPacketConn(PacketConnPtr pc, std::function<void()> f)
      : WrapperPacketConn(std::move(pc)), closeFunc(std::move(f)) {}
  Result<void> Close() override;

 private:
  std::function<void()> closeFunc;
  bool closeOnce = false;
};

ConnPtr NewFirstWriteCallBackConn(ConnPtr c, std::function<void(Error)> callback);
ConnPtr NewCloseCallbackConn(ConnPtr c, std::function<void()> f);
PacketConnPtr NewCloseCallbackPacketConn(PacketConnPtr pc, std::function<void()> f);

}  // namespace engine::common::callback
