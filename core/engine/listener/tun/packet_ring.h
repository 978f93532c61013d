#pragma once
// How the stacks write the adapter, and a queue of packets between two threads (one
// producer, one consumer) in one block of memory reserved at the start: records of
// [length][bytes] laid end to end, wrapping to the block's start when a record would not fit
// before its end. A packet is read or built straight into its record, so handing it over
// costs no allocation and no copy.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace engine::listener::tun {

class PacketRing {
 public:
  // `capacity` is rounded up to a multiple of 8 bytes. With `restart_when_empty` a record
  // reserved while the ring is empty goes back to the block's start when it fits before the
  // wrap marker left at the end, so a consumer that keeps up keeps the producer in the pages
  // it last touched, still in the processor's cache, instead of walking the whole block. Until
  // the consumer has passed that marker the producer has only the room before it: for a
  // producer that waits for room, not for one that drops what does not fit.
  explicit PacketRing(size_t capacity, bool restart_when_empty = false);

  // Producer: contiguous room for a record of up to `max` bytes, or nothing while the ring
  // lacks it. Commit hands over the first n bytes (n <= max); a reservation not committed is
  // simply made again.
  std::span<uint8_t> Reserve(size_t max);
  void Commit(size_t n);

  // Consumer: the oldest record, empty when there is none; Pop frees it.
  std::span<uint8_t> Front();
  void Pop();
  // Consumer, several records held at once: Peek gives the record after the one it gave last
  // (the oldest at first), freeing none, so every record it gave stays in place; Release frees
  // them all. Not mixed with Front and Pop between two Releases.
  std::span<uint8_t> Peek();
  void Release();

  bool Empty() const { return tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire); }
  size_t Capacity() const { return cap_; }

 private:
  static constexpr size_t kHeader = 8;
  static constexpr uint32_t kWrap = 0xffffffffu;
  static size_t Align(size_t n) { return (n + 7) & ~size_t(7); }
  // The consumer's record starting at position t (moved past a wrap marker); no data when
  // none was committed there.
  std::span<uint8_t> RecordAt(uint64_t& t) const;

  std::unique_ptr<uint8_t[]> mem_;
  size_t cap_;
  bool restart_ = false;
  // Free-running byte positions; a record starts at position % cap_.
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint64_t> tail_{0};
  // The producer's pending reservation.
  alignas(64) uint64_t reserved_ = 0;  // where its record starts
  bool wrap_ = false;                  // a wrap marker goes at head_ first
  // The consumer's record under Front, and where Peek goes on.
  alignas(64) uint64_t front_ = 0;
  size_t front_len_ = 0;
  uint64_t peek_ = 0;
  bool peeking_ = false;
};

// Writes one whole packet to an adapter at once, behind an empty virtio-net header with
// `offload` (its checksums are complete); a full adapter queue drops it.
void WriteWhole(int fd, bool offload, std::span<const uint8_t> packet);

// Writes an adapter's packets on a thread of its own: the kernel runs the receiving side's
// TCP inside each write (the client's, or the system stack's listener), which would otherwise
// take its time from the thread that makes the packets. One thread may hand packets over; a
// full ring drops them, as a full adapter queue would.
class AdapterWriter {
 public:
  // `fd` stays the caller's; with `offload` every packet goes behind a virtio-net header.
  AdapterWriter(int fd, bool offload, size_t ring_bytes);
  ~AdapterWriter();

  // Room for a packet of up to `max` bytes behind its header (whose bytes are the caller's
  // to fill), or nothing while the ring is full.
  std::span<uint8_t> Reserve(size_t max) { return ring_.Reserve(max); }
  // Hands over the first n bytes of the reservation and wakes the thread if it sleeps.
  void Commit(size_t n);
  // A whole packet behind an empty header (checksums complete), copied in.
  void Write(std::span<const uint8_t> packet);
  // Ends the thread (what is queued is dropped); later packets are dropped.
  void Stop();

 private:
  void Run();

  const int fd_;
  const size_t head_;
  PacketRing ring_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> sleeping_ = false;
  std::atomic<bool> stopped_ = false;
  std::thread thread_;
};

}  // namespace engine::listener::tun
