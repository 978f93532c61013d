/*
 * Passes packets from one producer thread to one consumer through a fixed block, and drains such a
 * queue into an adapter's descriptor on a separate thread. Only the producer stores head_ and only
 * the consumer stores tail_, so the ring needs no lock: each release store publishes its side's
 * work to the other's acquire load. AdapterWriter adds a mutex and condition variable just for
 * sleeping and stopping.
 */
#include "core/engine/listener/tun/packet_ring.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "core/engine/listener/tun/device.h"

namespace engine::listener::tun {

PacketRing::PacketRing(size_t capacity, bool restart_when_empty)
    : cap_(Align(capacity < 64 ? 64 : capacity)), restart_(restart_when_empty) {
  // Left uncleared: a record is always written before it is read.
  mem_.reset(new uint8_t[cap_]);
}

std::span<uint8_t> PacketRing::Reserve(size_t max) {
  const size_t need = kHeader + Align(max);
  if (need > cap_) return {};
  const uint64_t h = head_.load(std::memory_order_relaxed);
  const uint64_t t = tail_.load(std::memory_order_acquire);
  const size_t off = size_t(h % cap_);
  // Records never straddle the end: the space left there is skipped, and so is all of it when
  // an emptied ring starts again at the block's start (the record leaving the marker whole).
  const size_t skip = off + need > cap_ || (restart_ && h == t && off >= need) ? cap_ - off : 0;
  // Positions are not reduced modulo cap_, so h - t is the bytes in use, skips included. With cap_
  // 1024, a popped 100-byte record leaves h = t = 112; in a restarting ring a 50-byte request then
  // needs 64, skips 912 and lands at 1024, offset 0.
  if (h + skip + need - t > cap_) return {};
  wrap_ = skip != 0;
  reserved_ = h + skip;
  return {mem_.get() + size_t(reserved_ % cap_) + kHeader, max};
}

void PacketRing::Commit(size_t n) {
  const uint64_t h = head_.load(std::memory_order_relaxed);
  if (wrap_) {
    // Every record and skip is a multiple of 8 bytes, so the marker always fits.
    std::memcpy(mem_.get() + size_t(h % cap_), &kWrap, sizeof kWrap);
    wrap_ = false;
  }
  const uint32_t len = uint32_t(n);
  std::memcpy(mem_.get() + size_t(reserved_ % cap_), &len, sizeof len);
  // One store publishes marker, length and bytes together, so RecordAt need not check head_ again
  // after a marker. Advancing by n, not the reserved max, gives back the unused rest.
  head_.store(reserved_ + kHeader + Align(n), std::memory_order_release);
}

std::span<uint8_t> PacketRing::RecordAt(uint64_t& t) const {
  if (t == head_.load(std::memory_order_acquire)) return {};
  uint32_t len;
  std::memcpy(&len, mem_.get() + size_t(t % cap_), sizeof len);
  if (len == kWrap) {
    t += cap_ - size_t(t % cap_);
    std::memcpy(&len, mem_.get(), sizeof len);
  }
  return {mem_.get() + size_t(t % cap_) + kHeader, len};
}

std::span<uint8_t> PacketRing::Front() {
  uint64_t t = tail_.load(std::memory_order_relaxed);
  auto rec = RecordAt(t);
  if (rec.data() == nullptr) return rec;
  front_ = t;
  front_len_ = rec.size();
  return rec;
}

// front_ lies past any wrap marker, so skipped bytes are freed along with the record. Front must
// have returned a record first.
void PacketRing::Pop() { tail_.store(front_ + kHeader + Align(front_len_), std::memory_order_release); }

std::span<uint8_t> PacketRing::Peek() {
  uint64_t t = peeking_ ? peek_ : tail_.load(std::memory_order_relaxed);
  auto rec = RecordAt(t);
  if (rec.data() == nullptr) return rec;
  peek_ = t + kHeader + Align(rec.size());
  peeking_ = true;
  return rec;
}

void PacketRing::Release() {
  if (!peeking_) return;
  tail_.store(peek_, std::memory_order_release);
  peeking_ = false;
}

void WriteWhole(int fd, bool offload, std::span<const uint8_t> p) {
  if (!offload) {
    (void)::write(fd, p.data(), p.size());
    return;
  }
  static const uint8_t kNoOffload[kVirtioHeaderLen] = {};
  iovec parts[2] = {{const_cast<uint8_t*>(kNoOffload), sizeof kNoOffload}, {const_cast<uint8_t*>(p.data()), p.size()}};
  (void)::writev(fd, parts, 2);
}

AdapterWriter::AdapterWriter(int fd, bool offload, size_t ring_bytes)
    : fd_(fd), head_(offload ? kVirtioHeaderLen : 0), ring_(ring_bytes) {
  thread_ = std::thread([this] { Run(); });
}

AdapterWriter::~AdapterWriter() { Stop(); }

void AdapterWriter::Commit(size_t n) {
  ring_.Commit(n);
  // Orders the hand-over before the look at the flag (the thread stores it, then looks).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Pairs with the fence in Run: either this load sees the thread going to sleep, or its wait
  // predicate sees the new head_. Taking mu_ holds the notify back until the thread is really
  // waiting.
  if (sleeping_.load()) {
    std::lock_guard lock(mu_);
    cv_.notify_one();
  }
}

void AdapterWriter::Write(std::span<const uint8_t> p) {
  if (stopped_.load(std::memory_order_relaxed)) return;
  auto room = ring_.Reserve(head_ + p.size());
  if (room.empty()) return;
  std::memset(room.data(), 0, head_);
  std::memcpy(room.data() + head_, p.data(), p.size());
  Commit(head_ + p.size());
}

void AdapterWriter::Stop() {
  // Makes a repeated call harmless, such as the destructor's after an explicit Stop.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_one();
  }
  thread_.join();
}

void AdapterWriter::Run() {
  for (;;) {
    for (auto rec = ring_.Front(); !rec.empty(); rec = ring_.Front()) {
      (void)::write(fd_, rec.data(), rec.size());
      ring_.Pop();
    }
    std::unique_lock lock(mu_);
    sleeping_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    cv_.wait(lock, [this] { return stopped_.load() || !ring_.Empty(); });
    sleeping_.store(false);
    // Reached only after the inner loop has found the ring empty, so a backlog is written before
    // the thread ends.
    if (stopped_.load()) return;
  }
}

}  // namespace engine::listener::tun
