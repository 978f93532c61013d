// The HTTP/2 record feed on arbitrary peer bytes. Input: a byte for the most a ReadBuffered
// call hands out (1-256), a byte for the room stream 1's reader offers (in 64-byte steps, 0:
// none), a byte whose low bit puts a 24-byte preface in front, then the connection's bytes.
// Every byte reaches the session once and in order, a payload given from the room lies where
// the room's filled part ends, and nothing is read past the room (the room is a heap block of
// its exact size, for the sanitizers).
//
// Bit 1 of the third byte instead holds stream 1's payloads in an H2HeldBytes, whose room the
// feed is offered, as a stream with no reader waiting does; the second byte is then what a
// reader takes after each chunk (in 64-byte steps, 0: nothing until the end), and bit 2 also
// copies every other chunk in. What is taken comes out in the order it was held.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/engine/common/socket/h2_record_feed.h"

namespace {

class Held final : public engine::RecordConn {
 public:
  Held(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
  size_t ReadBuffered(std::span<uint8_t> b) override {
    const size_t n = std::min({b.size(), step_, size_ - pos_});
    std::copy_n(data_ + pos_, n, b.begin());
    pos_ += n;
    return n;
  }
  engine::awaitable<engine::Result<void>> WaitBuffered() override { co_return engine::Ok(); }
  engine::awaitable<engine::Result<size_t>> WriteParts(std::span<const std::span<const uint8_t>>) override {
    co_return size_t{0};
  }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_, step_, pos_ = 0;
};

// Stream 1's payloads held; the input as above.
int HeldFuzzOne(const uint8_t* data, size_t size) {
  const size_t step = size_t(data[0]) + 1, take = size_t(data[1]) * 64;
  const bool copies = data[2] & 4;
  engine::H2RecordFeed feed((data[2] & 1) ? 24 : 0);
  data += 3;
  size -= 3;
  Held rc(data, size, step);
  engine::H2HeldBytes held;
  std::vector<uint8_t> want, out;  // what went in and is still held; a reader's buffer
  size_t want_from = 0, fed = 0;
  std::span<uint8_t> offered;
  auto check_take = [&](size_t n) {
    out.resize(n);
    const size_t got = held.Take(out);
    if (got != std::min(n, want.size() - want_from) || !std::equal(out.begin(), out.begin() + got, want.begin() + want_from))
      std::abort();
    want_from += got;
    if (held.Size() != want.size() - want_from) std::abort();
  };
  const bool ok = feed.Drain(
      rc,
      [&](std::span<const uint8_t> b) {
        if (b.size() > size - fed || !std::equal(b.begin(), b.end(), data + fed)) std::abort();
        fed += b.size();
        const bool in_room = !offered.empty() && b.data() == offered.data();
        if (!offered.empty() && b.data() > offered.data() && b.data() < offered.data() + offered.size()) std::abort();
        if (in_room && b.size() > offered.size()) std::abort();
        offered = {};
        if (in_room || (copies && (fed & 1))) {
          held.Append(b);
          want.insert(want.end(), b.begin(), b.end());
        }
        if (held.Size() != want.size() - want_from) std::abort();
        if (take > 0) check_take(take);
        return true;
      },
      [&](int32_t id) {
        if (id != 1) return std::span<uint8_t>();
        offered = held.Room();
        if (offered.size() < 16384) std::abort();
        return offered;
      });
  if (!ok || fed != size || rc.pos() != size) std::abort();
  check_take(want.size() - want_from);
  if (!held.Empty()) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t step = size_t(data[0]) + 1, room_size = size_t(data[1]) * 64;
  const size_t preface = (data[2] & 1) ? 24 : 0;
  if (data[2] & 2) return HeldFuzzOne(data, size);
  data += 3;
  size -= 3;
  // The session may have taken some bytes before the feed did: as many as the step says, at most all.
  const size_t skipped = std::min(size, step - 1);
  engine::H2RecordFeed feed(preface);
  feed.Skip(std::span(data, skipped));
  Held rc(data + skipped, size - skipped, step);
  std::unique_ptr<uint8_t[]> room(room_size ? new uint8_t[room_size] : nullptr);
  size_t used = 0, fed = skipped;
  const bool ok = feed.Drain(
      rc,
      [&](std::span<const uint8_t> b) {
        if (b.size() > size - fed || !std::equal(b.begin(), b.end(), data + fed)) std::abort();
        if (room && b.data() >= room.get() && b.data() < room.get() + room_size) {
          if (b.data() != room.get() + used || b.size() > room_size - used) std::abort();
          used += b.size();
        }
        fed += b.size();
        return true;
      },
      [&](int32_t id) {
        return id == 1 && room ? std::span<uint8_t>(room.get() + used, room_size - used) : std::span<uint8_t>();
      });
  if (!ok || fed != size || rc.pos() != size - skipped) std::abort();
  return 0;
}
