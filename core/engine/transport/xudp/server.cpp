/*
 * Runs the server end of a Mux.Cool carrier. One coroutine, Run, reads frames and routes them by
 * session id through subs_ to a TcpSub or UdpSub, while a spawned task per sub-session hands that
 * object to the handler. Handler reads take from the sub-session's own buffer, which Run fills;
 * handler writes go through SendFrame, which puts them on the carrier one at a time. Run pauses on
 * drain_ while a TCP buffer is full, and reads, closes and failures wake it. Fail alone marks the
 * server closed, and sub-sessions check that mark to learn that the carrier is gone.
 */
#include "core/engine/transport/xudp/server.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/mux/stream_base.h"

namespace engine::transport::xudp {

namespace {

constexpr uint8_t kNetworkTCP = 1;
// Largest count the 2-byte data length can carry. TcpSub::Write splits at it, while
// UdpSub::WriteTo refuses more, since a datagram cannot span frames.
constexpr size_t kMaxData = 65535;
// Length, session, status, option, network, the longest address, data length.
constexpr size_t kMaxHead = 2 + 4 + 1 + 259 + 2;

uint16_t MuxBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// What a sub-session sees once its carrier is gone.
const Error& ErrCarrierEnded() {
  static const Error e = NewError("mux.cool: connection closed", ErrorKind::kClosed);
  return e;
}

class TcpSub;
class UdpSub;

// Must be owned by a shared_ptr, because Run, SendFrame and SendEnd call shared_from_this.
// Sub-sessions hold the server and subs_ holds them; that cycle is broken when Forget, EndSub or
// Fail takes the entry out.
class MuxCoolServer final : public std::enable_shared_from_this<MuxCoolServer> {
 public:
  // wbuf_ fits the largest frame, 268 + 65535 = 65803 bytes. SendFrame does not measure data
  // against it, so callers must stay within kMaxData.
  MuxCoolServer(ConnPtr conn, ServerHandlerPtr handler)
      : conn_(std::move(conn)), handler_(std::move(handler)), wbuf_(kMaxHead + kMaxData) {}

  awaitable<Result<void>> Run();

  // One frame under the writer lock; addr (may be null) is named after the network byte.
  awaitable<Result<void>> SendFrame(uint16_t id, uint8_t status, const NetAddr* addr, std::span<const uint8_t> data,
                                    bool with_data, SteadyTime deadline);
  // Sends End for id from a task of its own.
  void SendEnd(uint16_t id) { Spawn(SendEndTask(shared_from_this(), id)); }
  // Takes a closed sub-session out of the table, when it is still the one under id.
  void Forget(uint16_t id, const void* who);
  void Drained() { drain_.NotifyAll(); }
  NetAddr LocalAddr() const { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const { return conn_->RemoteAddr(); }

  bool closed_ = false;
  // The first failure. Fail ignores later calls, so a write error is not overwritten by the read
  // error that follows it.
  Error err_;

 private:
  struct Entry {
    std::shared_ptr<TcpSub> tcp;
    std::shared_ptr<UdpSub> udp;
    const void* ptr() const;
  };

  void Fail(Error err);
  // Ends the sub-session under id as the client's End does; false when there was none.
  bool EndSub(uint16_t id);
  static awaitable<void> SendEndTask(std::shared_ptr<MuxCoolServer> self, uint16_t id);
  static awaitable<void> RunTcp(std::shared_ptr<MuxCoolServer> self, std::shared_ptr<TcpSub> sub, NetAddr dest);
  static awaitable<void> RunUdp(std::shared_ptr<MuxCoolServer> self, std::shared_ptr<UdpSub> sub, NetAddr dest,
                                std::optional<GlobalID> gid);

  ConnPtr conn_;
  ServerHandlerPtr handler_;
  // Covers wbuf_ as well as the carrier write: the bytes must stay untouched until the write
  // completes.
  AsyncMutex write_mu_;
  std::vector<uint8_t> wbuf_;
  std::unordered_map<uint16_t, Entry> subs_;
  WaitQueue drain_;
};

// A TCP sub-session: Keep frames' data read in order; each write goes out as Keep frames.
class TcpSub final : public mux::detail::StreamBase {
 public:
  TcpSub(std::shared_ptr<MuxCoolServer> s, uint16_t id) : s_(std::move(s)), id_(id) {}

