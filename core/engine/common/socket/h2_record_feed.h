#pragma once
// Hands an HTTP/2 session the bytes a RecordConn (TLS) holds decrypted, frame by frame, so
// that the payload of a DATA frame whose stream has a reader waiting is taken from the records
// straight into that reader's buffer, and given to the session from there: one copy from the
// records to the reader instead of one into a read buffer and one more out of it.
//
//   H2RecordFeed feed(is_server ? 24 : 0);           // the client's preface comes first
//   co_await rc->WaitBuffered();
//   bool ok = feed.Drain(*rc, [&](std::span<const uint8_t> b) { return mem_recv(b) >= 0; },
//                        [&](int32_t stream) { return free room of its waiting reader; });
//
// The session sees the same bytes in the same order as from Read; a DATA payload it is given
// from a reader's buffer lies exactly where its data callback would copy it (the callback
// then leaves it in place). Padded DATA frames and every other frame go through a small
// buffer of the feed's own.
//
// A stream whose reader does not wait keeps what arrives in an H2HeldBytes, whose free rear
// its room offers, so those payloads too are copied once out of the records and once more
// to the reader that takes them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

#include "core/engine/common/socket/record_conn.h"

namespace engine {

class H2RecordFeed {
 public:
  // preface: the bytes in front of the first frame (the 24 of a client's connection preface
  // on a server).
  explicit H2RecordFeed(size_t preface = 0) : preface_(preface) {}

  // Steps over bytes the session was given another way (read before the feed took over).
  void Skip(std::span<const uint8_t> b) {
    while (!b.empty()) {
      const size_t n = std::min(b.size(), Want());
      Advance(b.first(n));
      b = b.subspan(n);
    }
  }

  // Where a DATA payload goes, or that the feed stops in front of it (see Drain).
  struct Room {
    std::span<uint8_t> into;
    bool wait = false;
  };

  // Gives the session everything rc has at hand; false once feed refused bytes. room(id)
  // is where a DATA payload of stream id may be read to (empty: nowhere, it goes through
  // the feed's buffer); it is asked again before each read. A room callback that returns a
  // Room with wait set stops the feed in front of that payload, the bytes left at hand:
  // Waiting() tells so, and the next Drain starts there.
  template <class Feed, class RoomOf>
  bool Drain(RecordConn& rc, Feed&& feed, RoomOf&& room) {
    waiting_ = false;
    for (;;) {
      std::span<uint8_t> into;
      const size_t want = Want();
      if (preface_ == 0 && head_got_ == kHead && data_) {
        if constexpr (std::is_same_v<std::decay_t<decltype(room(stream_))>, Room>) {
          Room r = room(stream_);
          if (r.wait) {
            waiting_ = true;
            return true;
          }
          into = r.into;
        } else {
          into = room(stream_);
        }
      }
      if (into.empty()) into = std::span<uint8_t>(scratch_).first(std::min(want, scratch_.size()));
      else into = into.first(std::min(want, into.size()));
      const size_t n = rc.ReadBuffered(into);
      if (n == 0) return true;
      const std::span<const uint8_t> got = into.first(n);
      Advance(got);
      if (!feed(got)) return false;
    }
  }
  // The last Drain stopped in front of a payload whose room said to wait.
  bool Waiting() const { return waiting_; }

 private:
  static constexpr size_t kHead = 9;
  static constexpr uint8_t kData = 0x0, kPadded = 0x8;

  // The bytes up to the next boundary: the end of the preface, of a frame head, or of a payload.
  size_t Want() const {
    if (preface_ > 0) return preface_;
    if (head_got_ < kHead) return kHead - head_got_;
    return left_;
  }

  // b: at most Want() bytes.
  void Advance(std::span<const uint8_t> b) {
    if (preface_ > 0) {
      preface_ -= b.size();
      return;
    }
    if (head_got_ < kHead) {
      std::copy(b.begin(), b.end(), head_.begin() + head_got_);
      head_got_ += b.size();
      if (head_got_ < kHead) return;
      left_ = size_t(head_[0]) << 16 | size_t(head_[1]) << 8 | head_[2];
      data_ = head_[3] == kData && !(head_[4] & kPadded);
      stream_ = int32_t((uint32_t(head_[5]) << 24 | uint32_t(head_[6]) << 16 | uint32_t(head_[7]) << 8 | head_[8]) &
                        0x7fffffffu);
      if (left_ == 0) head_got_ = 0;
      return;
    }
    left_ -= b.size();
    if (left_ == 0) head_got_ = 0;
  }

