#include "core/engine/component/loopback/loopback.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "core/engine/common/xsync/map.h"
#include "core/engine/component/iface/iface.h"

namespace engine::component::loopback {

const Error ErrReject = NewError("reject loopback connection");

namespace {

bool ParseBool(std::string_view s) { return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True"; }

std::atomic<bool>& DisabledCell() {
  static std::atomic<bool> off{[] {
    const char* v = std::getenv("DISABLE_LOOPBACK_DETECTOR");
    return v && ParseBool(v);
  }()};
  return off;
}

// Runs a callback once, at the first Close; everything else goes straight through.
class CloseCallbackConn final : public Conn {
 public:
  CloseCallbackConn(ConnPtr c, std::function<void()> cb) : c_(std::move(c)), cb_(std::move(cb)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Result<void> Close() override {
    if (auto cb = std::exchange(cb_, nullptr)) cb();
    return c_->Close();
  }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
  Result<void> CloseRead() override { return c_->CloseRead(); }
  std::shared_ptr<Conn> Upstream() const override { return c_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  ConnPtr c_;
  std::function<void()> cb_;
};

class CloseCallbackPacketConn final : public PacketConn {
 public:
  CloseCallbackPacketConn(PacketConnPtr c, std::function<void()> cb) : c_(std::move(c)), cb_(std::move(cb)) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override { return c_->ReadFrom(b); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override { return c_->WriteTo(b, std::move(addr)); }
  Result<void> Close() override {
    if (auto cb = std::exchange(cb_, nullptr)) cb();
    return c_->Close();
  }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  std::shared_ptr<PacketConn> Upstream() const override { return c_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  PacketConnPtr c_;
  std::function<void()> cb_;
};

// The local address as an (unmapped IP, port), or none.
std::optional<AddrPort> LocalOf(const NetAddr& local) {
  constant::Metadata m;
  if (!m.SetRemoteAddr(local)) return std::nullopt;
  IP ip = m.DstIP.Unmap();
  if (!ip.IsValid()) return std::nullopt;
  return AddrPort(ip, m.DstPort);
}

}  // namespace

struct Detector::State {
  common::xsync::Map<AddrPort, bool> conns;
  common::xsync::Map<uint16_t, bool> packet_ports;
};

namespace internal {
bool Disabled() { return DisabledCell().load(); }
void SetDisabled(bool off) { DisabledCell().store(off); }
}  // namespace internal

Detector NewDetector() {
  if (internal::Disabled()) return Detector();
  return Detector(std::make_shared<Detector::State>());
}

ConnPtr Detector::NewConn(ConnPtr conn) const {
  if (!s_) return conn;
  auto key = LocalOf(conn->LocalAddr());
  if (!key) return conn;
  s_->conns.Store(*key, true);
  std::weak_ptr<State> weak = s_;
  AddrPort k = *key;
  return std::make_shared<CloseCallbackConn>(std::move(conn), [weak, k] {
    if (auto s = weak.lock()) s->conns.Delete(k);
  });
}

PacketConnPtr Detector::NewPacketConn(PacketConnPtr conn) const {
  if (!s_) return conn;
  auto key = LocalOf(conn->LocalAddr());
  if (!key) return conn;
  uint16_t port = key->Port();
  s_->packet_ports.Store(port, true);
  std::weak_ptr<State> weak = s_;
  return std::make_shared<CloseCallbackPacketConn>(std::move(conn), [weak, port] {
    if (auto s = weak.lock()) s->packet_ports.Delete(port);
  });
}

Result<void> Detector::CheckConn(const constant::Metadata& metadata) const {
  if (!s_) return Ok();
  IP src = metadata.SrcIP.Unmap();
  if (src.IsValid() && s_->conns.Load(AddrPort(src, metadata.SrcPort)).second)
    return Errorf("%w to: %s", ErrReject, metadata.RemoteAddress());
  return Ok();
}

Result<void> Detector::CheckPacketConn(const constant::Metadata& metadata) const {
  if (!s_) return Ok();
  IP src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return Ok();
  auto local = iface::IsLocalIp(src);
  if (!local) return local.error();
  if ((*local || src.IsLoopback()) && s_->packet_ports.Load(metadata.SrcPort).second)
    return Errorf("%w to: %s", ErrReject, metadata.RemoteAddress());
  return Ok();
}

}  // namespace engine::component::loopback