  // Sends b in frames of at most kMaxData: 100000 bytes go out as 65535 and 34465. After a failure
  // only the error is returned, not how much earlier frames carried.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto keep = s_;
    size_t done = 0;
    while (done < b.size()) {
      // Checked again for each frame, as a Close or the client's End may arrive while the last one
      // was being sent.
      if (closed_ || ended_ || fin_) co_return ErrClosedPipe;
      const size_t n = std::min(b.size() - done, kMaxData);
      auto w = co_await keep->SendFrame(id_, kStatusKeep, nullptr, b.subspan(done, n), true, write_deadline_);
      if (!w) co_return w.error();
      done += n;
    }
    co_return b.size();
  }
  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    DropBuffered();
    // No End goes out if CloseWrite already sent it, if the client ended first, or if the carrier
    // is dead.
    if (!ended_ && !fin_ && !s_->closed_) s_->SendEnd(id_);
    ended_ = true;
    s_->Forget(id_, this);
    Wake();
    return Ok();
  }
  // Mux.Cool has no half-close: our End ends the sub-session for the client.
  Result<void> CloseWrite() override {
    // The entry stays in the table and closed_ stays false, so reading goes on after this; only
    // writes are refused.
    if (!closed_ && !ended_ && !fin_ && !s_->closed_) s_->SendEnd(id_);
    ended_ = true;
    Wake();
    return Ok();
  }
  NetAddr LocalAddr() const override { return s_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return s_->RemoteAddr(); }
  // The client's End: what is buffered is still read, then the end of data.
  void PeerEnd() {
    Fin();
    writers_.NotifyAll();
  }

 protected:
  void Consumed(size_t) override {
    // Mirrors the wait condition in Run: at exactly 1048576 unread bytes the carrier stays paused,
    // at 1048575 it may go on.
    if (Buffered() < kSubSessionBuffer) s_->Drained();
  }
  Error SessionError() const override { return s_->closed_ ? ErrCarrierEnded() : Error(); }

 private:
  std::shared_ptr<MuxCoolServer> s_;
  uint16_t id_;
  bool ended_ = false;  // our End is sent
};

// A UDP sub-session: each Keep frame's data is one datagram to the frame's address (or the
// last one named); replies go out as Keep frames naming their source.
class UdpSub final : public PacketConn {
 public:
  UdpSub(std::shared_ptr<MuxCoolServer> s, uint16_t id, NetAddr target)
      : s_(std::move(s)), id_(id), target_(std::move(target)) {}
  ~UdpSub() override { readers_.NotifyAll(); }

