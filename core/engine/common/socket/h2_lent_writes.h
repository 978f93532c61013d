#pragma once
// The writes of an HTTP/2 session whose larger DATA payloads a waiting stream writer lends
// over a RecordConn (TLS): what nghttp2 hands out and the frame heads are laid out in a buffer,
// and a lent payload is sealed where it lies, in records of its own from its first byte. The
// bytes laid out before it end their record short (a frame head alone makes a record of 9
// bytes), which costs less than copying the payload's first record behind them: a relay moves
// its bytes at cache speed only while its copies leave the cache to the TLS buffers and the
// code. A small payload, and the few bytes that fill a nearly full record, are copied.
//
//   w.Begin();
//   w.Out().insert(w.Out().end(), head, head + 9);
//   w.Lend(payload);                            // valid until Write returns
//   co_await w.Write(*conn, records);

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/engine/common/socket/conn.h"
#include "core/engine/common/socket/record_conn.h"

namespace engine {

class H2LentWrites {
 public:
  // The largest TLS record's plaintext.
  static constexpr size_t kRecord = 16384;
  // Lent bytes up to this are copied behind the laid-out ones instead.
  static constexpr size_t kCopy = 4096;

  std::vector<uint8_t>& Out() { return out_; }
  // The bytes of the next write, laid out and lent.
  size_t Size() const { return out_.size() + lent_bytes_; }

  void Begin() {
    out_.clear();
    mark_ = 0;
    lent_.clear();
    lent_bytes_ = 0;
  }

  // p follows Out()'s bytes on the wire.
  void Lend(std::span<const uint8_t> p) {
    // Records of the laid-out bytes start at mark_; the last one has room left.
    const size_t since = (out_.size() - mark_) % kRecord;
    const size_t room = since == 0 ? 0 : kRecord - since;
    if (p.size() > kCopy && room <= kCopy) {
      out_.insert(out_.end(), p.begin(), p.begin() + room);
      p = p.subspan(room);
    }
    if (p.size() <= kCopy) {
      out_.insert(out_.end(), p.begin(), p.end());
      return;
    }
    lent_.emplace_back(out_.size(), p);
    lent_bytes_ += p.size();
    mark_ = out_.size();
  }

  // Writes what was laid out and lent. The connection's own write, without a coroutine frame
  // of this one: what it writes lies here, and the caller awaits it before the next Begin.
  awaitable<Result<size_t>> Write(Conn& conn, RecordConn* records) {
    std::span<const uint8_t> out(out_);
    if (lent_.empty()) return conn.Write(out);
    parts_.clear();
    size_t at = 0;
    for (const auto& [offset, payload] : lent_) {
      if (offset > at) parts_.push_back(out.subspan(at, offset - at));
      parts_.push_back(payload);
      at = offset;
    }
    if (at < out.size()) parts_.push_back(out.subspan(at));
    return records->WriteRecords(parts_);
  }

  void Reserve(size_t n) { out_.reserve(n); }
  // Forgets a write that will not happen (the session ended).
  void Drop() {
    lent_.clear();
    lent_bytes_ = 0;
  }

 private:
  std::vector<uint8_t> out_;
  size_t mark_ = 0;  // where in out_ the records after the last lent ones start
  std::vector<std::pair<size_t, std::span<const uint8_t>>> lent_;
  size_t lent_bytes_ = 0;
  std::vector<std::span<const uint8_t>> parts_;
};

// A stream's writer that writes the session's frames itself, for as long as it lives: the
// session's writing flag is set, and the writer lends its buffer (lender: none where the
// connection seals no records). Both are cleared at its end, also when the writer's task is
// destroyed in its write.
template <class Lender>
class H2OwnWrite {
 public:
  H2OwnWrite(bool& writing, Lender*& lender, Lender* me) : writing_(writing), lender_(lender) {
    writing_ = true;
    lender_ = me;
  }
  ~H2OwnWrite() {
    lender_ = nullptr;
    writing_ = false;
  }
  H2OwnWrite(const H2OwnWrite&) = delete;
  H2OwnWrite& operator=(const H2OwnWrite&) = delete;

 private:
  bool& writing_;
  Lender*& lender_;
};

}  // namespace engine