  size_t preface_;
  std::array<uint8_t, kHead> head_{};
  size_t head_got_ = 0;
  size_t left_ = 0;  // payload bytes of the current frame still to come
  bool data_ = false;
  int32_t stream_ = 0;
  bool waiting_ = false;
  std::array<uint8_t, 16384> scratch_;
};

// The received bytes of one stream that no reader has taken yet, in arrival order.
//
//   room = held.Room();                       // where the feed may read a payload to
//   held.Append(chunk);                       // a chunk read there is already in place
//   n = held.Take(readerBuffer);
class H2HeldBytes {
 public:
  size_t Size() const { return end_ - start_; }
  bool Empty() const { return end_ == start_; }

  // The free rear, at least min bytes of it: the front taken out is reused, or the storage
  // doubles (what it holds is bounded by the stream's window). The storage stays for the
  // stream's later bytes.
  std::span<uint8_t> Room(size_t min = kMinRoom) {
    if (start_ == end_) start_ = end_ = 0;
    if (cap_ - end_ < min) {
      const size_t held = end_ - start_;
      if (cap_ - held >= min) {
        std::memmove(data_.get(), data_.get() + start_, held);
      } else {
        const size_t cap = std::max(cap_ * 2, held + min);
        auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
        if (held > 0) std::memcpy(grown.get(), data_.get() + start_, held);
        data_ = std::move(grown);
        cap_ = cap;
      }
      start_ = 0;
      end_ = held;
    }
    return {data_.get() + end_, cap_ - end_};
  }
  // Holds b after what is held; bytes read into Room() are only counted.
  void Append(std::span<const uint8_t> b) {
    if (b.empty()) return;
    // Moved, not copied: b may lie in the storage (a room offered before a Take emptied it).
    if (b.data() != data_.get() + end_ || b.size() > cap_ - end_) std::memmove(Room(b.size()).data(), b.data(), b.size());
    end_ += b.size();
  }
  // Moves the oldest bytes into b; how many.
  size_t Take(std::span<uint8_t> b) {
    const size_t n = std::min(b.size(), Size());
    if (n > 0) std::memcpy(b.data(), data_.get() + start_, n);
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
    return n;
  }
  void Clear() { start_ = end_ = 0; }

 private:
  static constexpr size_t kMinRoom = 16384;
  std::unique_ptr<uint8_t[]> data_;
  size_t cap_ = 0, start_ = 0, end_ = 0;
};

// Where a stream's next DATA payload goes, for the feed's room: the free part of a read's
// buffer that waits while nothing is held (into, of which got bytes are filled), else the
// rear of the held bytes.
inline std::span<uint8_t> H2PayloadRoom(H2HeldBytes& held, std::span<uint8_t> into, size_t got) {
  if (held.Empty() && got < into.size()) return into.subspan(got);
  return held.Room();
}

// H2PayloadRoom as a feed's room, except that once per drain (while `waited` is false) a
// stream that holds nothing and has no read waiting makes the feed wait in front of its
// payload: such a reader is most likely busy with its last bytes (a relay writing them on),
// and after the other ready tasks ran once its next read waits, so the payload goes into that
// read's buffer instead of being held and copied over.
inline H2RecordFeed::Room H2PayloadRoomOrWait(H2HeldBytes& held, std::span<uint8_t> into, size_t got, bool waited) {
  if (!waited && held.Empty() && into.empty()) return {.into = {}, .wait = true};
  return {H2PayloadRoom(held, into, got)};
}

// Puts a DATA payload where H2PayloadRoom pointed: into the waiting read's buffer as far as it
// goes, the rest held for the next read, so the bytes keep their order. Bytes the feed read
// into place are only counted.
inline void H2DeliverPayload(H2HeldBytes& held, std::span<uint8_t> into, size_t& got, const uint8_t* data,
                             size_t len) {
  if (held.Empty() && got < into.size()) {
    const size_t n = std::min(len, into.size() - got);
    uint8_t* to = into.data() + got;
    if (to != data) std::memcpy(to, data, n);
    got += n;
    data += n;
    len -= n;
  }
  held.Append(std::span(data, len));
}

}  // namespace engine