  // Queued datagrams are handed out before the client's End or the carrier's end is reported, but
  // a local Close wins over both. A datagram longer than b is cut: 1500 bytes read into 16 give n
  // = 16 and the rest is lost.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto keep = s_;
    for (;;) {
      if (closed_) co_return ErrNetClosing;
      if (!q_.empty()) {
        Item it = std::move(q_.front());
        q_.pop_front();
        // Takes off the full size, not the truncated n, to match what Push added.
        queued_ -= it.data.size();
        const size_t n = std::min(b.size(), it.data.size());
        if (n) std::memcpy(b.data(), it.data.data(), n);
        (void)common::pool::Put(std::move(it.data));
        co_return Datagram{n, std::move(it.addr)};
      }
      if (peer_end_) co_return ErrEOF;
      if (keep->closed_) co_return ErrCarrierEnded();
      auto w = co_await mux::detail::WaitUntil(readers_, read_deadline_);
      if (!w) co_return w.error();
    }
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    auto keep = s_;
    if (b.size() > kMaxData) co_return NewError("xudp: packet too large");
    if (closed_ || peer_end_) co_return ErrClosedPipe;
    auto w = co_await keep->SendFrame(id_, kStatusKeep, addr ? &addr : nullptr, b, true, write_deadline_);
    if (!w) co_return w.error();
    co_return b.size();
  }
  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    Drop();
    if (!peer_end_ && !s_->closed_) s_->SendEnd(id_);
    s_->Forget(id_, this);
    readers_.NotifyAll();
    return Ok();
  }
  NetAddr LocalAddr() const override { return s_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override {
    read_deadline_ = t;
    // Wakes a blocked ReadFrom so that its loop waits again with the new deadline.
    readers_.NotifyAll();
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override {
    write_deadline_ = t;
    return Ok();
  }

  // A datagram from the client; dropped while too much waits unread, as a full socket would.
  void Push(std::span<const uint8_t> data, const NetAddr* to) {
    // Done before the drop check, so even a dropped datagram sets the target for later ones that
    // name none.
    if (to) target_ = *to;
    if (closed_ || queued_ + data.size() > kSubSessionBuffer) return;
    // Asks the pool for at least one byte, then resizes to the true length, so an empty datagram
    // is queued and read as n = 0.
    auto bytes = common::pool::GetForOverwrite(int64_t(std::max<size_t>(data.size(), 1)));
    bytes.resize(data.size());
    if (!data.empty()) std::memcpy(bytes.data(), data.data(), data.size());
    queued_ += data.size();
    q_.push_back(Item{std::move(bytes), target_});
    readers_.NotifyAll();
  }
  void PeerEnd() {
    peer_end_ = true;
    readers_.NotifyAll();
  }
  void Wake() { readers_.NotifyAll(); }

 private:
  struct Item {
    common::pool::Bytes data;
    NetAddr addr;
  };
  void Drop() {
    for (auto& it : q_) (void)common::pool::Put(std::move(it.data));
    q_.clear();
    queued_ = 0;
  }

  std::shared_ptr<MuxCoolServer> s_;
  uint16_t id_;
  NetAddr target_;
  std::deque<Item> q_;
  // Sum of the data sizes in q_; Push, ReadFrom and Drop must keep it in step.
  size_t queued_ = 0;
  bool closed_ = false, peer_end_ = false;
  SteadyTime read_deadline_{}, write_deadline_{};
  WaitQueue readers_;
};

const void* MuxCoolServer::Entry::ptr() const {
  if (tcp) return tcp.get();
  return udp.get();
}

void MuxCoolServer::Forget(uint16_t id, const void* who) {
  auto it = subs_.find(id);
  // The pointer check matters when a New has reused the id: a late Close of the old sub-session
  // must not remove its replacement.
  if (it != subs_.end() && it->second.ptr() == who) subs_.erase(it);
  drain_.NotifyAll();
}

bool MuxCoolServer::EndSub(uint16_t id) {
  auto it = subs_.find(id);
  if (it == subs_.end()) return false;
  // Moved out before the erase, which would otherwise drop the table's reference before PeerEnd is
  // called.
  Entry e = std::move(it->second);
  subs_.erase(it);
  if (e.tcp) e.tcp->PeerEnd();
  if (e.udp) e.udp->PeerEnd();
  drain_.NotifyAll();
  return true;
}

void MuxCoolServer::Fail(Error err) {
  if (closed_) return;
  // Set before anything is closed or woken, so whoever wakes sees the carrier as gone.
  closed_ = true;
  err_ = err ? err : ErrCarrierEnded();
  (void)conn_->Close();
  // Iterates over a local copy, so a Forget set off by a wake cannot invalidate the loop.
  auto subs = std::move(subs_);
  subs_.clear();
  for (auto& [id, e] : subs) {
    if (e.tcp) e.tcp->Wake();
    if (e.udp) e.udp->Wake();
  }
  drain_.NotifyAll();
}

awaitable<void> MuxCoolServer::SendEndTask(std::shared_ptr<MuxCoolServer> self, uint16_t id) {
  // The result can be ignored: a failed carrier write has already called Fail.
  auto w = co_await self->SendFrame(id, kStatusEnd, nullptr, {}, false, kNoDeadline);
  (void)w;
}

awaitable<void> MuxCoolServer::RunTcp(std::shared_ptr<MuxCoolServer> self, std::shared_ptr<TcpSub> sub, NetAddr dest) {
  // Nothing is closed when the handler returns, unlike in RunUdp; the TCP handler has to Close the
  // connection itself.
  co_await self->handler_->NewConnection(sub, std::move(dest));
}

awaitable<void> MuxCoolServer::RunUdp(std::shared_ptr<MuxCoolServer> self, std::shared_ptr<UdpSub> sub, NetAddr dest,
                                      std::optional<GlobalID> gid) {
  co_await self->handler_->NewPacketConnection(sub, std::move(dest), gid);
  (void)sub->Close();
}

awaitable<Result<void>> MuxCoolServer::SendFrame(uint16_t id, uint8_t status, const NetAddr* addr,
                                                 std::span<const uint8_t> data, bool with_data, SteadyTime deadline) {
  auto self = shared_from_this();
  if (closed_) co_return ErrCarrierEnded();
  AsyncMutex::Guard guard;
  if (deadline == kNoDeadline) {
    guard = co_await write_mu_.Lock();
  } else {
    // The deadline bounds only the wait for the lock, not the carrier write below.
    auto timed = WithDeadline(Context{}, deadline);
    Context ctx = timed.first;
    auto g = co_await write_mu_.Lock(ctx);
    timed.second();
    if (!g) co_return ErrDeadlineExceeded;
    guard = std::move(*g);
  }
  // The carrier may have failed while this call waited for the lock.
  if (closed_) co_return ErrCarrierEnded();
  uint8_t* p = wbuf_.data();
  // Leaves room for the metadata length, which is known only once the address is written.
  size_t n = 2;
  p[n++] = uint8_t(id >> 8);
  p[n++] = uint8_t(id);
  p[n++] = status;
  p[n++] = with_data ? kOptionData : 0;
  if (addr) {
    p[n++] = kNetworkUDP;
    auto a = PutAddress(p + n, *addr);
    if (!a) co_return a.error();
    n += *a;
  }
  // Taken before the data is added, so it counts metadata alone. Without an address n is 6 and the
  // length 4; with 3 data bytes the frame is then 2 + 4 + 2 + 3 = 11 bytes.
  p[0] = uint8_t((n - 2) >> 8);
  p[1] = uint8_t(n - 2);
  if (with_data) {
    p[n++] = uint8_t(data.size() >> 8);
    p[n++] = uint8_t(data.size());
    if (!data.empty()) std::memcpy(p + n, data.data(), data.size());
    n += data.size();
  }
  auto w = co_await conn_->Write(std::span<const uint8_t>(p, n));
  if (!w) {
    // Part of the frame may be out, leaving the client no frame boundary to resume from, so the
    // whole carrier fails.
    Fail(w.error());
    co_return w.error();
  }
  co_return Ok();
}

awaitable<Result<void>> MuxCoolServer::Run() {
  auto self = shared_from_this();
  // Holds the metadata and then the data of each frame. Both lengths are 16-bit, so at most 65535
  // bytes are read into it.
  common::pool::Bytes scratch = common::pool::GetForOverwrite(65536);
  uint8_t* p = scratch.full().data();
  Error end;
  for (;;) {
    uint8_t lb[2];
    if (auto r = co_await ReadFull(*conn_, std::span(lb, 2)); !r) {
      end = r.error();
      break;
    }
    const size_t meta_len = MuxBE16(lb);
    if (meta_len < 4) {
      end = Errorf("xudp: invalid metadata length %d", int(meta_len));
      break;
    }
    if (auto r = co_await ReadFull(*conn_, std::span(p, meta_len)); !r) {
      end = Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error();
      break;
    }
    // Fields are copied out here because the data read below overwrites the metadata.
    const uint16_t id = MuxBE16(p);
    const uint8_t status = p[2], option = p[3];
    uint8_t network = 0;
    NetAddr addr;
    std::optional<GlobalID> gid;
    if (meta_len > 4 && (status == kStatusNew || status == kStatusKeep)) {
      network = p[4];
      if (network == kNetworkTCP || network == kNetworkUDP) {
        auto a = ParseAddress(std::span<const uint8_t>(p + 5, meta_len - 5));
        if (!a) {
          end = a.error();
          break;
        }
        addr = std::move(a->first);
        const size_t rest = 5 + a->second;
        // The id is taken only if 8 bytes follow the address: with a 7-byte address rest is 12, so
        // meta_len must be at least 20. Otherwise gid stays empty.
        if (network == kNetworkUDP && status == kStatusNew && meta_len >= rest + 8) {
          GlobalID g{};
          std::memcpy(g.data(), p + rest, 8);
          gid = g;
        }
      }
    }
    size_t n = 0;
    const bool with_data = (option & kOptionData) != 0;
    // Read whatever the status, so that the next pass starts on a frame boundary even if this
    // frame is refused.
    if (with_data) {
      if (auto r = co_await ReadFull(*conn_, std::span(lb, 2)); !r) {
        end = Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error();
        break;
      }
      n = MuxBE16(lb);
      if (n) {
        if (auto r = co_await ReadFull(*conn_, std::span(p, n)); !r) {
          end = Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error();
          break;
        }
      }
    }
    // A failed write in another task may have called Fail during the reads; adding an entry now
    // would refill the table it emptied.
    if (closed_) break;
    const std::span<const uint8_t> data(p, n);
    if (status == kStatusNew) {
      // A New for a live id replaces the old sub-session.
      EndSub(id);
      // Counted after EndSub, so a New that replaces a live id still fits when the table was full
      // at 1024.
      if (!addr || (network != kNetworkTCP && network != kNetworkUDP) || subs_.size() >= kMaxSubSessions) {
        SendEnd(id);
        continue;
      }
      if (network == kNetworkTCP) {
        auto sub = std::make_shared<TcpSub>(self, id);
        // Entered before the task is spawned, so a handler that closes at once finds an entry to
        // remove.
        subs_[id] = Entry{sub, nullptr};
        Spawn(RunTcp(self, sub, addr));
        if (!data.empty()) sub->Push(data);
      } else {
        auto sub = std::make_shared<UdpSub>(self, id, addr);
        subs_[id] = Entry{nullptr, sub};
        Spawn(RunUdp(self, sub, addr, gid));
        // Tests with_data rather than the length, since an empty datagram is still a datagram; for
        // TCP, empty data means nothing.
        if (with_data) sub->Push(data, nullptr);
      }
    } else if (status == kStatusKeep) {
      auto it = subs_.find(id);
      if (it == subs_.end()) {
        // Unknown or already ended: the client is told to stop.
        SendEnd(id);
        continue;
      }
      if (auto udp = it->second.udp) {
        if (with_data) udp->Push(data, network == kNetworkUDP && addr ? &addr : nullptr);
        continue;
      }
      // A copy of the pointer, because the entry may be erased while the loop below is suspended.
      auto tcp = it->second.tcp;
      if (data.empty()) continue;
      tcp->Push(data);
      // Mux.Cool has no flow control: a sub-session read too slowly holds up the carrier.
      while (!closed_ && !tcp->LocallyClosed() && tcp->Buffered() >= kSubSessionBuffer) {
        // No frame for any sub-session is read during this wait. Data is pushed before the check,
        // so the buffer can pass the limit by a frame: 1048575 + 65535 = 1114110 bytes.
        auto w = co_await drain_.Wait();
        if (!w) break;
      }
    } else if (status == kStatusEnd) {
      // An End for an unknown id is ignored and gets no reply.
      EndSub(id);
    } else if (status == kStatusKeepAlive) {
      // Nothing to do: its data (if any) was read past.
    } else {
      end = Errorf("xudp: unknown frame status %d", int(status));
      break;
    }
  }
  Fail(end);
  (void)common::pool::Put(std::move(scratch));
  Error why = err_;
  // Only an end between frames arrives here as ErrEOF and counts as success; one inside a frame
  // was turned into ErrUnexpectedEOF above.
  if (Is(why, ErrEOF)) co_return Ok();
  co_return why;
}

}  // namespace

// Handler tasks still running after Run returns keep the server alive through their own
// references.
awaitable<Result<void>> ServeMuxCool(ConnPtr carrier, ServerHandlerPtr handler) {
  auto s = std::make_shared<MuxCoolServer>(std::move(carrier), std::move(handler));
  co_return co_await s->Run();
}

}  // namespace engine::transport::xudp
