/*
 * Tells a function about one moment of a connection's life, at most once for each layer, and
 * passes the call on. Write and WriteBuffer await the inner write and then share Fire and its
 * flag, so whichever finishes first reports. The close layers run their function before the inner
 * close.
 */
#include "core/engine/common/callback/callback.h"

namespace engine::common::callback {

void firstWriteCallBackConn::Fire(const Error& e) {
  if (written) return;
  // Set before the call, so a callback that leads to another write cannot fire again.
  written = true;
  if (callback) callback(e);
}

awaitable<Result<size_t>> firstWriteCallBackConn::Write(std::span<const uint8_t> b) {
  auto c = c_;
  auto r = co_await c->Write(b);
  // An empty Error reports success, and a successful write of zero bytes counts as one.
  Fire(r ? Error() : r.error());
  co_return r;
}

awaitable<Result<void>> firstWriteCallBackConn::WriteBuffer(buf::Buffer b) {
  auto c = c_;
  auto r = co_await c->WriteBuffer(std::move(b));
  Fire(r ? Error() : r.error());
  co_return r;
}

// Close is synchronous on the engine loop, so a second Close cannot begin while the function
// runs; the flag alone makes it run once.
Result<void> closeCallbackConn::Close() {
  if (!closeOnce) {
    closeOnce = true;
    if (closeFunc) closeFunc();
  }
  return c_->Close();
}

Result<void> closeCallbackPacketConn::Close() {
  if (!closeOnce) {
    closeOnce = true;
    if (closeFunc) closeFunc();
  }
  return pc_->Close();
}

ConnPtr NewFirstWriteCallBackConn(ConnPtr c, std::function<void(Error)> callback) {
  return std::make_shared<firstWriteCallBackConn>(buf::ToExtended(std::move(c)), std::move(callback));
}

ConnPtr NewCloseCallbackConn(ConnPtr c, std::function<void()> f) {
  return std::make_shared<closeCallbackConn>(buf::ToExtended(std::move(c)), std::move(f));
}

PacketConnPtr NewCloseCallbackPacketConn(PacketConnPtr pc, std::function<void()> f) {
  return std::make_shared<closeCallbackPacketConn>(std::move(pc), std::move(f));
}

}  // namespace engine::common::callback
