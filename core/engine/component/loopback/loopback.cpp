#include "core/engine/component/loopback/loopback.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/callback/callback.h"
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

// The local address as an (unmapped IP, port), or none.
std::optional<AddrPort> LocalOf(const NetAddr& local) {
  // A socket's own address (the usual case) is read as it is; other forms go the way a
  // request's address does.
  if (!local.Raw() && local.IsIP() && local.Port() != 0) {
    IP ip = local.IPValue().Unmap();
    if (!ip.IsValid()) return std::nullopt;
    return AddrPort(ip, local.Port());
  }
  constant::Metadata m;
  if (!m.SetRemoteAddr(local)) return std::nullopt;
  IP ip = m.DstIP.Unmap();
  if (!ip.IsValid()) return std::nullopt;
  return AddrPort(ip, m.DstPort);
}

// One outgoing stream: its local end and the address it went to. Linux hands one local port
// to several connections when their destinations differ, so the local end alone names a
// loop only when the request says nothing of where it arrived.
struct StreamKey {
  AddrPort local;
  AddrPort remote;
  friend bool operator==(const StreamKey&, const StreamKey&) = default;
  size_t Hash() const { return local.Hash() * 0x9e3779b97f4a7c15ULL ^ remote.Hash(); }
};

// A stream's place in the detector: in the list of streams not entered yet, entered in the
// maps, or forgotten (closed).
struct StreamRecord {
  enum class Phase { Waiting, Entered, Forgotten };
  StreamRecord* prev = nullptr;
  StreamRecord* next = nullptr;
  Phase phase = Phase::Forgotten;
  StreamKey key;
};

}  // namespace

// A stream's ends are taken when it is made, but entered in the maps only when a request
// is checked: most connections (a group's delay tests above all) end before any request
// comes to the outbound, and the map updates of every connection cost more than a check
// that enters the few waiting ones. A check sees what it would have seen had each stream
// been entered when it was made.
struct Detector::State {
  common::xsync::Map<StreamKey, bool> streams;
  // Live outgoing streams per local end.
  common::xsync::Map<AddrPort, int64_t> locals;
  common::xsync::Map<uint16_t, bool> packet_ports;

  std::mutex mu;  // the waiting list and every record's phase
  StreamRecord waiting;  // the list's head; an empty list points to itself

  State() { waiting.prev = waiting.next = &waiting; }

  void AddLocal(const AddrPort& k, int64_t d) {
    locals.Compute(k, [d](const int64_t& n, bool) -> std::pair<int64_t, common::xsync::ComputeOp> {
      int64_t next = n + d;
      return {next, next > 0 ? common::xsync::ComputeUpdate : common::xsync::ComputeDelete};
    });
  }

  void Wait(StreamRecord& r, const StreamKey& key) {
    std::lock_guard lk(mu);
    r.key = key;
    r.phase = StreamRecord::Phase::Waiting;
    r.prev = waiting.prev;
    r.next = &waiting;
    waiting.prev->next = &r;
    waiting.prev = &r;
  }

  // Takes the record out of the detector, whichever phase it is in.
  void Forget(StreamRecord& r) {
    std::lock_guard lk(mu);
    if (r.phase == StreamRecord::Phase::Waiting) {
      Unlink(r);
    } else if (r.phase == StreamRecord::Phase::Entered) {
      streams.Delete(r.key);
      AddLocal(r.key.local, -1);
    }
    r.phase = StreamRecord::Phase::Forgotten;
  }

  // Enters every waiting stream in the maps.
  void EnterWaiting() {
    std::lock_guard lk(mu);
    while (waiting.next != &waiting) Enter(*waiting.next);
  }

  // A layer that goes away unclosed may leave its socket with whoever took it from under
  // the layer (a relay that splices the sockets themselves): its stream stays in the maps,
  // as the record is no longer where the list can reach it.
  void Release(StreamRecord& r) {
    std::lock_guard lk(mu);
    if (r.phase == StreamRecord::Phase::Waiting) Enter(r);
  }

 private:
  void Enter(StreamRecord& r) {
    Unlink(r);
    streams.Store(r.key, true);
    AddLocal(r.key.local, 1);
    r.phase = StreamRecord::Phase::Entered;
  }

  void Unlink(StreamRecord& r) {
    r.prev->next = r.next;
    r.next->prev = r.prev;
    r.prev = r.next = nullptr;
  }
};

namespace {

// Forgets its stream's record at the first Close; everything else goes straight through.
// (The common close-callback stream is an ExtendedConn and would put an adapter over the
// socket; the record is held here rather than in a callback, which would be allocated.)
class RecordedStreamConn final : public common::buf::ForwardingConn<Conn, Conn> {
 public:
  RecordedStreamConn(ConnPtr c, const std::shared_ptr<Detector::State>& state, const StreamKey& key)
      : ForwardingConn(std::move(c)), state_(state) {
    state->Wait(record_, key);
  }
  ~RecordedStreamConn() override {
    if (closed_) return;
    if (auto s = state_.lock()) s->Release(record_);
  }
  Result<void> Close() override {
    Forget();
    return c_->Close();
  }

 private:
  void Forget() {
    if (closed_) return;
    closed_ = true;
    if (auto s = state_.lock()) s->Forget(record_);
  }

  std::weak_ptr<Detector::State> state_;
  StreamRecord record_;
  bool closed_ = false;
};

}  // namespace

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
  auto local = LocalOf(conn->LocalAddr());
  if (!local) return conn;
  StreamKey k{*local, LocalOf(conn->RemoteAddr()).value_or(AddrPort())};
  return std::make_shared<RecordedStreamConn>(std::move(conn), s_, k);
}

PacketConnPtr Detector::NewPacketConn(PacketConnPtr conn) const {
  if (!s_) return conn;
  auto key = LocalOf(conn->LocalAddr());
  if (!key) return conn;
  uint16_t port = key->Port();
  s_->packet_ports.Store(port, true);
  std::weak_ptr<State> weak = s_;
  return common::callback::NewCloseCallbackPacketConn(std::move(conn), [weak, port] {
    if (auto s = weak.lock()) s->packet_ports.Delete(port);
  });
}

Result<void> Detector::CheckConn(const constant::Metadata& metadata) const {
  if (!s_) return Ok();
  IP src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return Ok();
  AddrPort from(src, metadata.SrcPort);
  s_->EnterWaiting();
  bool loop;
  IP in = metadata.InIP.Unmap();
  if (in.IsValid() && metadata.InPort != 0) {
    // The request names the address it arrived at (a listener) or, intercepted on its way,
    // where it was going: our own stream comes back with its two ends swapped.
    IP dst = metadata.DstIP.Unmap();
    loop = s_->streams.Load(StreamKey{from, AddrPort(in, metadata.InPort)}).second ||
           (dst.IsValid() && s_->streams.Load(StreamKey{from, AddrPort(dst, metadata.DstPort)}).second);
  } else {
    loop = s_->locals.Load(from).second;
  }
  if (loop) return Errorf("%w to: %s", ErrReject, metadata.RemoteAddress());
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
