// The HTTP/2 record feed on arbitrary peer bytes. Input: a byte for the most a ReadBuffered
// call hands out (1-256), a byte for the room stream 1's reader offers (in 64-byte steps, 0:
// none), a byte whose low bit puts a 24-byte preface in front, then the connection's bytes.
// Every byte reaches the session once and in order, a payload given from the room lies where
// the room's filled part ends, and nothing is read past the room (the room is a heap block of
// its exact size, for the sanitizers).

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t step = size_t(data[0]) + 1, room_size = size_t(data[1]) * 64;
  const size_t preface = (data[2] & 1) ? 24 : 0;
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
